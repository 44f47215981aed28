// The canonical JSON reader and writer: any input is either refused or given a canonical form that
// is itself valid input and canonical (the form of the form is the form); hashing agrees with it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/syncjson/syncjson.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto canonical = norva::syncjson::Canonical(text);
  auto hashes = norva::syncjson::Hashes(text);
  (void)norva::syncjson::StateHash(text);
  if (!canonical) return 0;
  auto again = norva::syncjson::Canonical(*canonical);
  if (!again || *again != *canonical) std::abort();
  if (hashes) {
    auto of_canonical = norva::syncjson::Hashes(*canonical);
    if (!of_canonical || of_canonical->CanonicalHash != hashes->CanonicalHash) std::abort();
  }
  return 0;
}
