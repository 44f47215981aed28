#pragma once
// The manager override audit: one row for each order action a manager approved by PIN (deleting an
// order, cancelling an unconfirmed order, cancelling a precheck), written by the action itself in its
// own transaction. The node only inserts these rows.

#include <optional>
#include <string>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::staff {

// ManagerOverrideAudit.Action values.
inline constexpr char kOverrideCancelPrecheck[] = "cancel_precheck";
inline constexpr char kOverrideCancelUnconfirmedOrder[] = "cancel_unconfirmed_order";
inline constexpr char kOverrideOrderDelete[] = "order_delete";

// One manager_override_audit row. DeviceID and NodeDeviceID are both the order's device; an empty
// ShiftID or PrecheckID means none.
struct ManagerOverrideAudit {
  std::string ID;
  std::string CommandID;
  std::string RestaurantID;
  std::string DeviceID;
  std::string NodeDeviceID;
  std::optional<std::string> ClientDeviceID;
  std::string ShiftID;
  std::string OrderID;
  std::string PrecheckID;
  std::string ManagerEmployeeID;
  std::optional<std::string> ActorEmployeeID;
  std::optional<std::string> SessionID;
  std::string Action;
  std::string Reason;
  Time OccurredAt{};
  Time CreatedAt{};
};
NORVA_JSON_RECORD(ManagerOverrideAudit, (ID, "id"), (CommandID, "command_id"), (RestaurantID, "restaurant_id"),
                  (DeviceID, "device_id"), (NodeDeviceID, "node_device_id"),
                  (ClientDeviceID, "client_device_id", kOmitEmpty), (ShiftID, "shift_id"), (OrderID, "order_id"),
                  (PrecheckID, "precheck_id"), (ManagerEmployeeID, "manager_employee_id"),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Action, "action"), (Reason, "reason"), (OccurredAt, "occurred_at"), (CreatedAt, "created_at"));

}  // namespace norva::staff
