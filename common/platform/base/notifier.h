#pragma once
// Notifier: tells waiting threads that something they wait for may have happened (work was queued, an
// outcome was recorded). Each Notify moves a generation on and wakes every waiter; a waiter reads the
// generation before it looks at the state it waits for and then waits for a generation past it, so a
// Notify that falls between its look and its wait is never lost. Waking says only "look again".

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/platform/base/context.h"

namespace norva {

class Notifier {
 public:
  using Clock = Context::Clock;

  std::uint64_t Generation() const;
  void Notify();
  // Blocks until the generation is past seen, the timeout passes or the context ends (cancelled or
  // past its deadline). True when it was notified.
  bool WaitFor(const Context& ctx, std::uint64_t seen, Clock::duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

}  // namespace norva
