/*
 * Signs employees in by PIN, ends their sessions and answers whether a session is still live. A
 * login reserves a place in the limiter, derives PIN hashes outside the transaction, then repeats
 * its reads inside it and stores the session together with its outbox event. Logout revokes the
 * session and writes its event in the same way. Session reads use no transaction and refuse
 * sessions whose stored epoch differs from the one this service instance drew at construction.
 * Login and logout fix the command id and the time before the transaction, so the audit records,
 * rows and events of a call agree.
 */
#include "backend/auth/app/service.h"

#include <algorithm>

#include "backend/auth/shared/permissions.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "common/platform/base/strings.h"

namespace norva::auth::app {

namespace service {

using namespace domainerror;

// Counted in bytes after trimming, not in characters: 12 bytes pass, 13 are refused. The check
// comes before the limiter, so an overlong PIN neither takes a place nor counts as a failure.
constexpr std::size_t kMaxPINBytes = 12;

// Body of the AuthSessionStarted event. PinLogin sets ActorEmployeeID to the same employee as
// EmployeeID, since whoever logs in is also the one acting.
struct SessionStartedPayload {
  std::string SessionID;
  std::string EmployeeID;
  std::string RoleID;
  std::string ActorEmployeeID;
  std::string NodeDeviceID;
  std::string ClientDeviceID;
};
// The quoted names are the JSON keys stored with the event. A member can be renamed freely, but a
// changed key changes what readers of the event receive.
NORVA_JSON_RECORD(SessionStartedPayload, (SessionID, "session_id"), (EmployeeID, "employee_id"), (RoleID, "role_id"),
                  (ActorEmployeeID, "actor_employee_id"), (NodeDeviceID, "node_device_id"),
                  (ClientDeviceID, "client_device_id"));

// Body of the AuthSessionRevoked event. It has no actor field; Logout puts the acting employee
// into the event's Meta instead.
struct SessionRevokedPayload {
  std::string SessionID;
  std::string EmployeeID;
  std::string NodeDeviceID;
  std::string ClientDeviceID;
};
NORVA_JSON_RECORD(SessionRevokedPayload, (SessionID, "session_id"), (EmployeeID, "employee_id"),
                  (NodeDeviceID, "node_device_id"), (ClientDeviceID, "client_device_id"));

// The meta is copied, so the command id must be filled in before this call for the audit to carry
// it. A login has no session yet and leaves object_id empty; PinLogin sets DataObjectID once the
// id exists.
shared::Audit AuthAudit(std::string_view action, std::string_view direction, const shared::CommandMeta& meta,
                        std::string object_id = {}) {
  return shared::Audit{.Operation = "edge.auth",
                       .Action = std::string(action),
                       .DataObject = "auth_session",
                       .DataObjectID = std::move(object_id),
                       .DataDirection = std::string(direction),
                       .Meta = meta};
}

// The role has to be the one employee.RoleID names: the actor's RoleID comes from the employee,
// while the permissions are parsed from the role. The parsed list is put both in the actor and at
// the top level, so the two cannot differ.
PinLoginResult ResultOf(const AuthSession& session, const staff::Employee& employee, const staff::Role& role) {
  std::vector<std::string> permissions = PermissionsFromJSON(role.PermissionsJSON);
  return PinLoginResult{.Session = session,
                        .Actor = ActorContext{.EmployeeID = employee.ID,
                                              .RestaurantID = employee.RestaurantID,
                                              .RoleID = employee.RoleID,
                                              .Name = employee.Name,
                                              .Permissions = permissions},
                        .Permissions = permissions};
}

// verifyBeforeTx and the transaction in PinLogin both filter with this, so they consider employees
// by the same rule. A hash of nothing but whitespace counts as no PIN and costs no key derivation.
bool HasPIN(const staff::Employee& employee) { return employee.Active && !TrimSpace(employee.PINHash).empty(); }

}  // namespace service

// Members are initialised in the order the class declares them, not in the order of this list, so
// ids_ has to be declared before runtime_epoch_, which calls it. The epoch is drawn anew for each
// instance; that is what makes GetSession end sessions started before a restart.
Service::Service(shared::ServiceDeps<Repository> deps, PinRateLimiterSettings limits)
    : repo_(std::move(deps.Repo)),
      tx_(std::move(deps.TX)),
      ids_(std::move(deps.IDs)),
      clock_(std::move(deps.Clock)),
      limiter_(limits),
      runtime_epoch_(ids_->NewID()) {}

// Passes no limits, so the limiter runs on the constructor's default settings.
std::shared_ptr<Service> NewService(shared::ServiceDeps<Repository> deps) {
  return std::make_shared<Service>(std::move(deps));
}

// The key derivations of a login cost one PBKDF2 run per candidate employee. They run here, before the
// write transaction, on the same reads the transaction repeats; the transaction then reuses a verdict
// whenever the employee's stored hash is still the one checked here, and derives again only for a hash
// that changed in between. Any failure here just leaves the work to the transaction.
std::vector<Service::pinVerdict> Service::verifyBeforeTx(const Context& ctx, const shared::CommandMeta& meta,
                                                         std::string_view pin) {
  std::vector<pinVerdict> verdicts;
  auto identity = repo_->GetEdgeNodeIdentity(ctx);
  // The transaction refuses a login under these same conditions, so key derivations for it would
  // be wasted.
  if (!identity || identity->Status != terminal::kEdgeNodePaired || identity->NodeDeviceID != meta.NodeDeviceID) {
    return verdicts;
  }
  auto employees = repo_->ListEmployeesByRestaurant(ctx, identity->RestaurantID);
  if (!employees) return verdicts;
  for (const staff::Employee& employee : *employees) {
    if (!service::HasPIN(employee)) continue;
    // An error from VerifyPIN is stored as a plain mismatch. The hash is kept beside the verdict
    // so that PinLogin can tell whether the verdict still applies.
    verdicts.push_back({employee.ID, employee.PINHash, VerifyPIN(employee.PINHash, pin).has_value()});
  }
  return verdicts;
}

// Looks the client device up by its pair of ids: a known one only gets a new seen time, an unknown
// one is created as active with all four times set to now. Only kErrNotFound leads to the
// creation; another read error is passed on, so a failing read is never taken for a new device.
// PinLogin calls it with the transaction's context.
Status Service::ensureClientDevice(const Context& ctx, std::string_view restaurant_id,
                                   std::string_view node_device_id, std::string_view client_device_id, Time now) {
  auto found = repo_->GetClientDevice(ctx, node_device_id, client_device_id);
  if (found) return repo_->TouchClientDevice(ctx, node_device_id, client_device_id, shared::DBTime(now));
  if (!Is(found.error(), domainerror::kErrNotFound)) return Fail(found.error());
  return repo_->CreateClientDevice(ctx, terminal::ClientDevice{.ID = ids_->NewID(),
                                                               .RestaurantID = std::string(restaurant_id),
                                                               .NodeDeviceID = std::string(node_device_id),
                                                               .ClientDeviceID = std::string(client_device_id),
                                                               .Status = terminal::kClientDeviceActive,
                                                               .FirstSeenAt = now,
                                                               .LastSeenAt = now,
                                                               .CreatedAt = now,
                                                               .UpdatedAt = now});
}

// Checks the input, reserves a limiter place, verifies the PIN and opens a session for the one
// employee it matches. Input errors return before the audit attempt is logged and before a place
// is taken. From the reservation on, each path either settles the attempt with Failed or
// Succeeded, or drops it and so gives the place back uncounted.
Result<PinLoginResult> Service::PinLogin(const Context& ctx, PinLoginCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  if (meta.ClientDeviceID.empty()) return Fail(kErrInvalidDomainOperation, "client_device_id is required");
  // Surrounding whitespace is no part of the PIN: " 1234 " is verified as 1234, and the limiter is
  // told a length of 4.
  const std::string pin(TrimSpace(cmd.PIN));
  if (pin.empty()) return Fail(kErrInvalidDomainOperation, "pin is required");
  if (pin.size() > service::kMaxPINBytes) return Fail(kErrInvalidDomainOperation, "pin exceeds maximum length");

  // Has to precede AuthAudit, which copies meta. A caller that sends no id gets a new one per
  // call, so the duplicate check can recognise a repeated login only by an id the caller chose
  // itself.
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time now = clock_->Now();

  // Not const, because the session id is added inside the transaction.
  shared::Audit audit = service::AuthAudit("session.pin_login", "write", meta);
  shared::AuditAttempt(ctx, audit, "pin login requested");
  // The attempt holds its place in the budgets of the device and of the peer address from before the
  // first key derivation until its outcome is known, so guesses sent at the same time cannot all be
  // checked.
  Result<PinAttempt> attempt = limiter_.Reserve(ctx, meta.NodeDeviceID, meta.ClientDeviceID, cmd.PeerAddress, now);
  // The attempt has already been logged, so a refusal needs its outcome logged too. The error is
  // the limiter's lockout, or the context's own if that ended while waiting for a place.
  if (!attempt) {
    shared::AuditOutcome(ctx, audit, "pin login completed", std::optional<Error>(attempt.error()));
    return Fail(attempt.error());
  }

  const std::vector<pinVerdict> verdicts = verifyBeforeTx(ctx, meta, pin);

  Result<PinLoginResult> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<PinLoginResult> {
    // Comes before any write, so a command that was already processed stores nothing more.
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    NORVA_TRY(terminal::EdgeNodeIdentity identity, repo_->GetEdgeNodeIdentity(tx_ctx));
    // Checked again although verifyBeforeTx looked at it: that read was outside the transaction,
    // and its failure shows only as an empty verdict list.
    if (identity.Status != terminal::kEdgeNodePaired || identity.NodeDeviceID != meta.NodeDeviceID) {
      return Fail(kErrForbidden, "edge node is not paired for requested node_device_id");
    }
    NORVA_TRY(terminal::Device node, repo_->GetDevice(tx_ctx, identity.NodeDeviceID));
    if (!node.Active || node.RestaurantID != identity.RestaurantID) {
      return Fail(kErrForbidden, "node device is archived or mismatched");
    }
    NORVA_TRY_VOID(
        ensureClientDevice(tx_ctx, identity.RestaurantID, identity.NodeDeviceID, meta.ClientDeviceID, now));

    NORVA_TRY(std::vector<staff::Employee> employees,
              repo_->ListEmployeesByRestaurant(tx_ctx, identity.RestaurantID));
    // Points into employees, which must therefore stay unchanged until the session has been built.
    std::vector<const staff::Employee*> candidates;
    for (const staff::Employee& employee : employees) {
      if (!service::HasPIN(employee)) continue;
      // Both id and hash must agree. If an employee's PIN is changed between the two reads, the
      // ids match but the hashes do not, so the old verdict is passed over and the new hash is
      // verified here. With an empty verdict list, this happens for each employee with a PIN.
      auto known = std::find_if(verdicts.begin(), verdicts.end(), [&](const pinVerdict& v) {
        return v.EmployeeID == employee.ID && v.PINHash == employee.PINHash;
      });
      const bool matches = known != verdicts.end() ? known->Matches : VerifyPIN(employee.PINHash, pin).has_value();
      if (matches) candidates.push_back(&employee);
    }
    if (candidates.empty()) {
      // The length lets the limiter spare a device whose PIN is still being typed, as when 4 bytes
      // are followed by 5 within three seconds. If this failure fills a budget, Failed returns the
      // lockout, and the caller gets that error in place of "pin is invalid".
      NORVA_TRY_VOID(attempt->Failed(now, pin.size()));
      return Fail(kErrForbidden, "pin is invalid");
    }
    // Two active employees share this PIN, and picking either could sign in the wrong person.
    if (candidates.size() > 1) {
      // Not counted: the attempt gives its place back when it goes out of scope.
      return Fail(kErrDomainInvariantViolation, "pin must uniquely identify one active employee");
    }
    const staff::Employee& employee = *candidates.front();
    // Settled before the role is checked, because the PIN itself was right: an archived role
    // refuses the login without counting as a wrong guess.
    attempt->Succeeded();
    NORVA_TRY(staff::Role role, repo_->GetRole(tx_ctx, employee.RoleID));
    if (!role.Active) return Fail(kErrForbidden, "employee role is archived");

    // ProcessEpoch ties the session to this service instance; GetSession compares it on each read.
    AuthSession session{.ID = ids_->NewID(),
                        .RestaurantID = identity.RestaurantID,
                        .NodeDeviceID = identity.NodeDeviceID,
                        .ClientDeviceID = meta.ClientDeviceID,
                        .EmployeeID = employee.ID,
                        .Status = kAuthSessionActive,
                        .ProcessEpoch = runtime_epoch_,
                        .StartedAt = now,
                        .LastSeenAt = now,
                        .CreatedAt = now,
                        .UpdatedAt = now};
    // The audit lives outside the closure, so its outcome names the session even when a later step
    // fails.
    audit.DataObjectID = session.ID;
    NORVA_TRY_VOID(repo_->CreateAuthSession(tx_ctx, session));
    PinLoginResult login = service::ResultOf(session, employee, role);

    // The actor and session are the ones this login established, replacing whatever the request
    // carried in those fields.
    shared::CommandMeta event_meta = meta;
    event_meta.ActorEmployeeID = employee.ID;
    event_meta.SessionID = session.ID;
    // Uses tx_ctx like the session row, so that the session and its event belong to one
    // transaction.
    NORVA_TRY_VOID(shared::WriteOutbox(
        tx_ctx, *repo_, *ids_, *clock_,
        shared::OutboxWrite{.Meta = event_meta,
                            .RestaurantID = identity.RestaurantID,
                            .AggregateType = kAuthSessionAggregate,
                            .AggregateID = session.ID,
                            .EventType = "AuthSessionStarted",
                            .Payload = shared::EncodePayload(service::SessionStartedPayload{
                                .SessionID = session.ID,
                                .EmployeeID = employee.ID,
                                .RoleID = employee.RoleID,
                                .ActorEmployeeID = employee.ID,
                                .NodeDeviceID = identity.NodeDeviceID,
                                .ClientDeviceID = meta.ClientDeviceID})}));
    return login;
  });

