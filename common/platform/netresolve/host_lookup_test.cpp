// Lookups over a resolver that can hang: the caller gets an answer by its deadline (the last good
// addresses, or a time-out), the abandoned lookup keeps running on its own and records what it
// finds, and address literals never reach the resolver.

#include "common/platform/netresolve/host_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/platform/netresolve/testing/fake_resolver.h"

namespace norva::netresolve::host_lookup_test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using testsupport::FakeResolver;

SteadyClock::time_point Soon() { return SteadyClock::now() + 200ms; }

std::vector<std::string> Texts(const Result<std::vector<Address>>& r) {
  std::vector<std::string> out;
  if (r) {
    for (const Address& a : *r) out.push_back(a.Text());
  }
  return out;
}

class HostLookupTest : public ::testing::Test {
 protected:
  void SetUp() override { Rebuild({}); }
  void TearDown() override {
    resolver_->Release();
    // No lookup thread outlives the test.
    EXPECT_TRUE(resolver_->WaitIdle(10s));
  }
  void Rebuild(HostLookup::Options options) {
    // Read by lookup threads too, which may end after the test: they share the clock.
    options.Now = [now = now_] { return SteadyClock::time_point(now->load()); };
    lookup_ = std::make_unique<HostLookup>(resolver_, std::move(options));
  }
  Result<std::vector<Address>> Lookup(std::string_view host, SteadyClock::time_point deadline = SteadyClock::now() + 10s) {
    return lookup_->Lookup(Context::Background(), host, deadline);
  }
  // A lookup the hanging resolver makes the caller abandon.
  Result<std::vector<Address>> Abandoned(std::string_view host) { return Lookup(host, Soon()); }

  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<std::atomic<SteadyClock::duration>> now_ =
      std::make_shared<std::atomic<SteadyClock::duration>>(SteadyClock::duration(1h));
  std::unique_ptr<HostLookup> lookup_;
};

TEST_F(HostLookupTest, AddressLiteralsNeverReachTheResolver) {
  resolver_->Hang();
  const struct {
    const char* host;
    const char* text;
    int family;
  } cases[] = {{"192.0.2.7", "192.0.2.7", AF_INET}, {"::1", "::1", AF_INET6}, {"fe80::1%lo", "fe80::1", AF_INET6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = Lookup(c.host);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().Text(), c.text);
    EXPECT_EQ(r->front().family(), c.family);
  }
  EXPECT_EQ(resolver_->calls(), 0);
  EXPECT_FALSE(ParseNumeric("printer.lan"));
  EXPECT_FALSE(ParseNumeric(""));
}

TEST_F(HostLookupTest, ANameIsLookedUpAfreshEachTime) {
  resolver_->Answer("kitchen.lan", {"10.0.0.5", "fd00::5"});
  EXPECT_EQ(Texts(Lookup("kitchen.lan")), (std::vector<std::string>{"10.0.0.5", "fd00::5"}));
  resolver_->Answer("kitchen.lan", {"10.0.0.6"});
  EXPECT_EQ(Texts(Lookup("kitchen.lan")), std::vector<std::string>{"10.0.0.6"}) << "a moved printer is found";
  EXPECT_EQ(resolver_->calls(), 2);
  auto unknown = Lookup("nowhere.lan");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(Is(unknown.error(), kErrLookupFailed)) << unknown.error().message();
}

// The resolver hangs for 30 s; the caller is answered by its deadline while the lookup still runs.
TEST_F(HostLookupTest, AHangingLookupIsAbandonedAtTheDeadline) {
  resolver_->Hang();
  auto r = Abandoned("kitchen.lan");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrLookupTimedOut)) << r.error().message();
  EXPECT_EQ(resolver_->running(), 1) << "answered before the resolver did";
}

