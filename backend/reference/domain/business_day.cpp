#include "backend/reference/domain/business_day.h"
#include "backend/reference/domain/time_zone.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::reference {

namespace business_day {

using domainerror::kErrInvalidDomainOperation;
using LocalTime = date::local_time<std::chrono::nanoseconds>;

// A loaded time zone; no zone is UTC, which needs no database.
struct Zone {
  const date::time_zone* tz = nullptr;
};

// Looks the trimmed name up in the system time-zone database: blank and "UTC" are UTC, "Local" is the
// host's zone. The error text is the loader's own.
Result<Zone> LoadZone(std::string_view raw_name) {
  std::string_view name = TrimSpace(raw_name);
  if (name.empty() || name == "UTC") return Zone{};
  try {
    (void)date::get_tzdb();
  } catch (const std::exception& e) {
    return Fail(Errorf("time zone database is unavailable: {}", e.what()));
  }
  const date::time_zone* tz = nullptr;
  if (name == "Local") {
    try {
      tz = date::current_zone();
    } catch (const std::exception& e) {
      return Fail(Errorf("the host's time zone is unknown: {}", e.what()));
    }
  } else {
    try {
      tz = date::locate_zone(name);
    } catch (const std::exception&) {
      return Fail(Errorf("unknown time zone {}", name));
    }
  }
  try {
    // The zone's rules are read on first use; read them now so that the conversions below cannot fail.
    (void)tz->get_info(date::sys_seconds{});
  } catch (const std::exception& e) {
    return Fail(Errorf("time zone {} cannot be read: {}", name, e.what()));
  }
  return Zone{tz};
}

LocalTime ToLocal(Zone zone, Time t) {
  if (zone.tz == nullptr) return LocalTime{t.time_since_epoch()};
  return zone.tz->to_local(t);
}

// The instant of a local time. A local time inside a gap of the clock is the instant the gap ends;
// one that occurs twice is the earlier instant.
Time ToInstant(Zone zone, LocalTime local) {
  if (zone.tz == nullptr) return Time{local.time_since_epoch()};
  return zone.tz->to_sys(local, date::choose::earliest);
}

std::string FormatDate(date::year_month_day ymd) {
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// The local calendar date of an instant.
std::string LocalDate(Zone zone, Time t) {
  return FormatDate(date::year_month_day{date::floor<date::days>(ToLocal(zone, t))});
}

struct ClockParts {
  std::optional<std::int64_t> hour;
  std::optional<std::int64_t> minute;
  bool has_colon = false;
};

// Splits "H:M" at the first colon and reads both parts as base-10 integers (an optional sign, no blanks).
ClockParts SplitClock(std::string_view text) {
  ClockParts parts;
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return parts;
  parts.has_colon = true;
  parts.hour = ParseInt64(text.substr(0, colon));
  parts.minute = ParseInt64(text.substr(colon + 1));
  return parts;
}

bool InRange(const ClockParts& p) { return *p.hour >= 0 && *p.hour <= 23 && *p.minute >= 0 && *p.minute <= 59; }

Duration OffsetOf(const ClockParts& p) { return std::chrono::hours(*p.hour) + std::chrono::minutes(*p.minute); }

// The boundary offset as the record's own rule reads it: one plain error for every fault.
Result<Duration> ParseBusinessDayOffset(std::string_view boundary) {
  std::string_view text = TrimSpace(boundary);
  if (text.empty()) text = kDefaultBusinessDayBoundary;
  ClockParts parts = SplitClock(text);
  if (!parts.has_colon || !parts.hour || !parts.minute || !InRange(parts)) {
    return Fail(Error::New("business day boundary is invalid"));
  }
  return OffsetOf(parts);
}

// The boundary offset as the checked rule reads it, naming what is wrong.
Result<Duration> ParseLocalClockHHMM(std::string_view boundary) {
  ClockParts parts = SplitClock(TrimSpace(boundary));
  if (!parts.has_colon) {
    return Fail(kErrInvalidDomainOperation, "business_day_boundary_local_time must use HH:MM");
  }
  if (!parts.hour) return Fail(kErrInvalidDomainOperation, "invalid business_day_boundary_local_time hour");
  if (!parts.minute) return Fail(kErrInvalidDomainOperation, "invalid business_day_boundary_local_time minute");
  if (!InRange(parts)) return Fail(kErrInvalidDomainOperation, "business_day_boundary_local_time is out of range");
  return OffsetOf(parts);
}

bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int DigitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Strict "YYYY-MM-DD": four-digit year, two-digit month and day, a date that exists.
Result<date::year_month_day> ParseBusinessDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !IsDigits(text.substr(0, 4)) ||
      !IsDigits(text.substr(5, 2)) || !IsDigits(text.substr(8, 2))) {
    return Fail(Errorf("parsing time {}: not of the form YYYY-MM-DD", Quote(text)));
  }
  date::year_month_day ymd{date::year{DigitsValue(text.substr(0, 4))},
                           date::month{static_cast<unsigned>(DigitsValue(text.substr(5, 2)))},
                           date::day{static_cast<unsigned>(DigitsValue(text.substr(8, 2)))}};
  if (!ymd.month().ok()) return Fail(Errorf("parsing time {}: month out of range", Quote(text)));
  if (!ymd.ok()) return Fail(Errorf("parsing time {}: day out of range", Quote(text)));
  // The day's bounds are instants; they exist only within the years an instant read from text may take.
  if (date::sys_days{ymd} < date::floor<date::days>(kMinParsedTime) ||
      date::sys_days{ymd} > date::floor<date::days>(kMaxParsedTime)) {
    return Fail(Errorf("parsing time {}: outside the supported range 1678-01-01 to 2261-12-31", Quote(text)));
  }
  return ymd;
}

}  // namespace business_day

