#pragma once
// The auth service: PIN login, logout and the session read of operator sessions.
//
// A login finds the one active employee of the node's restaurant whose PIN hash matches, opens a
// session bound to the node, the client device and this run of the back-end (its runtime session
// epoch), and records "AuthSessionStarted". A session of an earlier run is revoked when it is read.
// The PIN rate limiter (pin_rate_limiter.h) is asked before any database work: each login it admits
// holds a place in the budgets of its client device and of its peer address until its outcome is known.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/auth/app/pin_rate_limiter.h"
#include "backend/auth/app/repository.h"
#include "backend/auth/domain/session.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/commandkit/service_deps.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::auth::app {

struct ActorContext {
  std::string EmployeeID;
  std::string RestaurantID;
  std::string RoleID;
  std::string Name;
  std::vector<std::string> Permissions;
};
NORVA_JSON_RECORD(ActorContext, (EmployeeID, "employee_id"), (RestaurantID, "restaurant_id"), (RoleID, "role_id"),
                  (Name, "name"), (Permissions, "permissions"));

// The answer of a login and of a session read.
struct PinLoginResult {
  AuthSession Session;
  ActorContext Actor;
  std::vector<std::string> Permissions;  // the same list as the actor's
};
NORVA_JSON_RECORD(PinLoginResult, (Session, "session"), (Actor, "actor"), (Permissions, "permissions"));

// PeerAddress is the remote address of the connection the login came on, set by the transport; it is
// no part of the JSON form, so no body can name it.
struct PinLoginCommand : shared::CommandMeta {
  std::string PIN;
  std::string PeerAddress;
};
NORVA_JSON_RECORD(PinLoginCommand, (CommandID, "command_id", kOmitEmpty), (NodeDeviceID, "node_device_id", kOmitEmpty),
                  (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (PIN, "pin"));

// SessionID names the session to end; it hides the metadata's session id, which the API fills from the
// request's identity header (reach it as static_cast<shared::CommandMeta&>(cmd).SessionID).
struct LogoutCommand : shared::CommandMeta {
  std::string SessionID;
};
NORVA_JSON_RECORD(LogoutCommand, (CommandID, "command_id", kOmitEmpty), (NodeDeviceID, "node_device_id", kOmitEmpty),
                  (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (Origin, "origin", kOmitEmpty),
                  (SessionID, "session_id"));

class Service {
 public:
  // Use NewService; the limits are those of NewService unless a test needs others.
  explicit Service(shared::ServiceDeps<Repository> deps, PinRateLimiterSettings limits = {});

  Result<PinLoginResult> PinLogin(const Context& ctx, PinLoginCommand cmd);
  // The session in its state after the logout.
  Result<AuthSession> Logout(const Context& ctx, LogoutCommand cmd);
  Result<PinLoginResult> GetSession(const Context& ctx, std::string_view session_id, std::string_view node_device_id,
                                    std::string_view client_device_id);
  // The epoch of this run, fixed when the service was made.
  const std::string& RuntimeSessionEpoch() const { return runtime_epoch_; }

 private:
  // What checking one employee's PIN hash against the typed PIN gave.
  struct pinVerdict {
    std::string EmployeeID;
    std::string PINHash;
    bool Matches = false;
  };
  std::vector<pinVerdict> verifyBeforeTx(const Context& ctx, const shared::CommandMeta& meta, std::string_view pin);
  Status ensureClientDevice(const Context& ctx, std::string_view restaurant_id, std::string_view node_device_id,
                            std::string_view client_device_id, Time now);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<tx::Manager> tx_;
  std::shared_ptr<idgen::Generator> ids_;
  std::shared_ptr<const clock::Clock> clock_;
  PinRateLimiter limiter_;
  std::string runtime_epoch_;
};

// A service with a fresh limiter and a new runtime session epoch (one new id).
std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps);

}  // namespace norva::auth::app
