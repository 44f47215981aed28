// The print queue's two hot statements on the real schema.
//
// BM_EnqueueCheckJobInCallerTx: a closing check's caller transaction (its business event: one local
// event and one outbox row) with the check's print job and three targets queued in it, against the
// same transaction without the job, measured in the same run; counters: bare_us, enqueue_us and
// ratio_to_bare (the goal is at most 2). BM_EnqueueClosedCheckThroughService does the same through the
// printing service (routes read, one target per job).
//
// BM_ClaimDueTarget: the worker's claim with 10,000 finished targets and 100 pending ones over ten
// printers. The claim's choice is an index search, not a scan of the table; its query plan (the label
// of the benchmark, read with EXPLAIN QUERY PLAN) is:
//
//   SEARCH t USING INDEX print_job_targets_pending_due (status=?)
//   CORRELATED SCALAR SUBQUERY / SEARCH p USING INDEX print_job_targets_pending_due (status=?)
//   USE TEMP B-TREE FOR ORDER BY
//
// (the order by printer and creation instant sorts only the pending rows the index search found).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/outbox/envelope_json.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/open.h"
#include "testing/site.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/site_repository.h"
#include "backend/printing/app/service.h"
#include "backend/printing/store/repository.h"
#include "backend/topology/store/repository.h"
#include "testing/silenced_logger.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace print_queue_bench {

using testkit::kRestaurant;

// On the paired site with its producer: a hall with a table, a sales point, ten printers and the sales
// point's route.
constexpr char kPrintSiteSQL[] =
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
    "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', 't', 't');"
    "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
    "VALUES ('tab-1', 'rest-1', 'sec-1', 'T1', 4, 1, 't', 't');"
    "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, created_at, updated_at) "
    "VALUES ('sp-1', 'rest-1', 'Front', 'front', 'tab-1', 't', 't');"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
    "INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, cpl, origin, synced_at) "
    "SELECT 'p-' || i, 'rest-1', 'Printer ' || i, 'tcp', '127.0.0.1', 9100 + i, 48, 'edge', 't' FROM n;"
    "INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, origin, created_at, updated_at) "
    "VALUES ('r-1', 'rest-1', 'sales_point', 'sp-1', 'p-0', 'edge_override', 't', 't');";

struct Site {
  testing::TempDir dir;
  std::shared_ptr<sqldb::Db> db;
  std::shared_ptr<sqlite::TxManager> tx;
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<idgen::Generator> ids = std::make_shared<idgen::UUIDGenerator>();
  std::shared_ptr<const clock::Clock> clock = std::make_shared<clock::SystemClock>();

  // Opens the site, or marks the benchmark skipped with the error and gives false.
  bool OpenFor(benchmark::State& state) {
    Status s = Open();
    if (!s) state.SkipWithError(s.error().message().c_str());
    return s.has_value();
  }
  Status Open() {
    NORVA_TRY(db, sqlite::OpenWithDriver(dir.File("bench.db"), nullptr));
    const Context ctx = Context::Background();
    NORVA_TRY_VOID(db->ExecContext(ctx, std::string(*migrations::Tree().Read("sqlite/00001_init.sql"))));
    NORVA_TRY_VOID(db->ExecContext(ctx, testkit::kSiteSeedSQL));
    NORVA_TRY_VOID(db->ExecContext(ctx, testkit::kPairedNodeSQL));
    NORVA_TRY_VOID(db->ExecContext(ctx, testkit::kSyncProducerSQL));
    NORVA_TRY_VOID(db->ExecContext(ctx, kPrintSiteSQL));
    tx = std::make_shared<sqlite::TxManager>(db);
    repo = testkit::NewSiteTestRepository(db, posstore::WithTopologyRepository(topology::store::NewRepository(db)),
                                           posstore::WithPrintRepository(printing::store::NewRepository(db, tx)));
    return Ok();
  }
  // The caller's own business write: its event, as every command appends one.
  Status CallerEvent(const Context& ctx, const std::string& check_id) {
    return shared::WriteOutbox(ctx, *repo, *ids, *clock,
                               shared::OutboxWrite{.Meta = testkit::SiteTestOperator(),
                                                   .RestaurantID = kRestaurant,
                                                   .AggregateType = "Check",
                                                   .AggregateID = check_id,
                                                   .EventType = "CheckClosed",
                                                   .Payload = json::RawJSON{R"({"check_id":")" + check_id + "\"}"}});
  }
};

