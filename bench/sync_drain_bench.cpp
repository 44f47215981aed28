// The drain of the outbox to the cloud: 10,000 pending edge events of a paired node sent by sync
// exchanges to the stub cloud on loopback, through the real coordinator, outbox service, store and
// exchange client, passes back to back (as the sender runs them while the queue is long). Reported:
// events per second and that rate against the floor of 5,000 events/s (floor_ratio >= 1 holds it),
// and how many transactions marked rows sent per exchange (the accepted rows of an answer are marked
// in one).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "backend/auth/store/repository.h"
#include "tests/e2e/sync_seed_fixture.h"
#include "backend/exchange/httpclient/client.h"
#include "backend/exchange/outbound/worker.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace sync_drain_bench {

constexpr int kEvents = 10'000;
constexpr double kFloorEventsPerSecond = 5'000;

Status SetUp(const Context& ctx, sqldb::Db& db, const std::string& cloud_url) {
  NORVA_TRY_VOID(db.ExecContext(ctx, std::string(*migrations::Tree().Read("sqlite/00001_init.sql"))));
  NORVA_TRY_VOID(db.ExecContext(ctx, testkit::kSiteSeedSQL));
  NORVA_TRY_VOID(db.ExecContext(
      ctx,
      "INSERT INTO edge_node_identity (id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
      "created_at, updated_at) VALUES ('local', 'node-1', 'rest-1', 'paired', 'h', '2024-05-01T09:00:00Z', "
      "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
      "INSERT INTO edge_sync_producer (producer_id, node_device_id, epoch_id, last_sequence_no, created_at, "
      "updated_at) VALUES ('node-1', 'node-1', 'epoch-p', 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"));
  NORVA_TRY_VOID(db.ExecContext(
      ctx,
      "INSERT INTO edge_provisioning_state (id, node_device_id, cloud_url, restaurant_id, status, credentials_type, "
      "credentials_token, created_at, updated_at) VALUES ('local', 'node-1', ?, 'rest-1', 'paired', 'bearer', "
      "'tok-bench', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')",
      {cloud_url}));
  return Ok();
}

}  // namespace sync_drain_bench

static void BM_SyncDrainToStubCloud(benchmark::State& state) {
  using namespace sync_drain_bench;
  const testkit::SilencedLogger silenced;
  terminal::fake_cloud_test::FakeCloud cloud;
  testing::TempDir dir;
  const std::string path = dir.File("bench.db");
  const Context ctx = Context::Background();
  {
    auto db = sqlite::OpenWithDriver(path, nullptr);
    if (!db) return state.SkipWithError(db.error().message().c_str());
    if (Status s = SetUp(ctx, **db, cloud.URL()); !s) return state.SkipWithError(s.error().message().c_str());
    (void)(*db)->Close();
  }
  if (Status s = edgeruntime::sync_seed_test::SeedEdgeEvents(path, kEvents); !s) {
    return state.SkipWithError(s.error().message().c_str());
  }

  auto db = sqlite::OpenWithDriver(path, nullptr).value();
  auto deps = composition::Build(testkit::NewSiteTestRepository(db), std::make_shared<sqlite::TxManager>(db),
                                 std::make_shared<idgen::UUIDGenerator>(), std::make_shared<clock::SystemClock>(), {});
  auto http = std::make_shared<exchange::httpcall::Client>(exchange::httpcall::Options{.AllowInsecureHTTP = true});
  auto client = exchange::httpclient::NewClient(cloud.URL() + "/api/v1/sync/exchange",
                                                {exchange::httpclient::WithHTTPClient(http)});
  // The sender's largest batch: one exchange carries at most 100 events.
  auto worker = exchange::outbound::NewWorker(deps->SyncCoordinator, client, nullptr,
                                              exchange::outbound::Config{.WorkerID = "bench-sender", .BatchSize = 100});

  std::int64_t exchanges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)db->ExecContext(ctx,
                          "UPDATE pos_sync_outbox SET status = 'pending', sent_at = NULL, next_retry_at = NULL "
                          "WHERE sync_direction = 'edge_to_cloud'");
    const std::size_t calls_before = cloud.Sync().Exchanges().size();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t sent = 0;
    while (sent < kEvents) {
      if (Status s = worker->RunOnce(ctx); !s) return state.SkipWithError(s.error().message().c_str());
      if (Status s = db->QueryRowContext(ctx, "SELECT COUNT(*) FROM pos_sync_outbox WHERE status = 'sent'", {}).Scan(sent);
          !s) {
        return state.SkipWithError(s.error().message().c_str());
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    exchanges += static_cast<std::int64_t>(cloud.Sync().Exchanges().size() - calls_before);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["floor_ratio"] = benchmark::Counter(
      static_cast<double>(kEvents) * static_cast<double>(state.iterations()) / kFloorEventsPerSecond,
      benchmark::Counter::kIsRate);
  state.counters["exchanges"] = static_cast<double>(exchanges) / static_cast<double>(state.iterations());
  // Each answer's accepted rows are marked sent in one transaction: one per exchange.
  state.counters["events_per_exchange"] = static_cast<double>(kEvents) * static_cast<double>(state.iterations()) /
                                      static_cast<double>(std::max<std::int64_t>(exchanges, 1));
  (void)db->Close();
}
BENCHMARK(BM_SyncDrainToStubCloud)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
