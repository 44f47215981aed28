#pragma once
// A deterministic identifier generator for tests: 00000000-0000-7000-8000-000000000001, then
// ...000000000002 and so on (hexadecimal). The texts are well-formed UUIDv7 (version 7, variant 10)
// and sort in the order they were made. Safe to call from several threads.

#include <atomic>
#include <cstdint>
#include <string>

#include "backend/platform/idgen/idgen.h"

namespace norva::idgen {

class SequenceGenerator final : public Generator {
 public:
  explicit SequenceGenerator(std::uint64_t first = 1) : next_(first) {}
  std::string NewID() override;

 private:
  std::atomic<std::uint64_t> next_;
};

}  // namespace norva::idgen
