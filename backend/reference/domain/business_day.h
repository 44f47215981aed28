#pragma once
// The checked form of the business-day rule: what master data must satisfy, and the business date that
// order handling, checkout, cash sessions and shifts stamp on what they record.

#include <string>
#include <string_view>

#include "backend/reference/domain/restaurant.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::reference {

struct BusinessDayConfig {
  std::string Mode;      // "standard" or "24_7"
  std::string Boundary;  // the trimmed boundary, "05:00" when blank
};

// An empty mode becomes "standard"; any mode but exactly "standard" or "24_7" is refused. The boundary
// is trimmed, defaults to "05:00" and must be H:M with hour 0..23 and minute 0..59, also in mode
// "24_7". Every error wraps the invalid-operation kind.
Result<BusinessDayConfig> NormalizeBusinessDayConfig(std::string_view mode, std::string_view boundary);

// The business date "YYYY-MM-DD" of the instant for the restaurant, refusing settings that
// NormalizeBusinessDayConfig refuses and an unknown time zone (invalid-operation kind).
Result<std::string> BusinessDateLocal(Time t, const Restaurant& restaurant);

}  // namespace norva::reference
