#pragma once
// The source of the current time for services.

#include "common/platform/base/time.h"

namespace norva::clock {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current instant in UTC, a plain wall-clock value (no monotonic part), so instants compare
  // and store as they read.
  virtual Time Now() const = 0;
};

// The machine's clock.
class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

}  // namespace norva::clock
