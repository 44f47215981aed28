/*
 * Gives PIN login, logout and session reads their stored devices, staff and sessions through pure
 * virtual calls. The Context passed in decides whether a call runs inside the service's
 * transaction.
 */
#pragma once
// What the auth service reads and writes, narrowed to its own calls. The composite repository
// implements it.

#include <string_view>
#include <vector>

#include "backend/auth/domain/session.h"
#include "backend/commandkit/repositories.h"
#include "backend/staff/domain/staff.h"
#include "backend/terminal/domain/device.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::auth::app {

// Virtual bases keep one copy of each shared set in a class that inherits them by several paths.
// The service's GetEdgeNodeIdentity, GetAuthSession, GetEmployee and GetRole calls resolve through
// these bases.
class Repository : public virtual shared::OutboxSet, public virtual shared::OperatorRepository {
 public:
  // Devices and client devices; kErrNotFound for a missing row.
  virtual Result<terminal::Device> GetDevice(const Context& ctx, std::string_view device_id) = 0;
  // The pair of ids is the key; a kErrNotFound here makes the service create the row.
  virtual Result<terminal::ClientDevice> GetClientDevice(const Context& ctx, std::string_view node_device_id,
                                                         std::string_view client_device_id) = 0;
  virtual Status CreateClientDevice(const Context& ctx, const terminal::ClientDevice& device) = 0;
  virtual Status TouchClientDevice(const Context& ctx, std::string_view node_device_id,
                                   std::string_view client_device_id, std::string_view seen_at) = 0;

  // Staff.
  virtual Result<std::vector<staff::Employee>> ListEmployeesByRestaurant(const Context& ctx,
                                                                         std::string_view restaurant_id) = 0;

  // Sessions.
  virtual Status CreateAuthSession(const Context& ctx, const AuthSession& session) = 0;
  // The service passes times as text made by shared::DBTime.
  virtual Status UpdateAuthSessionSeen(const Context& ctx, std::string_view session_id, std::string_view seen_at) = 0;
  virtual Status RevokeAuthSession(const Context& ctx, std::string_view session_id, std::string_view revoked_at) = 0;
};

}  // namespace norva::auth::app