Result<TimeZone> TimeZone::Load(std::string_view name) {
  NORVA_TRY(business_day::Zone zone, business_day::LoadZone(name));
  TimeZone out;
  out.zone_ = zone.tz;
  return out;
}

std::chrono::seconds TimeZone::OffsetAt(Time t) const {
  if (zone_ == nullptr) return std::chrono::seconds{0};
  const auto* tz = static_cast<const date::time_zone*>(zone_);
  return tz->get_info(date::floor<std::chrono::seconds>(t)).offset;
}

Result<std::string> Restaurant::BusinessDate(Time t) const {
  auto zone = business_day::LoadZone(Timezone);
  if (!zone) return Fail(Wrap("restaurant timezone is invalid", zone.error()));
  if (BusinessDayMode == kBusinessDayMode247) return business_day::LocalDate(*zone, t);
  NORVA_TRY(Duration offset, business_day::ParseBusinessDayOffset(BusinessDayBoundaryLocalTime));
  return business_day::LocalDate(*zone, t - offset);
}

Result<BusinessDayRange> Restaurant::BusinessDayBounds(std::string_view business_date) const {
  auto ymd = business_day::ParseBusinessDate(business_date);
  if (!ymd) return Fail(Wrap("business date must use YYYY-MM-DD", ymd.error()));
  auto zone = business_day::LoadZone(Timezone);
  if (!zone) return Fail(Wrap("restaurant timezone is invalid", zone.error()));
  Duration offset{0};
  if (BusinessDayMode != kBusinessDayMode247) {
    NORVA_TRY(offset, business_day::ParseBusinessDayOffset(BusinessDayBoundaryLocalTime));
  }
  date::local_days midnight{*ymd};
  BusinessDayRange range;
  range.Start = business_day::ToInstant(*zone, business_day::LocalTime{midnight}) + offset;
  range.End = business_day::ToInstant(*zone, business_day::LocalTime{midnight + date::days{1}}) + offset;
  return range;
}

Result<BusinessDayConfig> NormalizeBusinessDayConfig(std::string_view mode, std::string_view boundary) {
  BusinessDayConfig config;
  config.Mode = mode.empty() ? std::string(kBusinessDayModeStandard) : std::string(mode);
  if (config.Mode != kBusinessDayModeStandard && config.Mode != kBusinessDayMode247) {
    return Fail(domainerror::kErrInvalidDomainOperation, "unsupported business_day_mode");
  }
  std::string_view trimmed = TrimSpace(boundary);
  config.Boundary = trimmed.empty() ? std::string(kDefaultBusinessDayBoundary) : std::string(trimmed);
  NORVA_TRY_VOID(business_day::ParseLocalClockHHMM(config.Boundary));
  return config;
}

Result<std::string> BusinessDateLocal(Time t, const Restaurant& restaurant) {
  NORVA_TRY(BusinessDayConfig config,
            NormalizeBusinessDayConfig(restaurant.BusinessDayMode, restaurant.BusinessDayBoundaryLocalTime));
  auto zone = business_day::LoadZone(restaurant.Timezone);
  if (!zone) return Fail(domainerror::kErrInvalidDomainOperation, "invalid restaurant timezone");
  if (config.Mode == kBusinessDayModeStandard) {
    NORVA_TRY(Duration offset, business_day::ParseLocalClockHHMM(config.Boundary));
    t -= offset;
  }
  return business_day::LocalDate(*zone, t);
}

}  // namespace norva::reference
