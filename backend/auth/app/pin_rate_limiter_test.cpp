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
  for (const Step& step : steps) ASSERT_TRUE(limiter.RecordFailure("node", "pos", t + step.at, step.length));
  // Six more counted failures reach ten: the last one answers the lockout.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(limiter.RecordFailure("node", "pos", t + 20s * i, 4)) << i;
  Status tenth = limiter.RecordFailure("node", "pos", t + 2min, 4);
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error().message(), "too many requests: retry after 1m0s");
  EXPECT_FALSE(limiter.Allow("node", "pos", t + 2min + 59s));
  EXPECT_TRUE(limiter.Allow("node", "pos", t + 3min));
  // Still inside the window: the next counted failure locks at once.
  EXPECT_FALSE(limiter.RecordFailure("node", "pos", t + 3min, 4));
}

TEST(PinRateLimiter, NodeBudgetStopsInventedClientDevices) {
  PinRateLimiter limiter({.maxNodeAttempts = 5});
  const Time t = T0();
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(limiter.RecordFailure("node", "invented-" + std::to_string(i), t, 4));
  Status fifth = limiter.RecordFailure("node", "invented-5", t, 4);
  ASSERT_FALSE(fifth);
  EXPECT_TRUE(Is(fifth.error(), domainerror::kErrTooManyRequests));
  // Any client device of the node is refused now, a new one included; another node is not.
  Status next = limiter.Allow("node", "invented-6", t + 20s);
  ASSERT_FALSE(next);
  EXPECT_EQ(AsRateLimited(next.error())->RetryAfter, 40s);
  EXPECT_TRUE(limiter.Allow("other-node", "pos", t + 20s));
  // A success clears the device, not the node's budget.
  limiter.Reset("node", "invented-6");
  EXPECT_FALSE(limiter.Allow("node", "invented-6", t + 30s));
  EXPECT_TRUE(limiter.Allow("node", "invented-6", t + 61s));
}

TEST(PinRateLimiter, ChecksInFlightHoldTheirPlacesInTheBudget) {
  PinRateLimiter limiter;
  const Time t = T0();
  std::vector<PinAttempt> running;
  auto reserve = [&](Time at) {
    auto attempt = limiter.Reserve("node", "pos", at);
    if (attempt) running.push_back(std::move(*attempt));
    return attempt.has_value();
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(reserve(t)) << i;
  // Ten checks running fill the device's budget: the eleventh is refused before any check.
  auto eleventh = limiter.Reserve("node", "pos", t);
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error().message(), "too many requests: retry after 1m0s");
  EXPECT_TRUE(limiter.Reserve("node", "pos-2", t)) << "another device has its own budget";

  // A check that ends otherwise (dropped unsettled) gives its place back.
  running.pop_back();
  ASSERT_TRUE(reserve(t));
  // A success gives its place back and clears the device's failures, but the checks still running
  // keep theirs.
  ASSERT_TRUE(limiter.RecordFailure("node", "pos", t, 4));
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
  EXPECT_EQ(AsRateLimited(testkit::RefusalOf(limiter.Reserve("node", "pos", t + 21s)))->RetryAfter, 40s);

  // After the lockout, within the window, one check at a time may run; its failure locks again.
  ASSERT_TRUE(reserve(t + 61s));
  EXPECT_FALSE(reserve(t + 61s));
  EXPECT_FALSE(running.back().Failed(t + 62s, 4));
  EXPECT_FALSE(reserve(t + 63s));
}

TEST(PinRateLimiter, NodeBudgetCountsChecksInFlightOfEveryDevice) {
  PinRateLimiter limiter({.maxNodeAttempts = 3});
  const Time t = T0();
  ASSERT_TRUE(limiter.RecordFailure("node", "invented-0", t, 4));
  auto first = limiter.Reserve("node", "invented-1", t);
  auto second = limiter.Reserve("node", "invented-2", t);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(limiter.Reserve("node", "invented-3", t)) << "one failure and two checks running fill three";
  EXPECT_TRUE(limiter.Reserve("other-node", "pos", t));
  // A success gives its place back; the node's failure stays counted.
  first->Succeeded();
  auto third = limiter.Reserve("node", "invented-3", t);
  ASSERT_TRUE(third);
  EXPECT_FALSE(limiter.Reserve("node", "invented-4", t));
  EXPECT_TRUE(second->Failed(t, 4));
  EXPECT_FALSE(third->Failed(t, 4)) << "the node's third failure locks it";
  EXPECT_FALSE(limiter.Reserve("node", "invented-5", t + 1s));
  // Nothing is held once the checks have ended and the window has passed.
  EXPECT_TRUE(limiter.Allow("node", "pos", t + 11min));
  EXPECT_EQ(limiter.StateCount(), 0u);
}

TEST(PinRateLimiter, DropsStatesWhoseWindowHasPassed) {
  PinRateLimiter limiter({.maxNodeAttempts = 1000});
  const Time t = T0();
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(limiter.RecordFailure("node", "pos-" + std::to_string(i), t, 4));
  for (int i = 0; i < 9; ++i) (void)limiter.RecordFailure("node", "locked", t + 9min, 4);
  ASSERT_FALSE(limiter.RecordFailure("node", "locked", t + 9min + 59s, 4));
  EXPECT_EQ(limiter.StateCount(), 202u);
  // Ten minutes on: every state of the first window goes; the lockout still running is kept.
  EXPECT_TRUE(limiter.Allow("node", "pos-0", t + 10min));
  EXPECT_EQ(limiter.StateCount(), 1u);  // only "locked", whose window and lockout still run
  EXPECT_FALSE(limiter.Allow("node", "locked", t + 10min));
  EXPECT_TRUE(limiter.Allow("node", "pos-1", t + 20min));
  EXPECT_EQ(limiter.StateCount(), 0u);
}

}  // namespace norva::auth::app::pin_rate_limiter_test
