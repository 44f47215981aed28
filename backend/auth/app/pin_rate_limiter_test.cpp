#include "backend/auth/app/pin_rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "testing/refusal.h"

namespace norva::auth::app::pin_rate_limiter_test {

using namespace std::chrono_literals;

Time T0() { return ParseRFC3339("2024-05-01T10:00:00Z").value(); }

TEST(CompactDuration, ReadsLikeHoursMinutesSeconds) {
  const std::pair<Duration, std::string_view> cases[] = {
      {0s, "0s"},         {1min, "1m0s"},        {40500ms, "40.5s"}, {40s, "40s"},
      {59999ms, "59.999s"}, {3723s, "1h2m3s"},  {250ms, "250ms"},   {1500us, "1.5ms"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(CompactDuration(d), text);
}

TEST(RateLimitedError, TextKindAndHTTPMapping) {
  Error err = RateLimitedError{40500ms}.ToError();
  EXPECT_EQ(err.message(), "too many requests: retry after 40.5s");
  EXPECT_TRUE(Is(err, domainerror::kErrTooManyRequests));
  ASSERT_TRUE(AsRateLimited(err).has_value());
  EXPECT_EQ(AsRateLimited(err)->RetryAfterDuration(), 40500ms);
  auto [status, body] = httpx::ClassifyError(err);
  EXPECT_EQ(status, 429);
  EXPECT_EQ(body.Code, "RATE_LIMITED");
  EXPECT_EQ(body.Details.at("retry_after_seconds"), "41");  // whole seconds, rounded up
}

// A peer address not used before, so that a test of the device's budget meets no address's.
std::string FreshAddress() {
  static int n = 0;
  ++n;
  return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250);
}

TEST(PinRateLimiter, CountsFailuresUnlessALongerPinFollowsWithinThreeSeconds) {
  PinRateLimiter limiter;
  const Time t = T0();
  struct Step {
    Duration at;
    std::size_t length;
  };
  // Counted: 1 (first), 2 (same length), 3 (shorter), 4 (longer but 4 s later). Exempt: the longer
  // ones within 3 s, 3 s exactly included.
  const Step steps[] = {{0s, 4}, {3s, 5}, {3s, 5}, {4s, 4}, {5s, 6}, {9s, 7}, {10s, 8}, {12s, 9}};
  for (const Step& step : steps) {
    ASSERT_TRUE(limiter.RecordFailure("node", "pos", FreshAddress(), t + step.at, step.length));
  }
  // Six more counted failures reach ten: the last one answers the lockout.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(limiter.RecordFailure("node", "pos", FreshAddress(), t + 20s * i, 4)) << i;
  Status tenth = limiter.RecordFailure("node", "pos", FreshAddress(), t + 2min, 4);
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error().message(), "too many requests: retry after 1m0s");
  EXPECT_FALSE(limiter.Allow("node", "pos", FreshAddress(), t + 2min + 59s));
  EXPECT_TRUE(limiter.Allow("node", "pos", FreshAddress(), t + 3min));
  // Still inside the window: the next counted failure locks at once.
  EXPECT_FALSE(limiter.RecordFailure("node", "pos", FreshAddress(), t + 3min, 4));
}

TEST(PinRateLimiter, AnAddressCountsEveryFailureOfEveryDevice) {
  PinRateLimiter limiter;
  const Time t = T0();
  // Invented devices, and PINs one byte longer each time (exempt for a device): all count here.
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(limiter.RecordFailure("node", i % 2 ? "pos" : "invented-" + std::to_string(i), "10.0.0.2", t,
                                      3 + static_cast<std::size_t>(i)));
  }
  Status tenth = limiter.RecordFailure("node", "invented-10", "10.0.0.2", t, 12);
  ASSERT_FALSE(tenth);
  EXPECT_TRUE(Is(tenth.error(), domainerror::kErrTooManyRequests));
  // Any device from that address is refused now, a new one included; another address is not, nor the
  // devices that failed there when they come from elsewhere.
  Status next = limiter.Allow("node", "invented-11", "10.0.0.2", t + 20s);
  ASSERT_FALSE(next);
  EXPECT_EQ(AsRateLimited(next.error())->RetryAfter, 40s);
  EXPECT_TRUE(limiter.Allow("node", "pos", "10.0.0.3", t + 20s));
  EXPECT_TRUE(limiter.Allow("node", "invented-10", "10.0.0.3", t + 20s));
  // A success clears the device, not the address's budget.
  limiter.Reset("node", "invented-11");
  EXPECT_FALSE(limiter.Allow("node", "invented-11", "10.0.0.2", t + 30s));
  EXPECT_TRUE(limiter.Allow("node", "invented-11", "10.0.0.2", t + 61s));
  EXPECT_FALSE(limiter.RecordFailure("node", "invented-12", "10.0.0.2", t + 62s, 4)) << "the window still runs";
}

