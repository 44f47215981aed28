#include "common/platform/base/notifier.h"

#include <gtest/gtest.h>

#include <thread>

namespace norva::notifier_test {

using namespace std::chrono_literals;

// A wait of an hour ends with the notification, whether it came before the wait began (after the
// generation was read) or while it waited; a cancellation ends it too, as not notified.
TEST(Notifier, ANotificationEndsTheWaitAndIsNeverLostBetweenTheLookAndTheWait) {
  Notifier n;
  const Context bg = Context::Background();

  const std::uint64_t before = n.Generation();
  n.Notify();
  EXPECT_TRUE(n.WaitFor(bg, before, 1h));

  const std::uint64_t seen = n.Generation();
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    n.Notify();
  });
  EXPECT_TRUE(n.WaitFor(bg, seen, 1h));
  notifier.join();

  auto [ctx, cancel] = bg.WithCancel();
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_FALSE(n.WaitFor(ctx, n.Generation(), 1h));
  canceller.join();

  auto [short_ctx, cancel_short] = bg.WithTimeout(20ms);
  EXPECT_FALSE(n.WaitFor(short_ctx, n.Generation(), 1h)) << "the context's deadline bounds the wait";
  cancel_short();
  EXPECT_FALSE(n.WaitFor(bg, n.Generation(), 10ms)) << "no notification: the timeout ends it";
}

}  // namespace norva::notifier_test
