#include "common/platform/base/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace norva {
namespace context_test {

using namespace std::chrono_literals;

struct RequestID {
  std::string value;
};

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  auto [grandchild, cancel_grandchild] = child.WithTimeout(1h);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), kErrCanceled));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

// A timeout of centuries (a configured duration) means no limit at all, never a deadline wrapped into
// the past.
TEST(ContextTest, HugeTimeoutsHoldAtTheClocksLastInstant) {
  auto [ctx, cancel] = Context::Background().WithTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(ctx.Done());
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), Context::Clock::time_point::max());
  auto [waiting, cancel_waiting] = ctx.WithCancel();
  std::thread canceller([c = cancel_waiting] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_TRUE(waiting.WaitFor(Context::Clock::duration::max()));  // ends by the cancel, not at once
  canceller.join();
  EXPECT_TRUE(Is(*waiting.Err(), kErrCanceled));
  EXPECT_FALSE(ctx.Done());
  cancel();
}

TEST(ContextTest, DeadlineEndsTheContextAndItsChildren) {
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  auto [child, cancel_child] = ctx.WithTimeout(1h);
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // the earlier deadline wins
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));
  cancel();  // cancelling after the deadline still reports the deadline
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, WithoutCancelKeepsValuesDropsCancellation) {
  auto [ctx, cancel] = Context::Background().WithValue(RequestID{"r-1"}).WithTimeout(1ms);
  cancel();
  Context detached = ctx.WithoutCancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  ASSERT_NE(detached.Value<RequestID>(), nullptr);
  EXPECT_EQ(detached.Value<RequestID>()->value, "r-1");
  EXPECT_EQ(Context::Background().Value<RequestID>(), nullptr);
}

TEST(ContextTest, NearestValueWins) {
  Context ctx = Context::Background().WithValue(RequestID{"outer"}).WithValue(RequestID{"inner"});
  EXPECT_EQ(ctx.Value<RequestID>()->value, "inner");
}

TEST(ContextTest, OnCancelFiresOnceAndUnregisters) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<int> fired{0};
  auto kept = ctx.OnCancel([&] { ++fired; });
  {
    auto dropped = ctx.OnCancel([&] { fired += 100; });
  }
  std::thread t([cancel = cancel] { cancel(); });
  t.join();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  auto late = ctx.OnCancel([&] { ++fired; });  // already cancelled: runs at once
  EXPECT_EQ(fired.load(), 2);
}

// The callbacks run one after another on the cancelling thread. A registration that ends while an
// earlier callback still runs (a waiter that returned for another reason, whose owner may then be
// freed) is not called afterwards.
TEST(ContextTest, ARegistrationEndedWhileAnEarlierCallbackRunsIsNotCalled) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::mutex mu;
  std::condition_variable cv;
  bool first_running = false;
  bool second_ended = false;
  auto first = ctx.OnCancel([&] {
    std::unique_lock lock(mu);
    first_running = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return second_ended; });
  });
  std::atomic<bool> called_after_its_end{false};
  CancelRegistration second = ctx.OnCancel([&] { called_after_its_end = true; });
  std::thread canceller([cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return first_running; }));
  }
  second = CancelRegistration();
  {
    std::lock_guard lock(mu);
    second_ended = true;
  }
  cv.notify_all();
  canceller.join();
  EXPECT_FALSE(called_after_its_end.load());
}

TEST(ContextTest, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

}  // namespace context_test
}  // namespace norva