  // Logged only after WithinTx has returned, so the outcome is that of the whole transaction. The
  // employee, role and permission details exist only on success, which is why a failure is logged
  // without them.
  if (result) {
    shared::AuditLifecycleOutcome(ctx, audit, "pin login completed", result,
                                  {{"employee_id", logging::MaskID(result->Actor.EmployeeID)},
                                   {"role_id", logging::MaskID(result->Actor.RoleID)},
                                   {"permission_count", static_cast<std::int64_t>(result->Permissions.size())}});
  } else {
    shared::AuditOutcome(ctx, audit, "pin login completed", result);
  }
  return result;
}

// Revokes a session on request of the device pair it was opened on, and returns it in its final
// state. The epoch is not compared, so a session left from an earlier run can still be logged out.
Result<AuthSession> Service::Logout(const Context& ctx, LogoutCommand cmd) {
  using namespace domainerror;
  shared::CommandMeta meta = cmd;
  shared::NormalizeDeviceMeta(meta);
  NORVA_TRY_VOID(shared::ValidateWriteMeta(ctx, repo_.get(), meta));
  // The command's own SessionID wins; the one in the meta is used only when the first is blank
  // after trimming.
  std::string session_id(TrimSpace(cmd.SessionID));
  if (session_id.empty()) session_id = std::string(TrimSpace(meta.SessionID));
  if (session_id.empty() || meta.ClientDeviceID.empty()) {
    return Fail(kErrInvalidDomainOperation, "session_id and client_device_id are required");
  }
  if (TrimSpace(meta.CommandID).empty()) meta.CommandID = ids_->NewID();
  const Time now = clock_->Now();

  const shared::Audit audit = service::AuthAudit("session.logout", "write", meta, session_id);
  shared::AuditAttempt(ctx, audit, "logout requested");

  // Carries the session out of the closure, so that the audit can name the employee even when the
  // logout is refused.
  std::optional<AuthSession> read;
  Result<AuthSession> result = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<AuthSession> {
    NORVA_TRY_VOID(shared::EnsureCommandNotProcessed(tx_ctx, *repo_, meta.CommandID));
    auto found = repo_->GetAuthSession(tx_ctx, session_id);
    if (!found) {
      // An unknown id gets the same kErrForbidden answer as in GetSession instead of a not-found
      // error.
      if (Is(found.error(), kErrNotFound)) return Fail(kErrForbidden, "session is not active");
      return Fail(found.error());
    }
    AuthSession session = std::move(*found);
    read = session;
    if (session.NodeDeviceID != meta.NodeDeviceID || session.ClientDeviceID != meta.ClientDeviceID) {
      return Fail(kErrForbidden, "session context does not match logout device");
    }
    // A session that is already revoked keeps its stored RevokedAt and the call goes on, so a
    // second logout under a new command id is no error.
    if (session.Status == kAuthSessionActive) {
      NORVA_TRY_VOID(repo_->RevokeAuthSession(tx_ctx, session.ID, shared::DBTime(now)));
      // The row is not read again, so the copy in memory has to take over the new state: it is
      // what gets returned and audited.
      session.Status = kAuthSessionRevoked;
      session.RevokedAt = now;
      session.UpdatedAt = now;
    }
    // The session's employee is recorded as the actor, whatever actor the request named.
    shared::CommandMeta event_meta = meta;
    event_meta.ActorEmployeeID = session.EmployeeID;
    event_meta.SessionID = session.ID;
    NORVA_TRY_VOID(shared::WriteOutbox(tx_ctx, *repo_, *ids_, *clock_,
                                       shared::OutboxWrite{.Meta = event_meta,
                                                           .RestaurantID = session.RestaurantID,
                                                           .AggregateType = kAuthSessionAggregate,
                                                           .AggregateID = session.ID,
                                                           .EventType = "AuthSessionRevoked",
                                                           .Payload = shared::EncodePayload(
                                                               service::SessionRevokedPayload{
                                                                   .SessionID = session.ID,
                                                                   .EmployeeID = session.EmployeeID,
                                                                   .NodeDeviceID = session.NodeDeviceID,
                                                                   .ClientDeviceID = session.ClientDeviceID})}));
    // Replaces the copy taken before the revocation; otherwise the audit would still show the old
    // status.
    read = session;
    return session;
  });

  std::vector<logging::Attr> attrs;
  // Empty when the closure ended before a session was found, for instance on a repeated command or
  // an unknown id.
  if (read) {
    attrs.push_back({"employee_id", logging::MaskID(read->EmployeeID)});
    attrs.push_back({"session_status", read->Status});
  }
  shared::AuditLifecycleOutcome(ctx, audit, "logout completed", result, std::move(attrs));
  return result;
}

