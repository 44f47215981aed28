/*
 * Admits a requested ready time against a configuration snapshot, and checks or copies the
 * ordering settings such a snapshot is made from. AcceptSchedule runs the full configuration check
 * first, which also loads the zone, then tests restaurant, ordering state, mode, offset and
 * expiry, and last looks the local wall clock up in the intervals. That lookup dereferences parsed
 * times without testing them, so it must stay behind the check. ValidatePublishedOrdering applies
 * the same mode, interval and date helpers to the settings, so a changed rule or limit affects
 * both paths.
 */
#include "backend/delivery/domain/schedule.h"

#include <chrono>
#include <set>

#include <fmt/format.h>

#include "backend/delivery/domain/delivery.h"
#include "backend/reference/domain/time_zone.h"

namespace norva::delivery {

namespace schedule {

using domainerror::kErrInvalidDomainOperation;

// Up to this value a double holds every whole number exactly, so a reader that keeps JSON numbers
// as doubles sees the revision unchanged.
inline constexpr std::int64_t kMaxRevision = 9007199254740991;  // 2^53 - 1
// One full day, inclusive, so a release time lies at most 24 hours before its ready time.
inline constexpr std::int64_t kMaxPreparationMinutes = 1440;
inline constexpr std::size_t kMaxModes = 2;
inline constexpr std::size_t kMaxIntervals = 100;
inline constexpr std::size_t kMaxDateExceptions = 100;
inline constexpr std::size_t kMaxExceptionIntervals = 20;
inline constexpr std::size_t kMaxTimezoneBytes = 100;

// The minute of the day of "HH:MM" (exactly five bytes, two digits each, hour below 24, minute below
// 60), or none.
std::optional<int> minuteOfDay(std::string_view text) {
  // Indexes without a bounds check, so it may be called only after the size test that opens the
  // condition below.
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return std::nullopt;
  const int hour = (text[0] - '0') * 10 + (text[1] - '0');
  const int minute = (text[3] - '0') * 10 + (text[4] - '0');
  if (hour >= 24 || minute >= 60) return std::nullopt;
  // The result runs from 0 to 1439; "23:30" gives 23 * 60 + 30 = 1410. "24:00" is refused, so an
  // interval lasting until midnight ends at "00:00".
  return hour * 60 + minute;
}

bool validInterval(const ScheduleInterval& interval) {
  if (interval.Weekday < 1 || interval.Weekday > 7) return false;
  const auto start = minuteOfDay(interval.Start);
  const auto end = minuteOfDay(interval.End);
  // An end before the start is valid and means the interval runs past midnight. Equal times are
  // refused because containsReadyTime would match no minute for them.
  return start && end && *start != *end;
}

// A strict calendar date "YYYY-MM-DD" (a day that exists in its month), or none.
std::optional<std::chrono::sys_days> parseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t len) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(number(0, 4))},
                                        std::chrono::month{number(5, 2)}, std::chrono::day{number(8, 2)}};
  // Must precede the conversion, which would carry a surplus day into the next month: 2024-02-30
  // would become 1 March.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

// Monday is 1 and Sunday 7, the same range validInterval demands of Weekday.
std::int64_t isoWeekday(std::chrono::sys_days day) { return std::chrono::weekday{day}.iso_encoding(); }