TEST_F(HostLookupTest, AHangingLookupGivesTheLastGoodAddressesAndRecordsItsLateAnswer) {
  resolver_->Answer("kitchen.lan", {"10.0.0.5"});
  ASSERT_EQ(Texts(Lookup("kitchen.lan")), std::vector<std::string>{"10.0.0.5"});
  resolver_->Hang();
  EXPECT_EQ(Texts(Abandoned("kitchen.lan")), std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(resolver_->running(), 1) << "answered before the resolver did";

  // The abandoned lookup ends with a new address: it is kept for the next caller.
  resolver_->Answer("kitchen.lan", {"10.0.0.9"});
  resolver_->Release();
  ASSERT_TRUE(resolver_->WaitIdle(10s));
  resolver_->Hang();
  // A caller may still meet the ending lookup (and get the old address at once); once it has ended,
  // the next lookup hangs and the caller gets what the late answer left.
  Result<std::vector<Address>> r = Fail(kErrLookupTimedOut);
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until && resolver_->calls() == 2;) {
    r = Lookup("kitchen.lan", SteadyClock::now() + 50ms);
    if (resolver_->calls() == 2) std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(resolver_->calls(), 3);
  EXPECT_EQ(Texts(r), std::vector<std::string>{"10.0.0.9"});
}

TEST_F(HostLookupTest, WhichFailuresTheKeptAddressesStandIn) {
  const struct {
    const char* name;
    Error failure;
    bool kept_used;
  } cases[] = {
      {"temporary", Wrap(kErrLookupUnavailable, "Temporary failure in name resolution"), true},
      {"no such name", Wrap(kErrLookupFailed, "Name or service not known"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_->Release();
    ASSERT_TRUE(resolver_->WaitIdle(10s));
    Rebuild({});
    resolver_->Answer("bar.lan", {"10.0.0.7"});
    ASSERT_EQ(Texts(Lookup("bar.lan")), std::vector<std::string>{"10.0.0.7"});
    resolver_->Refuse("bar.lan", c.failure);
    auto r = Lookup("bar.lan");
    if (c.kept_used) {
      EXPECT_EQ(Texts(r), std::vector<std::string>{"10.0.0.7"});
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), kErrLookupFailed));
    }
    // A name said not to exist is forgotten: a later time-out does not bring its address back.
    resolver_->Hang();
    EXPECT_EQ(Abandoned("bar.lan").has_value(), c.kept_used);
  }
}

// Once a lookup of the host went unanswered, its callers no longer wait: while it hangs each gets
// the kept address at once (a deadline an hour away would otherwise be waited out). A lookup that
// ends unable to answer keeps the quiet on: the next caller still gets the address at once, and a
// lookup started behind it refreshes the address for later callers.
TEST_F(HostLookupTest, WhileItsLookupHangsAHostIsReachedAtItsKeptAddressesAtOnce) {
  resolver_->Answer("kitchen.lan", {"10.0.0.5"});
  ASSERT_TRUE(Lookup("kitchen.lan"));
  resolver_->Hang();
  EXPECT_EQ(Texts(Abandoned("kitchen.lan")), std::vector<std::string>{"10.0.0.5"}) << "the one wait";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Texts(Lookup("kitchen.lan", SteadyClock::now() + 1h)), std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(resolver_->running(), 1) << "a caller waited for the hung lookup";
  }
  EXPECT_EQ(resolver_->calls(), 2);

  // The hung lookup ends unable to answer; once it has, the next caller starts another behind it.
  resolver_->Refuse("kitchen.lan", Wrap(kErrLookupUnavailable, "Temporary failure in name resolution"));
  resolver_->Release();
  ASSERT_TRUE(resolver_->WaitIdle(10s));
  resolver_->Hang();
  // The lookup's thread records its end after the resolver returns: poll until a caller starts the next.
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until && resolver_->calls() < 3;) {
    EXPECT_EQ(Texts(Lookup("kitchen.lan", SteadyClock::now() + 1h)), std::vector<std::string>{"10.0.0.5"});
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(resolver_->calls(), 3) << "no lookup refreshes the address";

  // Its answer is kept: once it has ended, a caller whose own lookup hangs gets the new address.
  resolver_->Answer("kitchen.lan", {"10.0.0.9"});
  resolver_->Release();
  ASSERT_TRUE(resolver_->WaitIdle(10s));
  resolver_->Hang();
  Result<std::vector<Address>> r = Fail(kErrLookupTimedOut);
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until && Texts(r) != std::vector<std::string>{"10.0.0.9"};) {
    r = Lookup("kitchen.lan", SteadyClock::now() + 20ms);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(Texts(r), std::vector<std::string>{"10.0.0.9"}) << "not refreshed behind the callers";
}

