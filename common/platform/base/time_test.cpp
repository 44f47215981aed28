/*
 * Checks the time and duration text functions against literal results, at the ends of the signed
 * 64-bit nanosecond clock, and against a second formatter. At builds expected instants from
 * calendar fields, so parsing and formatting are not judged only by each other. The sweep over
 * many instants compares the digit-by-digit writer with FormattedReference.
 */
#include "common/platform/base/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

namespace norva {
namespace time_test {

using namespace std::chrono;

// The fields must name an instant within Time's range, about 1677 to 2262, because turning the
// seconds into nanoseconds is not checked for overflow.
Time At(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns) {
  return Time{sys_days{year{y} / month{m} / day{d}} + hours(hh) + minutes(mm) + seconds(ss)} + nanoseconds(ns);
}

TEST(TimeText, FormatsUTCWithTrailingZerosDropped) {
  EXPECT_EQ(FormatRFC3339(At(2026, 12, 15, 3, 17, 27, 0)), "2026-12-15T03:17:27Z");
  EXPECT_EQ(FormatRFC3339(At(2026, 12, 15, 3, 17, 27, 500000000)), "2026-12-15T03:17:27.5Z");
  EXPECT_EQ(FormatRFC3339(At(2026, 1, 2, 0, 0, 0, 123456789)), "2026-01-02T00:00:00.123456789Z");
  // A fixed width keeps the trailing zero that FormatRFC3339 would drop: .120 here, .12 there.
  EXPECT_EQ(FormatRFC3339Fixed(At(2026, 1, 2, 0, 0, 0, 120000000), 3), "2026-01-02T00:00:00.120Z");
  EXPECT_EQ(FormatRFC3339Fixed(At(2026, 1, 2, 0, 0, 0, 5), 9), "2026-01-02T00:00:00.000000005Z");
}

TEST(TimeText, ParsesOffsetsAndFractions) {
  EXPECT_EQ(ParseRFC3339("2026-12-15T03:17:27Z").value(), At(2026, 12, 15, 3, 17, 27, 0));
  // The offset is subtracted to reach UTC, 06:17 at +03:00 being 03:17, and the fraction is scaled
  // to nine digits: "25" reads as 250000000 ns.
  EXPECT_EQ(ParseRFC3339("2026-12-15T06:17:27.25+03:00").value(), At(2026, 12, 15, 3, 17, 27, 250000000));
  // A negative offset moves the instant later and may change the date: 23:47:27 on the 14th plus
  // 3h30m is 03:17:27 on the 15th.
  EXPECT_EQ(ParseRFC3339("2026-12-14T23:47:27.000000001-03:30").value(), At(2026, 12, 15, 3, 17, 27, 1));
  // Each text breaks one rule: no time of day, no zone, month 13, a dot without digits, ten
  // fraction digits, a space in place of the T, text after the Z.
  for (const char* bad : {"2026-12-15", "2026-12-15T03:17:27", "2026-13-01T00:00:00Z", "2026-12-15T03:17:27.Z",
                          "2026-12-15T03:17:27.1234567890Z", "2026-12-15 03:17:27Z", "2026-12-15T03:17:27Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

// Times outside the years 1678 to 2261 would overflow the nanosecond count (at about 1677-09-21 and
// 2262-04-11) or come within a zone's offset of it: they are refused with a clear reason.
TEST(TimeText, InstantsOutsideTheSupportedYearsAreRefused) {
  // The limits apply to the UTC instant, not to the wall clock in the text. The last two texts
  // show years inside the range, yet one minute of offset carries them to
  // 2262-01-01T00:00:59.999999999Z and 1677-12-31T23:59:00Z.
  for (const char* outside : {"2424-05-01T09:00:00Z", "2262-04-12T00:00:00Z", "2262-01-01T00:00:00Z",
                              "9999-12-31T23:59:59.999999999Z", "1677-09-21T00:12:43Z", "1600-01-01T00:00:00Z",
                              "0001-01-01T00:00:00Z", "0000-01-01T00:00:00+23:59",
                              "2261-12-31T23:59:59.999999999-00:01", "1678-01-01T00:00:00+00:01"}) {
    auto parsed = ParseRFC3339(outside);
    ASSERT_FALSE(parsed.has_value()) << outside;
    EXPECT_EQ(parsed.error().message(),
              std::string("parsing time \"") + outside +
                  "\": outside the supported range 1678-01-01T00:00:00Z to 2261-12-31T23:59:59.999999999Z");
  }
  // The same rule from the other side: 2262-01-01T02:59:59.999999999+03:00 shows a year past the
  // range but is exactly kMaxParsedTime in UTC.
  struct Case {
    const char* text;
    Time want;
  } inside[] = {
      {"1678-01-01T00:00:00Z", kMinParsedTime},
      {"1678-01-01T03:00:00+03:00", kMinParsedTime},
      {"2261-12-31T23:59:59.999999999Z", kMaxParsedTime},
      {"2262-01-01T02:59:59.999999999+03:00", kMaxParsedTime},
  };
  for (const auto& c : inside) {
    auto parsed = ParseRFC3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
  EXPECT_EQ(FormatRFC3339(kMinParsedTime), "1678-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(kMaxParsedTime), "2261-12-31T23:59:59.999999999Z");
  // A zone's offset or a day either side of every accepted instant is still an instant.
  EXPECT_GT(kMinParsedTime - Time::min(), days(100));
  EXPECT_GT(Time::max() - kMaxParsedTime, days(100));
}

// The ends of the clock format without taking the seconds back into nanoseconds, which overflows.
TEST(TimeText, FormatsTheEndsOfTheClock) {
  // The lowest count, -9223372036854775808, divides into -9223372036 s and -854775808 ns;
  // borrowing one second makes the fraction 1000000000 - 854775808 = 145224192.
  EXPECT_EQ(FormatRFC3339(Time::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339(Time::max()), "2262-04-11T23:47:16.854775807Z");
  EXPECT_EQ(FormatRFC3339Fixed(Time::min(), 3), "1677-09-21T00:12:43.145Z");
  EXPECT_EQ(FormatRFC3339(Time{} - nanoseconds(1)), "1969-12-31T23:59:59.999999999Z");
}

// The text written digit by digit, against the same fields put through a format string, for instants
// spread over the whole clock and every fraction width.
std::string FormattedReference(Time t, int digits) {
  // Integer division rounds toward zero, so a negative remainder borrows a second: -1 ns becomes
  // second -1 and 999999999 ns. Without this, instants before 1970 would get a negative fraction.
  std::int64_t count = t.time_since_epoch().count();
  std::int64_t secs = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const sys_seconds whole{seconds{secs}};
  const sys_days day = floor<days>(whole);
  const year_month_day ymd{day};
  const hh_mm_ss hms{whole - day};
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Padding to nine places keeps the leading zeros that give each digit its weight: 10 ns is
  // "000000010".
  std::string fraction = fmt::format("{:09d}", nanos);
  if (digits < 0) {
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  } else {
    // The fraction is cut, not rounded. Digits must be at most 9 here, since a longer resize would
    // append NUL characters.
    fraction.resize(static_cast<std::size_t>(digits));
  }
  if (!fraction.empty()) text += "." + fraction;
  return text + "Z";
}

TEST(TimeText, DigitsWrittenAreTheFormattedFields) {
  // Hand-picked edges come first: both ends of the clock, the epoch and its neighbours, a leap
  // day, the last second of a leap year, and 1 March 1900, a century year without a leap day.
  std::vector<Time> times = {Time::min(), Time::max(), Time{}, Time{nanoseconds(-1)}, Time{nanoseconds(1)},
                             At(2000, 2, 29, 23, 59, 59, 500'000'000), At(2024, 12, 31, 23, 59, 59, 100'000'000),
                             At(2024, 5, 1, 9, 30, 0, 10), At(1900, 3, 1, 0, 0, 0, 120'000'000)};
  // A fixed start value makes each run test the same instants, so a failure can be repeated. The
  // unsigned arithmetic wraps by definition.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    auto count = static_cast<std::int64_t>(state);
    // One third of the instants become whole seconds, where the fraction vanishes, and one third
    // whole microseconds, with at least three trailing zeros. Removing the remainder moves a count
    // toward zero, so it cannot overflow.
    if (i % 3 == 0) count -= count % 1'000'000'000;
    if (i % 3 == 1) count -= count % 1'000;
    times.push_back(Time{nanoseconds(count)});
  }
  for (Time t : times) {
    ASSERT_EQ(FormatRFC3339(t), FormattedReference(t, -1)) << t.time_since_epoch().count();
    // The low three bits are 0 to 7 for negative counts as well. Widths 0 and 1 are checked after
    // the loop.
    const int digits = static_cast<int>(t.time_since_epoch().count() & 7) + 2;  // 2 to 9
    ASSERT_EQ(FormatRFC3339Fixed(t, digits), FormattedReference(t, digits)) << digits;
  }
  EXPECT_EQ(FormatRFC3339Fixed(At(2024, 5, 1, 9, 30, 0, 10), 0), "2024-05-01T09:30:00Z");
  EXPECT_EQ(FormatRFC3339Fixed(At(2024, 5, 1, 9, 30, 0, 10), 1), "2024-05-01T09:30:00.0Z");
}

TEST(TimeArithmetic, AddSaturatingHoldsAtTheClocksEnds) {
  EXPECT_EQ(AddSaturating(Time::max() - 1ns, 5ns), Time::max());
  // The sum lands exactly on the last instant, so it is reached by plain addition and not by
  // holding.
  EXPECT_EQ(AddSaturating(Time{}, nanoseconds::max()), Time::max());
  EXPECT_EQ(AddSaturating(Time::min() + 1ns, -5ns), Time::min());
  // Subtracting the most negative duration from the first instant gives 0, so the bound itself
  // does not overflow; -1 ns lies below it and the result is held.
  EXPECT_EQ(AddSaturating(Time{} - 1ns, nanoseconds::min()), Time::min());
  EXPECT_EQ(AddSaturating(Time{}, nanoseconds(-3s)), Time{} - 3s);
  EXPECT_EQ(AddSaturating(Time::max(), -1ns), Time::max() - 1ns);
}

TEST(DurationText, UnitsAndRefusals) {
  struct Case {
    const char* text;
    // Empty when the text must be refused.
    std::optional<nanoseconds> want;
  } cases[] = {
      {"5s", 5s},         {"250ms", 250ms}, {"1m30s", 90s},  {"1.5h", 90min},
      {"-5s", -5s},       {"0s", 0s},       {"0", 0s},       {"10us", 10us},
      {"30", std::nullopt}, {"", std::nullopt}, {"5x", std::nullopt}, {"s", std::nullopt},
      {"+5s", 5s},        {"1.000000001s", 1000000001ns}, {"0.5ns", 0ns}, {"1h2m3.004s", 3723004ms},
      {"-.5s", -500ms},   {"5.s", 5s},      {".s", std::nullopt}, {"-", std::nullopt},
      // The ends of signed 64-bit nanoseconds, in one unit and in several.
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h47m16.854775807s", nanoseconds::max()},
      {"-2562047h47m16.854775808s", nanoseconds::min()},
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"2562047h47m16.854775808s", std::nullopt},
      {"9223372036854775807ns1ns", std::nullopt},
      {"99999999999999999999h", std::nullopt},
      {"18446744073709551616ns", std::nullopt},
  };
  // Terms add up, and a fraction of a nanosecond is dropped: "0.5ns" is 0. The total may reach
  // 2^63 only with a minus sign, so "9223372036854775807ns1ns" fails at the final check, while
  // 18446744073709551616 (2^64) is refused among its digits, before it could wrap to 0.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
  auto too_long = ParseDuration("2562048h");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), "time: invalid duration \"2562048h\"");
}

}  // namespace time_test
}  // namespace norva
