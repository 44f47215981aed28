// The local event journal's newest-first page (GET /sync/local-events, the UI event streams) on
// journals of 10,000 and 100,000 events of about a kilobyte each, both migrated as the back-end
// migrates them, measured in one run: the page of 100 events of every type and of one type. Counter
// "ratio" is the larger journal's time over the smaller's (bound: 1.5); the page's cost should follow
// the rows it answers, not the journal's size.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "backend/outbox/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::bench {

namespace local_events_bench {

// A journal of n events, several in each second, of three types, each with a kilobyte of payload.
std::unique_ptr<testkit::MigratedDb> Journal(int n) {
  auto fixture = std::make_unique<testkit::MigratedDb>();
  fixture->SeedSite();
  const std::string payload = "{\"data\":\"" + std::string(1000, 'x') + "\"}";
  fixture->Exec("BEGIN");
  static const char* kTypes[] = {"OrderCreated", "OrderLineAdded", "CheckClosed"};
  for (int i = 0; i < n; ++i) {
    // Four events a second; every fourth one has no fraction, the others one to six digits.
    const int second = i / 4;
    const std::string fraction = i % 4 == 0 ? "" : "." + std::to_string(100 + i % 4 * 111 + i % 7);
    const std::string at = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", 1 + second / 2592000 % 12,
                                       1 + second / 86400 % 28, second / 3600 % 24, second / 60 % 60, second % 60,
                                       fraction);
    fixture->Exec(
        "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
        "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
        "VALUES (?, ?, 'cmd', '1', ?, 'Order', 'order-1', 'node-1', 'node-1', ?, ?, ?)",
        {fmt::format("ev-{:08}", i), fmt::format("e-{:08}", i), kTypes[i % 3], payload, at, at});
  }
  fixture->Exec("COMMIT");
  return fixture;
}

template <class F>
double Mean(int runs, F fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

}  // namespace local_events_bench

static void BM_LocalEventsPageByJournalSize(benchmark::State& state) {
  auto small = local_events_bench::Journal(10'000);
  auto large = local_events_bench::Journal(100'000);
  auto small_repo = outbox::store::NewRepository(small->db());
  auto large_repo = outbox::store::NewRepository(large->db());
  const Context ctx = Context::Background();
  const std::string type = state.range(0) == 1 ? "CheckClosed" : "";
  double floor = 0, measured = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    floor = local_events_bench::Mean(10, [&] {
      auto page = small_repo->ListLocalEvents(ctx, 100, type);
      if (!page) state.SkipWithError(page.error().message().c_str());
      benchmark::DoNotOptimize(page);
    });
    measured = local_events_bench::Mean(10, [&] {
      auto page = large_repo->ListLocalEvents(ctx, 100, type);
      if (!page) state.SkipWithError(page.error().message().c_str());
      rows = page ? page->size() : 0;
      benchmark::DoNotOptimize(page);
    });
  }
  state.counters["page_10k_ms"] = floor * 1e3;
  state.counters["page_100k_ms"] = measured * 1e3;
  state.counters["ratio"] = measured / floor;
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LocalEventsPageByJournalSize)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"typed"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
