// RFC 3339 text: the parser never overflows or reads out of bounds, every instant it gives lies in
// the supported range, and the instant formats back to text that parses to the same instant.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/platform/base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = norva::ParseRFC3339(text);
  if (!parsed) return 0;
  if (*parsed < norva::kMinParsedTime || *parsed > norva::kMaxParsedTime) std::abort();
  for (int digits = -1; digits <= 9; ++digits) {
    const std::string formatted = digits < 0 ? norva::FormatRFC3339(*parsed) : norva::FormatRFC3339Fixed(*parsed, digits);
    auto again = norva::ParseRFC3339(formatted);
    if (!again) std::abort();
    // Fixed digits cut the fraction: the instant read back is the original rounded down.
    if (digits < 0 || digits == 9) {
      if (*again != *parsed) std::abort();
    } else if (*again > *parsed || *parsed - *again >= std::chrono::seconds(1)) {
      std::abort();
    }
  }
  (void)norva::FormatRFC3339Local(*parsed, -1);
  return 0;
}
