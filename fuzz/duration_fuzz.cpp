// Duration text: the parser never overflows, and a duration that parses also parses with a minus sign
// in front, to its negation (the negative side holds one more nanosecond than the positive side).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/platform/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = norva::ParseDuration(text);
  if (!parsed || text.empty() || text[0] == '-' || text[0] == '+') return 0;
  auto negated = norva::ParseDuration("-" + std::string(text));
  if (!negated || *negated != -*parsed) std::abort();
  return 0;
}