printing::PrintJobTarget Target(std::string job_id, int printer, Time now, idgen::Generator& ids) {
  printing::PrintJobTarget t;
  t.ID = ids.NewID();
  t.PrintJobID = std::move(job_id);
  t.RestaurantID = kRestaurant;
  t.PrinterID = "p-" + std::to_string(printer);
  t.ScopeType = printing::kScopeSalesPoint;
  t.ScopeID = "sp-1";
  t.Status = printing::kPrintPending;
  t.MaxAttempts = 3;
  t.IsRequired = true;
  t.CreatedAt = now;
  t.UpdatedAt = now;
  return t;
}

using SteadyClock = std::chrono::steady_clock;

// Runs the bare caller transaction and the one with the enqueue, each timed; the enqueue's time is
// the iteration's.
template <class Enqueue>
void MeasureAgainstBare(benchmark::State& state, Site& site, Enqueue&& enqueue) {
  const Context ctx = Context::Background();
  std::int64_t n = 0;
  SteadyClock::duration bare{}, with{};
  for (auto _ : state) {
    const std::string bare_check = "chk-bare-" + std::to_string(n);
    const std::string check = "chk-" + std::to_string(n++);
    const auto t0 = SteadyClock::now();
    Status a = site.tx->WithinTx(ctx, [&](const Context& c) { return site.CallerEvent(c, bare_check); });
    const auto t1 = SteadyClock::now();
    Status b = site.tx->WithinTx(ctx, [&](const Context& c) -> Status {
      NORVA_TRY_VOID(site.CallerEvent(c, check));
      return enqueue(c, check);
    });
    const auto t2 = SteadyClock::now();
    if (!a || !b) {
      state.SkipWithError((!a ? a.error() : b.error()).message().c_str());
      return;
    }
    bare += t1 - t0;
    with += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  if (n == 0) return;
  const double bare_us = std::chrono::duration<double, std::micro>(bare).count() / static_cast<double>(n);
  const double with_us = std::chrono::duration<double, std::micro>(with).count() / static_cast<double>(n);
  state.counters["bare_us"] = bare_us;
  state.counters["enqueue_us"] = with_us;
  state.counters["ratio_to_bare"] = with_us / bare_us;
}

}  // namespace print_queue_bench

static void BM_EnqueueCheckJobInCallerTx(benchmark::State& state) {
  using namespace print_queue_bench;
  testkit::SilencedLogger quiet;
  Site site;
  if (!site.OpenFor(state)) return;
  MeasureAgainstBare(state, site, [&](const Context& c, const std::string& check) -> Status {
    const Time now = site.clock->Now();
    printing::PrintJob job;
    job.ID = site.ids->NewID();
    job.RestaurantID = kRestaurant;
    job.DocumentType = printing::kDocumentCheckNonfiscal;
    job.ScopeID = "sp-1";
    job.SourceKind = printing::kSourceCheck;
    job.SourceID = check;
    job.Status = printing::kPrintPending;
    job.MaxAttempts = 3;
    job.PrinterClass = printing::kPrinterClassGeneric;
    job.CreatedAt = now;
    job.UpdatedAt = now;
    NORVA_TRY(auto routes, site.repo->ListActivePrintRoutes(c, kRestaurant, printing::kScopeSalesPoint, job.ScopeID));
    benchmark::DoNotOptimize(routes);
    return site.repo->EnqueuePrintJobWithTargets(
        c, job, {Target(job.ID, 0, now, *site.ids), Target(job.ID, 1, now, *site.ids), Target(job.ID, 2, now, *site.ids)});
  });
}
BENCHMARK(BM_EnqueueCheckJobInCallerTx)->UseManualTime()->Unit(benchmark::kMicrosecond);

