// The cost of writing one event: WriteOutbox (local event row, outbox row, producer sequence) four
// times per immediate transaction, as a closing capture does, on a migrated database of a paired node
// whose outbox already holds a day of events. Its floor, timed in the same run on the same database:
// the same transactions with four bare local event inserts of the same size. Reported: microseconds per
// event, the floor's, and their ratio, all in the thread's CPU time (the machine may be shared: waiting
// for a core is not the writer's cost).

#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "backend/outbox/outbox.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace outbox_write_bench {

constexpr int kEventsPerTx = 4;
constexpr int kPrefilledEvents = 5'000;
constexpr int kFloorTransactions = 400;

double ThreadCPUMicros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// A capture's payload: ids, amounts and a short name.
constexpr char kPayload[] =
    R"({"check_id":"5f0c6a7e-1d2b-4c3a-9e8f-7a6b5c4d3e2f","order_id":"0b1c2d3e-4f5a-6b7c-8d9e-0f1a2b3c4d5e",)"
    R"("payment_id":"9a8b7c6d-5e4f-3a2b-1c0d-9e8f7a6b5c4d","method":"card","amount_minor":12850,)"
    R"("tip_minor":0,"currency":"EUR","status":"captured","terminal":"pos-1","lines":3})";

// The whole schema, every file of the catalogue in order as the migration runner applies them: the
// journal's page reads name indexes of later files than the first.
Status SetUp(const Context& ctx, sqldb::Db& db) {
  for (const std::string& name : migrations::Tree().List("sqlite")) {
    auto file = migrations::Tree().Read("sqlite/" + name);
    if (!file) return Fail(Error::New("migration " + name + " is not embedded"));
    NORVA_TRY_VOID(db.ExecContext(ctx, std::string(*file)));
  }
  NORVA_TRY_VOID(db.ExecContext(ctx, testkit::kSiteSeedSQL));
  NORVA_TRY_VOID(db.ExecContext(
      ctx,
      "INSERT INTO edge_sync_producer (producer_id, node_device_id, epoch_id, last_sequence_no, created_at, "
      "updated_at) VALUES ('node-1', 'node-1', 'epoch-p', 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')"));
  return Ok();
}

shared::CommandMeta Meta() {
  shared::CommandMeta meta;
  meta.NodeDeviceID = "node-1";
  meta.ClientDeviceID = "pos-1";
  meta.ActorEmployeeID = "emp-1";
  meta.SessionID = "sess-1";
  return meta;
}

// Runs the benchmark's transactions of WriteOutbox for the event type given (edge-to-cloud or local).
void Run(benchmark::State& state, const char* event_type) {
  const testkit::SilencedLogger silenced;
  testing::TempDir dir;
  const Context ctx = Context::Background();
  auto db = sqlite::OpenWithDriver(dir.File("bench.db"), nullptr).value();
  if (Status s = SetUp(ctx, *db); !s) return state.SkipWithError(s.error().message().c_str());
  auto repo = posstore::NewRepository(db, std::vector<posstore::Option>{});
  sqlite::TxManager tx(db);
  idgen::UUIDGenerator ids;
  clock::SystemClock clock;
  shared::CommandMeta meta = Meta();
  int aggregate = 0;
  auto write_tx = [&](const char* type) -> Status {
    return tx.WithinTx(ctx, [&](const Context& c) -> Status {
      for (int i = 0; i < kEventsPerTx; ++i) {
        meta.CommandID = ids.NewID();
        NORVA_TRY_VOID(shared::WriteOutbox(c, *repo, ids, clock,
                                           shared::OutboxWrite{.Meta = meta,
                                                               .RestaurantID = "rest-1",
                                                               .ShiftID = "shift-1",
                                                               .AggregateType = "Check",
                                                               .AggregateID = "check-" + std::to_string(++aggregate),
                                                               .EventType = type,
                                                               .Payload = json::RawJSON{kPayload}}));
      }
      return Ok();
    });
  };
  // A day of events already in both tables, half of them edge-to-cloud.
  for (int i = 0; i < kPrefilledEvents / kEventsPerTx; ++i) {
    if (Status s = write_tx(i % 2 == 0 ? "PaymentCaptured" : "CheckLocalNote"); !s) {
      return state.SkipWithError(s.error().message().c_str());
    }
  }

  // The floor: the same transactions with bare local event rows of the same envelope size.
  std::string envelope;
  {
    auto events = repo->ListLocalEvents(ctx, 1, "PaymentCaptured");
    if (!events) return state.SkipWithError(("no event to copy for the floor: " + events.error().message()).c_str());
    if (events->empty()) return state.SkipWithError("no event to copy for the floor");
    envelope = events->front().PayloadJSON;
  }
  const double floor_start = ThreadCPUMicros();
  for (int t = 0; t < kFloorTransactions; ++t) {
    Status s = tx.WithinTx(ctx, [&](const Context& c) -> Status {
      for (int i = 0; i < kEventsPerTx; ++i) {
        auto* runner = tx::RunnerFromContext(c);
        NORVA_TRY_VOID(runner->ExecContext(
            c,
            "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
            "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
            "VALUES (?, ?, ?, '1', 'FloorEvent', 'Check', ?, 'node-1', 'node-1', ?, ?, ?)",
            {ids.NewID(), ids.NewID(), ids.NewID(), "check-floor", envelope, "2026-12-16T01:00:00.123Z",
             "2026-12-16T01:00:00.123Z"}));
      }
      return Ok();
    });
    if (!s) return state.SkipWithError(s.error().message().c_str());
  }
  const double floor_us_per_event =
      (ThreadCPUMicros() - floor_start) / (kFloorTransactions * kEventsPerTx);

  const double start = ThreadCPUMicros();
  for (auto _ : state) {
    if (Status s = write_tx(event_type); !s) return state.SkipWithError(s.error().message().c_str());
  }
  const double us_per_event =
      (ThreadCPUMicros() - start) / static_cast<double>(state.iterations() * kEventsPerTx);
  state.SetItemsProcessed(state.iterations() * kEventsPerTx);
  state.counters["us_per_event"] = us_per_event;
  state.counters["floor_us_per_event"] = floor_us_per_event;
  state.counters["floor_ratio"] = us_per_event / floor_us_per_event;
  (void)db->Close();
}

}  // namespace outbox_write_bench

// Edge-to-cloud events: producer sequence drawn, payload hashed, the outbox trigger's checks run.
static void BM_OutboxWriteEdgeToCloud(benchmark::State& state) { outbox_write_bench::Run(state, "PaymentCaptured"); }
BENCHMARK(BM_OutboxWriteEdgeToCloud)->Unit(benchmark::kMicrosecond);

// Local-only events: no sequence or hash; the outbox row takes the next sequence number of the table.
static void BM_OutboxWriteLocalOnly(benchmark::State& state) { outbox_write_bench::Run(state, "CheckLocalNote"); }
BENCHMARK(BM_OutboxWriteLocalOnly)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
