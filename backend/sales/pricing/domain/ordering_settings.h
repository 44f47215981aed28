#pragma once
// The published delivery ordering settings of a restaurant, as the cloud publishes them and the
// pricing store keeps them inside RestaurantDeliverySettings. Delivery intake and fulfilment give
// them meaning; here they are carried, and the alert thresholds are range-checked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/json/record.h"

namespace norva::pricing::domain {

// Upper bound of every alert and preparation-override minute setting.
inline constexpr std::int64_t kMaxAlertSettingMinutes = 1440;

// Eight optional whole-minute values; their JSON keys sit at the level of the record embedding them.
struct AlertSettings {
  std::optional<std::int64_t> AlertIntakeWaitWarnMinutes;
  std::optional<std::int64_t> AlertReleaseLateMinutes;
  std::optional<std::int64_t> AlertPrepareWarnMinutes;
  std::optional<std::int64_t> AlertCourierWaitWarnMinutes;
  std::optional<std::int64_t> AlertPickupWaitWarnMinutes;
  std::optional<std::int64_t> AlertHandoverOverdueGraceMinutes;
  std::optional<std::int64_t> PrepOverrideMaxExtraMinutes;
  std::optional<std::int64_t> PrepOverrideMaxDurationMinutes;

  // Every present value lies between 0 and 1440; the first one that does not is named by its key.
  Status Validate() const;

  bool operator==(const AlertSettings&) const = default;
};

struct ScheduleInterval {
  std::int64_t Weekday = 0;  // ISO weekday, 1 Monday to 7 Sunday
  std::string Start;         // HH:MM, restaurant local time
  std::string End;           // HH:MM, excluded; earlier than Start runs past midnight

  bool operator==(const ScheduleInterval&) const = default;
};

struct ScheduleException {
  std::string Date;  // YYYY-MM-DD in the restaurant's time zone
  bool Closed = false;
  std::vector<ScheduleInterval> Intervals;

  bool operator==(const ScheduleException&) const = default;
};

struct Schedule {
  std::vector<ScheduleInterval> Intervals;
  std::vector<ScheduleException> DateExceptions;

  bool operator==(const Schedule&) const = default;
};

// The schedule's tables sit beside its records: a record that holds a schedule (the delivery
// schedule configuration among them) then encodes wherever it is encoded.
NORVA_JSON_RECORD(ScheduleInterval, (Weekday, "weekday"), (Start, "start"), (End, "end"));
NORVA_JSON_RECORD(ScheduleException, (Date, "date"), (Closed, "closed"), (Intervals, "intervals"));
NORVA_JSON_RECORD(Schedule, (Intervals, "intervals"), (DateExceptions, "date_exceptions"));

struct OrderingSettings {
  bool DeliveryAutoAcceptEnabled = false;
  bool OrderingEnabled = false;
  bool OrderingPaused = false;
  // Absent (or null in the stored document) is distinct from a present, empty list.
  std::optional<std::vector<std::string>> FulfillmentModes;
  std::optional<std::int64_t> PickupPreparationMinutes;
  domain::Schedule Schedule;
  domain::AlertSettings AlertSettings;  // embedded: its keys sit next to the keys above

  bool operator==(const OrderingSettings&) const = default;
};

}  // namespace norva::pricing::domain