// The zero padding matters: intervalsForDate compares this text byte for byte with exception
// dates, which parseDate accepts only in this form.
std::string formatDate(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Each mode "delivery" or "pickup", none repeated.
bool validModes(const std::vector<std::string>& modes) {
  for (std::size_t i = 0; i < modes.size(); ++i) {
    if (modes[i] != "delivery" && modes[i] != "pickup") return false;
    // Compares each mode with all earlier ones; callers cap the list at kMaxModes first, so the
    // nested loop stays short. An empty list passes.
    for (std::size_t j = 0; j < i; ++j) {
      if (modes[j] == modes[i]) return false;
    }
  }
  return true;
}

// Every weekly interval valid; every exception a distinct calendar date of at most 20 intervals, none
// when closed, each valid and on the date's weekday.
bool validIntervalsAndExceptions(const std::vector<ScheduleInterval>& intervals,
                                 const std::vector<ScheduleException>& exceptions) {
  for (const ScheduleInterval& interval : intervals) {
    if (!validInterval(interval)) return false;
  }
  // Holds views into the exceptions' own Date strings, which outlive the set. Comparing text is
  // enough to find duplicates, since parseDate accepts one spelling per day.
  std::set<std::string_view> dates;
  for (const ScheduleException& exception : exceptions) {
    const auto day = parseDate(exception.Date);
    if (!day || !dates.insert(exception.Date).second) return false;
    if (exception.Intervals.size() > kMaxExceptionIntervals || (exception.Closed && !exception.Intervals.empty())) {
      return false;
    }
    for (const ScheduleInterval& interval : exception.Intervals) {
      if (!validInterval(interval) || interval.Weekday != isoWeekday(*day)) return false;
    }
  }
  return true;
}

// Treats an absent list as empty. The fallback is static because a reference is returned;
// otherwise the reference points into c and lives no longer than it.
const std::vector<ScheduleInterval>& intervalsOf(const ScheduleConfiguration& c) {
  static const std::vector<ScheduleInterval> kNone;
  return c.Intervals ? *c.Intervals : kNone;
}
const std::vector<ScheduleException>& exceptionsOf(const ScheduleConfiguration& c) {
  static const std::vector<ScheduleException> kNone;
  return c.DateExceptions ? *c.DateExceptions : kNone;
}

// The restaurant's zone when the configuration is one admission may run against.
Result<reference::TimeZone> validateConfiguration(const ScheduleConfiguration& c) {
  auto invalid = [] { return Fail(kErrInvalidDomainOperation, "delivery schedule configuration is invalid"); };
  if (c.RestaurantID.empty() || c.Revision < 1 || c.Revision > kMaxRevision) return invalid();
  if (c.Timezone.empty() || c.Timezone == "Local" || c.Timezone.size() > kMaxTimezoneBytes) return invalid();
  // The minutes are mandatory here, unlike in published settings with ordering off, because
  // AcceptSchedule dereferences them.
  if (!c.PickupPreparationMinutes || *c.PickupPreparationMinutes < 0 ||
      *c.PickupPreparationMinutes > kMaxPreparationMinutes) {
    return invalid();
  }
  const std::vector<std::string> no_modes;
  const std::vector<std::string>& modes = c.Modes ? *c.Modes : no_modes;
  // The counts are tested before the contents, so an oversized list is refused without being
  // scanned.
  if (modes.size() > kMaxModes || intervalsOf(c).size() > kMaxIntervals ||
      exceptionsOf(c).size() > kMaxDateExceptions || !validModes(modes)) {
    return invalid();
  }
  auto zone = reference::TimeZone::Load(c.Timezone);
  if (!zone) return invalid();
  if (!validIntervalsAndExceptions(intervalsOf(c), exceptionsOf(c))) return invalid();
  return *zone;
}

// The intervals that apply on a day: its date exception's (none for a closed day), else the weekly
// intervals of its weekday in configuration order.
std::vector<ScheduleInterval> intervalsForDate(std::chrono::sys_days day, const ScheduleConfiguration& c) {
  const std::string date = formatDate(day);
  for (const ScheduleException& exception : exceptionsOf(c)) {
    // Returns even when the exception has no intervals. That empty result is what closes the day;
    // falling through would bring the weekly intervals back.
    if (exception.Date == date) return exception.Intervals;
  }
  std::vector<ScheduleInterval> out;
  for (const ScheduleInterval& interval : intervalsOf(c)) {
    if (interval.Weekday == isoWeekday(day)) out.push_back(interval);
  }
  return out;
}

// Whether the local time (a wall clock written as UTC) lies in an interval of its own day, or in the
// part past midnight of a night interval of the day before. Seconds are ignored.
bool containsReadyTime(Time local, const ScheduleConfiguration& c) {
  const auto today = std::chrono::floor<std::chrono::days>(local);
  // Whole minutes since local midnight, 0 to 1439. 16:59:59 gives 1019, still before an end of
  // 17:00 (1020).
  const int m = static_cast<int>(std::chrono::floor<std::chrono::minutes>(local - today).count());
  for (const ScheduleInterval& interval : intervalsForDate(today, c)) {
    const int s = *minuteOfDay(interval.Start);
    const int e = *minuteOfDay(interval.End);
    // The start is inclusive and the end exclusive. For 22:00-02:00, s is 1320 and e is 120, so
    // 23:30 (1410) matches through e < s: the rest of the day belongs to the interval.
    if (m >= s && (e < s || m < e)) return true;
  }
  // Yesterday is looked up with its own exception, so closing a day also removes the night that
  // starts on it, while a night begun the day before still runs into a closed day. For
  // 22:00-02:00, 01:59 is minute 119, below 120, and matches.
  for (const ScheduleInterval& interval : intervalsForDate(today - std::chrono::days{1}, c)) {
    const int s = *minuteOfDay(interval.Start);
    const int e = *minuteOfDay(interval.End);
    if (e < s && m < e) return true;
  }
  return false;
}

}  // namespace schedule

