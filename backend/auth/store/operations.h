#pragma once
// What the auth store offers, sorted by name. The composite repository's auth slot holds one.

#include <string_view>

#include "backend/auth/domain/session.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::auth::store {

class Operations {
 public:
  virtual ~Operations() = default;

  // Inserts the session; its device_id column takes the node device id; absent times are NULL.
  virtual Status CreateAuthSession(const Context& ctx, const AuthSession& session) = 0;
  // kErrNotFound when no session has the id.
  virtual Result<AuthSession> GetAuthSession(const Context& ctx, std::string_view session_id) = 0;
  // Status "revoked" with the revocation and update times, whatever the current status; kErrNotFound
  // when no session has the id.
  virtual Status RevokeAuthSession(const Context& ctx, std::string_view session_id, std::string_view revoked_at) = 0;
  // Sets the last-seen and update times; kErrNotFound when no session has the id.
  virtual Status UpdateAuthSessionSeen(const Context& ctx, std::string_view session_id, std::string_view seen_at) = 0;
};

}  // namespace norva::auth::store
