// GET /api/v1/floor-plans, the everyday read of every terminal, while one support screen's GET runs
// in a loop on its own connection: the one database connection is shared, so a support read that
// keeps it for long stalls the floor. The site: the paired site of bench_site.h with a week of closed
// days (7 days of 90 closed orders: 630 closed checks with their journal events and outbox rows) and
// 3,000 further journal events of 8 KB each. Measured in one run per support route: the floor-plan
// latency alone, then beside the loop. Counters: p99_ms and p50_ms of the floor plans beside the loop
// (bound: p99 under 20 ms), p99_alone_ms, ratio (p99 beside over p99 alone), support_ms (the support
// GET's mean time) and support_status (its answer's status, 200 expected).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "bench/running_backend.h"
#include "testing/closed_days_seed_fixture.h"
#include "testing/site.h"

namespace norva::bench {

namespace floor_beside_support_bench {

using Clock = std::chrono::steady_clock;

constexpr const char* kFloorPlansPath = "/api/v1/floor-plans?restaurant_id=rest-1";
constexpr int kSamples = 300;

// The slow GET routes of the support screens.
constexpr const char* kSupportPaths[] = {
    "/api/v1/sync/outbox?limit=500",
    "/api/v1/sync/local-events?limit=100",
    "/api/v1/storage/status",
    "/api/v1/reports/settlements?business_date_from=2024-04-01&business_date_to=2024-04-07",
    "/api/v1/delivery/worklist?include_closed=true&limit=100",
};

std::string WeekSQL() {
  std::string sql = testkit::ClosedDaysBaseSQL();
  for (const std::string& s : testkit::ClosedDaysSQL({.Days = 7, .OrdersPerDay = 90, .FirstDate = "2024-04-01"})) {
    sql += s + ";";
  }
  sql +=
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 3000) "
      "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
      "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
      "SELECT 'big-' || i, 'big-ev-' || i, 'big-cmd-' || i, '1', 'OrderUpdated', 'Order', 'order-big', 'node-1', "
      "'node-1', '{\"data\":\"' || hex(zeroblob(4000)) || '\"}', "
      "strftime('%Y-%m-%dT%H:%M:%SZ', '2024-04-08 00:00:00', '+' || i || ' seconds'), "
      "strftime('%Y-%m-%dT%H:%M:%SZ', '2024-04-08 00:00:00', '+' || i || ' seconds') FROM n;";
  sql += testkit::GrantSQL({"pos.floor.view", "pos.sync.view", "pos.order.view", "pos.delivery.manage"}) + ";";
  return sql;
}

double Percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
}

// kSamples floor-plan reads one after another on one kept-alive connection: their milliseconds.
std::vector<double> FloorPlanTimes(const RunningBackend& backend, bool& failed) {
  httplib::Client client("127.0.0.1", backend.port());
  client.set_keep_alive(true);
  std::vector<double> ms;
  for (int i = 0; i < kSamples; ++i) {
    const auto start = Clock::now();
    auto res = client.Get(kFloorPlansPath, backend.OperatorHeaders());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200) failed = true;
  }
  return ms;
}

}  // namespace floor_beside_support_bench

static void BM_FloorPlansBesideSupportLoop(benchmark::State& state) {
  using namespace floor_beside_support_bench;
  RunningBackend backend(true, WeekSQL());
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  const char* support = kSupportPaths[state.range(0)];
  bool failed = false;
  double p99 = 0, p50 = 0, alone = 0, support_ms = 0;
  int support_status = 0;
  for (auto _ : state) {
    alone = Percentile(FloorPlanTimes(backend, failed), 0.99);
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    double support_total = 0;
    std::thread loop([&] {
      httplib::Client client("127.0.0.1", backend.port());
      client.set_keep_alive(true);
      client.set_read_timeout(120, 0);
      while (!stop.load()) {
        const auto start = Clock::now();
        auto res = client.Get(support, backend.OperatorHeaders());
        support_total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        support_status = res ? res->status : -1;
        rounds.fetch_add(1);
      }
    });
    // Let the loop's first request reach the server before the floor is measured.
    std::this_thread::sleep_for(20ms);
    const std::vector<double> beside = FloorPlanTimes(backend, failed);
    stop.store(true);
    loop.join();
    p99 = Percentile(beside, 0.99);
    p50 = Percentile(beside, 0.50);
    support_ms = rounds.load() > 0 ? support_total / rounds.load() : 0;
  }
  if (failed) state.SkipWithError("a floor-plan read failed");
  state.SetLabel(support);
  state.counters["p99_ms"] = p99;
  state.counters["p50_ms"] = p50;
  state.counters["p99_alone_ms"] = alone;
  state.counters["ratio"] = alone > 0 ? p99 / alone : 0;
  state.counters["support_ms"] = support_ms;
  state.counters["support_status"] = support_status;
}
BENCHMARK(BM_FloorPlansBesideSupportLoop)
    ->DenseRange(0, 4)
    ->ArgNames({"support"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
