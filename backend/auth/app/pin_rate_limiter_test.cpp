#include "backend/auth/app/pin_rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "backend/platform/tx/tx.h"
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

TEST(AddressBudgetKey, AnIPv6PeerCountsByItsPrefixAndAnIPv4PeerAsItself) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {" 192.0.2.10\t", "192.0.2.10"},
      // One /64 written in full, with leading zeros and compressed.
      {"2001:db8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:0db8:0001:0002:0000:0000:0000:0001", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      // Two privacy addresses a phone picks in turn on that network.
      {"2001:db8:1:2:8d1e:4f2a:91c3:7b10", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3e5:cc01:d2:aa9f", "2001:db8:1:2::/64"},
      // The next network over, and one that differs in the last bit of the prefix.
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:1:ffff:ffff:ffff:ffff", "2001:db8:1:1::/64"},
      {"fd00::1", "fd00::/64"},
      {"::1", "::/64"},
      // A dual-stack listener's IPv4 peer is that IPv4 peer, in either notation.
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"::ffff:c000:20a", "192.0.2.10"},
      // Brackets and zone ids.
      {"[2001:db8:1:2::1]", "2001:db8:1:2::/64"},
      {"fe80::1%eth0", "fe80::/64"},
      {"[fe80::2%2]", "fe80::/64"},
      {"[::ffff:192.0.2.10]", "192.0.2.10"},
      // No address: its own text, trimmed.
      {"not-an-address", "not-an-address"},
      {"192.0.2.256", "192.0.2.256"},
      {"2001:db8::1::2", "2001:db8::1::2"},
      {"2001:db8:1:2::1:80", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::1]:80", "[2001:db8:1:2::1]:80"},
      {std::string_view("192.0.2.1\0.5", 11), std::string_view("192.0.2.1\0.5", 11)},
      {" ", ""},
      {"", ""},
  };
  for (const auto& [peer, key] : cases) EXPECT_EQ(AddressBudgetKey(peer), key) << "peer " << peer;
}

// The i-th of fifty addresses a host with privacy addresses takes on 2001:db8:1:2::/64.
std::string PrivacyAddress(int i) {
  char text[64];
  std::snprintf(text, sizeof(text), "2001:db8:1:2:%x:%x:%x:%x", 0x8d1e + 13 * (i % 50), 0x4f2a ^ (i % 50),
                0x91c3 + 7 * (i % 50), 0x7b10 + (i % 50));
  return text;
}

// Six hundred wrong PINs at one a second, each under a new client device id, from the addresses
// given: the number of PIN checks the limiter lets through.
int ChecksOfSixHundredGuesses(const std::function<std::string(int)>& address) {
  PinRateLimiter limiter;
  const Time t = T0();
  int checked = 0;
  for (int i = 0; i < 600; ++i) {
    const Time at = t + std::chrono::seconds(i);
    auto attempt = limiter.Reserve(Context::Background(), "node", "invented-" + std::to_string(i), address(i), at);
    if (!attempt) {
      EXPECT_TRUE(Is(attempt.error(), domainerror::kErrTooManyRequests)) << attempt.error().message();
      continue;
    }
    ++checked;
    (void)attempt->Failed(at, 4);
  }
  return checked;
}

TEST(PinRateLimiter, PrivacyAddressesOfOnePrefixGetNoMoreChecksThanOneAddress) {
  // Ten, then one a minute after each lockout while the window runs.
  const int one_address = ChecksOfSixHundredGuesses([](int) { return std::string("2001:db8:1:2::a"); });
  EXPECT_GE(one_address, 10);
  EXPECT_LE(one_address, 20);
  EXPECT_EQ(ChecksOfSixHundredGuesses(PrivacyAddress), one_address) << "fifty addresses of one /64";
  EXPECT_EQ(ChecksOfSixHundredGuesses([](int i) { return std::string(i % 2 ? "192.0.2.7" : "::ffff:192.0.2.7"); }),
            one_address)
      << "one IPv4 peer, through an IPv4 and a dual-stack listener";
  // Fifty networks are fifty budgets.
  EXPECT_GT(ChecksOfSixHundredGuesses([](int i) { return "2001:db8:1:" + std::to_string(100 + i % 50) + "::1"; }),
            10 * one_address);
}

