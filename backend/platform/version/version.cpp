/*
 * Picks the version text from the environment afresh on each call, with a built-in text to fall
 * back on.
 */
#include "backend/platform/version/version.h"

#include <cstdlib>

#include "common/platform/base/strings.h"

namespace norva::version {

namespace version {
constexpr std::string_view kBuiltInVersion = "0.2.33";
}  // namespace version

std::string Resolve(std::string_view env_name) {
  // getenv needs a terminated string, which a view does not promise.
  const char* value = std::getenv(std::string(env_name).c_str());
  const std::string_view trimmed = value == nullptr ? std::string_view() : TrimSpace(value);
  if (trimmed.empty()) return std::string(version::kBuiltInVersion);
  return std::string(trimmed);
}

}  // namespace norva::version
