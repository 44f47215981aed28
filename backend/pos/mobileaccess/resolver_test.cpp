/*
 * Tests the resolver against scripted interface scans, a clock that moves only when told to, and a
 * logger whose JSON lines are read back. Make builds a resolver around a ScriptedProvider; the
 * tests then call Refresh, Snapshot or Run and check the stored snapshot, the number of scans and
 * the log records. Staleness and retry delays follow the fixed clock, while context time-outs and
 * the ticks of Run take real time. Duration parsing and the interface listing are tested on their
 * own, without a resolver.
 */
#include "backend/pos/mobileaccess/resolver.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"

namespace norva::mobileaccess::resolver_test {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr unsigned kLanFlags = kFlagUp | kFlagBroadcast | kFlagMulticast | kFlagRunning;

ObservedInterface Ethernet(std::string_view cidr, int index = 3, std::string name = "Ethernet") {
  IPPrefix p = *IPPrefix::Parse(cidr);
  std::vector<std::uint8_t> ip(p.Addr().bytes(), p.Addr().bytes() + 4);
  std::vector<std::uint8_t> mask(4, 0);
  for (int i = 0; i < p.Bits(); ++i) mask[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return ObservedInterface{index, std::move(name), kLanFlags, {NetAddr::IPNet(ip, mask)}};
}

// Answers the scans it is given, one after another (the last one repeats); can hold a scan until
// released.
class ScriptedProvider final : public InterfaceProvider {
 public:
  explicit ScriptedProvider(std::vector<InterfaceScan> script) : script_(std::move(script)) {}
  InterfaceScan Interfaces(const Context&) override {
    std::unique_lock lock(mu_);
    // Counted and announced before the hold, so WaitCalls can return while the scan is still
    // blocked inside this call.
    ++calls_;
    changed_.notify_all();
    // One condition variable serves both held scans and WaitCalls, hence notify_all and a
    // predicate on each wait.
    changed_.wait(lock, [&] { return !hold_; });
    // With a script of one entry the index stays at 0 however often it is asked. The script must
    // not be empty, as size() - 1 would wrap around.
    InterfaceScan scan = script_[std::min(next_, script_.size() - 1)];
    ++next_;
    return scan;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    // Bounded so that a scan that never comes fails the test instead of hanging it.
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<InterfaceScan> script_;
  std::size_t next_ = 0;
  int calls_ = 0;
  bool hold_ = false;
};

const Time kStart = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15));

class ResolverTest : public ::testing::Test {
 protected:
  // Replaces provider_, so calls(), Hold() and Release() act on the resolver made last.
  std::shared_ptr<Resolver> Make(std::vector<InterfaceScan> script, Config config = {}) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(script));
    return NewResolver(std::move(config), logger_, provider_, clock_);
  }
  // Returns the records with this message in the order they were written; the tests rely on that
  // when they index into the result.
  std::vector<json> Records(std::string_view msg) const {
    std::vector<json> out;
    for (const std::string& line : log_->Lines()) {
      json record = json::parse(line);
      if (record.value("msg", "") == msg) out.push_back(record);
    }
    return out;
  }

  std::shared_ptr<logging::CaptureWriter> log_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<logging::Logger> logger_ = logging::NewJSONLogger(log_, logging::kLevelTrace);
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kStart);
  std::shared_ptr<ScriptedProvider> provider_;
  Context ctx_ = Context::Background();
};

TEST(ResolverConfigTest, DefaultsAndDurationTexts) {
  Config config;
  // Zero, negative and unparsable texts all come back as zero, which NormalizeConfig replaces with
  // the default.
  config.RefreshInterval = ParseConfigDuration("0");
  config.StaleAfter = ParseConfigDuration("-5s");
  config.RefreshTimeout = ParseConfigDuration("soon");
  config.RefreshRetryDelay = ParseConfigDuration("");
  Config normal = NormalizeConfig(config);
  EXPECT_EQ(normal.ListenAddr, ":8080");
  EXPECT_EQ(normal.RefreshInterval, 20s);
  EXPECT_EQ(normal.StaleAfter, 45s);
  EXPECT_EQ(normal.RefreshTimeout, 2s);
  EXPECT_EQ(normal.RefreshRetryDelay, 2s);
  EXPECT_EQ(ParseConfigDuration("1m30s"), 90s);
}

