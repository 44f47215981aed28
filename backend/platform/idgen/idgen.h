#pragma once
// New identifiers: lower-case UUID version 7 text, 36 characters in groups 8-4-4-4-12.
//
// Layout of the 128 bits: Unix time in milliseconds (48), version 7 (4), a 12-bit sequence (the
// fraction of the millisecond in steps of 256 ns), variant 10 (2), random (62). The first 64 bits of
// the identifiers one generator makes are strictly increasing, so they sort by creation as text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::idgen {

class Generator {
 public:
  virtual ~Generator() = default;
  // A new identifier; never empty. Safe to call from any number of threads.
  virtual std::string NewID() = 0;
};

// Reads the current time.
using TimeSource = std::function<Time()>;
// Fills the span with cryptographically secure random bytes, or fails.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

class UUIDGenerator final : public Generator {
 public:
  // The system clock and OpenSSL's random generator. The random source is asked for kRandomBlock
  // bytes at a time and the generator hands them out kRandomPerID per identifier, each once: a call
  // into OpenSSL costs about as much (some 2 µs) for 4 KiB as for the 8 bytes of one identifier. A
  // process made by fork throws away the block it inherited, so parent and child never hand out the
  // same tail.
  UUIDGenerator();
  // Another time source (tests); an empty random source means OpenSSL's.
  explicit UUIDGenerator(TimeSource now, RandomSource random = {});

  // When the random source fails, writes "generate uuidv7: <cause>" to standard error and aborts
  // the process: an identifier is never returned empty or partly random, and callers have no error
  // to test.
  std::string NewID() override;

  static constexpr std::size_t kRandomBlock = 4096;
  static constexpr std::size_t kRandomPerID = 8;

 private:
  // With mu_ held: the (millisecond, sequence) pair of this identifier as one 60-bit count: the
  // clock's pair, or the last pair plus one when the clock has not moved past it (a sequence past
  // 4095 carries into the milliseconds).
  std::int64_t NextTimeCount();
  // With mu_ held: the next kRandomPerID bytes of the block into out (drawing a new block when this
  // one is used up or was drawn before a fork), wiped from the block once handed out.
  void TakeRandom(std::uint8_t* out);

  TimeSource now_;
  RandomSource random_;
  std::mutex mu_;
  std::int64_t last_count_ = 0;
  std::array<std::uint8_t, kRandomBlock> block_{};
  std::size_t block_used_ = kRandomBlock;
  std::uint64_t block_fork_generation_ = 0;
};

}  // namespace norva::idgen
