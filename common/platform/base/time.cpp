#include "common/platform/base/time.h"

#include <ctime>

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva {

namespace time {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::string Fraction(std::int64_t nanos, int digits) {
  if (digits == 0) return "";
  std::string frac = fmt::format("{:09d}", nanos);
  if (digits < 0) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (frac.empty()) return "";
    return "." + frac;
  }
  return "." + frac.substr(0, static_cast<std::size_t>(digits));
}

std::string Civil(std::chrono::sys_seconds secs) {
  auto day = floor<days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string FormatUTC(Time t, int digits) {
  auto secs = floor<seconds>(t);
  auto nanos = (t - secs).count();
  return Civil(std::chrono::sys_seconds{secs}) + Fraction(nanos, digits) + "Z";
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
  auto secs = floor<time::seconds>(t);
  auto nanos = (t - secs).count();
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
  auto tp = std::chrono::sys_days{ymd} + std::chrono::hours(hour) + std::chrono::minutes(minute) +
            time::seconds(second) - time::seconds(offset);
  return Time{tp} + time::nanoseconds(nanos);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return Fail(Errorf("time: invalid duration {}", Quote(original))); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration::zero();
  if (text.empty()) return invalid();
  long double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    long double value = 0;
    bool any_digit = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      any_digit = true;
    }
    if (i < text.size() && text[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value += (text[i] - '0') * scale;
        scale /= 10;
        ++i;
        any_digit = true;
      }
    }
    if (!any_digit) return invalid();
    std::size_t u = i;
    while (u < text.size() && !(text[u] == '.' || (text[u] >= '0' && text[u] <= '9'))) ++u;
    std::string_view unit = text.substr(i, u - i);
    long double scale;
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3L;
    else if (unit == "ms") scale = 1e6L;
    else if (unit == "s") scale = 1e9L;
    else if (unit == "m") scale = 60e9L;
    else if (unit == "h") scale = 3600e9L;
    else return unit.empty() ? Fail(Errorf("time: missing unit in duration {}", Quote(original)))
                             : Fail(Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(original)));
    total += value * scale;
    if (total > 9.2233720368547758e18L) return invalid();
    text.remove_prefix(u);
  }
  auto nanos = static_cast<std::int64_t>(total);
  return Duration(negative ? -nanos : nanos);
}

}  // namespace norva
