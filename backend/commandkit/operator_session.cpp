#include "backend/commandkit/operator_session.h"

#include <algorithm>

#include "backend/auth/shared/permissions.h"
#include "backend/outbox/outbox.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::shared {

using domainerror::kErrForbidden;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;

namespace operator_session_internal {

// A session stays live while it is "active", has not reached its expiry and was made by this run of
// the back-end.
bool SessionLive(const auth::AuthSession& session, const SessionPolicy& policy, Time now) {
  if (session.Status != auth::kAuthSessionActive) return false;
  if (session.ExpiresAt && *session.ExpiresAt <= now) return false;
  if (policy.RuntimeSessionEpoch.empty() || session.ProcessEpoch != policy.RuntimeSessionEpoch) return false;
  return true;
}

}  // namespace operator_session_internal

Result<std::optional<OperatorContext>> EnsureOperatorSession(const Context& ctx, OperatorRepository& repo,
                                                             const SessionPolicy& policy, const CommandMeta& meta,
                                                             std::span<const std::string_view> permissions) {
  CommandMeta normalized = meta;
  NormalizeDeviceMeta(normalized);
  NORVA_TRY_VOID(ValidateWriteMeta(ctx, &repo, normalized));
  if (normalized.Origin == exchange::kOriginSystemSeed || normalized.Origin == exchange::kOriginCloudSync) {
    return std::optional<OperatorContext>();
  }
  if (TrimSpace(normalized.ClientDeviceID).empty() || TrimSpace(normalized.ActorEmployeeID).empty() ||
      TrimSpace(normalized.SessionID).empty()) {
    return Fail(kErrInvalidDomainOperation,
                "client_device_id, actor_employee_id and session_id are required for operator flow");
  }

  // An id that names no session is refused as a dead one: a terminal must hear "log in again", never
  // "not found" or an empty answer that the read it asked for would give.
  auto read = repo.GetAuthSession(ctx, normalized.SessionID);
  if (!read) {
    if (Is(read.error(), kErrNotFound)) return Fail(kErrForbidden, "session is not active");
    return Fail(read.error());
  }
  auth::AuthSession session = std::move(*read);
  if (policy.Clock == nullptr) return Fail(Error::New("operator session check has no clock"));
  if (!operator_session_internal::SessionLive(session, policy, policy.Clock->Now())) {
    return Fail(kErrForbidden, "session is not active");
  }
  if (session.NodeDeviceID != normalized.NodeDeviceID || session.ClientDeviceID != normalized.ClientDeviceID ||
      session.EmployeeID != normalized.ActorEmployeeID) {
    return Fail(kErrForbidden, "session context does not match command actor/device");
  }

  NORVA_TRY(staff::Employee employee, repo.GetEmployee(ctx, session.EmployeeID));
  if (!employee.Active) return Fail(kErrForbidden, "employee is archived");
  // An employee moved to another restaurant keeps no access through a session opened here before.
  if (employee.RestaurantID != session.RestaurantID) {
    return Fail(kErrForbidden, "employee no longer has restaurant access");
  }
  NORVA_TRY(staff::Role role, repo.GetRole(ctx, employee.RoleID));
  if (!role.Active) return Fail(kErrForbidden, "employee role is archived");

  std::vector<std::string> granted = auth::PermissionsFromJSON(role.PermissionsJSON);
  for (std::string_view permission : permissions) {
    if (TrimSpace(permission).empty()) continue;
    if (std::find(granted.begin(), granted.end(), permission) == granted.end()) {
      return Fail(kErrForbidden, "permission " + std::string(permission) + " is required");
    }
  }
  return std::optional<OperatorContext>(
      OperatorContext{std::move(session), std::move(employee), std::move(role), std::move(granted)});
}

}  // namespace norva::shared