// An interface table whose second interface cannot list its addresses, and which can end a context
// while it is read.
class FakeTable final : public InterfaceTable {
 public:
  Result<std::vector<InterfaceInfo>> List() override {
    return std::vector<InterfaceInfo>{{1, "lo", kFlagUp | kFlagLoopback}, {2, "eth0", kLanFlags}, {3, "wlan0", kLanFlags}};
  }
  Result<std::vector<NetAddr>> Addrs(const InterfaceInfo& iface) override {
    // Runs after the loop's context check for interface 1, so that interface is still added and
    // the scan stops before interface 2.
    if (cancel_after_first && iface.Index == 1) cancel_after_first();
    if (iface.Index == 2) return Fail(Error::New("netlink: message truncated"));
    return std::vector<NetAddr>{NetAddr::Other("10.0.0." + std::to_string(iface.Index) + "/24")};
  }
  // Empty unless a test sets it, in which case it ends the scan's context midway.
  CancelFunc cancel_after_first;
};

TEST(SystemInterfacesTest, AddressFailuresMakeTheScanPartialAndAnEndedContextStopsIt) {
  FakeTable table;
  InterfaceScan scan = SystemInterfaces(Context::Background(), table);
  ASSERT_EQ(scan.interfaces.size(), 3u);
  // Position 1 holds interface 2, whose listing fails; it stays in the scan without addresses.
  EXPECT_TRUE(scan.interfaces[1].Addrs.empty());
  EXPECT_EQ(scan.interfaces[2].Addrs.size(), 1u);
  ASSERT_TRUE(scan.error);
  EXPECT_EQ(scan.error->message(), "interface 2 addresses: netlink: message truncated");

  auto [ctx, cancel] = Context::Background().WithCancel();
  table.cancel_after_first = cancel;
  InterfaceScan stopped = SystemInterfaces(ctx, table);
  EXPECT_EQ(stopped.interfaces.size(), 1u);
  ASSERT_TRUE(stopped.error);
  // The cancellation can still be recognised after it has been joined into the scan's error.
  EXPECT_TRUE(Is(*stopped.error, kErrCanceled));

  // Here the context is checked before the table is listed, so nothing is collected at all.
  InterfaceScan none = SystemInterfaces(ctx, table);  // already ended
  EXPECT_TRUE(none.interfaces.empty());
  EXPECT_TRUE(none.error && Is(*none.error, kErrCanceled));
}

// Reads the real interface table, so it needs a host with a loopback interface that lists without
// errors.
TEST(SystemInterfacesTest, TheMachineHasALoopbackInterface) {
  InterfaceScan scan = SystemInterfaceProvider().Interfaces(Context::Background());
  ASSERT_FALSE(scan.error) << scan.error->message();
  bool loopback = false;
  for (const ObservedInterface& iface : scan.interfaces) loopback = loopback || (iface.Flags & kFlagLoopback);
  EXPECT_TRUE(loopback);
}

TEST_F(ResolverTest, FirstRequestScansAndLaterOnesReadTheStoredSnapshot) {
  auto resolver = Make({{{Ethernet("192.168.1.20/24")}, std::nullopt}});
  EXPECT_EQ(resolver->CurrentSnapshot().ReasonCode, "not_refreshed");
  Snapshot first = resolver->Snapshot(ctx_, IPAddr());
  EXPECT_EQ(first.Status, "ready");
  EXPECT_EQ(first.ReasonCode, "recommended_by_score");
  // Ranked for another local address from the same stored snapshot: the reason changes, the number
  // of scans does not.
  EXPECT_EQ(resolver->Snapshot(ctx_, *IPAddr::Parse("192.168.1.20")).ReasonCode, "request_local_address");
  EXPECT_EQ(provider_->calls(), 1);
  ASSERT_EQ(Records("LAN endpoint changed").size(), 1u);
  EXPECT_EQ(Records("LAN endpoint changed")[0]["reason_code"], "endpoint_added");
  EXPECT_EQ(Records("LAN endpoint changed")[0]["new_ip"], "192.168.1.20");

  // One second past the default StaleAfter of 45 s.
  clock_->Advance(46s);  // stale: the next request rescans
  (void)resolver->Snapshot(ctx_, IPAddr());
  EXPECT_EQ(provider_->calls(), 2);
}

