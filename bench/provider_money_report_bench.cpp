// Operators' reads of provider money, in process on a migrated temp-file database.
//
// BM_SettlementReport: the settlement report of the operator's restaurant over a year of data (365
// business days from 2024-01-01, each with 300 payments of which a sixth are provider-settled, 150
// checks and 20 financial operations; plus one provider payment returned in full a day), read over the
// last 30 days and over all 365 in the same run. Counters: p50_30_us, p50_365_us, ratio_365_30
// (at most 15 expected; 13.0 measured, the rows grow 12.2 times) and statements (of one report: the
// session check's six reads and the report's three queries, 9 for both ranges).
//
// The three queries' plans (EXPLAIN QUERY PLAN of the migrated schema, as the store binds them):
//   sales:        SEARCH checks USING INDEX checks_business_date_closed_at (business_date_local>? AND
//                 business_date_local<?); USE TEMP B-TREE FOR GROUP BY
//   settlements:  a co-routine over the compound of three: SEARCH p USING INDEX
//                 payments_business_date_cash_session_created_at (business_date_local>? AND
//                 business_date_local<?); SEARCH o USING INDEX
//                 financial_operations_restaurant_business_date_type_created_at (restaurant_id=? AND
//                 business_date_local>? AND business_date_local<?) with SCAN e VIRTUAL TABLE (json_each);
//                 SEARCH r USING INDEX payment_evidence_resolutions_delivery (restaurant_id=?), SEARCH n
//                 USING COVERING INDEX payment_evidence_resolution_entries_resolution (resolution_id=?),
//                 SEARCH v USING INDEX sqlite_autoindex_payment_evidence_1 (id=?); then USE TEMP B-TREE FOR
//                 GROUP BY, which also gives the order
//   pending:      SEARCH c USING COVERING INDEX financial_compensations_restaurant (restaurant_id=?) with a
//                 correlated SEARCH of sqlite_autoindex_financial_compensation_completions_1
//                 (compensation_id=?)
// The payments and financial operations are read by their range only; the resolutions of the
// restaurant are walked whole (one a day here) and filtered on the evidence's business date.
//
// BM_ProviderCommissionList: ListProviderCommissionsAsOperator over 220 externally priced delivery
// orders with their fulfilments, at limit 20 and at limit 200 in the same run. Counters: p50_20_us,
// p50_200_us, ratio_200_20 (at most 12 expected for ten times the page; 8.3 measured) and
// statements_20, statements_200 (207 and 2007: each order is read, priced and hashed on its own, ten
// statements per order with the pricing's reads, and seven for the session and the page).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "backend/delivery/store/repository.h"
#include "backend/menu/testing/menu_fixture.h"
#include "backend/sales/checkout/app/system_precheck_port.h"
#include "backend/sales/checkout/testing/provider_money_fixture.h"

namespace norva::bench {

namespace provider_money_report_bench {

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

struct Site {
  testkit::MigratedDb db;
  std::shared_ptr<clock::FixedClock> clock =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-12-31T10:00:00Z").value());
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<sqlite::TxManager> tx;
  checkout::test_site::Services s;

