#pragma once
// The delivery schedule: the configuration a requested ready time is admitted against (copied from
// the restaurant's published ordering settings), and the admission rule itself. Every operation is a
// pure function of its arguments and of the IANA time-zone database; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/pricing/domain/ordering_settings.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::delivery {

// The weekly intervals and date exceptions are the records the published ordering settings carry.
using Schedule = pricing::domain::Schedule;
using ScheduleInterval = pricing::domain::ScheduleInterval;
using ScheduleException = pricing::domain::ScheduleException;

// The prepared conflicts of admission, matched by identity through any wrapping:
// "domain invariant violation: delivery ordering is unavailable" and
// "domain invariant violation: delivery ready_at has expired".
inline constexpr const ErrorKind& ErrOrderingUnavailable = domainerror::kErrDeliveryOrderingUnavailable;
inline constexpr const ErrorKind& ErrReadyAtExpired = domainerror::kErrDeliveryReadyAtExpired;

// The snapshot admission runs against. Absent lists stay absent (written as null); an empty list is
// a list.
struct ScheduleConfiguration {
  std::string RestaurantID;
  std::int64_t Revision = 0;  // of the restaurant's delivery settings
  std::string Timezone;       // IANA name of the restaurant's zone
  bool OrderingEnabled = false;
  bool Paused = false;
  std::optional<std::vector<std::string>> Modes;
  std::optional<std::int64_t> PickupPreparationMinutes;
  std::optional<std::vector<ScheduleInterval>> Intervals;
  std::optional<std::vector<ScheduleException>> DateExceptions;

  bool operator==(const ScheduleConfiguration&) const = default;
};
NORVA_JSON_RECORD(ScheduleConfiguration, (RestaurantID, "restaurant_id"), (Revision, "revision"),
                  (Timezone, "timezone"), (OrderingEnabled, "ordering_enabled"), (Paused, "paused"),
                  (Modes, "modes"), (PickupPreparationMinutes, "pickup_preparation_minutes"),
                  (Intervals, "intervals"), (DateExceptions, "date_exceptions"));

// A requested ready time, kept in the offset it was written with, and the configuration to admit it
// against. AllowImmediate has no key of its own and is written under its field name.
struct ScheduleRequest {
  bool AllowImmediate = false;
  OffsetTime ReadyAt;
  ScheduleConfiguration Configuration;

  bool operator==(const ScheduleRequest&) const = default;
};
NORVA_JSON_RECORD(ScheduleRequest, (AllowImmediate, "AllowImmediate"), (ReadyAt, "ready_at"),
                  (Configuration, "configuration"));

// An admitted ready time: the ready and release instants in UTC and a copy of the configuration that
// admitted it.
struct AcceptedSchedule {
  Time ReadyAt{};
  Time ReleaseAt{};
  ScheduleConfiguration Configuration;

  bool operator==(const AcceptedSchedule&) const = default;
};
NORVA_JSON_RECORD(AcceptedSchedule, (ReadyAt, "ready_at"), (ReleaseAt, "release_at"),
                  (Configuration, "configuration"));

// The configuration of published settings: a revision below 1 is
// "...: delivery ordering is unavailable: delivery configuration is not published". Modes become an
// empty list when the settings have none; nothing is validated here.
Result<ScheduleConfiguration> ScheduleConfigurationFrom(std::string_view restaurant_id, std::string_view timezone,
                                                        std::int64_t revision,
                                                        const pricing::domain::OrderingSettings& settings);

// Admits the requested ready time for the restaurant and fulfilment mode at the acceptance time. In
// order: an invalid configuration ("invalid domain operation: delivery schedule configuration is
// invalid": restaurant, revision 1..2^53-1, a zone name neither blank nor "Local" of at most 100 bytes
// that the database resolves, pickup minutes 0..1440, modes, intervals and exceptions as published);
// another restaurant's configuration ("...: delivery schedule restaurant mismatch"); ordering off or
// paused, or the mode not offered (ErrOrderingUnavailable); a missing ready or acceptance time
// ("...: delivery ready_at and acceptance time are required"); an offset other than the zone's at the
// ready instant ("...: delivery ready_at offset does not match restaurant timezone"); a ready time
// before the acceptance time, or equal to it without AllowImmediate (ErrReadyAtExpired); a ready time
// outside the intervals of its local day and the night intervals of the day before
// (ErrOrderingUnavailable, "...: ready_at is outside working intervals"). The release time is the
// ready time less the pickup preparation minutes, for delivery too.
Result<AcceptedSchedule> AcceptSchedule(std::string_view restaurant_id, std::string_view mode, Time accepted_at,
                                        const ScheduleRequest& request);

}  // namespace norva::delivery
