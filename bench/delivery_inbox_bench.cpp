// The delivery inbox on a migrated file database.
//
// BM_DeliveryInboxRecord: Persist of a create command, its first result and the projection it caused,
// in one transaction, with a projection of 100 KiB and of 1 MiB. Each document is parsed once and
// hashed once, so the time grows with the bytes: counters "vs_100KiB" (1 MiB only; the bound is 12
// for ten times the bytes), "of_floor" (a multiple of an empty immediate transaction on the same file,
// measured in the same run) and "statements" per call.
//
// BM_DeliveryInboxPendingScan: PendingResultsForAssignment(50) and FenceReceiptReady of a generation
// with 50 pending results, beside 1,000 and 10,000 acknowledged commands of older generations.
// Counters: "statements" per call (the same for both sizes) and, for 10,000, "vs_1000" (the bound is
// 1.5: the older rows are never visited).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "backend/delivery/store/inbox_repository.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"

namespace norva::bench {

namespace delivery_inbox_bench {

namespace docs = exchange::delivery_documents;

// Counts the statements that start on the handle's connection.
class Statements {
 public:
  // Takes a connection only to reach its raw SQLite handle and closes it again, while raw_ stays
  // in use. The count is right only as long as the Db keeps that connection open and runs later
  // statements on it. Without a connection the count stays 0.
  explicit Statements(sqldb::Db& db) {
    auto conn = db.GetConn(Context::Background());
    if (!conn) return;
    raw_ = conn->Driver()->raw();
    // SQLite keeps the object's address as the callback's context, so the object must not move
    // until the destructor takes the callback off.
    sqlite3_trace_v2(raw_, SQLITE_TRACE_STMT, &Statements::Started, this);
    (void)conn->Close();
  }
  ~Statements() {
    // Without this, SQLite would go on calling Started with a pointer to a destroyed object.
    if (raw_ != nullptr) sqlite3_trace_v2(raw_, 0, nullptr, nullptr);
  }
  int count() const { return count_; }
  void Reset() { count_ = 0; }

