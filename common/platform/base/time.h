#pragma once
// Instants, RFC 3339 text and duration text.

#include <chrono>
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
// Parses RFC 3339 text with any offset and up to nine fractional digits.
Result<Time> ParseRFC3339(std::string_view text);

// Duration text: decimal numbers, each with a unit (ns, us, µs, ms, s, m, h), such as 5s, 250ms,
// 1m30s, 1.5h, -2s. A bare number does not parse, except "0".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace norva
