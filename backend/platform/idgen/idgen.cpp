/*
 * Makes UUID version 7 strings from a clock reading and random bytes, and strings of the same
 * shape from a plain counter. For the former, one lock covers taking the random tail and the next
 * time count, so concurrent callers get distinct, rising counts; the bytes are put together and
 * formatted after it is released. Random bytes are drawn a block at a time, and again once the
 * block runs out or the process has forked. If none can be drawn, the process aborts.
 */
#include "backend/platform/idgen/idgen.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/platform/idgen/sequence_generator.h"

namespace norva::idgen {

namespace idgen {

constexpr std::int64_t kNanosPerMilli = 1'000'000;

Status IdgenOpenSSLRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return Ok();
  const unsigned long code = ERR_get_error();
  if (code == 0) return Fail(Error::New("RAND_bytes failed"));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Fail(Error::New(text));
}

Time IdgenSystemNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

[[noreturn]] void IdgenFatal(const Error& cause) {
  std::fprintf(stderr, "generate uuidv7: %s\n", cause.message().c_str());
  std::fflush(stderr);
  std::abort();
}

// Counts the forks this process came out of: a generator whose random block was drawn in another
// generation throws it away, so a forked child never hands out the tails its parent hands out.
std::atomic<std::uint64_t> g_fork_generation{0};

void IdgenAfterForkInChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

void IdgenWatchForks() {
  // The static initializer registers the handler once per process, however many generators are
  // built.
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, IdgenAfterForkInChild);
    return true;
  }();
  (void)registered;
}

std::string IdgenFormat(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace idgen

UUIDGenerator::UUIDGenerator() : UUIDGenerator(idgen::IdgenSystemNow) {}

UUIDGenerator::UUIDGenerator(TimeSource now, RandomSource random)
    : now_(now ? std::move(now) : TimeSource(idgen::IdgenSystemNow)),
      random_(random ? std::move(random) : RandomSource(idgen::IdgenOpenSSLRandom)) {
  idgen::IdgenWatchForks();
  block_fork_generation_ = idgen::g_fork_generation.load(std::memory_order_relaxed);
}

// Needs mu_ held. The count is the milliseconds shifted up 12 bits plus the rest of the
// millisecond in steps of 256 ns. If the clock stands still or steps back, the last count plus one
// is used; past 4095 that carries into the milliseconds.
std::int64_t UUIDGenerator::NextTimeCount() {
  const std::int64_t nanos = now_().time_since_epoch().count();
  const std::int64_t millis = nanos / idgen::kNanosPerMilli;
  const std::int64_t sequence = (nanos - millis * idgen::kNanosPerMilli) >> 8;  // 0 to 3906
  std::int64_t count = (millis << 12) + sequence;
  if (count <= last_count_) count = last_count_ + 1;
  last_count_ = count;
  return count;
}

void UUIDGenerator::TakeRandom(std::uint8_t* out) {
  const std::uint64_t generation = idgen::g_fork_generation.load(std::memory_order_relaxed);
  if (generation != block_fork_generation_) {
    block_fork_generation_ = generation;
    // Marks the block as used up, so the check below draws a new one before anything is copied.
    block_used_ = kRandomBlock;
  }
  if (block_used_ + kRandomPerID > kRandomBlock) {
    if (auto drawn = random_(block_); !drawn) idgen::IdgenFatal(drawn.error());
    block_used_ = 0;
  }
  std::memcpy(out, block_.data() + block_used_, kRandomPerID);
  // Wiped once handed out, so the block keeps no copy of an issued tail.
  std::memset(block_.data() + block_used_, 0, kRandomPerID);
  block_used_ += kRandomPerID;
}

std::string UUIDGenerator::NewID() {
  std::array<std::uint8_t, 16> bytes{};
  std::int64_t count = 0;
  {
    std::lock_guard lock(mu_);
    TakeRandom(bytes.data() + 8);
    count = NextTimeCount();
  }
  const auto millis = static_cast<std::uint64_t>(count >> 12);
  const auto sequence = static_cast<std::uint32_t>(count & 0xfff);
  // Highest byte first, so the text sorts in the order of the counts.
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  // The high nibble is the version; a sequence of 3906 (0xf42) gives the bytes 0x7f and 0x42.
  bytes[6] = static_cast<std::uint8_t>(0x70 | (sequence >> 8));
  bytes[7] = static_cast<std::uint8_t>(sequence & 0xff);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return idgen::IdgenFormat(bytes);
}

// Counter value 258 gives 00000000-0000-7000-8000-000000000102. The low 48 bits are kept, so IDs
// repeat after 2^48 calls.
std::string SequenceGenerator::NewID() {
  const std::uint64_t n = next_.fetch_add(1, std::memory_order_relaxed);
  std::array<std::uint8_t, 16> bytes{};
  bytes[6] = 0x70;
  bytes[8] = 0x80;
  for (int i = 0; i < 6; ++i) bytes[10 + i] = static_cast<std::uint8_t>(n >> (8 * (5 - i)));
  return idgen::IdgenFormat(bytes);
}

}  // namespace norva::idgen
