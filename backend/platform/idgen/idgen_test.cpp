#include "backend/platform/idgen/idgen.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"

namespace norva::idgen::idgen_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct TimeFields {
  std::uint64_t millis;
  std::uint32_t sequence;
};

// The 48-bit millisecond count and the 12-bit sequence of an identifier's text.
TimeFields FieldsOf(const std::string& id) {
  const std::string hex = id.substr(0, 8) + id.substr(9, 4) + id.substr(15, 3);  // skips the version digit
  const std::uint64_t high = std::stoull(hex, nullptr, 16);
  return {high >> 12, static_cast<std::uint32_t>(high & 0xfff)};
}

bool IsUUIDv7Text(const std::string& id) {
  static const std::regex kShape("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, kShape);
}

Status ZeroRandom(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  return Ok();
}

Status OnesRandom(std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0xff});
  return Ok();
}

TEST(UUIDGenerator, LayoutOfTimeVersionVariantAndRandomBits) {
  // 1 ms and 512 ns after the epoch: millisecond 1, sequence 2.
  clock::FixedClock clock(Time(milliseconds(1) + nanoseconds(512)));
  UUIDGenerator zeros([&] { return clock.Now(); }, ZeroRandom);
  EXPECT_EQ(zeros.NewID(), "00000000-0001-7002-8000-000000000000");

  clock::FixedClock later(Time(milliseconds(0x0123456789ab) + nanoseconds(999'999)));  // sequence 3906
  UUIDGenerator ones([&] { return later.Now(); }, OnesRandom);
  EXPECT_EQ(ones.NewID(), "01234567-89ab-7f42-bfff-ffffffffffff");
}

TEST(UUIDGenerator, RealSourcesGiveWellFormedIncreasingIdentifiers) {
  UUIDGenerator generator;
  const auto before = std::chrono::floor<milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) ids.push_back(generator.NewID());
  const auto after = std::chrono::floor<milliseconds>(std::chrono::system_clock::now()).time_since_epoch().count();

  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(IsUUIDv7Text(ids[i])) << ids[i];
    const auto millis = static_cast<std::int64_t>(FieldsOf(ids[i]).millis);
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after + 1);  // at most one carry for 200 identifiers
    if (i > 0) {
      EXPECT_LT(ids[i - 1], ids[i]);
    }
  }
  // The random tails differ.
  EXPECT_NE(ids[0].substr(19), ids[1].substr(19));
}

TEST(UUIDGenerator, SameMillisecondStaysStrictlyIncreasing) {
  clock::FixedClock clock(Time(milliseconds(1'760'000'000'000) + nanoseconds(256 * 10)));
  UUIDGenerator generator([&] { return clock.Now(); });
  const std::string first = generator.NewID();
  const std::string second = generator.NewID();
  EXPECT_LT(first, second);
  EXPECT_EQ(FieldsOf(first).millis, FieldsOf(second).millis);
  EXPECT_EQ(FieldsOf(first).sequence, 10u);
  EXPECT_EQ(FieldsOf(second).sequence, 11u);

  // A clock that steps back does not make identifiers go back.
  clock.Set(Time(milliseconds(1'700'000'000'000)));
  const std::string third = generator.NewID();
  EXPECT_LT(second, third);
  EXPECT_EQ(FieldsOf(third).sequence, 12u);
}

