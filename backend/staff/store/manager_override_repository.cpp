// The staff store's manager override audit: insert only. The table's constraints decide what may be
// stored (known restaurant, devices, order, precheck, shift, employees and session; one of the three
// actions; a reason; the device equal to the node device).

#include "backend/platform/sqlite/store_support.h"
#include "backend/staff/store/repository.h"

namespace norva::staff::store {

Status Repository::CreateManagerOverrideAudit(const Context& ctx, const ManagerOverrideAudit& audit) {
  return sqlite::Exec(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO manager_override_audit (id, command_id, restaurant_id, device_id, node_device_id, "
      "client_device_id, shift_id, order_id, precheck_id, manager_employee_id, actor_employee_id, session_id, "
      "action, reason, occurred_at, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {audit.ID, audit.CommandID, audit.RestaurantID, audit.DeviceID, audit.NodeDeviceID, audit.ClientDeviceID,
       sqlite::NullIfEmpty(audit.ShiftID), audit.OrderID,
       sqlite::NullIfEmpty(audit.PrecheckID), audit.ManagerEmployeeID, audit.ActorEmployeeID,
       audit.SessionID, audit.Action, audit.Reason, sqlite::DBTime(audit.OccurredAt),
       sqlite::DBTime(audit.CreatedAt)});
}

}  // namespace norva::staff::store
