/*
 * Result types for the close summary, filled by the store in one pass over a session's payments,
 * refunds and cancellations, drawer events and orders. The session totals and the per-method lines
 * are built side by side but can differ: an operation whose split over methods is unknown counts
 * in the totals and in no line. Incomplete and FreshnessMarker tell a reader when that has
 * happened. The types hold no logic, so the relations between their amounts are kept by the code
 * that fills them.
 */
#pragma once
// The close summary of a cash session: takings per payment method, refunds and cancellations, drawer
// movements, the waiters' takings, the expected cash in the drawer and the variance against the
// counted cash. Money is minor units; optional fields are absent from the JSON while unset, and the
// four lists are empty arrays when they have nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::cash {

// Verification states: a summary starts as a preview and becomes generated when the session's
// status is closed.
inline constexpr char kReportPreview[] = "preview";
inline constexpr char kReportGenerated[] = "generated";
// Freshness markers: the first is the default, the second replaces it together with Incomplete
// when some refund or cancellation could not be split over payment methods.
inline constexpr char kFreshCurrentEdgeRead[] = "current_edge_read";
inline constexpr char kFreshIncompleteAllocation[] = "current_edge_read_incomplete_method_allocation";
// The report id of a closed session's summary.
inline constexpr char kCloseSummaryReportID[] = "cash_session_close_summary";

// The session's events of one type added up. A type without events has no line, so a reader must
// not expect all four.
struct CashSessionDrawerEventTypeSummary {
  std::string EventType;
  std::int64_t Amount = 0;
  std::int64_t EventCount = 0;
};
NORVA_JSON_RECORD(CashSessionDrawerEventTypeSummary, (EventType, "event_type"), (Amount, "amount"),
                  (EventCount, "event_count"));

// One payment method's share of the session. A line can exist with nothing captured, when a refund
// names a method the session took no payment with; its net is then negative.
struct CashSessionPaymentMethodSummary {
  std::string Method;
  // Blank for cash and for a code the restaurant has no payment method for, and then left out of
  // the JSON.
  std::string MethodName;
  // Decides whether NetAmount counts towards the expected cash of a session that has no stored
  // figure.
  bool AffectsCashDrawer = false;
  std::int64_t CapturedAmount = 0;
  std::int64_t RefundAmount = 0;
  std::int64_t CancellationAmount = 0;
  std::int64_t NetAmount = 0;  // captured - refund - cancellation
};
NORVA_JSON_RECORD(CashSessionPaymentMethodSummary, (Method, "method"), (MethodName, "method_name", kOmitEmpty),
                  (AffectsCashDrawer, "affects_cash_drawer"), (CapturedAmount, "captured_amount"),
                  (RefundAmount, "refund_amount"), (CancellationAmount, "cancellation_amount"),
                  (NetAmount, "net_amount"));

// One waiter's checks, grouped by the shift of the order and the employee who opened that shift,
// so an employee with two shifts gets two lines.
struct CashSessionWaiterSummary {
  std::string OrderShiftID;
  std::string OpenedByEmployeeID;
  std::string EmployeeName;
  std::int64_t OrderCount = 0;
  std::int64_t CheckCount = 0;
  // Check totals less what was captured with external settlement on the same order.
  std::int64_t GrossAmount = 0;
  // Refunds only. Cancellations have no field here, so NetAmount can be lower than gross less
  // refunds.
  std::int64_t RefundAmount = 0;
  std::int64_t NetAmount = 0;  // gross - refunds - cancellations
};
NORVA_JSON_RECORD(CashSessionWaiterSummary, (OrderShiftID, "order_shift_id"),
                  (OpenedByEmployeeID, "opened_by_employee_id"), (EmployeeName, "employee_name"),
                  (OrderCount, "order_count"), (CheckCount, "check_count"), (GrossAmount, "gross_amount"),
                  (RefundAmount, "refund_amount"), (NetAmount, "net_amount"));

