// The telemetry collector's reads of the edge-to-cloud outbox (the oldest waiting row's age and the
// sync status counts) and the UI streams' read of the newest events, on a node that cannot send: 60
// and 6,000 waiting rows of 20 KB of payload each (a frozen menu's share), both migrated as the
// back-end migrates them, measured in one run. Counters: ms per read on each, "ratio" the larger
// backlog's time over the smaller's (the goal: the read costs its answer, not the backlog, so near 1
// for the age), and "whole_rows_ratio" what the same age costs when every waiting row is read (the
// statement without the index) over what it costs now, on the larger backlog.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "backend/outbox/store/operations.h"
#include "backend/outbox/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::bench {

namespace outbox_waiting_bench {

std::unique_ptr<testkit::MigratedDb> Backlog(int n) {
  auto fixture = std::make_unique<testkit::MigratedDb>();
  fixture->SeedSite();
  const std::string payload = "{\"menu\":\"" + std::string(20000, 'm') + "\"}";
  fixture->Exec("BEGIN");
  for (int i = 0; i < n; ++i) {
    const std::string at = fmt::format("2024-05-01T{:02}:{:02}:{:02}Z", i / 3600 % 24, i / 60 % 60, i % 60);
    fixture->Exec(
        "INSERT INTO pos_sync_outbox (id, command_id, sequence_no, origin, device_id, node_device_id, aggregate_type, "
        "aggregate_id, command_type, payload_json, status, created_at, updated_at, producer_id, producer_epoch_id, "
        "producer_sequence, payload_sha256_hex) VALUES (?, ?, ?, 'edge_device', 'node-1', 'node-1', 'Order', 'o', "
        "'OrderCreated', ?, 'pending', ?, ?, 'node-1', 'epoch-1', ?, ?)",
        {fmt::format("ob-{:06}", i), fmt::format("c-{:06}", i), i + 1, payload, at, at, i + 1, std::string(64, 'a')});
    fixture->Exec(
        "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
        "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
        "VALUES (?, ?, 'cmd', '1', 'OrderCreated', 'Order', 'o', 'node-1', 'node-1', ?, ?, ?)",
        {fmt::format("ev-{:06}", i), fmt::format("e-{:06}", i), payload, at, at});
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

}  // namespace outbox_waiting_bench

static void BM_OutboxWaitingReadsByBacklog(benchmark::State& state) {
  using namespace outbox_waiting_bench;
  auto small = Backlog(60);
  auto large = Backlog(6'000);
  auto small_repo = outbox::store::NewRepository(small->db());
  auto large_repo = outbox::store::NewRepository(large->db());
  const Context ctx = Context::Background();
  auto age = [&](outbox::store::Repository& repo) {
    auto got = repo.OldestWaitingOutboxAgeSeconds(ctx);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  };
  auto status = [&](outbox::store::Repository& repo) {
    auto got = repo.GetSyncStatus(ctx);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  };
  auto heads = [&](outbox::store::Repository& repo) {
    auto got = repo.ListLocalEventHeadsAfter(ctx, 0, 8);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  };
  auto whole_events = [&](outbox::store::Repository& repo) {
    auto got = repo.ListLocalEvents(ctx, 8, "");
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  };
  double age_small = 0, age_large = 0, status_small = 0, status_large = 0, whole_rows = 0, heads_ms = 0,
         whole_events_ms = 0;
  for (auto _ : state) {
    age_small = Mean(20, [&] { age(*small_repo); });
    age_large = Mean(20, [&] { age(*large_repo); });
    status_small = Mean(20, [&] { status(*small_repo); });
    status_large = Mean(20, [&] { status(*large_repo); });
    whole_rows = Mean(3, [&] {
      double seconds = 0;
      if (!large->db()
               ->QueryRowContext(ctx, "SELECT COALESCE((julianday('now') - julianday(min(created_at))) * 86400, 0) "
                                      "FROM pos_sync_outbox NOT INDEXED WHERE status IN ('pending', 'processing') AND "
                                      "sync_direction = 'edge_to_cloud'")
               .Scan(seconds)) {
        state.SkipWithError("the whole-rows read failed");
      }
      benchmark::DoNotOptimize(seconds);
    });
    heads_ms = Mean(20, [&] { heads(*large_repo); });
    whole_events_ms = Mean(20, [&] { whole_events(*large_repo); });
  }
  state.counters["age_60_ms"] = age_small * 1e3;
  state.counters["age_6000_ms"] = age_large * 1e3;
  state.counters["ratio"] = age_large / age_small;
  state.counters["status_60_ms"] = status_small * 1e3;
  state.counters["status_6000_ms"] = status_large * 1e3;
  state.counters["whole_rows_ratio"] = whole_rows / age_large;
  state.counters["stream_heads_ms"] = heads_ms * 1e3;
  state.counters["stream_whole_events_ratio"] = whole_events_ms / heads_ms;
}
BENCHMARK(BM_OutboxWaitingReadsByBacklog)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
