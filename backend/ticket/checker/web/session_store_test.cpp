// The checker pages' session store on a clock the test moves: entries go after their expiry and after
// their idle time, and the store never holds more than its bound, also under logins in parallel.

#include "backend/ticket/checker/web/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace norva::checker::web::session_store_test {

using namespace std::chrono_literals;

const Time kT0 = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 10h;

webSession Entry(const std::string& token, Time login) {
  return webSession{.Token = token, .POSSessionID = "sess-" + token, .ExpiresAt = login + 8h};
}

// An entry lives while it is used at least once every idle time, and never past its expiry.
TEST(CheckerSessionStore, AnEntryGoesAfterItsIdleTimeOrItsExpiry) {
  struct Case {
    const char* name;
    std::vector<Duration> lookups;  // after the login, each found but the last as `last_found` says
    bool last_found;
  };
  const Case cases[] = {
      {"used within the idle time", {29min}, true},
      {"idle for exactly the idle time", {30min}, true},
      {"idle past the idle time", {30min + 1s}, false},
      {"kept in use, then idle too long", {25min, 50min, 75min, 106min}, false},
      {"kept in use for hours", {25min, 50min, 75min, 100min, 125min, 150min}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessionStore store;
    store.StoreLogin(Entry("tok", kT0), kT0);
    for (std::size_t i = 0; i < c.lookups.size(); ++i) {
      const bool found = store.Lookup("tok", kT0 + c.lookups[i]).has_value();
      EXPECT_EQ(found, i + 1 < c.lookups.size() || c.last_found) << i;
    }
    EXPECT_EQ(store.Size(), c.last_found ? 1u : 0u) << "a lookup that misses removes the entry";
  }
  // In use every twenty minutes, it still ends eight hours after the login.
  sessionStore store;
  store.StoreLogin(Entry("tok", kT0), kT0);
  Duration at = 0s;
  for (; at <= 8h; at += 20min) ASSERT_TRUE(store.Lookup("tok", kT0 + at)) << at.count();
  EXPECT_FALSE(store.Lookup("tok", kT0 + 8h + 1s));
  // An idle time set by the caller counts the same way.
  sessionStore short_idle(SessionStoreLimits{.IdleTimeout = 5min});
  short_idle.StoreLogin(Entry("tok", kT0), kT0);
  EXPECT_FALSE(short_idle.Lookup("tok", kT0 + 5min + 1s));
}

// A copy stored back after a later lookup does not make the entry look idle for longer.
TEST(CheckerSessionStore, StoringAnOlderCopyKeepsTheLatestUse) {
  sessionStore store;
  store.StoreLogin(Entry("tok", kT0), kT0);
  std::optional<webSession> early = store.Lookup("tok", kT0 + 20min);
  ASSERT_TRUE(early);
  ASSERT_TRUE(store.Lookup("tok", kT0 + 40min));
  early->ActorEmployeeID = "emp-1";
  store.Store(*early);
  std::optional<webSession> later = store.Lookup("tok", kT0 + 65min);
  ASSERT_TRUE(later) << "last used at 40 min, not at 20 min";
  EXPECT_EQ(later->ActorEmployeeID, "emp-1");
}

// A login sweeps the entries gone; when the store is still full, the entry unused the longest makes
// room, whatever the order of the logins.
TEST(CheckerSessionStore, ALoginBeyondTheBoundPushesOutTheEntryUnusedTheLongest) {
  sessionStore store(SessionStoreLimits{.MaxEntries = 3});
  store.StoreLogin(Entry("a", kT0), kT0);
  store.StoreLogin(Entry("b", kT0 + 1min), kT0 + 1min);
  store.StoreLogin(Entry("c", kT0 + 2min), kT0 + 2min);
  ASSERT_TRUE(store.Lookup("a", kT0 + 3min));  // "b" is now the one unused the longest
  store.StoreLogin(Entry("d", kT0 + 4min), kT0 + 4min);
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.Lookup("b", kT0 + 5min));
  for (const char* kept : {"a", "c", "d"}) EXPECT_TRUE(store.Lookup(kept, kT0 + 5min)) << kept;
  // The same browser logging in again takes its own place.
  store.StoreLogin(Entry("d", kT0 + 6min), kT0 + 6min);
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_TRUE(store.Lookup("a", kT0 + 6min));
  // Entries gone by their idle time are swept before anything in use is pushed out.
  store.StoreLogin(Entry("e", kT0 + 40min), kT0 + 40min);
  EXPECT_EQ(store.Size(), 1u);

  // Ten thousand logins of browsers that never come back: the store stays at its bound.
  sessionStore busy;
  for (int i = 0; i < 10'000; ++i) {
    const Time at = kT0 + std::chrono::milliseconds(i * 100);
    busy.StoreLogin(Entry("tok-" + std::to_string(i), at), at);
    ASSERT_LE(busy.Size(), SessionStoreLimits{}.MaxEntries) << i;
  }
  EXPECT_EQ(busy.Size(), SessionStoreLimits{}.MaxEntries);
  EXPECT_TRUE(busy.Lookup("tok-9999", kT0 + 1000s));
  EXPECT_FALSE(busy.Lookup("tok-0", kT0 + 1000s));
}

// Logins, lookups and lock-outs from many requests at once: the bound holds at every moment.
TEST(CheckerSessionStore, ParallelLoginsNeverGrowTheStorePastItsBound) {
  constexpr std::size_t kBound = 64;
  sessionStore store(SessionStoreLimits{.MaxEntries = kBound});
  constexpr int kThreads = 8, kLoginsEach = 2'000;
  std::atomic<bool> over = false;
  std::atomic<int> clock_ms = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLoginsEach; ++i) {
        const Time at = kT0 + std::chrono::milliseconds(++clock_ms);
        const std::string token = "tok-" + std::to_string(t) + "-" + std::to_string(i);
        store.StoreLogin(Entry(token, at), at);
        if (store.Size() > kBound) over = true;
        if (auto found = store.Lookup(token, at)) store.Store(*found);
        if (i % 7 == 0) store.Remove(token);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(over.load());
  EXPECT_LE(store.Size(), kBound);
}

}  // namespace norva::checker::web::session_store_test
