// Provider money, in process on a migrated temp-file database, the checkout service called as the
// delivery payment executor calls it (inside a transaction of its own).
//
// BM_ExternalSettlement/N: a new payment fact of 100 applied to a delivery order of 1000 whose
// restaurant already holds N parked evidence rows of that delivery order (N = 1 and 50). Counters:
// statements (of one application; the same for both N), apps_per_s (applications per second on WAL),
// settle_p50_us, bare_tx_p50_us (a write transaction of one small insert on the same database) and
// ratio_p50 against it.
//
// BM_ExternalFinancialState/N: the operator's external financial state of a delivery order paid by N
// cash payments of 1 with a compensation opened over them (N = 10 and 100). Counters: state_p50_us,
// bare_tx_p50_us and ratio_p50; compare the two N for the growth.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/checkout/app/system_precheck_port.h"
#include "backend/sales/checkout/testing/provider_money_fixture.h"

namespace norva::bench {

namespace provider_money_bench {

// Nearest-rank percentile without interpolation. The samples come in by value, so sorting leaves
// the caller's vector in measuring order. The index is q times the count, cut to a whole number:
// 200 samples at 0.5 give index 100, the 101st smallest. The min keeps q = 1 on the last element,
// and no samples give 0, which the callers test before dividing.
double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// A database with the checkout services wired over it, built anew by each benchmark function. The
// database is declared first because the repository, the transaction manager and the services are
// made from its handle; members are destroyed in reverse order, so it outlives them.
struct Site {
  testkit::MigratedDb db;
  // The time stands still unless a benchmark advances it, so timestamps taken from this clock do
  // not depend on how fast the machine is.
  std::shared_ptr<clock::FixedClock> clock =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<sqlite::TxManager> tx;
  checkout::test_site::Services s;
  std::shared_ptr<checkout::test_site::RecordingManualProjection> projection =
      std::make_shared<checkout::test_site::RecordingManualProjection>();

  Site() {
    db.SeedPairedSite();
    db.Exec(testkit::kSyncProducerSQL);
    db.Exec(checkout::test_site::SiteSeedSQL());
    db.Exec(testkit::GrantSQL({"pos.precheck.issue", "pos.payment.cash", "pos.payment.refund", "pos.order.view"}));
    repo = posstore::NewRepository(db.db(), checkout::test_site::Slots(db.db()));
    tx = std::make_shared<sqlite::TxManager>(db.db());
    s = checkout::test_site::NewServices(db.db(), repo, clock, tx, std::make_shared<idgen::SequenceGenerator>());
    // One recording sink serves both services. These links are made after NewServices because the
    // issuer handed to Checks wraps the Prechecks service, which must exist first.
    s.Prechecks->WithManualOrderProjectionSink(projection);
    s.Checks->WithManualOrderProjectionSink(projection);
    s.Checks->WithSystemPrecheckIssuer(std::make_shared<checkout::app::SystemPrecheckPort>(s.Prechecks));
  }
  // Times one small insert as the yardstick for the ratios, in microseconds. The clock runs from
  // before WithinTx until it returns, so opening and ending the transaction are part of the
  // figure. The key becomes the row's id, so callers pass a new one each time.
  double BareTxUs(const std::string& key) {
    const Context ctx = Context::Background();
    const auto began = std::chrono::steady_clock::now();
    (void)tx->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
      return sqlite::Exec(sqlite::StatementRunner(tx_ctx, *db.db()), tx_ctx,
                          "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) "
                          "VALUES (?, 'o-1', 9, 't', 't')",
                          {key});
    });
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count();
  }
};

// N parked evidence rows of the delivery order.
std::string ParkedEvidenceSQL(const std::string& delivery, int n) {
  std::string sql;
  for (int i = 0; i < n; ++i) {
    // The delivery id is part of each row id, so rows of different orders cannot collide: bd-7
    // with i = 3 gives id bd-7-ev3 and external transaction tx-bd-7-ev3.
    const std::string id = delivery + "-ev" + std::to_string(i);
    // The values are pasted into the SQL text unescaped, so the delivery id must hold no quote.
    // Each row ends with a semicolon, which lets the caller append the whole batch to other
    // statements; n = 0 yields an empty string.
    sql += "INSERT INTO payment_evidence (id, restaurant_id, integration_id, provider_id, merchant_account_id, "
           "external_transaction_id, fact_type, amount_minor, currency, method_code, occurred_at, received_at, "
           "business_date_local, payload_hash, source_kind, application_state, reconciliation_code, created_at, "
           "updated_at, delivery_order_id) VALUES ('" +
           id + "', 'rest-1', 'int-1', 'prov', 'merch', 'tx-" + id +
           "', 'payment', 1, 'RUB', 'card', 't', 't', '2024-05-01', '" + checkout::test_site::kFactHash +
           "', 'integration', 'reconciliation_required', 'order_not_payable', 't', 't', '" + delivery + "');";
  }
  return sql;
}

}  // namespace provider_money_bench

