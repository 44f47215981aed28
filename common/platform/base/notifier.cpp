#include "common/platform/base/notifier.h"

#include <algorithm>

namespace norva {

std::uint64_t Notifier::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void Notifier::Notify() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  cv_.notify_all();
}

bool Notifier::WaitFor(const Context& ctx, std::uint64_t seen, Clock::duration timeout) const {
  Clock::time_point until = Clock::now() + timeout;
  if (auto deadline = ctx.Deadline()) until = std::min(until, *deadline);
  // A cancellation wakes the wait; taking the lock first means it cannot fall between the check of
  // Done and the wait.
  CancelRegistration on_cancel = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, until, [&] { return generation_ != seen || ctx.Done(); }) && generation_ != seen;
}

}  // namespace norva