// Guesses sent at once from many addresses of one /64, each under its own client device: no more are
// checked than one address's budget, the others are refused.
TEST(PinRateLimiter, ParallelGuessesFromOnePrefixNeverPassItsBudget) {
  PinRateLimiter limiter;
  const Time t = T0();
  constexpr int kGuesses = 60;
  std::atomic<int> checked = 0, refused = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < kGuesses; ++i) {
    callers.emplace_back([&, i] {
      auto attempt = limiter.Reserve(Context::Background(), "node", "invented-" + std::to_string(i),
                                     PrivacyAddress(i), t);
      if (!attempt) {
        EXPECT_TRUE(Is(attempt.error(), domainerror::kErrTooManyRequests)) << attempt.error().message();
        ++refused;
        return;
      }
      ++checked;
      std::this_thread::sleep_for(2ms);  // the key derivation
      (void)attempt->Failed(t, 4);
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_LE(checked.load(), 10);
  EXPECT_EQ(checked.load() + refused.load(), kGuesses);
  EXPECT_FALSE(limiter.Allow("node", "pos", "2001:db8:1:2::1", t + 30s)) << "the prefix is locked";
  EXPECT_TRUE(limiter.Allow("node", "pos", "2001:db8:1:3::1", t + 30s)) << "another network is not";
}

// Whether a Reserve has to wait for a place: with a context that ends soon, it ends with the
// context's error instead of a place or a rate-limit refusal.
bool MustWait(PinRateLimiter& limiter, std::string_view client, std::string_view address, Time at) {
  auto [ctx, cancel] = Context::Background().WithTimeout(30ms);
  auto attempt = limiter.Reserve(ctx, "node", client, address, at);
  cancel();
  return !attempt && Is(attempt.error(), kErrDeadlineExceeded);
}

TEST(PinRateLimiter, ChecksInFlightHoldTheirPlacesInTheBudget) {
  PinRateLimiter limiter;
  const Time t = T0();
  const Context ctx = Context::Background();
  std::vector<PinAttempt> running;
  auto reserve = [&](Time at) {
    auto attempt = limiter.Reserve(ctx, "node", "pos", FreshAddress(), at);
    if (attempt) running.push_back(std::move(*attempt));
    return attempt.has_value();
  };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(reserve(t)) << i;
  // Ten checks running fill the device's budget: the eleventh waits for a place, and is not refused,
  // since nothing has failed.
  EXPECT_TRUE(MustWait(limiter, "pos", FreshAddress(), t));
  EXPECT_TRUE(limiter.Reserve(ctx, "node", "pos-2", FreshAddress(), t)) << "another device has its own budget";

  // A check that ends otherwise (dropped unsettled) gives its place back.
  running.pop_back();
  ASSERT_TRUE(reserve(t));
  // A success gives its place back and clears the device's failures, but the checks still running
  // keep theirs.
  ASSERT_TRUE(limiter.RecordFailure("node", "pos", FreshAddress(), t, 4));
  running.back().Succeeded();
  running.pop_back();
  ASSERT_TRUE(reserve(t));
  EXPECT_TRUE(MustWait(limiter, "pos", FreshAddress(), t));

  // Nine of them fail: not locked yet, but the last place is held; the tenth failure locks.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(running[i].Failed(t + 1s, 4)) << i;
  EXPECT_TRUE(MustWait(limiter, "pos", FreshAddress(), t + 1s));
  Status locked = running[9].Failed(t + 1s, 4);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "too many requests: retry after 1m0s");
  running.clear();
  EXPECT_EQ(AsRateLimited(testkit::RefusalOf(limiter.Reserve(ctx, "node", "pos", FreshAddress(), t + 21s)))->RetryAfter,
            40s);

  // After the lockout, within the window, one check at a time may run; its failure locks again.
  ASSERT_TRUE(reserve(t + 61s));
  EXPECT_TRUE(MustWait(limiter, "pos", FreshAddress(), t + 61s));
  EXPECT_FALSE(running.back().Failed(t + 62s, 4));
  EXPECT_TRUE(Is(testkit::RefusalOf(limiter.Reserve(ctx, "node", "pos", FreshAddress(), t + 63s)),
                 domainerror::kErrTooManyRequests));
}

TEST(PinRateLimiter, AnAddressBudgetCountsChecksInFlightOfEveryDevice) {
  PinRateLimiter limiter;
  const Time t = T0();
  const Context ctx = Context::Background();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(limiter.RecordFailure("node", "invented-" + std::to_string(i), "10.0.0.2", t, 4));
  auto first = limiter.Reserve(ctx, "node", "invented-a", "10.0.0.2", t);
  auto second = limiter.Reserve(ctx, "node", "invented-b", "10.0.0.2", t);
  auto third = limiter.Reserve(ctx, "node", "invented-c", "10.0.0.2", t);
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(MustWait(limiter, "invented-d", "10.0.0.2", t)) << "seven failures and three checks fill ten";
  EXPECT_TRUE(limiter.Reserve(ctx, "node", "invented-d", "10.0.0.3", t));
  // A success gives its place back; the address's failures stay counted.
  first->Succeeded();
  auto fourth = limiter.Reserve(ctx, "node", "invented-d", "10.0.0.2", t);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(MustWait(limiter, "invented-e", "10.0.0.2", t));
  EXPECT_TRUE(second->Failed(t, 4));
  EXPECT_TRUE(third->Failed(t, 4));
  EXPECT_FALSE(fourth->Failed(t, 4)) << "the address's tenth failure locks it";
  EXPECT_TRUE(Is(testkit::RefusalOf(limiter.Reserve(ctx, "node", "invented-f", "10.0.0.2", t + 1s)),
                 domainerror::kErrTooManyRequests));
  // Nothing is held once the checks have ended and the window has passed.
  EXPECT_TRUE(limiter.Allow("node", "pos", "10.0.0.2", t + 11min));
  EXPECT_EQ(limiter.StateCount(), 0u);
}

// Checks sent together from one address, more than its budget: every one is checked, none refused,
// while no PIN is wrong; once they fail, those still waiting are refused by the lockout, and no more
// than the budget were ever checked.
TEST(PinRateLimiter, ParallelChecksWaitForAPlaceAndNeverOutrunTheBudget) {
  struct Case {
    const char* name;
    bool wrong;
    int checked_at_most;
    int refused_at_least;
  };
  const Case cases[] = {{"right PINs", false, 30, 0}, {"wrong PINs", true, 10, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PinRateLimiter limiter;
    const Time t = T0();
    std::atomic<int> checked = 0, refused = 0, in_flight = 0, most_in_flight = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < 30; ++i) {
      callers.emplace_back([&, i] {
        auto attempt = limiter.Reserve(Context::Background(), "node", "till-" + std::to_string(i), "10.9.0.1", t);
        if (!attempt) {
          EXPECT_TRUE(Is(attempt.error(), domainerror::kErrTooManyRequests)) << attempt.error().message();
          ++refused;
          return;
        }
        ++checked;
        const int now_running = ++in_flight;
        int seen = most_in_flight.load();
        while (seen < now_running && !most_in_flight.compare_exchange_weak(seen, now_running)) {
        }
        std::this_thread::sleep_for(2ms);  // the key derivation
        --in_flight;
        if (c.wrong) {
          (void)attempt->Failed(t, 4);
        } else {
          attempt->Succeeded();
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_LE(checked.load(), c.checked_at_most);
    EXPECT_GE(refused.load(), c.refused_at_least);
    EXPECT_EQ(checked.load() + refused.load(), 30);
    EXPECT_LE(most_in_flight.load(), 10);
    if (!c.wrong) { EXPECT_EQ(checked.load(), 30) << "no right PIN is refused"; }
  }
}

// A caller inside a transaction holds the connection the running checks need, so it cannot wait.
TEST(PinRateLimiter, ACallerInsideATransactionIsRefusedInsteadOfWaiting) {
  PinRateLimiter limiter;
  const Time t = T0();
  std::vector<PinAttempt> running;
  for (int i = 0; i < 10; ++i) running.push_back(limiter.Reserve(Context::Background(), "node", "pos", "", t).value());
  std::shared_ptr<sqldb::Db> db = sqldb::Db::Open("sqlite", ":memory:").value();
  // Bounded, so that a caller that waited would end with the context's error rather than hang.
  auto [ctx, cancel] = Context::Background().WithTimeout(5s);
  const Context in_tx = tx::WithRunner(ctx, db.get());
  const std::optional<RateLimitedError> refused =
      AsRateLimited(testkit::RefusalOf(limiter.Reserve(in_tx, "node", "pos", "", t)));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->RetryAfter, 1min);
  cancel();
}

// Of a locked device and a locked address, the wait until both have passed: the device locked at t,
// the address at t + 30 s, asked at t + 40 s, the address still has 50 s to run.
TEST(PinRateLimiter, TwoLockoutsAnswerTheWaitUntilBothHavePassed) {
  PinRateLimiter limiter;
  const Time t = T0();
  for (int i = 0; i < 10; ++i) (void)limiter.RecordFailure("node", "pos", "10.5.0.1", t, 4);
  for (int i = 0; i < 10; ++i) (void)limiter.RecordFailure("node", "other-" + std::to_string(i), "10.5.0.2", t + 30s, 4);
  struct Case {
    const char* client;
    const char* address;
    Duration wait;
  };
  const Case cases[] = {
      {"pos", "10.5.0.2", 50s},     // both locked: the address's lockout ends last
      {"pos", "10.5.0.9", 20s},     // the device alone
      {"fresh", "10.5.0.2", 50s},   // the address alone
  };
  for (const Case& c : cases) {
    Status refused = limiter.Allow("node", c.client, c.address, t + 40s);
    ASSERT_FALSE(refused) << c.client << " " << c.address;
    EXPECT_EQ(AsRateLimited(refused.error())->RetryAfter, c.wait) << c.client << " " << c.address;
    auto reserved = limiter.Reserve(Context::Background(), "node", c.client, c.address, t + 40s);
    EXPECT_EQ(AsRateLimited(testkit::RefusalOf(reserved))->RetryAfter, c.wait) << c.client << " " << c.address;
  }
  // And the other way round: the device's lockout ending last.
  PinRateLimiter later;
  for (int i = 0; i < 10; ++i) (void)later.RecordFailure("node", "other-" + std::to_string(i), "10.5.0.2", t, 4);
  for (int i = 0; i < 10; ++i) (void)later.RecordFailure("node", "pos", "10.5.0.1", t + 30s, 4);
  EXPECT_EQ(AsRateLimited(testkit::RefusalOf(later.Allow("node", "pos", "10.5.0.2", t + 40s)))->RetryAfter, 50s);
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
