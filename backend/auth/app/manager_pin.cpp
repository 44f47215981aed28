#include "backend/auth/app/manager_pin.h"

#include <algorithm>

#include "backend/auth/shared/permissions.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/peer_address.h"
#include "common/platform/base/strings.h"

namespace norva::auth::app {

namespace manager_pin {

// The role of an active employee qualifies when it is active and grants the permission exactly; a
// failed role read is returned.
Result<bool> Qualifies(const Context& ctx, ManagerPinReader& reader, const staff::Employee& employee,
                       std::string_view permission) {
  NORVA_TRY(staff::Role role, reader.GetRole(ctx, employee.RoleID));
  if (!role.Active) return false;
  const std::vector<std::string> granted = PermissionsFromJSON(role.PermissionsJSON);
  return std::find(granted.begin(), granted.end(), permission) != granted.end();
}

}  // namespace manager_pin

Result<ManagerPinCheck> ManagerPinApprover::Prepare(const Context& ctx, ManagerPinReader& reader,
                                                    std::string_view node_device_id,
                                                    std::string_view client_device_id,
                                                    std::string_view restaurant_id, std::string_view pin,
                                                    std::string_view permission, std::string_view refusal,
                                                    Time now) {
  // The client device is the one of the caller's operator session, but a caller can open sessions
  // under client device ids it invents; the connection's peer address, which it cannot choose, bounds
  // its guesses whatever the device.
  NORVA_TRY(PinAttempt attempt, limiter_.Reserve(ctx, node_device_id, client_device_id,
                                                 httpx::PeerAddressFromContext(ctx), now));
  const std::string trimmed_pin(TrimSpace(pin));
  std::vector<ManagerPinCheck::Matched> matched;
  auto employees = reader.ListEmployeesByRestaurant(ctx, restaurant_id);
  if (employees) {
    for (const staff::Employee& employee : *employees) {
      if (!employee.Active || TrimSpace(employee.PINHash).empty()) continue;
      auto qualifies = manager_pin::Qualifies(ctx, reader, employee, permission);
      if (!qualifies || !*qualifies) continue;
      if (VerifyPIN(employee.PINHash, trimmed_pin)) matched.push_back({employee.ID, employee.PINHash});
    }
  }
  return ManagerPinCheck(std::move(attempt), std::move(matched), std::string(permission), std::string(refusal),
                         trimmed_pin.size());
}

Result<staff::Employee> ManagerPinCheck::Resolve(const Context& ctx, ManagerPinReader& reader,
                                                 std::string_view restaurant_id, Time now) {
  NORVA_TRY(std::vector<staff::Employee> employees, reader.ListEmployeesByRestaurant(ctx, restaurant_id));
  for (staff::Employee& employee : employees) {
    if (!employee.Active) continue;
    // Only an employee whose PIN matched before the transaction can be the one; the roles of the
    // others are not read.
    const bool matched = std::any_of(matched_.begin(), matched_.end(), [&](const Matched& m) {
      return m.EmployeeID == employee.ID && m.PINHash == employee.PINHash;
    });
    if (!matched) continue;
    NORVA_TRY(bool qualifies, manager_pin::Qualifies(ctx, reader, employee, permission_));
    if (!qualifies) continue;
    attempt_.Succeeded();
    return std::move(employee);
  }
  NORVA_TRY_VOID(attempt_.Failed(now, pin_length_));
  return Fail(domainerror::kErrForbidden, refusal_);
}

}  // namespace norva::auth::app
