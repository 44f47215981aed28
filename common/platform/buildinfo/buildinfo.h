#pragma once
// The build identity: which source revision this program was built from.

#include <string>

#include "common/platform/json/record.h"

namespace norva::buildinfo {

struct Info {
  // The source revision (a 40-digit lower-case commit id in release builds), or "unknown".
  std::string Revision;
  // The time of that revision as RFC 3339 text in UTC, or "unknown".
  std::string Time;
  // True when the working tree had changes not in the revision.
  bool Modified = false;
};
NORVA_JSON_RECORD(Info, (Revision, "revision"), (Time, "time"), (Modified, "modified"));

// The identity recorded in this program. Never fails: whatever was not recorded reads "unknown"
// (Revision, Time) or false (Modified).
Info Current();

}  // namespace norva::buildinfo
