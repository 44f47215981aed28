#include "common/platform/base/time.h"

#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva {

namespace time {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// The whole seconds of an instant (rounded down) and the nanoseconds past them. Worked out on the
// count itself: turning the seconds back into nanoseconds overflows near the ends of Time's range.
std::pair<std::chrono::sys_seconds, std::int64_t> SplitSeconds(Time t) {
  std::int64_t count = t.time_since_epoch().count();
  std::int64_t secs = count / kNanosPerSecond;
  std::int64_t nanos = count % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  return {std::chrono::sys_seconds{seconds{secs}}, nanos};
}

// Times are written on every row and event a command stores, so they are put digit by digit into a
// buffer rather than through a format string. Every instant Time holds falls in the years 1677 to
// 2262, so a year always has four digits.
constexpr std::size_t kCivilBytes = 19;  // 2006-01-02T15:04:05

void PutDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

void PutCivil(char* at, std::chrono::sys_seconds secs) {
  auto day = floor<days>(secs);
  std::chrono::year_month_day ymd{day};
  const auto of_day = static_cast<unsigned>((secs - day).count());
  PutDigits(at, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  at[4] = '-';
  PutDigits(at + 5, static_cast<unsigned>(ymd.month()), 2);
  at[7] = '-';
  PutDigits(at + 8, static_cast<unsigned>(ymd.day()), 2);
  at[10] = 'T';
  PutDigits(at + 11, of_day / 3600, 2);
  at[13] = ':';
  PutDigits(at + 14, of_day / 60 % 60, 2);
  at[16] = ':';
  PutDigits(at + 17, of_day % 60, 2);
}

// Writes "." and the fraction's digits at `at` and returns how many bytes it wrote: `digits` of them
// (at most nine), or with digits < 0 as many as the fraction needs with trailing zeros dropped (none
// for a whole second).
std::size_t PutFraction(char* at, std::int64_t nanos, int digits) {
  if (digits == 0) return 0;
  char all[9];
  PutDigits(all, static_cast<unsigned>(nanos), 9);
  std::size_t keep = digits < 0 ? 9 : static_cast<std::size_t>(digits > 9 ? 9 : digits);
  if (digits < 0) {
    while (keep > 0 && all[keep - 1] == '0') --keep;
    if (keep == 0) return 0;
  }
  at[0] = '.';
  std::memcpy(at + 1, all, keep);
  return keep + 1;
}

std::string Civil(std::chrono::sys_seconds secs) {
  char text[kCivilBytes];
  PutCivil(text, secs);
  return std::string(text, kCivilBytes);
}

std::string Fraction(std::int64_t nanos, int digits) {
  char text[10];
  return std::string(text, PutFraction(text, nanos, digits));
}

std::string FormatUTC(Time t, int digits) {
  auto [secs, nanos] = SplitSeconds(t);
  char text[kCivilBytes + 10 + 1];
  PutCivil(text, secs);
  std::size_t size = kCivilBytes + PutFraction(text + kCivilBytes, nanos, digits);
  text[size++] = 'Z';
  return std::string(text, size);
}

Error ParseError(std::string_view text, std::string_view why) {
  return Errorf("parsing time {}: {}", Quote(text), why);
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace time

std::string FormatRFC3339(Time t) { return time::FormatUTC(t, -1); }

std::string FormatRFC3339Fixed(Time t, int digits) { return time::FormatUTC(t, digits); }

std::string FormatRFC3339Local(Time t, int digits) {
  auto [secs, nanos] = time::SplitSeconds(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  localtime_r(&tt, &local);
  long offset = local.tm_gmtoff;
  std::string zone;
  if (offset == 0) {
    zone = "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    long abs = offset < 0 ? -offset : offset;
    zone = fmt::format("{}{:02d}:{:02d}", sign, abs / 3600, (abs % 3600) / 60);
  }
  return time::Civil(std::chrono::sys_seconds{secs + time::seconds(offset)}) + time::Fraction(nanos, digits) + zone;
}

Result<Time> ParseRFC3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!time::Digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' || !time::Digits(text, 5, 2, &month) ||
      text[7] != '-' || !time::Digits(text, 8, 2, &day) || (text[10] != 'T' && text[10] != 't') ||
      !time::Digits(text, 11, 2, &hour) || text[13] != ':' || !time::Digits(text, 14, 2, &minute) || text[16] != ':' ||
      !time::Digits(text, 17, 2, &second)) {
    return Fail(time::ParseError(text, "not RFC 3339"));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    std::size_t n = pos - start;
    if (n == 0 || n > 9) return Fail(time::ParseError(text, "bad fractional seconds"));
    for (std::size_t i = start; i < pos; ++i) nanos = nanos * 10 + (text[i] - '0');
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos >= text.size()) return Fail(time::ParseError(text, "missing time zone offset"));
  long offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!time::Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !time::Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return Fail(time::ParseError(text, "bad time zone offset"));
    }
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(time::ParseError(text, "bad time zone offset"));
  }
  if (pos != text.size()) return Fail(time::ParseError(text, "extra text after time"));
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return Fail(time::ParseError(text, "value out of range"));
  if (second == 60) second = 59;  // a leap second reads as the second before it
  // Whole seconds cannot overflow for four-digit years; nanoseconds can, so the range is checked first.
  const std::chrono::sys_seconds tp = std::chrono::sys_days{ymd} + std::chrono::hours(hour) +
                                      std::chrono::minutes(minute) + time::seconds(second) - time::seconds(offset);
  if (tp < std::chrono::floor<time::seconds>(kMinParsedTime) || tp > std::chrono::floor<time::seconds>(kMaxParsedTime)) {
    return Fail(time::ParseError(text, "outside the supported range 1678-01-01T00:00:00Z to 2261-12-31T23:59:59.999999999Z"));
  }
  return Time{tp} + time::nanoseconds(nanos);
}

