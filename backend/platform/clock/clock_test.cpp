#include "backend/platform/clock/clock.h"

#include <time.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"

namespace norva::clock::clock_test {

// The machine's zone must not shift the instant: Now() stays within the Unix seconds read around it.
TEST(SystemClock, NowIsUtcWhateverTheLocalZone) {
  std::optional<std::string> old_tz;
  if (const char* tz = std::getenv("TZ")) old_tz = tz;
  ::setenv("TZ", "Asia/Kamchatka", 1);
  ::tzset();

  // Read by the precise system clock: time() may read a coarser one a tick behind it, so a Now()
  // just past a second boundary would seem to be later than the time read after it.
  const auto unix_seconds = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  };
  const auto before = unix_seconds();
  const Time now = SystemClock().Now();
  const auto after = unix_seconds();

  if (old_tz) {
    ::setenv("TZ", old_tz->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_EQ(FormatRFC3339(now).back(), 'Z');
}

TEST(FixedClock, ReadsWhatItWasSetTo) {
  const Time start = Time(std::chrono::seconds(1'700'000'000));
  FixedClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(clock.Now(), start + std::chrono::milliseconds(1500));
  clock.Set(start - std::chrono::hours(1));
  EXPECT_EQ(clock.Now(), start - std::chrono::hours(1));
}

}  // namespace norva::clock::clock_test