struct CashSessionCloseSummary {
  std::string CashSessionID;
  std::string Status;
  std::string RestaurantID;
  std::string DeviceID;
  std::string SalesPointID;
  std::string SalesPointName;
  std::string SalesPointLabel;
  std::string CashierShiftID;
  std::string BusinessDateLocal;
  Time OpenedAt{};
  std::optional<Time> ClosedAt;
  std::int64_t OpeningCashAmount = 0;
  std::optional<std::int64_t> ActualClosingCashAmount;
  // The session's stored figure from before the withdrawal when there is one, otherwise opening
  // cash plus the net of the drawer methods plus cash in less cash out.
  std::int64_t ExpectedCashAmount = 0;
  std::optional<std::int64_t> ExpectedCashBeforeWithdrawal;
  std::optional<std::string> WithdrawalMode;
  std::optional<std::int64_t> WithdrawalAmount;
  std::optional<std::int64_t> ExpectedCashAfterWithdrawal;
  // Counted less expected cash, so a shortage is negative and a surplus positive.
  std::optional<std::int64_t> VarianceAmount;
  std::int64_t GrossAmount = 0;
  std::int64_t RefundAmount = 0;
  std::int64_t CancellationAmount = 0;
  std::int64_t NetAmount = 0;
  // Distinct prechecks with a captured restaurant payment: one paid in two parts counts once.
  std::int64_t CheckCount = 0;
  // Distinct checks, unlike the next count, which goes up with each cancellation.
  std::int64_t RefundedCheckCount = 0;
  std::int64_t CancelledOperationCount = 0;
  std::int64_t CashDrawerInAmount = 0;
  std::int64_t CashDrawerOutAmount = 0;
  // Counts events of every type, including those that leave the in and out amounts unchanged.
  std::int64_t CashDrawerEventCount = 0;
  std::vector<CashSessionDrawerEventTypeSummary> CashDrawerBreakdown;
  std::vector<CashSessionPaymentMethodSummary> PaymentMethods;
  std::vector<CashSessionWaiterSummary> Waiters;
  std::string ReportVerificationState;
  std::vector<std::string> GeneratedReportIDs;
  // True when the method lines lack part of the refunds or cancellations; the session's own totals
  // still include them.
  bool Incomplete = false;
  std::string FreshnessMarker;
  Time GeneratedAt{};  // set by the service when it answers
};
NORVA_JSON_RECORD(CashSessionCloseSummary, (CashSessionID, "cash_session_id"), (Status, "status"),
                  (RestaurantID, "restaurant_id"), (DeviceID, "device_id"), (SalesPointID, "sales_point_id"),
                  (SalesPointName, "sales_point_name"), (SalesPointLabel, "sales_point_label"),
                  (CashierShiftID, "cashier_shift_id"), (BusinessDateLocal, "business_date_local"),
                  (OpenedAt, "opened_at"), (ClosedAt, "closed_at", kOmitEmpty),
                  (OpeningCashAmount, "opening_cash_amount"),
                  (ActualClosingCashAmount, "actual_closing_cash_amount", kOmitEmpty),
                  (ExpectedCashAmount, "expected_cash_amount"),
                  (ExpectedCashBeforeWithdrawal, "expected_cash_before_withdrawal", kOmitEmpty),
                  (WithdrawalMode, "withdrawal_mode", kOmitEmpty), (WithdrawalAmount, "withdrawal_amount", kOmitEmpty),
                  (ExpectedCashAfterWithdrawal, "expected_cash_after_withdrawal", kOmitEmpty),
                  (VarianceAmount, "variance_amount", kOmitEmpty), (GrossAmount, "gross_amount"),
                  (RefundAmount, "refund_amount"), (CancellationAmount, "cancellation_amount"),
                  (NetAmount, "net_amount"), (CheckCount, "check_count"), (RefundedCheckCount, "refunded_check_count"),
                  (CancelledOperationCount, "cancelled_operation_count"),
                  (CashDrawerInAmount, "cash_drawer_in_amount"), (CashDrawerOutAmount, "cash_drawer_out_amount"),
                  (CashDrawerEventCount, "cash_drawer_event_count"), (CashDrawerBreakdown, "cash_drawer_breakdown"),
                  (PaymentMethods, "payment_methods"), (Waiters, "waiters"),
                  (ReportVerificationState, "report_verification_state"),
                  (GeneratedReportIDs, "generated_report_ids"), (Incomplete, "incomplete"),
                  (FreshnessMarker, "freshness_marker"), (GeneratedAt, "generated_at"));

}  // namespace norva::cash