Result<Duration> ParseDuration(std::string_view text) {
  // Exact integer arithmetic on the magnitude (at most 2^63 for a negative duration), so that every
  // overflow is seen before it happens; only a fraction goes through a double, as in "1.5h".
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  const std::string original(text);
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", Quote(original))); };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return invalid();
  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || is_digit(text[0]))) return invalid();
    std::size_t i = 0;
    std::uint64_t whole = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kLimit) return invalid();
    }
    bool any_digit = i > 0;
    std::uint64_t fraction = 0;
    double fraction_scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      bool overflow = false;
      for (; i < text.size() && is_digit(text[i]); ++i) {
        any_digit = true;
        if (overflow) continue;  // digits beyond what 63 bits hold add nothing measurable
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        fraction_scale *= 10;
      }
    }
    if (!any_digit) return invalid();
    std::size_t u = i;
    while (u < text.size() && !(text[u] == '.' || is_digit(text[u]))) ++u;
    std::string_view unit = text.substr(i, u - i);
    std::uint64_t scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1'000;
    else if (unit == "ms") scale = 1'000'000;
    else if (unit == "s") scale = 1'000'000'000;
    else if (unit == "m") scale = 60'000'000'000;
    else if (unit == "h") scale = 3'600'000'000'000;
    else return unit.empty() ? Fail(Errorf("time: missing unit in duration {}", Quote(original)))
                             : Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(original)));
    if (whole > kLimit / scale) return invalid();
    std::uint64_t value = whole * scale;
    if (fraction > 0) {
      // At most one unit's worth (3.6e12 for an hour), so the conversion back is exact enough and safe.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(scale) / fraction_scale));
      if (value > kLimit) return invalid();
    }
    total += value;  // both at most 2^63: no wrap in 64 unsigned bits
    if (total > kLimit) return invalid();
    text.remove_prefix(u);
  }
  if (negative) {
    if (total == kLimit) return Duration::min();
    return Duration(-static_cast<std::int64_t>(total));
  }
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

Result<OffsetTime> ParseOffsetTime(std::string_view text) {
  NORVA_TRY(Time utc, ParseRFC3339(text));
  // The text is valid RFC 3339 now: it ends in "Z" or in "+hh:mm" / "-hh:mm".
  OffsetTime t{.UTC = utc};
  const char last = text.back();
  if (last != 'Z' && last != 'z') {
    const std::string_view zone = text.substr(text.size() - 6);
    const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
    t.OffsetSeconds = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  return t;
}

std::string FormatOffsetTime(const OffsetTime& t) {
  if (t.OffsetSeconds == 0) return FormatRFC3339(t.UTC);
  // The wall clock of the offset, written as if it were UTC, with the offset in place of the "Z".
  std::string text = FormatRFC3339(t.UTC + std::chrono::seconds(t.OffsetSeconds));
  text.pop_back();
  const std::int32_t abs = t.OffsetSeconds < 0 ? -t.OffsetSeconds : t.OffsetSeconds;
  return text + fmt::format("{}{:02d}:{:02d}", t.OffsetSeconds < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

}  // namespace norva
