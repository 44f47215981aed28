#pragma once
// Personal shifts: the working period of one employee at the site, from the start of work to its end,
// carrying the restaurant's business date. Orders, cash sessions and the other records of the period
// refer to it.

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::staff {

using ShiftStatus = std::string;
inline constexpr char kShiftOpen[] = "open";
inline constexpr char kShiftClosed[] = "closed";

// One shifts row. The cash amounts are minor units and never part of the JSON form.
struct Shift {
  std::string ID;
  std::string RestaurantID;
  std::string DeviceID;  // the node device the shift was opened through
  std::string OpenedByEmployeeID;
  std::optional<std::string> ClosedByEmployeeID;
  ShiftStatus Status;             // "open" or "closed"
  std::string BusinessDateLocal;  // "YYYY-MM-DD" at opening
  Time OpenedAt{};
  std::optional<Time> ClosedAt;
  std::int64_t OpeningCashAmount = 0;
  std::optional<std::int64_t> ClosingCashAmount;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(Shift, (ID, "id"), (RestaurantID, "restaurant_id"), (DeviceID, "device_id"),
                  (OpenedByEmployeeID, "opened_by_employee_id"),
                  (ClosedByEmployeeID, "closed_by_employee_id", kOmitEmpty), (Status, "status"),
                  (BusinessDateLocal, "business_date_local"), (OpenedAt, "opened_at"),
                  (ClosedAt, "closed_at", kOmitEmpty), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

}  // namespace norva::staff