  Site() {
    db.SeedPairedSite();
    db.Exec(testkit::kSyncProducerSQL);
    db.Exec(checkout::test_site::SiteSeedSQL());
    db.Exec(testkit::GrantSQL({"pos.order.view"}));
    repo = posstore::NewRepository(db.db(), checkout::test_site::Slots(db.db()));
    tx = std::make_shared<sqlite::TxManager>(db.db());
    s = checkout::test_site::NewServices(db.db(), repo, clock, tx, std::make_shared<idgen::SequenceGenerator>());
  }
};

// A year of money rows, written in one statement per table with the references they name left
// dangling (the report reads none of them): foreign keys are off for the seed only.
constexpr char kYearSQL[] =
    "PRAGMA foreign_keys = OFF;"
    "WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 364), "
    "k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 299) "
    "INSERT INTO payments (id, edge_payment_id, restaurant_id, device_id, cash_session_id, shift_id, precheck_id, "
    "method, amount, currency, status, business_date_local, created_at, updated_at, settlement_scope, evidence_id) "
    "SELECT 'yp-' || n || '-' || i, 'yep-' || n || '-' || i, 'rest-1', "
    "CASE WHEN i % 6 = 0 THEN NULL ELSE 'node-1' END, CASE WHEN i % 6 = 0 THEN NULL ELSE 'cs-1' END, "
    "CASE WHEN i % 6 = 0 THEN NULL ELSE 'sh-1' END, 'ypc-' || n || '-' || (i / 2), "
    "CASE i % 3 WHEN 0 THEN 'card' WHEN 1 THEN 'cash' ELSE 'other' END, 100 + i, 'RUB', "
    "CASE WHEN i % 50 = 7 THEN 'refunded' ELSE 'captured' END, date('2024-01-01', '+' || n || ' days'), 't', 't', "
    "CASE WHEN i % 6 = 0 THEN 'external' ELSE 'restaurant' END, CASE WHEN i % 6 = 0 THEN 'yev-' || n || '-' || i END "
    "FROM d, k;"
    "WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 364), "
    "k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 149) "
    "INSERT INTO checks (id, order_id, status, currency_code, subtotal, discount_total, tax_total, total, paid_total, "
    "business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, updated_at, "
    "restaurant_id) "
    "SELECT 'yc-' || n || '-' || i, 'yo-' || n || '-' || i, 'paid', 'RUB', 300, 0, 0, 300, 300, "
    "date('2024-01-01', '+' || n || ' days'), 't', 'cs-1', 1000 + n * 150 + i, '{}', 't', 't', 'rest-1' FROM d, k;"
    "WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 364), "
    "k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 19) "
    "INSERT INTO financial_operations (id, edge_operation_id, restaurant_id, device_id, cash_session_id, shift_id, "
    "original_shift_id, check_id, precheck_id, operation_type, operation_kind, status, amount, currency, "
    "business_date_local, inventory_disposition, reason, created_by_employee_id, payment_breakdown, snapshot, "
    "created_at) "
    "SELECT 'yf-' || n || '-' || i, 'yef-' || n || '-' || i, 'rest-1', 'node-1', 'cs-1', 'sh-1', 'sh-1', "
    "'yc-' || n || '-' || i, 'ypc-' || n || '-' || i, CASE WHEN i % 2 = 0 THEN 'refund' ELSE 'cancellation' END, "
    "'full', 'recorded', 300, 'RUB', date('2024-01-01', '+' || n || ' days'), 'no_stock_effect', 'wrong dish', "
    "'emp-1', '[{\"method\":\"card\",\"amount\":200},{\"method\":\"cash\",\"amount\":100}]', '{}', 't' FROM d, k;"
    // One provider payment a day returned in full by a refund and a void, and its resolution.
    "WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 364), "
    "f(kind, amount, suffix) AS (VALUES ('payment', 1000, 'p'), ('refund', 600, 'r'), ('void', 400, 'v')) "
    "INSERT INTO payment_evidence (id, restaurant_id, integration_id, delivery_order_id, provider_id, "
    "merchant_account_id, external_transaction_id, fact_type, original_transaction_id, amount_minor, currency, "
    "method_code, occurred_at, received_at, business_date_local, payload_hash, source_kind, application_state, "
    "reconciliation_code, created_at, updated_at) "
    "SELECT 'ye-' || n || suffix, 'rest-1', 'int-1', 'yd-' || n, 'prov', 'merch', 'ytx-' || n || suffix, kind, "
    "CASE WHEN kind = 'payment' THEN NULL ELSE 'ytx-' || n || 'p' END, amount, 'RUB', 'card', 't', 't', "
    "date('2024-01-01', '+' || n || ' days'), replace(hex(zeroblob(32)), '0', 'a'), 'integration', "
    "'reconciliation_required', 'currency_mismatch', 't', 't' FROM d, f;";

constexpr char kYearResolutionsSQL[] =
    "WITH RECURSIVE d(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM d WHERE n < 364) "
         "INSERT INTO payment_evidence_resolutions (id, command_id, restaurant_id, integration_id, "
         "delivery_order_id, order_id, action, request_hash, document_reference, reason, actor_employee_id, "
         "created_at) SELECT 'yr-' || n, 'yrc-' || n, 'rest-1', 'int-1', 'yd-' || n, NULL, "
         "'external_return_completed', replace(hex(zeroblob(32)), '0', 'b'), 'statement', 'returned', 'emp-1', 't' "
         "FROM d;"
         "INSERT INTO payment_evidence_resolution_entries (evidence_id, resolution_id) "
         "SELECT id, 'yr-' || substr(id, 4, length(id) - 4) FROM payment_evidence WHERE id LIKE 'ye-%';"
         "PRAGMA foreign_keys = ON;";

std::string YearSQL() { return std::string(kYearSQL) + kYearResolutionsSQL; }

}  // namespace provider_money_report_bench

void BM_SettlementReport(benchmark::State& state) {
  using namespace provider_money_report_bench;
  Site site;
  site.db.Exec(YearSQL());
  const Context ctx = Context::Background();
  const shared::CommandMeta meta = testkit::SiteTestOperator();
  menu::store::seed::StatementCounter statements(*site.db.db());
  std::vector<double> month_us, year_us;
  int counted_month = 0, counted_year = 0;
  for (auto _ : state) {
    for (bool year : {false, true}) {
      statements.Reset();
      const auto began = std::chrono::steady_clock::now();
      auto report = site.s.Checks->SettlementReportAsOperator(ctx, "", year ? "2024-01-01" : "2024-12-01",
                                                              "2024-12-30", meta);
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
      if (!report || report->Settlements.empty()) {
        state.SkipWithError(report ? "the report is empty" : report.error().message().c_str());
        return;
      }
      (year ? year_us : month_us).push_back(us);
      (year ? counted_year : counted_month) = statements.count();
    }
  }
  const double month = Percentile(month_us, 0.5), year = Percentile(year_us, 0.5);
  state.counters["p50_30_us"] = month;
  state.counters["p50_365_us"] = year;
  state.counters["ratio_365_30"] = month > 0 ? year / month : 0;
  state.counters["statements"] = counted_year;
  state.counters["statements_30"] = counted_month;
}
BENCHMARK(BM_SettlementReport)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ProviderCommissionList(benchmark::State& state) {
  using namespace provider_money_report_bench;
  Site site;
  const Context ctx = Context::Background();
  auto fulfilments = delivery::store::NewRepository(site.db.db());
  for (int i = 0; i < 220; ++i) {
    const std::string n = std::to_string(1000 + i);
    site.db.Exec(checkout::test_site::DeliveryOrderSQL("co-" + n, "cd-" + n) +
                 checkout::test_site::ExternalPricingSQL("co-" + n, "cd-" + n));
    if (auto made = fulfilments->CreateFulfillment(ctx, checkout::test_site::SystemFulfillment("co-" + n, "cd-" + n));
        !made) {
      state.SkipWithError(made.error().message().c_str());
      return;
    }
  }
  const shared::CommandMeta meta = testkit::SiteTestOperator();
  menu::store::seed::StatementCounter statements(*site.db.db());
  std::vector<double> small_us, large_us;
  int counted_small = 0, counted_large = 0;
  for (auto _ : state) {
    for (std::int64_t limit : {20, 200}) {
      statements.Reset();
      const auto began = std::chrono::steady_clock::now();
      auto page = site.s.Checks->ListProviderCommissionsAsOperator(ctx, limit, 0, meta);
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
      if (!page || static_cast<std::int64_t>(page->size()) != limit) {
        state.SkipWithError(page ? "the page is short" : page.error().message().c_str());
        return;
      }
      (limit == 20 ? small_us : large_us).push_back(us);
      (limit == 20 ? counted_small : counted_large) = statements.count();
    }
  }
  const double small = Percentile(small_us, 0.5), large = Percentile(large_us, 0.5);
  state.counters["p50_20_us"] = small;
  state.counters["p50_200_us"] = large;
  state.counters["ratio_200_20"] = small > 0 ? large / small : 0;
  state.counters["statements_20"] = counted_small;
  state.counters["statements_200"] = counted_large;
}
BENCHMARK(BM_ProviderCommissionList)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