TEST_F(ResolverTest, ASlowScanIsWaitedForOnlyUntilTheTimeOutAndStoredWhenItEnds) {
  Config config;
  config.RefreshTimeout = 30ms;
  auto resolver = Make({{{Ethernet("192.168.1.20/24")}, std::nullopt}}, config);
  // Held before the request, so the 30 ms run out while the scan is blocked and the initial
  // snapshot is what comes back.
  provider_->Hold();
  Snapshot waited = resolver->Snapshot(ctx_, IPAddr());
  EXPECT_EQ(waited.Status, "unavailable");
  EXPECT_EQ(waited.ReasonCode, "not_refreshed");
  provider_->Release();
  // The abandoned scan stores its result on its own thread, so the test polls, for at least 2 s
  // before giving up.
  for (int i = 0; i < 2000 && resolver->CurrentSnapshot().Status != "ready"; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(resolver->CurrentSnapshot().Status, "ready");
}

TEST_F(ResolverTest, ConcurrentStaleRequestsCauseOneScan) {
  Config config;
  // Long enough that neither request times out while the scan is held.
  config.RefreshTimeout = 10s;
  auto resolver = Make({{{Ethernet("192.168.1.20/24")}, std::nullopt}}, config);
  provider_->Hold();
  std::thread first([&] { EXPECT_EQ(resolver->Snapshot(ctx_, IPAddr()).Status, "ready"); });
  // Makes sure the first request owns the gate before the second one starts.
  ASSERT_TRUE(provider_->WaitCalls(1));
  std::thread second([&] { EXPECT_EQ(resolver->Snapshot(ctx_, IPAddr()).Status, "ready"); });
  // If the second request is slower than this, it finds a fresh snapshot instead of waiting at the
  // gate; the count stays at 1 either way.
  std::this_thread::sleep_for(20ms);  // let the second request reach the gate
  provider_->Release();
  first.join();
  second.join();
  EXPECT_EQ(provider_->calls(), 1);
}

// On the fixed clock: a good scan at 0 s, a forced one failing at 1 s, and a stale request at 47 s
// whose scan fails as the third call. At 48 s the 5 s delay since 47 s has not passed, so nothing
// is scanned; at 53 s it has, and the fourth call follows.
TEST_F(ResolverTest, ACompleteScanFailureKeepsTheLastEndpoints) {
  Config config;
  config.RefreshRetryDelay = 5s;
  auto resolver = Make({{{Ethernet("192.168.1.20/24")}, std::nullopt}, {{}, Error::New("netlink gone")}}, config);
  (void)resolver->Refresh(ctx_, false);
  clock_->Advance(1s);
  Snapshot failed = resolver->Refresh(Context::Background(), false);
  EXPECT_EQ(failed.Endpoints.size(), 1u);
  EXPECT_EQ(resolver->CurrentSnapshot().ObservedAt, kStart);  // the old snapshot, old times

  // Once stale, on-demand rescans happen at most every retry delay.
  clock_->Advance(46s);
  (void)resolver->Snapshot(ctx_, IPAddr());
  EXPECT_EQ(provider_->calls(), 3);
  clock_->Advance(1s);
  (void)resolver->Snapshot(ctx_, IPAddr());
  EXPECT_EQ(provider_->calls(), 3);
  clock_->Advance(5s);
  (void)resolver->Snapshot(ctx_, IPAddr());
  EXPECT_EQ(provider_->calls(), 4);
}

TEST_F(ResolverTest, FailureAndPartialScanLogs) {
  auto resolver = Make({{{Ethernet("192.168.1.20/24")}, std::nullopt},
                        {{}, Error::New("netlink gone")},
                        {{Ethernet("192.168.1.20/24"), Ethernet("10.0.0.9/24", 5, "Wi-Fi")}, Error::New("interface 6 addresses: x")}});
  (void)resolver->Refresh(ctx_, false);
  // Used as a baseline, so the checks below count only what later scans add.
  const std::size_t changed_after_first = Records("LAN endpoint changed").size();
  (void)resolver->Refresh(ctx_, false);
  // A complete failure keeps the old snapshot and returns before changes are compared.
  EXPECT_EQ(Records("LAN endpoint changed").size(), changed_after_first);  // nothing changed
  std::vector<json> failed = Records("LAN interface scan failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["result"], "failed");
  EXPECT_EQ(failed[0]["error_code"], "INTERFACE_SCAN_FAILED");
  EXPECT_EQ(failed[0]["reason_code"], "interface_scan_failed");
  EXPECT_EQ(failed[0]["error"], "netlink gone");
  EXPECT_EQ(failed[0]["operation"], "mobile_access.address_refresh");
  EXPECT_EQ(failed[0]["action"], "interfaces.scan");

  Snapshot partial = resolver->Refresh(ctx_, false);
  EXPECT_EQ(partial.Endpoints.size(), 2u);
  // Ethernet is the same as in the first scan, so only the new interface is logged although the
  // scan reported an error.
  EXPECT_EQ(Records("LAN endpoint changed").size(), changed_after_first + 1);  // Wi-Fi added
  ASSERT_EQ(Records("LAN interface scan failed").size(), 2u);
  EXPECT_EQ(Records("LAN interface scan failed")[1]["result"], "partial");
}

TEST_F(ResolverTest, AddressMovesAndUnplugsAreLogged) {
  InterfaceScan down{{Ethernet("192.168.1.35/24")}, std::nullopt};
  // Without kFlagUp the interface is still listed, with its address, but yields no endpoint.
  down.interfaces[0].Flags = kFlagBroadcast;
  auto resolver = Make({{{Ethernet("192.168.1.20/24")}, std::nullopt}, {{Ethernet("192.168.1.35/24")}, std::nullopt}, down});
  (void)resolver->Refresh(ctx_, false);
  (void)resolver->Refresh(ctx_, false);
  std::vector<json> changed = Records("LAN endpoint changed");
  // One record for the endpoint being added, one for its new address.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[1]["reason_code"], "dhcp_address_changed");
  EXPECT_EQ(changed[1]["old_ip"], "192.168.1.20");
  EXPECT_EQ(changed[1]["new_ip"], "192.168.1.35");
  EXPECT_EQ(changed[1]["interface"], "Ethernet");
  // The endpoint keeps its ID when its address moves, so the recommendation counts as unchanged.
  EXPECT_EQ(Records("recommended LAN endpoint changed").size(), 1u);  // only the first scan's

  (void)resolver->Refresh(ctx_, false);
  changed = Records("LAN endpoint changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[2]["reason_code"], "endpoint_removed");
  EXPECT_EQ(changed[2]["new_ip"], "");
  std::vector<json> recommendation = Records("recommended LAN endpoint changed");
  ASSERT_EQ(recommendation.size(), 2u);
  // The old address comes from the previous snapshot, as the endpoint is gone from the new one;
  // the reason is the new snapshot's own.
  EXPECT_EQ(recommendation[1]["old_ip"], "192.168.1.35");
  EXPECT_EQ(recommendation[1]["new_ip"], "");
  EXPECT_EQ(recommendation[1]["interface"], "");
  EXPECT_EQ(recommendation[1]["reason_code"], "interface_down");
}

TEST_F(ResolverTest, RunWithAnEndedContextReturnsWithoutScanning) {
  auto resolver = Make({{{Ethernet("192.168.1.20/24")}, std::nullopt}});
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before Run starts, so its first wait ends the loop before any refresh.
  cancel();
  resolver->Run(ctx);
  EXPECT_EQ(provider_->calls(), 0);

  Config config;
  config.RefreshInterval = 5ms;
  auto ticking = Make({{{Ethernet("192.168.1.20/24")}, std::nullopt}}, config);
  auto [run_ctx, stop] = Context::Background().WithCancel();
  // The init-capture gives the thread its own copy of the context.
  std::thread loop([&, c = run_ctx] { ticking->Run(c); });
  // The fixed clock keeps the first snapshot fresh, so a second scan shows that Run rescans
  // whether or not it is needed.
  EXPECT_TRUE(provider_->WaitCalls(2));
  stop();
  loop.join();
}

TEST_F(ResolverTest, AnInvalidOverrideIsLoggedOnceAndNamedWhenNothingElseIsUsable) {
  Config config;
  config.DeploymentOverride = "http://localhost:8080";
  // The scan succeeds but finds no interfaces, which leaves the rejected override as the reason to
  // report.
  auto resolver = Make({{{}, std::nullopt}}, config);
  std::vector<json> rejected = Records("deployment mobile access override rejected");
  // Already logged by the constructor, before any refresh; the count below shows that refreshes do
  // not repeat it.
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["error_code"], "DEPLOYMENT_OVERRIDE_INVALID");
  EXPECT_EQ(rejected[0]["result"], "rejected");
  EXPECT_EQ(resolver->Refresh(ctx_, false).ReasonCode, "deployment_override_invalid");
  (void)resolver->Refresh(ctx_, false);
  EXPECT_EQ(Records("deployment mobile access override rejected").size(), 1u);
}

}  // namespace norva::mobileaccess::resolver_test