// A host that never answered: after one caller waited out its deadline, the others fail at once,
// with the time-out and without a lookup of their own, until QuietFor has passed since the last
// unanswered lookup; then the next one asks again. An answer that arrives meanwhile ends the quiet.
TEST_F(HostLookupTest, AHostWhoseLookupWentUnansweredFailsAtOnceForAWhile) {
  Rebuild({.QuietFor = 10s});
  resolver_->Hang();
  ASSERT_FALSE(Abandoned("kitchen.lan"));
  auto expect_timed_out_at_once = [&](const char* when) {
    SCOPED_TRACE(when);
    auto r = Lookup("kitchen.lan", SteadyClock::now() + 1h);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrLookupTimedOut)) << r.error().message();
    EXPECT_EQ(resolver_->calls(), 1) << "asked again within the quiet";
  };
  expect_timed_out_at_once("while the lookup hangs");
  *now_ = now_->load() + 9s;
  expect_timed_out_at_once("nine seconds later");

  // At the end of the quiet the hung lookup ends unable to answer. A caller meets it still running
  // (and takes its outcome) or just ended (and fails at once): either way it returns once it ended.
  *now_ = now_->load() + 1s;
  resolver_->Refuse("kitchen.lan", Wrap(kErrLookupUnavailable, "Temporary failure in name resolution"));
  resolver_->Release();
  auto ended = Lookup("kitchen.lan", SteadyClock::now() + 1h);
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(IsLookupError(ended.error())) << ended.error().message();
  resolver_->Hang();
  *now_ = now_->load() + 9s;
  expect_timed_out_at_once("nine seconds after the lookup ended unanswered");

  *now_ = now_->load() + 1s;
  ASSERT_FALSE(Abandoned("kitchen.lan"));
  EXPECT_EQ(resolver_->calls(), 2) << "not asked again after the quiet";

  // Its late answer, that the name has no address, ends the quiet its abandonment began: the next
  // caller asks and hears it.
  resolver_->Refuse("kitchen.lan", Wrap(kErrLookupFailed, "Name or service not known"));
  resolver_->Release();
  Result<std::vector<Address>> r = Fail(kErrLookupTimedOut);
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until && !(!r && Is(r.error(), kErrLookupFailed));) {
    r = Lookup("kitchen.lan", SteadyClock::now() + 1h);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrLookupFailed)) << r.error().message();
}

TEST_F(HostLookupTest, KeptAddressesExpire) {
  resolver_->Answer("kitchen.lan", {"10.0.0.5"});
  ASSERT_TRUE(Lookup("kitchen.lan"));
  resolver_->Hang();
  *now_ = now_->load() + 5min;
  EXPECT_EQ(Texts(Abandoned("kitchen.lan")), std::vector<std::string>{"10.0.0.5"}) << "five minutes old";
  *now_ = now_->load() + 1s;
  auto r = Abandoned("kitchen.lan");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrLookupTimedOut));
}

TEST_F(HostLookupTest, TheOldestHostIsForgottenBeyondTheBound) {
  Rebuild({.MaxKept = 2});
  for (const char* host : {"a.lan", "b.lan", "c.lan"}) {
    resolver_->Answer(host, {"10.0.0.1"});
    ASSERT_TRUE(Lookup(host));
    *now_ = now_->load() + 1s;
  }
  resolver_->Hang();
  EXPECT_FALSE(Abandoned("a.lan").has_value());
  EXPECT_TRUE(Abandoned("b.lan").has_value());
  EXPECT_TRUE(Abandoned("c.lan").has_value());
}

