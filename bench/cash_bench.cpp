// The close summary of a busy cash session on the real schema: 10,000 payments over 100 orders, 300
// refunds and cancellations (a third without a usable breakdown, allocated from their payment items)
// and 500 drawer events. Counters: statements (the goal is at most ten), ms per summary and
// of_bound, the share of the 50 ms bound one summary takes (the goal is below 1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "backend/cash/testing/cash_site_fixture.h"
#include "backend/cash/store/repository.h"
#include "backend/menu/testing/menu_fixture.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/open.h"
#include "backend/topology/store/repository.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace cash_bench {

// Measures one close summary of a cash session against a database filled in advance. Open creates
// the file, runs the schema, the site seed and then this script, which needs the restaurant,
// device, shift, employee and session rows to exist already. Within the script orders come first,
// because prechecks and checks are selected from them. Payment i goes to precheck i % 100, so each
// of those gets 100 payments of 100, matching its total of 10000. Operation op-112 with an empty
// breakdown gets an item on pay-112, which sits on the same precheck, pc-o-12. The benchmark then
// times the repository call alone and rejects a wrong gross.
constexpr char kBusySessionSQL[] =
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99) "
    "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
    "guest_count, opened_at, created_at, updated_at) "
    "SELECT 'o-' || i, 'edge-o-' || i, 'rest-1', 'node-1', 'sh-1', 'closed', 'tab-1', 'T1', 1, 't', 't', 't' FROM n;"
    "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, snapshot, "
    "created_at, issued_at, closed_at) SELECT 'pc-' || id, id, 'closed', 10000, 0, 0, 10000, 10000, '{}', 't', 't', "
    "'t' FROM orders;"
    "INSERT INTO checks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
    "business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, updated_at) "
    "SELECT 'chk-' || id, id, 'paid', 10000, 0, 0, 10000, 10000, '2024-05-01', 't', 'cs-1', rowid, '{}', 't', 't' "
    "FROM orders;"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
    "INSERT INTO payments (id, edge_payment_id, restaurant_id, device_id, cash_session_id, shift_id, precheck_id, "
    "method, amount, currency, status, business_date_local, created_at, updated_at) "
    "SELECT 'pay-' || i, 'edge-pay-' || i, 'rest-1', 'node-1', 'cs-1', 'sh-1', 'pc-o-' || (i % 100), "
    "CASE WHEN i % 2 = 0 THEN 'cash' ELSE 'card' END, 100, 'RUB', 'captured', '2024-05-01', 't', 't' FROM n;"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
    "INSERT INTO financial_operations (id, edge_operation_id, restaurant_id, device_id, cash_session_id, shift_id, "
    "original_shift_id, check_id, precheck_id, operation_type, operation_kind, status, amount, currency, "
    "business_date_local, inventory_disposition, reason, created_by_employee_id, payment_breakdown, snapshot, "
    "created_at) SELECT 'op-' || i, 'edge-op-' || i, 'rest-1', 'node-1', 'cs-1', 'sh-1', 'sh-1', "
    "'chk-o-' || (i % 100), 'pc-o-' || (i % 100), CASE WHEN i % 5 = 0 THEN 'cancellation' ELSE 'refund' END, "
    "'partial', 'recorded', 10, 'RUB', '2024-05-01', 'no_stock_effect', 'guest', 'emp-1', "
    "CASE WHEN i % 3 = 0 THEN '[]' ELSE '[{\"method\":\"cash\",\"amount\":10}]' END, '{}', "
    "printf('2024-05-01T11:%02d:%02d.%dZ', i / 60, i % 60, i % 7) FROM n;"
    "INSERT INTO financial_operation_items (id, operation_id, scope, payment_id, amount, currency, snapshot, "
    "created_at) SELECT 'it-' || id, id, 'payment', 'pay-' || substr(id, 4), 10, 'RUB', '{}', 't' "
    "FROM financial_operations WHERE payment_breakdown = '[]';"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499) "
    "INSERT INTO cash_drawer_events (id, edge_cash_drawer_event_id, cash_session_id, restaurant_id, device_id, "
    "shift_id, created_by_employee_id, event_type, amount, occurred_at, created_at) "
    "SELECT 'ev-' || i, 'edge-ev-' || i, 'cs-1', 'rest-1', 'node-1', 'sh-1', 'emp-1', "
    "CASE i % 4 WHEN 0 THEN 'cash_in' WHEN 1 THEN 'cash_out' WHEN 2 THEN 'no_sale' ELSE 'cash_count' END, i, "
    "'2024-05-01T12:00:00Z', '2024-05-01T12:00:00Z' FROM n;";