// Past sequence 4095 within one millisecond the count carries into the milliseconds: the version
// nibble stays 7 and the order holds.
TEST(UUIDGenerator, SequenceCarriesIntoTheMilliseconds) {
  const std::uint64_t millis = 1'760'000'000'000;
  clock::FixedClock clock(Time(milliseconds(millis) + nanoseconds(999'999)));  // sequence 3906
  UUIDGenerator generator([&] { return clock.Now(); });

  std::vector<std::string> ids;
  for (int i = 0; i < 4096 + 190 + 1; ++i) ids.push_back(generator.NewID());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(IsUUIDv7Text(ids[i])) << i << ": " << ids[i];
    if (i > 0) {
      ASSERT_LT(ids[i - 1], ids[i]) << i;
    }
  }
  EXPECT_EQ(FieldsOf(ids[0]).millis, millis);
  EXPECT_EQ(FieldsOf(ids[0]).sequence, 3906u);
  EXPECT_EQ(FieldsOf(ids[189]).sequence, 4095u);
  EXPECT_EQ(FieldsOf(ids[190]).millis, millis + 1);
  EXPECT_EQ(FieldsOf(ids[190]).sequence, 0u);
  EXPECT_EQ(FieldsOf(ids[190 + 4095]).sequence, 4095u);
  EXPECT_EQ(FieldsOf(ids[190 + 4096]).millis, millis + 2);
  EXPECT_EQ(FieldsOf(ids[190 + 4096]).sequence, 0u);

  // Once the clock passes the carried count, its own reading is used again.
  clock.Set(Time(milliseconds(millis + 5)));
  const TimeFields next = FieldsOf(generator.NewID());
  EXPECT_EQ(next.millis, millis + 5);
  EXPECT_EQ(next.sequence, 0u);
}

TEST(UUIDGenerator, ManyThreadsShareOneOrder) {
  clock::FixedClock clock(Time(milliseconds(1'760'000'000'000)));
  UUIDGenerator generator([&] { return clock.Now(); });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) made[t].push_back(generator.NewID());
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> counts;
  std::set<std::string> tails;
  for (const auto& ids : made) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) {
        ASSERT_LT(ids[i - 1], ids[i]);
      }
      const TimeFields f = FieldsOf(ids[i]);
      counts.insert(f.millis << 12 | f.sequence);
      tails.insert(ids[i].substr(19));
    }
  }
  // Every time count was handed out once, with no gap.
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*counts.rbegin() - *counts.begin(), static_cast<std::uint64_t>(kThreads * kPerThread - 1));
  // No random bytes were handed to two identifiers.
  EXPECT_EQ(tails.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// The source is asked for whole blocks; each identifier takes the next 8 bytes of the stream, in
// order, and none is taken twice.
TEST(UUIDGenerator, RandomBytesAreDrawnInBlocksAndHandedOutOnce) {
  clock::FixedClock clock(Time(milliseconds(1'760'000'000'000)));
  std::vector<std::size_t> asked;
  std::uint8_t next = 0;
  UUIDGenerator generator([&] { return clock.Now(); }, [&](std::span<std::uint8_t> out) -> Status {
    asked.push_back(out.size());
    for (std::uint8_t& b : out) b = next++;
    return Ok();
  });
  constexpr std::size_t kPerBlock = UUIDGenerator::kRandomBlock / UUIDGenerator::kRandomPerID;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 2 * kPerBlock + 1; ++i) ids.push_back(generator.NewID());
  EXPECT_EQ(asked, (std::vector<std::size_t>{UUIDGenerator::kRandomBlock, UUIDGenerator::kRandomBlock,
                                             UUIDGenerator::kRandomBlock}));
  // The stream's bytes are 0, 1, 2, ... (mod 256): identifier i carries bytes 8i .. 8i+7, the first
  // with the variant bits set.
  auto tail_of = [](std::size_t i) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string tail;
    for (std::size_t k = 0; k < 8; ++k) {
      auto b = static_cast<std::uint8_t>(8 * i + k);
      if (k == 0) b = static_cast<std::uint8_t>((b & 0x3f) | 0x80);
      if (k == 2) tail += '-';
      tail += kHex[b >> 4];
      tail += kHex[b & 0x0f];
    }
    return tail;
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(IsUUIDv7Text(ids[i])) << ids[i];
    EXPECT_EQ(ids[i].substr(19), tail_of(i)) << i;
  }
}

// A child made by fork draws its own random bytes: its next identifier's tail is not the one its
// parent hands out next from the block both held at the fork.
TEST(UUIDGenerator, ForkedChildDoesNotRepeatTheParentsTails) {
  UUIDGenerator generator;
  (void)generator.NewID();  // the block is drawn and partly used
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = generator.NewID();
    const ssize_t n = write(fds[1], id.data(), id.size());
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  close(fds[1]);
  const std::string parent_id = generator.NewID();
  char buf[64] = {};
  std::size_t got = 0;
  while (got < 36) {
    const ssize_t n = read(fds[0], buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string child_id(buf, got);
  ASSERT_TRUE(IsUUIDv7Text(child_id)) << child_id;
  EXPECT_NE(child_id.substr(19), parent_id.substr(19));
}

TEST(UUIDGeneratorDeathTest, RandomSourceFailureAborts) {
  UUIDGenerator generator(nullptr, [](std::span<std::uint8_t>) -> Status {
    return Fail(Error::New("entropy source unavailable"));
  });
  EXPECT_DEATH((void)generator.NewID(), "generate uuidv7: entropy source unavailable");
}

TEST(SequenceGenerator, DeterministicWellFormedIdentifiers) {
  SequenceGenerator generator;
  EXPECT_EQ(generator.NewID(), "00000000-0000-7000-8000-000000000001");
  EXPECT_EQ(generator.NewID(), "00000000-0000-7000-8000-000000000002");
  SequenceGenerator from(0xabc);
  const std::string id = from.NewID();
  EXPECT_EQ(id, "00000000-0000-7000-8000-000000000abc");
  EXPECT_TRUE(IsUUIDv7Text(id));
}

}  // namespace norva::idgen::idgen_test
