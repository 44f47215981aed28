#pragma once
// A restaurant as a place of business: its time zone, its currency and the rule that turns an instant
// into a business date; its POS behaviour settings; the sync fields of its master data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::reference {

// "standard" starts each business day at the boundary local time; "24_7" at local midnight.
using BusinessDayMode = std::string;
inline constexpr char kBusinessDayModeStandard[] = "standard";
inline constexpr char kBusinessDayMode247[] = "24_7";
// The boundary used when a restaurant names none.
inline constexpr char kDefaultBusinessDayBoundary[] = "05:00";

// The instants of one business day: Start <= t < End, both in UTC.
struct BusinessDayRange {
  Time Start{};
  Time End{};
};

struct Restaurant {
  std::string ID;
  std::string Name;
  std::string Timezone;  // a time-zone database name; blank or "UTC" is UTC, "Local" the host's zone
  std::string Currency;  // ISO 4217 alpha code
  reference::BusinessDayMode BusinessDayMode;  // "standard" or "24_7"
  std::string BusinessDayBoundaryLocalTime;  // "HH:MM"
  bool Active = false;
  Time CreatedAt{};
  Time UpdatedAt{};

  // The business date "YYYY-MM-DD" that the instant belongs to. Any mode other than exactly "24_7"
  // counts as standard; errors carry no kind ("restaurant timezone is invalid: ...", "business day
  // boundary is invalid").
  Result<std::string> BusinessDate(Time t) const;
  // The instants of the business date "YYYY-MM-DD": the local midnight that begins the date plus the
  // boundary offset as elapsed time, up to the same for the following day. A midnight that does not
  // exist on the local clock resolves to the first instant of the date, one that occurs twice to the
  // earlier one.
  Result<BusinessDayRange> BusinessDayBounds(std::string_view business_date) const;
};
NORVA_JSON_RECORD(Restaurant, (ID, "id"), (Name, "name"), (Timezone, "timezone"), (Currency, "currency"),
                  (BusinessDayMode, "business_day_mode"),
                  (BusinessDayBoundaryLocalTime, "business_day_boundary_local_time"), (Active, "active"),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// Kitchen print timings of POSBehaviorSettings.
inline constexpr char kKitchenPrintOnAdd[] = "on_add";
inline constexpr char kKitchenPrintOnPaymentStart[] = "on_payment_start";
inline constexpr char kKitchenPrintOnOrderClosed[] = "on_order_closed";

// Per-restaurant POS behaviour; the member defaults are what a restaurant without settings gets.
struct POSBehaviorSettings {
  std::string RestaurantID;
  int MaxOpenOrders = 3;
  bool AllowMultipleOrdersPerTable = false;
  std::string KitchenPrintTiming = kKitchenPrintOnAdd;
  bool AllowLiveMenuRefreshForOpenOrders = false;
};
NORVA_JSON_RECORD(POSBehaviorSettings, (RestaurantID, "restaurant_id"), (MaxOpenOrders, "max_open_orders"),
                  (AllowMultipleOrdersPerTable, "allow_multiple_orders_per_table"),
                  (KitchenPrintTiming, "kitchen_print_timing"),
                  (AllowLiveMenuRefreshForOpenOrders, "allow_live_menu_refresh_for_open_orders"));

// The sync fields passed with every master upsert of this area.
struct MasterRecordSyncMeta {
  std::int64_t CloudVersion = 0;
  std::optional<std::string> CloudUpdatedAt;  // RFC 3339 text
  std::optional<std::string> CloudDeletedAt;  // RFC 3339 text
  std::string LastSyncedAt;                   // RFC 3339 text
};

}  // namespace norva::reference
