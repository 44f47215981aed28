/*
 * Maps numeric levels to names and names back to levels; the round trip keeps only the named
 * points, so 2 becomes WARN and then 4.
 */
#include "backend/platform/logging/logging.h"

#include "common/platform/base/strings.h"

namespace norva::logging {

std::string_view LevelName(Level level) {
  // The bounds must rise: the first one that holds gives the name, so testing WARN first would
  // also catch -8.
  if (level <= kLevelTrace) return "TRACE";
  if (level <= kLevelDebug) return "DEBUG";
  if (level <= kLevelInfo) return "INFO";
  if (level <= kLevelWarn) return "WARN";
  return "ERROR";
}

Level ParseLevel(std::string_view text, Level def) {
  const std::string name = ToUpperASCII(TrimSpace(text));
  if (name == "TRACE") return kLevelTrace;
  if (name == "DEBUG") return kLevelDebug;
  if (name == "INFO") return kLevelInfo;
  if (name == "WARN" || name == "WARNING") return kLevelWarn;
  if (name == "ERROR") return kLevelError;
  return def;
}

}  // namespace norva::logging