// Each step returns its error at once, so db may already be set when the status is a failure; the
// caller must check the status first.
Status Open(testing::TempDir& dir, std::shared_ptr<sqldb::Db>& db) {
  NORVA_TRY(db, sqlite::OpenWithDriver(dir.File("bench.db"), nullptr));
  const Context ctx = Context::Background();
  NORVA_TRY_VOID(db->ExecContext(ctx, std::string(*migrations::Tree().Read("sqlite/00001_init.sql"))));
  // The session cs-1 has to be in place before the busy script, whose checks, payments, operations
  // and drawer events all carry its id.
  NORVA_TRY_VOID(db->ExecContext(ctx, std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL +
                                          cash::testsite::kSiteSQL + cash::testsite::SessionSQL("cs-1", 300)));
  NORVA_TRY_VOID(db->ExecContext(ctx, kBusySessionSQL));
  // Gathers the planner's statistics. It has to follow the inserts, since statistics taken earlier
  // would describe nearly empty tables and could lead to other query plans.
  NORVA_TRY_VOID(db->ExecContext(ctx, "ANALYZE"));
  return Ok();
}

}  // namespace cash_bench

static void BM_CashSessionCloseSummary(benchmark::State& state) {
  // Declared before db, so it is destroyed after it and the directory outlives this handle to the
  // database file.
  testing::TempDir dir;
  std::shared_ptr<sqldb::Db> db;
  if (Status s = cash_bench::Open(dir, db); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  auto store = cash::store::NewRepository(db, cash::store::SalesPointReaderOf(topology::store::NewRepository(db)));
  const Context ctx = Context::Background();
  // Watches the same handle the store uses, so the statements of the summary are the ones counted.
  menu::store::seed::StatementCounter counter(*db);
  std::int64_t statements = 0;
  for (auto _ : state) {
    // Without this reset the count would grow over the iterations and no longer be that of one
    // summary.
    counter.Reset();
    auto summary = store->GetCashSessionCloseSummary(ctx, "cs-1");
    // 10,000 payments of 100 make 1,000,000, so a summary that skipped rows or is marked
    // incomplete cannot pass as a fast result.
    if (!summary || summary->GrossAmount != 1'000'000 || summary->Incomplete) {
      // SkipWithError does not leave the loop by itself, hence the break after it.
      state.SkipWithError(summary ? "unexpected summary" : summary.error().message().c_str());
      break;
    }
    // Overwritten in each iteration: the counter reports the last summary, not a sum or a mean.
    statements = counter.count();
    benchmark::DoNotOptimize(summary);
  }
  state.counters["statements"] = static_cast<double>(statements);
  // A rate divides the value by the elapsed time and kInvert turns the result over, which gives
  // time / (0.050 * iterations). With 10 summaries in 0.25 s: 0.5 / 0.25 = 2, inverted 0.5, so one
  // summary takes half the bound.
  state.counters["of_bound"] = benchmark::Counter(0.050 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// UseRealTime also makes the rate behind of_bound use wall time, so waiting on the disk counts
// towards the bound.
BENCHMARK(BM_CashSessionCloseSummary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace norva::bench
