/*
 * Plain data for one cash session and its JSON form, with no behaviour of its own. Status carries
 * one of the two constants below, and the store's close summary compares against the closed one.
 * The optional fields describe the close; that summary takes its variance and a closed session's
 * expected cash from them instead of working them out again.
 */
#pragma once
// Cash sessions: the period during which one device takes money at one sales point.

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::cash {

using CashSessionStatus = std::string;
inline constexpr char kCashSessionOpen[] = "open";
inline constexpr char kCashSessionClosed[] = "closed";

using CashWithdrawalMode = std::string;  // "full" or "partial"

// One cash_sessions row. Money is minor units; optional fields are absent from the JSON while unset.
struct CashSession {
  std::string ID;
  std::string EdgeCashSessionID;
  std::string RestaurantID;
  std::string DeviceID;
  std::string SalesPointID;
  std::string ShiftID;
  std::string OpenedByEmployeeID;
  std::optional<std::string> ClosedByEmployeeID;
  CashSessionStatus Status;
  std::string BusinessDateLocal;
  std::int64_t OpeningCashAmount = 0;
  // The counted cash. While it is unset the close summary reports no variance.
  std::optional<std::int64_t> ClosingCashAmount;
  std::optional<CashWithdrawalMode> WithdrawalMode;
  std::optional<std::int64_t> WithdrawalAmount;
  // Once set, the close summary reports this figure as the expected cash and does not recompute it
  // from payments and drawer events.
  std::optional<std::int64_t> ExpectedCashBeforeWithdrawal;
  // What the counted cash is compared with. Where it is unset, the close summary falls back to its
  // expected cash amount.
  std::optional<std::int64_t> ExpectedCashAfterWithdrawal;
  Time OpenedAt{};
  std::optional<Time> ClosedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::int64_t SalesPointSequence = 0;
};
NORVA_JSON_RECORD(CashSession, (ID, "id"), (EdgeCashSessionID, "edge_cash_session_id"),
                  (RestaurantID, "restaurant_id"), (DeviceID, "device_id"), (SalesPointID, "sales_point_id"),
                  (ShiftID, "shift_id"), (OpenedByEmployeeID, "opened_by_employee_id"),
                  (ClosedByEmployeeID, "closed_by_employee_id", kOmitEmpty), (Status, "status"),
                  (BusinessDateLocal, "business_date_local"), (OpeningCashAmount, "opening_cash_amount"),
                  (ClosingCashAmount, "closing_cash_amount", kOmitEmpty),
                  (WithdrawalMode, "withdrawal_mode", kOmitEmpty), (WithdrawalAmount, "withdrawal_amount", kOmitEmpty),
                  (ExpectedCashBeforeWithdrawal, "expected_cash_before_withdrawal", kOmitEmpty),
                  (ExpectedCashAfterWithdrawal, "expected_cash_after_withdrawal", kOmitEmpty),
                  (OpenedAt, "opened_at"), (ClosedAt, "closed_at", kOmitEmpty), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"), (SalesPointSequence, "sales_point_sequence"));

}  // namespace norva::cash
