#pragma once
// The operator commands that change an open order's price: applying a discount (from a pricing
// policy, or typed in by the cashier), removing one, and applying a surcharge. The ids of the path
// take the place of those in the body.

#include <cstdint>
#include <string>

#include "backend/platform/commandmeta/command_meta.h"
#include "common/platform/json/record.h"

namespace norva::pricing::app {

// A discount from the named policy, or, without one, a manual discount of the given fields.
struct AddDiscountCommand : shared::CommandMeta {
  std::string OrderID;
  std::string OrderLineID;  // target of a line-scoped discount
  std::string PricingPolicyID;
  // Manual fields: given when not blank or not 0; refused beside a policy id.
  std::string Scope;  // "line" or "order"
  std::int64_t ApplicationIndex = 0;
  std::string AmountKind;  // "percentage" or "fixed"
  std::int64_t AmountMinor = 0;
  std::int64_t ValueBasisPoints = 0;
  std::string Reason;
};
NORVA_JSON_RECORD(AddDiscountCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (OrderLineID, "order_line_id", kOmitEmpty),
                  (PricingPolicyID, "pricing_policy_id"), (Scope, "scope", kOmitEmpty),
                  (ApplicationIndex, "application_index", kOmitEmpty), (AmountKind, "amount_kind", kOmitEmpty),
                  (AmountMinor, "amount_minor", kOmitEmpty), (ValueBasisPoints, "value_basis_points", kOmitEmpty),
                  (Reason, "reason", kOmitEmpty));

struct RemoveDiscountCommand : shared::CommandMeta {
  std::string OrderID;
  std::string DiscountID;
  std::string Reason;
};
NORVA_JSON_RECORD(RemoveDiscountCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (DiscountID, "discount_id"),
                  (Reason, "reason", kOmitEmpty));

// A surcharge from the named policy (a named fee when the policy's mode is "named_basis"), or a
// manual order-level surcharge. Kind is never stored: it only counts as a manual field.
struct AddSurchargeCommand : shared::CommandMeta {
  std::string OrderID;
  std::string PricingPolicyID;
  std::string Kind;
  std::int64_t ApplicationIndex = 0;
  std::string AmountKind;
  std::int64_t AmountMinor = 0;
  std::int64_t ValueBasisPoints = 0;
  std::string Reason;
};
NORVA_JSON_RECORD(AddSurchargeCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (OrderID, "order_id"), (PricingPolicyID, "pricing_policy_id"),
                  (Kind, "kind", kOmitEmpty), (ApplicationIndex, "application_index", kOmitEmpty),
                  (AmountKind, "amount_kind", kOmitEmpty), (AmountMinor, "amount_minor", kOmitEmpty),
                  (ValueBasisPoints, "value_basis_points", kOmitEmpty), (Reason, "reason", kOmitEmpty));

// The payload of "OrderDiscountRemoved".
struct OrderDiscountRemoved {
  std::string ID;
  std::string OrderID;
  std::optional<std::string> OrderLineID;
  std::optional<std::string> PricingPolicyID;
  std::string Scope;
  std::int64_t ApplicationIndex = 0;
  std::string RemovalReason;
  std::string RemovedAt;  // RFC 3339, UTC
};
NORVA_JSON_RECORD(OrderDiscountRemoved, (ID, "id"), (OrderID, "order_id"), (OrderLineID, "order_line_id", kOmitEmpty),
                  (PricingPolicyID, "pricing_policy_id", kOmitEmpty), (Scope, "scope"),
                  (ApplicationIndex, "application_index"), (RemovalReason, "removal_reason", kOmitEmpty),
                  (RemovedAt, "removed_at"));

}  // namespace norva::pricing::app
