#include "common/platform/base/time.h"

#include <gtest/gtest.h>

namespace norva {
namespace time_test {

using namespace std::chrono;

Time At(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t ns) {
  return Time{sys_days{year{y} / month{m} / day{d}} + hours(hh) + minutes(mm) + seconds(ss)} + nanoseconds(ns);
}

TEST(TimeText, FormatsUTCWithTrailingZerosDropped) {
  EXPECT_EQ(FormatRFC3339(At(2026, 12, 15, 3, 17, 27, 0)), "2026-12-15T03:17:27Z");
  EXPECT_EQ(FormatRFC3339(At(2026, 12, 15, 3, 17, 27, 500000000)), "2026-12-15T03:17:27.5Z");
  EXPECT_EQ(FormatRFC3339(At(2026, 1, 2, 0, 0, 0, 123456789)), "2026-01-02T00:00:00.123456789Z");
  EXPECT_EQ(FormatRFC3339Fixed(At(2026, 1, 2, 0, 0, 0, 120000000), 3), "2026-01-02T00:00:00.120Z");
  EXPECT_EQ(FormatRFC3339Fixed(At(2026, 1, 2, 0, 0, 0, 5), 9), "2026-01-02T00:00:00.000000005Z");
}

TEST(TimeText, ParsesOffsetsAndFractions) {
  EXPECT_EQ(ParseRFC3339("2026-12-15T03:17:27Z").value(), At(2026, 12, 15, 3, 17, 27, 0));
  EXPECT_EQ(ParseRFC3339("2026-12-15T06:17:27.25+03:00").value(), At(2026, 12, 15, 3, 17, 27, 250000000));
  EXPECT_EQ(ParseRFC3339("2026-12-14T23:47:27.000000001-03:30").value(), At(2026, 12, 15, 3, 17, 27, 1));
  for (const char* bad : {"2026-12-15", "2026-12-15T03:17:27", "2026-13-01T00:00:00Z", "2026-12-15T03:17:27.Z",
                          "2026-12-15T03:17:27.1234567890Z", "2026-12-15 03:17:27Z", "2026-12-15T03:17:27Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(DurationText, UnitsAndRefusals) {
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  } cases[] = {
      {"5s", 5s},         {"250ms", 250ms}, {"1m30s", 90s},  {"1.5h", 90min},
      {"-5s", -5s},       {"0s", 0s},       {"0", 0s},       {"10us", 10us},
      {"30", std::nullopt}, {"", std::nullopt}, {"5x", std::nullopt}, {"s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

}  // namespace time_test
}  // namespace norva
