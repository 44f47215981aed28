#pragma once
// Instants, RFC 3339 text and duration text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva {

// A wall-clock instant in UTC with nanosecond resolution and no monotonic part.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped:
// 2026-12-15T03:17:27.5Z, 2026-12-15T03:17:27Z.
std::string FormatRFC3339(Time t);
// RFC 3339 in UTC with exactly the given number of fractional digits (0 to 9).
std::string FormatRFC3339Fixed(Time t, int digits);
// RFC 3339 in the machine's local offset ("Z" when it is zero). digits < 0 drops trailing zeros of
// nine digits; 0 to 9 writes exactly that many.
std::string FormatRFC3339Local(Time t, int digits);
// The instants a time read from text may take: the whole years 1678 to 2261. Time itself holds about
// 1677-09-21 to 2262-04-11 (signed 64-bit nanoseconds); the margin keeps every accepted instant
// representable after a zone's offset or a few days are added to it or taken from it.
inline constexpr Time kMinParsedTime{std::chrono::sys_days{std::chrono::year{1678} / 1 / 1}};
inline constexpr Time kMaxParsedTime{std::chrono::sys_days{std::chrono::year{2262} / 1 / 1} -
                                     std::chrono::nanoseconds{1}};

// Parses RFC 3339 text with any offset and up to nine fractional digits. An instant outside
// kMinParsedTime..kMaxParsedTime is refused ("outside the supported range"), never wrapped.
Result<Time> ParseRFC3339(std::string_view text);

// An instant as a request gave it: the UTC instant and the offset its text named, so that it can be
// written back in that same offset. Its JSON form (common/platform/json/codec.h) is RFC 3339 text.
struct OffsetTime {
  Time UTC{};
  std::int32_t OffsetSeconds = 0;  // east of UTC
  bool operator==(const OffsetTime&) const = default;
};
// RFC 3339 text with any offset and up to nine fractional digits.
Result<OffsetTime> ParseOffsetTime(std::string_view text);
// RFC 3339 in the time's own offset ("Z" when it is zero), the fraction without trailing zeros:
// 2024-05-01T12:30:00.5+03:00.
std::string FormatOffsetTime(const OffsetTime& t);

// t + d, held at the clock's first or last instant instead of overflowing: a configured interval of
// centuries means a tick that never comes, never one wrapped into the past.
template <class Clock, class Dur>
std::chrono::time_point<Clock, Dur> AddSaturating(std::chrono::time_point<Clock, Dur> t, Dur d) {
  using Point = std::chrono::time_point<Clock, Dur>;
  if (d > Dur::zero() && t > Point::max() - d) return Point::max();
  if (d < Dur::zero() && t < Point::min() - d) return Point::min();
  return t + d;
}

// Duration text: decimal numbers, each with a unit (ns, us, µs, ms, s, m, h), such as 5s, 250ms,
// 1m30s, 1.5h, -2s. A bare number does not parse, except "0". The sum must fit signed 64-bit
// nanoseconds (about ±292 years); a larger one is an invalid duration.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace norva
