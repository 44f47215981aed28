// The entrance checker on the real schema (a temp-file database opened as the back-end opens its own:
// WAL, synchronous NORMAL, one connection), with 10,000 journalled attempts of the operator.
//
// BM_ConfirmTicketAsOperator/<tickets>: 1,000 admissions of distinct active tickets among 1,000 or
// 100,000 ticket units. Counters: statements (those one admission runs; the same for both sizes, since
// the ticket is found by its unique number), confirms_per_s, confirm_us (mean), bare_tx_us (the floor:
// the median bare write transaction, one row into a table of its own, on the same database in the same
// run) and confirm_per_bare_tx (confirm_us over the floor). The goal: 100x the tickets costs at most 4x
// the time, compared as confirm_per_bare_tx of the two sizes.
//
// BM_HistoryAsOperator: the operator's last 30 attempts with 100,000 local_event_log rows (half of them
// this operator's TicketCodeChecked events). Counters: history_us (mean), bare_read_us (the floor: the
// median one-row read of a journal row by its primary key) and history_per_bare_read. The journal has
// no index on the read's filter (restaurant, operator, event type); the plan (EXPLAIN QUERY PLAN of
// the store's statement on this database, after ANALYZE) is
//   SCAN local_event_log USING INDEX local_event_log_occurred_at
// so the read walks the journal backwards in occurrence order, tests each row against the filter and
// stops at the 30th match: quick while the operator's attempts are recent, a walk over the whole
// journal when they are few or old. A figure, not a bound.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/ticket/checker/app/service.h"
#include "backend/ticket/testing/ticket_site_fixture.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace ticket_bench {

constexpr int kConfirmations = 1000;

// n order lines of o-1 with one active ticket unit each ("tk-<i>").
std::string TicketsSQL(int n) {
  const std::string last = std::to_string(n - 1);
  return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + last +
         ") INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
         "total_price, currency_code, status, created_at, updated_at) SELECT 'bl-' || i, 'o-1', 'mi-pass', "
         "'ci-pass', 'Pass', 1, 1500, 1500, 'RUB', 'active', 't', 't' FROM n;"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         last +
         ") INSERT INTO ticket_units (id, ticket_number, restaurant_id, device_id, cash_session_id, shift_id, "
         "check_id, order_id, order_line_id, catalog_item_id, menu_item_id, name, sale_date_local, timezone, "
         "validity_mode, cash_shift_sequence, qr_payload, print_status, status, snapshot, created_at, updated_at) "
         "SELECT 'tk-' || i, 'tk-' || i, 'rest-1', 'node-1', 'cs-1', 'sh-1', 'chk-1', 'o-1', 'bl-' || i, 'ci-pass', "
         "'mi-pass', 'Pass', '2024-05-01', 'UTC', 'business_date', i + 1, 'NVT1:tk-' || i, 'pending', 'active', "
         "'{}', 't', 't' FROM n;";
}

// n journalled TicketCodeChecked attempts, every other one of emp-1 (the others of emp-2), each a
// second apart.
std::string AttemptsSQL(int n) {
  return "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
         "VALUES ('emp-2', 'rest-1', 'role-1', 'Boris', '', 1, 't', 't');"
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(n - 1) +
         ") INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
         "aggregate_id, restaurant_id, device_id, node_device_id, actor_employee_id, payload_json, occurred_at, "
         "created_at) SELECT 'le-' || i, 'ev-' || i, 'cmd-' || i, 'v2', 'TicketCodeChecked', 'CheckerAttempt', "
         "'sec-gate', 'rest-1', 'node-1', 'node-1', CASE WHEN i % 2 = 0 THEN 'emp-1' ELSE 'emp-2' END, "
         "'{\"payload\":{\"origin\":\"edge_device\",\"data\":{\"section_id\":\"sec-gate\",\"allowed\":false,"
         "\"denied_reason\":\"ticket_not_found\"}}}', strftime('%Y-%m-%dT%H:%M:%SZ', 1714550400 + i, 'unixepoch'), "
         "'t' FROM n;";
}

struct Bench {
  testing::TempDir dir;
  std::shared_ptr<sqldb::Db> db;
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<checker::app::Service> checker;
};