static void BM_EnqueueClosedCheckThroughService(benchmark::State& state) {
  using namespace print_queue_bench;
  testkit::SilencedLogger quiet;
  Site site;
  if (!site.OpenFor(state)) return;
  auto prints = printing::app::NewService({site.repo, site.tx, site.ids, site.clock},
                                          {.Sessions = testkit::SiteTestSessions(site.clock)});
  MeasureAgainstBare(state, site, [&](const Context& c, const std::string& check) {
    return prints->EnqueueForClosedCheck(
        c, printing::app::PrintInput{.RestaurantID = kRestaurant, .CheckID = check, .SalesPointID = "sp-1"});
  });
}
BENCHMARK(BM_EnqueueClosedCheckThroughService)->UseManualTime()->Unit(benchmark::kMicrosecond);

static void BM_ClaimDueTarget(benchmark::State& state) {
  using namespace print_queue_bench;
  testkit::SilencedLogger quiet;
  Site site;
  if (!site.OpenFor(state)) return;
  const Context ctx = Context::Background();
  // 10,000 finished targets (one job each) and 100 pending ones, spread over the ten printers.
  auto filled = site.db->ExecContext(
      ctx,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 10099) "
      "INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, source_id, status, created_at, updated_at) "
      "SELECT 'j-' || i, 'rest-1', 'report', 'cash_session', 'cs-' || i, "
      "CASE WHEN i < 10000 THEN 'succeeded' ELSE 'pending' END, '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z' FROM n;"
      "INSERT INTO print_job_targets (id, print_job_id, restaurant_id, printer_id, scope_type, status, attempts, "
      "created_at, updated_at) SELECT 't-' || substr(id, 3), id, 'rest-1', 'p-' || (CAST(substr(id, 3) AS INTEGER) % 10), "
      "'restaurant', CASE status WHEN 'pending' THEN 'pending' ELSE 'succeeded' END, 0, created_at, updated_at "
      "FROM print_jobs;");
  if (!filled) {
    state.SkipWithError(filled.error().message().c_str());
    return;
  }
  std::string plan;
  if (auto rows = site.db->QueryContext(
          ctx,
          "EXPLAIN QUERY PLAN SELECT t.id FROM print_job_targets t WHERE t.status = 'pending' "
          "AND (t.next_attempt_at IS NULL OR norva_instant(t.next_attempt_at) <= norva_instant(?)) "
          "AND NOT EXISTS (SELECT 1 FROM print_job_targets p WHERE p.status = 'processing' AND p.printer_id = t.printer_id) "
          "ORDER BY t.printer_id, norva_instant(t.created_at), t.id LIMIT 1",
          {"2024-05-02T00:00:00Z"})) {
    while (rows->Next()) {
      std::int64_t id = 0, parent = 0, unused = 0;
      std::string detail;
      if (rows->Scan(id, parent, unused, detail)) plan += (plan.empty() ? "" : " | ") + detail;
    }
    rows->Close();
  }
  state.SetLabel(plan);
  const Time now = site.clock->Now();
  for (auto _ : state) {
    auto claimed = site.repo->ClaimDuePrintJobTarget(ctx, "bench-worker", now);
    if (!claimed) {
      state.SkipWithError(claimed.error().message().c_str());
      return;
    }
    state.PauseTiming();
    // Back to pending, so every claim finds the same 100.
    (void)site.db->ExecContext(ctx,
                               "UPDATE print_job_targets SET status = 'pending', locked_by = NULL, locked_at = NULL "
                               "WHERE id = ?",
                               {claimed->Target.ID});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClaimDueTarget)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