// Checks settings before any snapshot is made of them. Lists may be empty and the preparation
// minutes absent, as long as ordering is off.
Status ValidatePublishedOrdering(const pricing::domain::OrderingSettings& settings) {
  auto invalid = [] {
    return Fail(domainerror::kErrInvalidDomainOperation, "published delivery ordering is invalid");
  };
  const std::vector<std::string> no_modes;
  const std::vector<std::string>& modes = settings.FulfillmentModes ? *settings.FulfillmentModes : no_modes;
  if (modes.size() > schedule::kMaxModes || settings.Schedule.Intervals.size() > schedule::kMaxIntervals ||
      settings.Schedule.DateExceptions.size() > schedule::kMaxDateExceptions) {
    return invalid();
  }
  if (!schedule::validModes(modes)) return invalid();
  if (settings.PickupPreparationMinutes &&
      (*settings.PickupPreparationMinutes < 0 || *settings.PickupPreparationMinutes > schedule::kMaxPreparationMinutes)) {
    return invalid();
  }
  if (!schedule::validIntervalsAndExceptions(settings.Schedule.Intervals, settings.Schedule.DateExceptions)) {
    return invalid();
  }
  // Enabled ordering needs at least one mode and the preparation minutes, as AcceptSchedule could
  // admit nothing without them.
  if (settings.OrderingEnabled && (modes.empty() || !settings.PickupPreparationMinutes)) return invalid();
  // Runs last, and its result is returned as it is, not under the message used above.
  return settings.AlertSettings.Validate();
}

Result<ScheduleConfiguration> ScheduleConfigurationFrom(std::string_view restaurant_id, std::string_view timezone,
                                                        std::int64_t revision,
                                                        const pricing::domain::OrderingSettings& settings) {
  if (revision < 1) return Fail(Wrap(ErrOrderingUnavailable, "delivery configuration is not published"));
  return ScheduleConfiguration{
      .RestaurantID = std::string(restaurant_id),
      .Revision = revision,
      .Timezone = std::string(timezone),
      .OrderingEnabled = settings.OrderingEnabled,
      .Paused = settings.OrderingPaused,
      .Modes = settings.FulfillmentModes ? *settings.FulfillmentModes : std::vector<std::string>{},
      .PickupPreparationMinutes = settings.PickupPreparationMinutes,
      .Intervals = settings.Schedule.Intervals,
      .DateExceptions = settings.Schedule.DateExceptions,
  };
}

Result<AcceptedSchedule> AcceptSchedule(std::string_view restaurant_id, std::string_view mode, Time accepted_at,
                                        const ScheduleRequest& request) {
  using domainerror::kErrInvalidDomainOperation;
  const ScheduleConfiguration& c = request.Configuration;
  // The steps below depend on this check: it guarantees that the preparation minutes are present
  // and that interval times parse.
  NORVA_TRY(reference::TimeZone zone, schedule::validateConfiguration(c));
  if (c.RestaurantID != restaurant_id) {
    return Fail(kErrInvalidDomainOperation, "delivery schedule restaurant mismatch");
  }
  if (!c.OrderingEnabled || c.Paused) return Fail(Error(ErrOrderingUnavailable));
  // An absent list offers nothing. The mode argument needs no check of its own, since validated
  // lists hold only the two known words.
  bool offered = false;
  if (c.Modes) {
    for (const std::string& m : *c.Modes) offered = offered || m == mode;
  }
  if (!offered) return Fail(Error(ErrOrderingUnavailable));
  const Time ready = request.ReadyAt.UTC;
  // A zero count stands for a missing time, so the instant 1970-01-01T00:00:00Z itself cannot be
  // requested.
  if (ready.time_since_epoch().count() == 0 || accepted_at.time_since_epoch().count() == 0) {
    return Fail(kErrInvalidDomainOperation, "delivery ready_at and acceptance time are required");
  }
  // The zone is asked for its offset at the ready instant, not at acceptance, so an order placed
  // before a clock change must carry the offset in force after it.
  if (std::chrono::seconds{request.ReadyAt.OffsetSeconds} != zone.OffsetAt(ready)) {
    return Fail(kErrInvalidDomainOperation, "delivery ready_at offset does not match restaurant timezone");
  }
  if (ready < accepted_at || (ready == accepted_at && !request.AllowImmediate)) {
    return Fail(Error(ErrReadyAtExpired));
  }
  if (!schedule::containsReadyTime(zone.LocalWallClock(ready), c)) {
    return Fail(Wrap(ErrOrderingUnavailable, "ready_at is outside working intervals"));
  }
  // Ready at 10:00 with 20 minutes of preparation releases at 09:40. For an immediate order the
  // release can therefore lie before the acceptance time.
  return AcceptedSchedule{.ReadyAt = ready,
                          .ReleaseAt = ready - std::chrono::minutes{*c.PickupPreparationMinutes},
                          .Configuration = c};
}

}  // namespace norva::delivery
