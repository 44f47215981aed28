#pragma once
// A restaurant's time zone as the business-day rule loads it: blank and "UTC" are UTC, "Local" is the
// host's zone, any other name is looked up in the IANA time-zone database. Callers that must refuse
// some of these names (blank, "Local") do so before loading.

#include <chrono>
#include <string_view>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::reference {

class TimeZone {
 public:
  // The zone of the trimmed name; an unknown name or an unreadable database is an error whose text
  // is the loader's own. The zone is safe to use from any thread.
  static Result<TimeZone> Load(std::string_view name);

  // The zone's offset east of UTC at the instant.
  std::chrono::seconds OffsetAt(Time t) const;
  // The local wall-clock time of the instant, written as an instant of UTC (its calendar fields are
  // the local ones).
  Time LocalWallClock(Time t) const { return t + OffsetAt(t); }

 private:
  const void* zone_ = nullptr;  // the database's zone; none for UTC
};

}  // namespace norva::reference
