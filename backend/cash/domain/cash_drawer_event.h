#pragma once
// Cash drawer events: money put into or taken out of a session's drawer, counts and no-sale openings.

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::cash {

using CashDrawerEventType = std::string;
inline constexpr char kDrawerCashIn[] = "cash_in";
inline constexpr char kDrawerCashOut[] = "cash_out";
inline constexpr char kDrawerNoSale[] = "no_sale";
inline constexpr char kDrawerCashCount[] = "cash_count";

// The largest amount a drawer event or a counted closing cash may carry, 2^53 - 1 as for every other
// amount: one that a JSON reader holds exactly, and far enough below the 64-bit range that the
// session's sums stay in it.
inline constexpr std::int64_t kMaxCashAmount = 9007199254740991;

// The reason of the cash_out a close writes for its withdrawal.
inline constexpr char kWithdrawalReason[] = "cash_withdrawal";

// Whether the text is exactly one of the four event types.
inline bool IsCashDrawerEventType(std::string_view type) {
  return type == kDrawerCashIn || type == kDrawerCashOut || type == kDrawerNoSale || type == kDrawerCashCount;
}

// One cash_drawer_events row. Reason and note are never empty: unset instead.
struct CashDrawerEvent {
  std::string ID;
  std::string EdgeCashDrawerEventID;
  std::string CashSessionID;
  std::string RestaurantID;
  std::string DeviceID;
  std::string ShiftID;
  std::string CreatedByEmployeeID;
  CashDrawerEventType EventType;
  std::int64_t Amount = 0;
  std::optional<std::string> Reason;
  std::optional<std::string> Note;
  Time OccurredAt{};
  Time CreatedAt{};
};
NORVA_JSON_RECORD(CashDrawerEvent, (ID, "id"), (EdgeCashDrawerEventID, "edge_cash_drawer_event_id"),
                  (CashSessionID, "cash_session_id"), (RestaurantID, "restaurant_id"), (DeviceID, "device_id"),
                  (ShiftID, "shift_id"), (CreatedByEmployeeID, "created_by_employee_id"),
                  (EventType, "event_type"), (Amount, "amount"), (Reason, "reason", kOmitEmpty),
                  (Note, "note", kOmitEmpty), (OccurredAt, "occurred_at"), (CreatedAt, "created_at"));

// Which drawer events a list reads: always one restaurant and device; the session and shift only
// when not blank. Limit must be positive.
struct CashDrawerEventFilter {
  std::string RestaurantID;
  std::string DeviceID;
  std::string CashSessionID;
  std::string ShiftID;
  int Limit = 0;
  int Offset = 0;
};

}  // namespace norva::cash
