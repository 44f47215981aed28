#include "backend/platform/allocator/allocator.h"

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/platform/httpserver/server.h"
#include "testing/raw_http.h"
#include "testing/resident_memory.h"

namespace norva::allocator::allocator_test {
// The calls of glibc's malloc_trim, the allocator policy's way of giving free memory back (counted
// by the definition below).
std::atomic<int> trims{0};
}  // namespace norva::allocator::allocator_test

// The program's own definition comes before the C library's: it counts each call and passes it on.
extern "C" int malloc_trim(size_t pad) {
  ++norva::allocator::allocator_test::trims;
  using Trim = int (*)(size_t);
  static const Trim real = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  return real != nullptr ? real(pad) : 0;
}

namespace norva::allocator::allocator_test {

using namespace std::chrono_literals;

// What a burst may leave held once it has ended.
constexpr double kHeldAfterBurstMiB = 64;
// What the tops of the threads' heaps may keep for good: the trim leaves them alone, and each goes
// back only past kKeptOnTopBytes.
constexpr double kTopsKeptMiB = 112;
static_assert((kHeaps - 1) * kKeptOnTopBytes <= std::size_t{112} << 20);
// A request body at the server's bound, with room for its head.
constexpr std::size_t kBodyBlock = (4u << 20) + (64u << 10);

TEST(AllocatorTest, BlocksOfARequestBodysSizeComeFromTheHeaps) {
  Configure();
  for (const std::size_t size : {std::size_t{1} << 20, kBodyBlock, kMappedApartBytes - (1u << 20)}) {
    const std::size_t mapped_before = mallinfo2().hblks;
    std::string block(size, 'x');
    EXPECT_EQ(mallinfo2().hblks, mapped_before) << size << " bytes were mapped apart";
  }
}

// Many threads holding 4 MiB blocks at once, as a burst of request bodies does, then freeing them: what
// the heaps keep of them goes back to the system. Pinned, each thread also keeps a small block taken
// after each large one (as a connection's or a log's are) past the end of the burst, so the large
// blocks stay free inside the heaps instead of joining their tops, and all but a little goes back.
// Not pinned, they join the tops, which keep at most kKeptOnTopBytes each (how much depends on the
// order the threads freed them in).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedHeap = true;
#else
constexpr bool kSanitizedHeap = false;
#endif
#else
constexpr bool kSanitizedHeap = false;
#endif

TEST(AllocatorTest, WhatABurstLeavesGoesBack) {
  if (kSanitizedHeap) {
    GTEST_SKIP() << "measures what glibc's heaps keep at their tops; under AddressSanitizer or "
                    "ThreadSanitizer the sanitizer's own allocator serves every block, so there are no "
                    "glibc heaps to measure";
  }
  Configure();
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    ReturnFreeMemory();
    const double start = testing::ResidentMiB();
    constexpr int kThreads = 48;
    constexpr int kRounds = 4;
    double peak = start;
    std::vector<std::vector<std::string>> pins(kThreads);
    {
      std::barrier all_hold(kThreads, [&]() noexcept { peak = std::max(peak, testing::ResidentMiB()); });
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int round = 0; round < kRounds; ++round) {
            std::string body(kBodyBlock, 'x');
            if (pinned) pins[t].emplace_back(200, 'p');
            all_hold.arrive_and_wait();
          }
        });
      }
      for (std::thread& t : threads) t.join();
    }
    ASSERT_GT(peak - start, kHeldAfterBurstMiB) << "the burst held too little to tell";
    ReturnFreeMemory();
    EXPECT_LE(testing::ResidentMiB() - start, pinned ? kHeldAfterBurstMiB : kTopsKeptMiB);
  }
}

// A burst of 4 MiB bodies on many connections at once: once the bodies the server holds fall back to
// none, the server gives what they took back to the system (its trim ran), and the memory falls.
TEST(AllocatorTest, TheServerGivesBackWhatABurstOfBodiesTook) {
  Configure();
  ReturnFreeMemory();
  httpserver::ServerOptions options;
  options.max_threads = 64;
  httpserver::Server server(options);
  server.SetHandler([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  auto bound = server.Bind("127.0.0.1:0");
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  const int port = std::stoi(bound->substr(bound->rfind(':') + 1));
  std::thread serving([&] { (void)server.Serve(); });

  const std::string body(4u << 20, 'x');
  const std::string request = "POST /bodies HTTP/1.1\r\nHost: node\r\nContent-Type: text/plain\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
  const double start = testing::ResidentMiB();
  const int trims_before = trims.load();
  constexpr int kClients = 16;
  constexpr int kRounds = 2;
  std::atomic<int> answered{0};
  {
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          const int fd = testing::DialLoopback(port);
          if (fd < 0) continue;
          if (testing::SendAll(fd, request) && testing::SendAll(fd, body) &&
              testing::ReadAnswer(fd, 10s).find("\r\n\r\n" + std::to_string(body.size())) != std::string::npos) {
            ++answered;
          }
          ::close(fd);
        }
      });
    }
    for (std::thread& c : clients) c.join();
  }
  EXPECT_EQ(answered.load(), kRounds * kClients);
  // Generous: the trim comes within the server's spacing of trims after the burst ends, and the
  // memory falls as it runs; a loaded machine may put both off by seconds. Under a sanitizer the
  // trim still has to run, but the memory is the sanitizer's allocator's (AddressSanitizer keeps
  // freed blocks in its quarantine), which glibc's trim does not give back: it is not measured.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const auto given_back = [&] { return kSanitizedHeap || testing::ResidentMiB() - start <= kHeldAfterBurstMiB; };
  while ((!given_back() || trims.load() == trims_before) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(trims.load(), trims_before) << "the server gave nothing back after the burst";
  if (!kSanitizedHeap) {
    EXPECT_LE(testing::ResidentMiB() - start, kHeldAfterBurstMiB);
  }
  (void)server.Shutdown(1s);
  serving.join();
}

}  // namespace norva::allocator::allocator_test