// Callers of one host share its running lookup; a bounded number of hosts' lookups run at once, and
// one more is refused at once instead of starting yet another thread.
TEST_F(HostLookupTest, CallersShareALookupAndRunningLookupsAreBounded) {
  Rebuild({.MaxRunning = 2});
  resolver_->Hang();
  std::vector<std::future<Result<std::vector<Address>>>> waits;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(std::async(std::launch::async, [this] { return Lookup("kitchen.lan", SteadyClock::now() + 300ms); }));
  }
  for (auto& w : waits) {
    auto r = w.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrLookupTimedOut));
  }
  EXPECT_EQ(resolver_->calls(), 1);
  ASSERT_FALSE(Abandoned("bar.lan"));
  EXPECT_EQ(resolver_->calls(), 2);
  auto refused = Lookup("hall.lan", SteadyClock::now() + 1h);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kErrLookupUnavailable)) << refused.error().message();
  EXPECT_EQ(resolver_->calls(), 2);

  // Once they end, lookups of other hosts run again.
  resolver_->Answer("hall.lan", {"10.0.0.3"});
  resolver_->Release();
  ASSERT_TRUE(resolver_->WaitIdle(10s));
  Result<std::vector<Address>> r = Fail(kErrLookupTimedOut);
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until && !r;) {
    r = Lookup("hall.lan");
    if (!r) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Texts(r), std::vector<std::string>{"10.0.0.3"});
}

TEST_F(HostLookupTest, TheContextEndsTheWait) {
  resolver_->Answer("kitchen.lan", {"10.0.0.5"});
  ASSERT_TRUE(Lookup("kitchen.lan"));
  resolver_->Hang();
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
    auto r = lookup_->Lookup(ctx, "kitchen.lan", SteadyClock::now() + 1h);
    cancel();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrLookupTimedOut)) << "no time is left to use the kept address";
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto r = lookup_->Lookup(ctx, "bar.lan", SteadyClock::now() + 1h);
    canceller.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().message();
  }
  EXPECT_EQ(resolver_->running(), 2);
}

// The lookup thread holds what it shares: it may end after the HostLookup is gone.
TEST_F(HostLookupTest, ALookupMayOutliveItsHostLookup) {
  resolver_->Hang();
  ASSERT_FALSE(Abandoned("kitchen.lan"));
  lookup_.reset();
  resolver_->Answer("kitchen.lan", {"10.0.0.5"});
  resolver_->Release();
  EXPECT_TRUE(resolver_->WaitIdle(10s));
}

TEST(SplitHostPort, SplitsAtTheLastColon) {
  const struct {
    const char* address;
    const char* host;  // null: refused with the error
    int port;
    const char* error;
  } cases[] = {
      {"127.0.0.1:7070", "127.0.0.1", 7070, nullptr},
      {"core.lan:0", "core.lan", 0, nullptr},
      {":8080", "", 8080, nullptr},
      {"[::1]:65535", "::1", 65535, nullptr},
      {"core.lan", nullptr, 0, "address core.lan: missing port in address"},
      {"core.lan:", nullptr, 0, "address core.lan:: invalid port"},
      {"core.lan:http", nullptr, 0, "address core.lan:http: invalid port"},
      {"core.lan:65536", nullptr, 0, "address core.lan:65536: invalid port"},
      {"core.lan:-1", nullptr, 0, "address core.lan:-1: invalid port"},
      {"core.lan:80x", nullptr, 0, "address core.lan:80x: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto hp = SplitHostPort(c.address);
    if (c.host == nullptr) {
      ASSERT_FALSE(hp.has_value());
      EXPECT_EQ(hp.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(hp.has_value()) << hp.error().message();
    EXPECT_EQ(hp->Host, c.host);
    EXPECT_EQ(hp->Port, c.port);
  }
}

TEST(SystemResolver, ResolvesLocalhost) {
  HostLookup lookup(SystemResolver());
  auto local = lookup.Lookup(Context::Background(), "localhost", SteadyClock::now() + 10s);
  ASSERT_TRUE(local.has_value()) << local.error().message();
  ASSERT_FALSE(local->empty());
  for (const Address& a : *local) EXPECT_TRUE(a.family() == AF_INET || a.family() == AF_INET6);
}

}  // namespace norva::netresolve::host_lookup_test
