#include "backend/platform/clock/clock.h"

#include <chrono>

namespace norva::clock {

// The system clock counts Unix time, which has no zone: the value is UTC whatever the machine's
// local zone is.
Time SystemClock::Now() const {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

}  // namespace norva::clock