 private:
  static int Started(unsigned, void* self, void*, void*) {
    ++static_cast<Statements*>(self)->count_;
    return 0;
  }
  sqlite3* raw_ = nullptr;
  int count_ = 0;
};

// Generation 7 is also written out in the SQL of the pending scan, whose older commands use 1 to
// 6; change them together.
const docs::Assignment kAt{docs::Id('r', 1), docs::Id('n', 1), 7};

struct Site {
  testkit::MigratedDb db;
  std::unique_ptr<delivery::store::InboxRepository> repo;
  std::unique_ptr<sqlite::TxManager> tx;
};

std::unique_ptr<Site> NewSite() {
  auto site = std::make_unique<Site>();
  site->db.Exec(
      "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
      "VALUES (?, 'R', 'UTC', 'EUR', 1, 'x', 'x')",
      {kAt.RestaurantID});
  site->repo = std::make_unique<delivery::store::InboxRepository>(site->db.db());
  site->tx = std::make_unique<sqlite::TxManager>(site->db.db());
  return site;
}

double FloorSeconds(Site& site) {
  const Context ctx = Context::Background();
  constexpr int kRounds = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) (void)site.tx->WithinTx(ctx, [](const Context&) -> Status { return Ok(); });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

// Shared by both benchmarks: the record benchmark files its time under the byte count, the scan
// under the negated number of older rows, so their keys cannot meet.
std::map<std::int64_t, double>& Seconds() {
  static std::map<std::int64_t, double> seconds;
  return seconds;
}

}  // namespace delivery_inbox_bench

static void BM_DeliveryInboxRecord(benchmark::State& state) {
  using namespace delivery_inbox_bench;
  const std::int64_t bytes = state.range(0);
  const testkit::SilencedLogger silenced;
  const Context ctx = Context::Background();
  auto site = NewSite();
  // Declared after site and so destroyed before it, which removes the trace while the database
  // still exists.
  Statements statements(*site->db.db());
  const Time received = ParseRFC3339("2026-12-16T10:00:00Z").value();
  std::uint64_t serial = 0;
  int per_call = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    // Each round uses new command, order and projection ids, so it records a new command instead
    // of meeting the previous one.
    ++serial;
    const std::string envelope = docs::Text(docs::CreateEnvelope(kAt, docs::Id('c', serial), docs::Id('o', serial)));
    const std::string result = docs::Text(docs::ResultDocument(kAt, docs::Id('c', serial), docs::Id('o', serial), 1));
    docs::Doc p = docs::ProjectionDocument(kAt, docs::Id('p', serial), docs::Id('o', serial), 1, docs::Id('c', serial));
    // The size before the note is added, with 12 bytes more. If the bare document had 1,500 bytes,
    // base would be 1,512 and a target of 102,400 would leave a note of 100,888 characters. The
    // subtraction is unsigned, so the target must not be smaller than base.
    const std::size_t base = docs::Text(p).size() + 12;
    p["recipient"]["note"] = std::string(static_cast<std::size_t>(bytes) - base, 'n');
    // Sealed only once the note is in, since the hash has to cover the final content.
    const std::string projection = docs::Text(docs::Sealed(p, "projection_hash"));
    statements.Reset();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    // The result and the projection name the command that Persist stores, so it goes first. The
    // first failure leaves the lambda, and the calls after it do not run.
    Status done = site->tx->WithinTx(ctx, [&](const Context& c) -> Status {
      NORVA_TRY_VOID(site->repo->Persist(c, envelope, kAt.RestaurantID, kAt.NodeID, kAt.Generation, received));
      NORVA_TRY_VOID(site->repo->RecordResult(c, result));
      NORVA_TRY_VOID(site->repo->RecordProjection(c, projection));
      return Ok();
    });
    spent += std::chrono::steady_clock::now() - start;
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    per_call = statements.count();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Seconds()[bytes] = seconds;
  state.counters["statements"] = per_call;
  state.counters["of_floor"] = seconds / FloorSeconds(*site);
  // 1,048,576 is 10.24 times 102,400, so linear growth gives about 10. The 100 KiB run must have
  // come first; otherwise the counter is left out.
  if (bytes == 1048576 && Seconds().contains(102400)) state.counters["vs_100KiB"] = seconds / Seconds()[102400];
}
BENCHMARK(BM_DeliveryInboxRecord)->Arg(102400)->Arg(1048576)->Unit(benchmark::kMillisecond);

static void BM_DeliveryInboxPendingScan(benchmark::State& state) {
  using namespace delivery_inbox_bench;
  // The insert below spreads these over generations with 1 + i % 6: i = 5 gives 6 and i = 6 gives
  // 1, so none falls in generation 7.
  const std::int64_t older = state.range(0);
  const testkit::SilencedLogger silenced;
  const Context ctx = Context::Background();
  auto site = NewSite();
  // The acknowledged commands of generations 1 to 6, then 50 pending results of generation 7.
  site->db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO delivery_command_inbox (command_id, command_type, tenant_id, server_id, integration_id, "
      "delivery_order_id, restaurant_id, target_node_id, assignment_generation, expected_version, payload_hash, "
      "envelope_sha256, envelope_json, issued_at, expires_at, state, result_revision, result_hash, result_json, "
      "result_acked_at, received_at, updated_at) "
      "SELECT printf('old-%08d', i), 'delivery.create', 't', 's', 'i', printf('order-%08d', i), ?, ?, 1 + i % 6, 0, "
      "?, ?, '{}', 'x', 'x', 'result_acked', 1, ?, '{\"state\":\"succeeded\"}', '2026-12-16T10:00:00Z', "
      "'2026-12-16T10:00:00Z', 'x' FROM n",
      {older, kAt.RestaurantID, kAt.NodeID, docs::Hex64('a'), docs::Hex64('b'), docs::Hex64('c')});
  // Has no WHERE and marks each result as acknowledged, so it must run before the pending commands
  // are added.
  site->db.Exec(
      "INSERT INTO delivery_command_results (command_id, result_revision, result_hash, result_json, committed_at, "
      "acked_at) SELECT command_id, 1, result_hash, result_json, 'x', '2026-12-16T10:01:00Z' "
      "FROM delivery_command_inbox");
  // These rows set no result_acked_at. Their received_at runs from 11:00:01 to 11:00:50, so each
  // has its own time.
  site->db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
      "INSERT INTO delivery_command_inbox (command_id, command_type, tenant_id, server_id, integration_id, "
      "delivery_order_id, restaurant_id, target_node_id, assignment_generation, expected_version, payload_hash, "
      "envelope_sha256, envelope_json, issued_at, expires_at, state, result_revision, result_hash, result_json, "
      "received_at, updated_at) "
      "SELECT printf('new-%08d', i), 'delivery.create', 't', 's', 'i', printf('new-order-%08d', i), ?, ?, 7, 0, "
      "?, ?, '{}', 'x', 'x', 'result_pending', 1, ?, '{\"state\":\"succeeded\"}', "
      "printf('2026-12-16T11:00:%02dZ', i), 'x' FROM n",
      {kAt.RestaurantID, kAt.NodeID, docs::Hex64('a'), docs::Hex64('b'), docs::Hex64('c')});
  // Leaves acked_at out, so these results are still pending; the new-% pattern keeps it off the
  // older commands, which already have a result row.
  site->db.Exec(
      "INSERT INTO delivery_command_results (command_id, result_revision, result_hash, result_json, committed_at) "
      "SELECT command_id, 1, result_hash, result_json, 'x' FROM delivery_command_inbox WHERE command_id LIKE 'new-%'");
  // ANALYZE stands at the end of this script so that its statistics cover the rows of all the
  // inserts.
  site->db.Exec(
      "INSERT INTO delivery_command_fences (restaurant_id, target_node_id, assignment_generation, state, observed_at) "
      "VALUES (?, ?, 7, 'required', 'x'); ANALYZE;",
      {kAt.RestaurantID, kAt.NodeID});
  Statements statements(*site->db.db());
  int per_call = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    statements.Reset();
    const auto start = std::chrono::steady_clock::now();
    auto pending = site->repo->PendingResultsForAssignment(ctx, kAt.RestaurantID, kAt.NodeID, 7, 50);
    auto ready = site->repo->FenceReceiptReady(ctx, kAt.RestaurantID, kAt.NodeID, 7);
    spent += std::chrono::steady_clock::now() - start;
    // All 50 results are unacknowledged, so the fence receipt must not be ready yet, and a true
    // *ready is a failure. The tests before each dereference make sure there is a value to read.
    if (!pending || pending->size() != 50 || !ready || *ready) {
      state.SkipWithError("unexpected listing");
      return;
    }
    per_call = statements.count();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Seconds()[-older] = seconds;
  state.counters["statements"] = per_call;
  // Looks up the negated key under which the 1,000 run stored its time; 1.2 would mean a fifth
  // more time beside ten times the older rows.
  if (older == 10000 && Seconds().contains(-1000)) state.counters["vs_1000"] = seconds / Seconds()[-1000];
}
BENCHMARK(BM_DeliveryInboxPendingScan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
