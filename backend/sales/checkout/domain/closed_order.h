#pragma once
// One row of the closed-order list: the order's summary joined with its check, whose payments are
// those of the order's latest precheck.

#include <optional>

#include "backend/sales/checkout/domain/check.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/json/record.h"

namespace norva::checkout {

struct ClosedOrderSummary : order::OrderSummary {
  std::optional<checkout::Check> Check;  // absent for an order closed without a check
};
NORVA_JSON_RECORD(ClosedOrderSummary, (ID, "id"), (TableName, "table_name"), (OpenedAt, "opened_at"),
                  (ClosedAt, "closed_at", kOmitEmpty), (Total, "total"), (Status, "status"),
                  (Check, "check", kOmitEmpty), (CompensationState, "compensation_state"),
                  (RefundedAmount, "refunded_amount"), (CancelledAmount, "cancelled_amount"),
                  (CompensationReason, "compensation_reason", kOmitEmpty),
                  (ReopenedOrderID, "reopened_order_id", kOmitEmpty), (CloseReason, "close_reason", kOmitEmpty));

}  // namespace norva::checkout