TEST(PinRateLimiter, ChecksInFlightHoldTheirPlacesInTheBudget) {
  PinRateLimiter limiter;
  const Time t = T0();
  std::vector<PinAttempt> running;
  auto reserve = [&](Time at) {
    auto attempt = limiter.Reserve("node", "pos", FreshAddress(), at);
    if (attempt) running.push_back(std::move(*attempt));
    return attempt.has_value();
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(reserve(t)) << i;
  // Ten checks running fill the device's budget: the eleventh is refused before any check.
  auto eleventh = limiter.Reserve("node", "pos", FreshAddress(), t);
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().message(), "too many requests: retry after 1m0s");
  EXPECT_TRUE(limiter.Reserve("node", "pos-2", FreshAddress(), t)) << "another device has its own budget";

  // A check that ends otherwise (dropped unsettled) gives its place back.
  running.pop_back();
  ASSERT_TRUE(reserve(t));
  // A success gives its place back and clears the device's failures, but the checks still running
  // keep theirs.
  ASSERT_TRUE(limiter.RecordFailure("node", "pos", FreshAddress(), t, 4));
  running.back().Succeeded();
  running.pop_back();
  ASSERT_TRUE(reserve(t));
  EXPECT_FALSE(reserve(t));

  // Nine of them fail: not locked yet, but the last place is held; the tenth failure locks.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(running[i].Failed(t + 1s, 4)) << i;
  EXPECT_FALSE(reserve(t + 1s));
  Status locked = running[9].Failed(t + 1s, 4);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "too many requests: retry after 1m0s");
  running.clear();
  EXPECT_EQ(AsRateLimited(testkit::RefusalOf(limiter.Reserve("node", "pos", FreshAddress(), t + 21s)))->RetryAfter, 40s);

  // After the lockout, within the window, one check at a time may run; its failure locks again.
  ASSERT_TRUE(reserve(t + 61s));
  EXPECT_FALSE(reserve(t + 61s));
  EXPECT_FALSE(running.back().Failed(t + 62s, 4));
  EXPECT_FALSE(reserve(t + 63s));
}

TEST(PinRateLimiter, AnAddressBudgetCountsChecksInFlightOfEveryDevice) {
  PinRateLimiter limiter;
  const Time t = T0();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(limiter.RecordFailure("node", "invented-" + std::to_string(i), "10.0.0.2", t, 4));
  auto first = limiter.Reserve("node", "invented-a", "10.0.0.2", t);
  auto second = limiter.Reserve("node", "invented-b", "10.0.0.2", t);
  auto third = limiter.Reserve("node", "invented-c", "10.0.0.2", t);
  ASSERT_TRUE(first && second && third);
  EXPECT_FALSE(limiter.Reserve("node", "invented-d", "10.0.0.2", t)) << "seven failures and three checks fill ten";
  EXPECT_TRUE(limiter.Reserve("node", "invented-d", "10.0.0.3", t));
  // A success gives its place back; the address's failures stay counted.
  first->Succeeded();
  auto fourth = limiter.Reserve("node", "invented-d", "10.0.0.2", t);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(limiter.Reserve("node", "invented-e", "10.0.0.2", t));
  EXPECT_TRUE(second->Failed(t, 4));
  EXPECT_TRUE(third->Failed(t, 4));
  EXPECT_FALSE(fourth->Failed(t, 4)) << "the address's tenth failure locks it";
  EXPECT_FALSE(limiter.Reserve("node", "invented-f", "10.0.0.2", t + 1s));
  // Nothing is held once the checks have ended and the window has passed.
  EXPECT_TRUE(limiter.Allow("node", "pos", "10.0.0.2", t + 11min));
  EXPECT_EQ(limiter.StateCount(), 0u);
}

TEST(PinRateLimiter, DropsStatesWhoseWindowHasPassed) {
  PinRateLimiter limiter;
  const Time t = T0();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(limiter.RecordFailure("node", "pos-" + std::to_string(i), "10.2.0." + std::to_string(i), t, 4));
  }
  for (int i = 0; i < 9; ++i) (void)limiter.RecordFailure("node", "locked", "10.3.0.1", t + 9min, 4);
  ASSERT_FALSE(limiter.RecordFailure("node", "locked", "10.3.0.1", t + 9min + 59s, 4));
  EXPECT_EQ(limiter.StateCount(), 402u);
  // Ten minutes on: every state of the first window goes; the lockout still running is kept.
  EXPECT_TRUE(limiter.Allow("node", "pos-0", "10.2.0.0", t + 10min));
  EXPECT_EQ(limiter.StateCount(), 2u);  // only "locked" and its address, whose window and lockout still run
  EXPECT_FALSE(limiter.Allow("node", "locked", "10.4.0.1", t + 10min));
  EXPECT_FALSE(limiter.Allow("node", "pos-1", "10.3.0.1", t + 10min));
  EXPECT_TRUE(limiter.Allow("node", "pos-1", "10.3.0.1", t + 20min));
  EXPECT_EQ(limiter.StateCount(), 0u);
}

}  // namespace norva::auth::app::pin_rate_limiter_test
