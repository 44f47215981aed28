#pragma once
// The auth store: operator sessions in auth_sessions. Every statement runs on the transaction the
// context carries, else on the database handle.

#include <memory>

#include "backend/auth/store/operations.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::auth::store {

class Repository final : public Operations {
 public:
  explicit Repository(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}

  Status CreateAuthSession(const Context& ctx, const AuthSession& session) override;
  Result<AuthSession> GetAuthSession(const Context& ctx, std::string_view session_id) override;
  Status RevokeAuthSession(const Context& ctx, std::string_view session_id, std::string_view revoked_at) override;
  Status UpdateAuthSessionSeen(const Context& ctx, std::string_view session_id, std::string_view seen_at) override;

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::auth::store