// Each iteration settles a fresh order, so no application sees money left by an earlier one. The
// samples are taken with a clock of their own because a median needs every single duration, while
// the library's timer gives only a total.
void BM_ExternalSettlement(benchmark::State& state) {
  using namespace provider_money_bench;
  const int earlier = static_cast<int>(state.range(0));
  Site site;
  const Context ctx = Context::Background();
  menu::store::seed::StatementCounter statements(*site.db.db());
  std::vector<double> settle_us, bare_us;
  // The number makes every id of an iteration unique: the order, delivery, guest row and
  // transaction of the first one are bo-0, bd-0, bg-0 and btx-0.
  int next = 0, counted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string n = std::to_string(next++);
    const std::string delivery = "bd-" + n;
    // The order comes first in the text, as the evidence rows after it name its delivery id.
    site.db.Exec(checkout::test_site::DeliveryOrderSQL("bo-" + n, delivery) + ParkedEvidenceSQL(delivery, earlier));
    // The yardstick is sampled once per iteration, beside the settlement, so both medians cover
    // the same growth of the database.
    bare_us.push_back(site.BareTxUs("bg-" + n));
    const checkout::app::ExternalSettlementCommand fact = checkout::test_site::PaymentFact("btx-" + n, 100, delivery);
    // Reset comes after the seeding and the bare insert, which run on the same database and would
    // otherwise be counted with the application.
    statements.Reset();
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    auto applied = site.tx->WithinTx(
        ctx, [&](const Context& tx_ctx) { return site.s.Checks->RecordExternalSettlement(tx_ctx, fact); });
    settle_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    counted = statements.count();
    state.PauseTiming();
    // A call can succeed and still leave the fact in another state, so the state is compared too;
    // otherwise the time of a fact that was merely parked would pass for a settlement.
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!applied || applied->Evidence.State != "applied") {
      state.SkipWithError(applied ? "the fact was not applied" : applied.error().message().c_str());
      break;
    }
    state.ResumeTiming();
  }
  const double p50 = Percentile(settle_us, 0.5);
  state.counters["statements"] = counted;
  state.counters["settle_p50_us"] = p50;
  // The rate is derived from the median, not from the elapsed total: a p50 of 250 µs gives 4000
  // per second.
  state.counters["apps_per_s"] = p50 > 0 ? 1e6 / p50 : 0;
  state.counters["bare_tx_p50_us"] = Percentile(bare_us, 0.5);
  state.counters["ratio_p50"] = Percentile(bare_us, 0.5) > 0 ? p50 / Percentile(bare_us, 0.5) : 0;
}
BENCHMARK(BM_ExternalSettlement)->Arg(1)->Arg(50)->Iterations(200)->Unit(benchmark::kMicrosecond);

// The order, its payments and the compensation are made once, before the loop; the iterations then
// repeat the same read. A failed step reports its error and returns before any measuring.
void BM_ExternalFinancialState(benchmark::State& state) {
  using namespace provider_money_bench;
  const int payments = static_cast<int>(state.range(0));
  Site site;
  const Context ctx = Context::Background();
  site.db.Exec(checkout::test_site::DeliveryOrderSQL("so", "sd"));
  shared::CommandMeta meta = testkit::SiteTestOperator();
  meta.CommandID = "issue";
  auto issued = site.s.Prechecks->IssueSystemPrecheck(ctx, meta, "so");
  if (!issued) {
    state.SkipWithError(issued.error().message().c_str());
    return;
  }
  for (int i = 0; i < payments; ++i) {
    checkout::app::CapturePaymentCommand pay;
    // Only the CommandMeta base part is assigned here; the payment's own fields are filled in
    // below.
    static_cast<shared::CommandMeta&>(pay) = testkit::SiteTestOperator();
    pay.PrecheckID = issued->ID;
    pay.Method = "cash";
    pay.Amount = 1;
    pay.Currency = "RUB";
    if (auto paid = site.s.Checks->CapturePayment(ctx, pay); !paid) {
      state.SkipWithError(paid.error().message().c_str());
      return;
    }
    // Moves the fixed clock on, so that successive payments are not all captured at the same
    // instant.
    site.clock->Advance(std::chrono::milliseconds(1));
  }
  // This read must follow the last payment, since its OrderHash goes into the request as the order
  // state the operator expects.
  auto seen = site.s.Checks->ExternalFinancialStateAsOperator(ctx, "sd", testkit::SiteTestOperator());
  if (!seen) {
    state.SkipWithError(seen.error().message().c_str());
    return;
  }
  checkout::app::RequestFullCompensationCommand request;
  static_cast<shared::CommandMeta&>(request) = testkit::SiteTestOperator();
  // Set after the base part is assigned, which would overwrite it.
  request.CommandID = "comp";
  request.DeliveryOrderID = "sd";
  request.ExpectedOrderHash = seen->OrderHash;
  request.Type = "refund";
  request.Reason = "bench";
  if (auto opened = site.s.Checks->RequestFullCompensationAsOperator(ctx, request); !opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  std::vector<double> state_us, bare_us;
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bare_us.push_back(site.BareTxUs("sg-" + std::to_string(next++)));
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    auto read = site.s.Checks->ExternalFinancialStateAsOperator(ctx, "sd", testkit::SiteTestOperator());
    state_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    // One part per payment is required, so a read that misses some of the N cannot count as a fast
    // one. The tests run from left to right, each guarding the dereference in the next.
    if (!read || !read->Compensation || read->Compensation->Parts.size() != static_cast<std::size_t>(payments)) {
      state.SkipWithError("the state lacks its compensation parts");
      break;
    }
  }
  const double p50 = Percentile(state_us, 0.5);
  state.counters["state_p50_us"] = p50;
  state.counters["bare_tx_p50_us"] = Percentile(bare_us, 0.5);
  // Without a positive yardstick the ratio is reported as 0 instead of dividing by zero; 600 µs
  // against 200 µs gives 3.
  state.counters["ratio_p50"] = Percentile(bare_us, 0.5) > 0 ? p50 / Percentile(bare_us, 0.5) : 0;
}
BENCHMARK(BM_ExternalFinancialState)->Arg(10)->Arg(100)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