Status Open(Bench& b, int tickets, int attempts) {
  NORVA_TRY(b.db, sqlite::OpenWithDriver(b.dir.File("bench.db"), nullptr));
  const Context ctx = Context::Background();
  NORVA_TRY_VOID(b.db->ExecContext(ctx, std::string(*migrations::Tree().Read("sqlite/00001_init.sql"))));
  NORVA_TRY_VOID(b.db->ExecContext(ctx, std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL +
                                            testkit::kSyncProducerSQL + ticket::testsite::SiteSQL() +
                                            testkit::GrantSQL({"pos.checker.use"})));
  if (tickets > 0) NORVA_TRY_VOID(b.db->ExecContext(ctx, TicketsSQL(tickets)));
  NORVA_TRY_VOID(b.db->ExecContext(ctx, AttemptsSQL(attempts)));
  NORVA_TRY_VOID(b.db->ExecContext(ctx, "ANALYZE"));
  b.repo = posstore::NewRepository(b.db, order::app::OrderSiteStores(b.db));
  const auto clock = std::make_shared<clock::SystemClock>();
  b.checker = checker::app::NewService(
      {b.repo, std::make_shared<sqlite::TxManager>(b.db), std::make_shared<idgen::UUIDGenerator>(), clock},
      checker::app::ServiceSettings{.Sessions = testkit::SiteTestSessions(clock)});
  NORVA_TRY(checker::app::Context selected,
            b.checker->SelectSectionAsOperator(ctx, testkit::SiteTestOperator(), "sec-gate"));
  (void)selected;
  return Ok();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median time of n bare write transactions, each one row into a table of its own.
double BareTransactionMicros(const std::shared_ptr<sqldb::Db>& db, int n) {
  const Context ctx = Context::Background();
  if (!db->ExecContext(ctx, "CREATE TABLE IF NOT EXISTS bench_floor (id INTEGER PRIMARY KEY, at TEXT NOT NULL)")) {
    return 0;
  }
  sqlite::TxManager tx(db);
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto began = std::chrono::steady_clock::now();
    Status s = tx.WithinTx(ctx, [&](const Context& c) -> Status {
      return sqlite::Exec(sqlite::StatementRunner(c, *db), c, "INSERT INTO bench_floor (at) VALUES (?)",
                          {std::string("2024-05-01T10:00:00Z")});
    });
    if (!s) return 0;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
  }
  return Median(us);
}

// The median time of n one-row reads of a journal row by its primary key.
double BareReadMicros(const std::shared_ptr<sqldb::Db>& db, int n) {
  const Context ctx = Context::Background();
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto began = std::chrono::steady_clock::now();
    std::string payload;
    if (!db->QueryRowContext(ctx, "SELECT payload_json FROM local_event_log WHERE id = ?", {"le-" + std::to_string(i)})
             .Scan(payload)) {
      return 0;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
  }
  return Median(us);
}

}  // namespace ticket_bench

static void BM_ConfirmTicketAsOperator(benchmark::State& state) {
  const testkit::SilencedLogger silenced;
  ticket_bench::Bench b;
  if (Status s = ticket_bench::Open(b, static_cast<int>(state.range(0)), 10'000); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const Context ctx = Context::Background();
  const shared::CommandMeta meta = testkit::SiteTestOperator();
  menu::store::seed::StatementCounter counter(*b.db);
  const std::int64_t stride = state.range(0) / ticket_bench::kConfirmations;
  std::int64_t i = 0, statements = 0;
  double total_us = 0;
  for (auto _ : state) {
    const std::string code = "NVT1:tk-" + std::to_string(i * stride);
    counter.Reset();
    const auto began = std::chrono::steady_clock::now();
    auto result = b.checker->ConfirmTicketAsOperator(ctx, meta, code);
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    if (!result || !result->Allowed) {
      state.SkipWithError(result ? result->DeniedReason.c_str() : result.error().message().c_str());
      break;
    }
    statements = counter.count();
    ++i;
  }
  const double confirm_us = i > 0 ? total_us / static_cast<double>(i) : 0;
  const double floor_us = ticket_bench::BareTransactionMicros(b.db, 500);
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["confirm_us"] = confirm_us;
  state.counters["confirms_per_s"] = confirm_us > 0 ? 1e6 / confirm_us : 0;
  state.counters["bare_tx_us"] = floor_us;
  state.counters["confirm_per_bare_tx"] = floor_us > 0 ? confirm_us / floor_us : 0;
}
BENCHMARK(BM_ConfirmTicketAsOperator)
    ->Arg(1000)
    ->Arg(100'000)
    ->Iterations(ticket_bench::kConfirmations)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

static void BM_HistoryAsOperator(benchmark::State& state) {
  const testkit::SilencedLogger silenced;
  ticket_bench::Bench b;
  if (Status s = ticket_bench::Open(b, 0, 100'000); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const Context ctx = Context::Background();
  const shared::CommandMeta meta = testkit::SiteTestOperator();
  std::int64_t n = 0;
  double total_us = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto items = b.checker->HistoryAsOperator(ctx, meta, 30);
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
    if (!items || items->size() != 30) {
      state.SkipWithError(items ? "unexpected history" : items.error().message().c_str());
      break;
    }
    ++n;
  }
  const double history_us = n > 0 ? total_us / static_cast<double>(n) : 0;
  const double floor_us = ticket_bench::BareReadMicros(b.db, 1000);
  state.counters["history_us"] = history_us;
  state.counters["bare_read_us"] = floor_us;
  state.counters["history_per_bare_read"] = floor_us > 0 ? history_us / floor_us : 0;
}
BENCHMARK(BM_HistoryAsOperator)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace norva::bench