// Answers who is signed in on a device pair and with which permissions, and marks session and
// device as seen. It checks the device pair first, then the status, then the epoch, and only a
// session that passes all three has its seen times updated.
Result<PinLoginResult> Service::GetSession(const Context& ctx, std::string_view session_id_in,
                                           std::string_view node_device_id_in,
                                           std::string_view client_device_id_in) {
  using namespace domainerror;
  const std::string session_id(TrimSpace(session_id_in));
  const std::string node_device_id(TrimSpace(node_device_id_in));
  const std::string client_device_id(TrimSpace(client_device_id_in));
  if (session_id.empty() || node_device_id.empty() || client_device_id.empty()) {
    return Fail(kErrInvalidDomainOperation, "session_id, node_device_id and client_device_id are required");
  }
  // There is no command behind a read; this meta exists only to give the audit its device and
  // session ids.
  shared::CommandMeta meta;
  meta.NodeDeviceID = node_device_id;
  meta.DeviceID = node_device_id;
  meta.ClientDeviceID = client_device_id;
  meta.SessionID = session_id;
  const shared::Audit audit = service::AuthAudit("session.read", "read", meta, session_id);
  shared::AuditTrace(ctx, audit, "session read requested");
  // Logs the outcome and returns the same error. The audit gets a copy, since err is moved out
  // afterwards.
  auto refuse = [&](Error err) -> Result<PinLoginResult> {
    shared::AuditOutcome(ctx, audit, "session read completed", std::optional<Error>(err));
    return Fail(std::move(err));
  };

  auto read = repo_->GetAuthSession(ctx, session_id);
  // An id that names no session is refused as a dead one, as every operator read refuses it.
  if (!read && Is(read.error(), kErrNotFound)) return refuse(Wrap(kErrForbidden, "session is not active"));
  if (!read) return refuse(read.error());
  const AuthSession& session = *read;
  // Precedes the epoch check, which writes: a request from another device pair must not be able to
  // revoke the session.
  if (session.NodeDeviceID != node_device_id || session.ClientDeviceID != client_device_id) {
    return refuse(Wrap(kErrForbidden, "session is not for requested device context"));
  }
  if (session.Status != kAuthSessionActive) return refuse(Wrap(kErrForbidden, "session is not active"));
  const std::string at = shared::DBTime(clock_->Now());
  // After a restart runtime_epoch_ is new, so the first read of an old session revokes it here and
  // later reads stop at the status check above. If the revocation was not stored, the next read
  // simply arrives here again.
  if (session.ProcessEpoch != runtime_epoch_) {
    // A session of an earlier run of the back-end (or one stored without an epoch) ends here.
    // Best effort: the refusal stands whether or not the revocation is stored.
    (void)repo_->RevokeAuthSession(ctx, session.ID, at);
    return refuse(Wrap(kErrForbidden, "session is not active"));
  }
  // Best effort: a failed update of the seen times does not refuse a live session.
  (void)repo_->UpdateAuthSessionSeen(ctx, session.ID, at);
  (void)repo_->TouchClientDevice(ctx, session.NodeDeviceID, session.ClientDeviceID, at);

  // Employee and role are read anew each time instead of being taken from the login, so a
  // deactivated employee or changed permissions take effect at the next read, without a new login.
  NORVA_TRY(staff::Employee employee, repo_->GetEmployee(ctx, session.EmployeeID));
  if (!employee.Active || employee.RestaurantID != session.RestaurantID) {
    return Fail(kErrForbidden, "employee no longer has restaurant access");
  }
  NORVA_TRY(staff::Role role, repo_->GetRole(ctx, employee.RoleID));
  PinLoginResult result = service::ResultOf(session, employee, role);
  shared::AuditSuccess(ctx, audit, "session read completed",
                       {{"employee_id", logging::MaskID(employee.ID)},
                        {"permission_count", static_cast<std::int64_t>(result.Permissions.size())}});
  return result;
}

}  // namespace norva::auth::app
