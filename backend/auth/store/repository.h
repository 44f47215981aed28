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

  // Every operation of operations.inc, each documented there.
#define NORVA_SLOT_OP NORVA_DECLARE_OVERRIDE_OP
#define NORVA_STORE_ONLY_OP NORVA_DECLARE_OVERRIDE_OP
#include "backend/auth/store/operations.inc"

 private:
  std::shared_ptr<sqldb::Db> db_;
};

std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db);

}  // namespace norva::auth::store
