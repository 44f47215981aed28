#pragma once
// A clock for tests: it reads the instant it was given until it is set or advanced. Safe to read
// and change from several threads.

#include <atomic>

#include "backend/platform/clock/clock.h"

namespace norva::clock {

class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time now) : nanos_(now.time_since_epoch().count()) {}

  Time Now() const override { return Time(Duration(nanos_.load(std::memory_order_acquire))); }
  void Set(Time now) { nanos_.store(now.time_since_epoch().count(), std::memory_order_release); }
  void Advance(Duration by) { nanos_.fetch_add(by.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<Duration::rep> nanos_;
};

}  // namespace norva::clock
