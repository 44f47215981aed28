// Corrections after the check, in process on a migrated temp-file database.
//
// BM_RefundCheck20Lines: the refund of a check of 20 lines with 2 modifiers each (the reopened order
// copies every line and modifier). Counters: refund_p50_us and refund_p95_us (the whole call),
// tx_p95_us (its write transaction alone, the transaction manager's own measurement), bare_tx_p95_us
// with ratio_p95 (the refund against a write transaction of one small insert on the same database),
// statements (of one refund) and payload_bytes (its RefundRecorded event, which carries the check's
// frozen snapshot in the operation's snapshot, in its item and in the snapshot's items).
//
// BM_FinancialOperationsList200: the financial-operation list of the operator's restaurant with a
// limit of 200, over 250 operations of two items each, encoded as JSON as the API answers it.
// Counters: list_p50_us and list_p95_us.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/outbox/envelope_json.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "common/platform/json/codec.h"

namespace norva::bench {

namespace checkout_refund_bench {

// Times two operations on paid checks, the refund of a large check and the listing of many
// financial operations, through the same services on a freshly seeded database. Site builds the
// database and services, and its PaidCheck takes an order through precheck and cash payment to a
// check id. The refund benchmark prepares a new order and check in each iteration with the timer
// paused, while the listing benchmark seeds once and repeats a read. Samples are collected by hand
// in vectors and reduced by Percentile. The transaction observer holds a single value, so it must
// be read before another transaction runs.
constexpr int kLines = 20;

// An order of 20 teas of 200, each line with two free modifiers.
std::string TwentyLineOrder(const std::string& order_id) {
  std::string sql = checkout::test_site::OrderSQL(order_id);
  for (int i = 0; i < kLines; ++i) {
    // The order id is part of the line id, as in ro-3-l0, so the lines of successive iterations do
    // not collide in the one database.
    const std::string line = order_id + "-l" + std::to_string(i);
    sql += checkout::test_site::TeaLineSQL(order_id, line, 1);
    // Both modifiers cost 0 and leave the price of the line alone. Twenty lines give 40 such rows,
    // the number the refund benchmark expects in the reopened order.
    sql += "INSERT INTO order_line_modifiers (id, order_line_id, modifier_group_id, modifier_option_id, name, "
           "quantity, unit_price, total_price) VALUES ('" + line + "-a', '" + line + "', 'mg-size', 'mo-big', 'Big', "
           "1, 0, 0), ('" + line + "-b', '" + line + "', 'mg-size', 'mo-bread', 'Bread', 1, 0, 0);";
  }
  return sql;
}

// Takes the value at index q * n of the sorted copy, without interpolation: for 100 samples and q
// = 0.95 that is index 95, the 96th smallest. The vector is passed by value, so the caller's
// samples keep their order.
double Percentile(std::vector<double> values, double q) {
  // Also guards the size() - 1 below, which would wrap around for an empty vector.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The clamp keeps q = 1, whose index would be one past the end, on the largest value.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// Keeps the duration of the latest transaction only, whichever command ran it.
class TxTimes final : public sqlite::TransactionObserver {
 public:
  void ObserveDBTransaction(const Context&, std::string_view, std::chrono::nanoseconds elapsed) override {
    last_ = elapsed;
  }
  std::chrono::nanoseconds last_{};
};

// Member order matters: tx holds the address of tx_times, and the repository and services work on
// db, so those two are declared first and destroyed last.
struct Site {
  testkit::MigratedDb db;
  TxTimes tx_times;
  std::shared_ptr<clock::FixedClock> clock =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<posstore::Repository> repo;
  // Kept as a member so that the bare transaction of the refund benchmark runs through the same
  // manager as the services.
  std::shared_ptr<sqlite::TxManager> tx;
  checkout::test_site::Services s;

  Site() {
    db.SeedPairedSite();
    db.Exec(testkit::kSyncProducerSQL);
    db.Exec(checkout::test_site::SiteSeedSQL());
    db.Exec(testkit::GrantSQL({"pos.precheck.issue", "pos.payment.cash", "pos.payment.refund", "pos.check.view"}));
    repo = posstore::NewRepository(db.db(), checkout::test_site::Slots(db.db()));
    // With the observer attached here, the setup transactions and the bare insert report to
    // tx_times as well, not just the refund.
    tx = std::make_shared<sqlite::TxManager>(db.db(), &tx_times);
    s = checkout::test_site::NewServices(db.db(), repo, clock, tx, std::make_shared<idgen::SequenceGenerator>());
  }

  // Bills the order and pays it in full in cash; the check's id.
  Result<std::string> PaidCheck(const std::string& order_id) {
    const Context ctx = Context::Background();
    checkout::precheck::IssuePrecheckCommand issue;
    static_cast<shared::CommandMeta&>(issue) = testkit::SiteTestOperator();
    issue.OrderID = order_id;
    NORVA_TRY(checkout::Precheck p, s.Prechecks->IssuePrecheck(ctx, issue));
    checkout::app::CapturePaymentCommand pay;
    static_cast<shared::CommandMeta&>(pay) = testkit::SiteTestOperator();
    pay.PrecheckID = p.ID;
    pay.Method = "cash";
    // Paying the precheck's own total settles it with a single capture, whatever the order
    // contains.
    pay.Amount = p.Total;
    pay.Currency = "RUB";
    NORVA_TRY_VOID(s.Checks->CapturePayment(ctx, pay));
    // Looks the id up by order, which relies on the order having one check.
    return db.Text("SELECT id FROM checks WHERE order_id = ?", {order_id});
  }
};

}  // namespace checkout_refund_bench

void BM_RefundCheck20Lines(benchmark::State& state) {
  using namespace checkout_refund_bench;
  Site site;
  const Context ctx = Context::Background();
  std::vector<double> refund_us, tx_us, bare_us;
  menu::store::seed::StatementCounter statements(*site.db.db());
  int next = 0, counted = 0;
  for (auto _ : state) {
    // Seeding, billing and the floor measurement stay out of the framework's time. Each iteration
    // needs a check of its own, because the refund changes the one it is given.
    state.PauseTiming();
    const std::string order_id = "ro-" + std::to_string(next++);
    site.db.Exec(TwentyLineOrder(order_id));
    Result<std::string> check_id = site.PaidCheck(order_id);
    if (!check_id) {
      state.SkipWithError(check_id.error().message().c_str());
      break;
    }
    // The floor: one write transaction of one small insert, on the same database.
    const auto bare_began = std::chrono::steady_clock::now();
    // Uses the transaction's context for the statement runner and the insert, so that the insert
    // belongs to the transaction being timed.
    Status bare = site.tx->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
      return sqlite::Exec(sqlite::StatementRunner(tx_ctx, *site.db.db()), tx_ctx,
                          "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) "
                          "VALUES (?, ?, 2, 't', 't')",
                          {order_id + "-g2", order_id});
    });
    bare_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - bare_began).count());
    if (!bare) {
      state.SkipWithError(bare.error().message().c_str());
      break;
    }
    checkout::app::RecordCheckRefundCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.CheckID = *check_id;
    cmd.Reason = "bench";
    // Placed after the setup and the bare insert, so their statements are not counted as the
    // refund's.
    statements.Reset();
    state.ResumeTiming();
    const auto began = std::chrono::steady_clock::now();
    auto refunded = site.s.Checks->RecordRefund(ctx, cmd);
    // Has to be read before the COUNT query further down, which runs on the same database.
    counted = statements.count();
    refund_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    state.PauseTiming();
    // The refund's transaction has by now replaced the values left by the payment and the bare
    // insert.
    tx_us.push_back(std::chrono::duration<double, std::micro>(site.tx_times.last_).count());
    if (!refunded) {
      state.SkipWithError(refunded.error().message().c_str());
      break;
    }
    // Confirms that the refund did the full copying work: 20 lines with 2 modifiers each must give
    // 40 rows under the reopened order. It runs with the timer paused.
    if (site.db.Count("SELECT COUNT(*) FROM order_line_modifiers m JOIN order_lines l ON l.id = m.order_line_id "
                      "WHERE l.order_id = ?",
                      {refunded->ReopenedOrderID}) != 2 * kLines) {
      state.SkipWithError("the reopened order lacks lines or modifiers");
      break;
    }
    state.ResumeTiming();
  }
  // Takes the largest payload over all refunds of the run, while the statement count is that of
  // the last refund.
  state.counters["payload_bytes"] = static_cast<double>(site.db.Count(
      "SELECT MAX(length(payload_json)) FROM pos_sync_outbox WHERE command_type = 'RefundRecorded'"));
  state.counters["statements"] = counted;
  state.counters["refund_p50_us"] = Percentile(refund_us, 0.50);
  state.counters["refund_p95_us"] = Percentile(refund_us, 0.95);
  state.counters["tx_p95_us"] = Percentile(tx_us, 0.95);
  state.counters["bare_tx_p95_us"] = Percentile(bare_us, 0.95);
  const double bare_p95 = Percentile(bare_us, 0.95);
  // Divides one 95th percentile by the other; it is not a percentile of per-iteration ratios. With
  // no samples the divisor is 0 and the ratio is reported as 0.
  state.counters["ratio_p95"] = bare_p95 > 0 ? Percentile(refund_us, 0.95) / bare_p95 : 0;
}
// The fixed count bounds the seeding, since every iteration adds an order of 20 lines, and leaves
// 100 samples for the percentiles.
BENCHMARK(BM_RefundCheck20Lines)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_FinancialOperationsList200(benchmark::State& state) {
  using namespace checkout_refund_bench;
  Site site;
  site.db.Exec(checkout::test_site::TeaLineSQL("o-1", "l-1", 5));
  Result<std::string> check_id = site.PaidCheck("o-1");
  if (!check_id) return state.SkipWithError(check_id.error().message().c_str());
  // Has no filter because PaidCheck has just issued the precheck the operations are to refer to.
  const std::string precheck = site.db.Text("SELECT id FROM prechecks");
  const std::string snapshot = R"({"discount_total":0,"surcharge_total":0,"tax_total":0,"document_type":"x"})";
  std::string sql;
  for (int i = 0; i < 250; ++i) {
    const std::string id = "fo-" + std::to_string(i);
    // Pads minutes and seconds to two digits, so the text sorts in time order: i = 75 gives
    // 10:01:15.5Z and i = 249 gives 10:04:09.5Z.
    const std::string at = "2024-05-01T10:" + std::string(i / 60 < 10 ? "0" : "") + std::to_string(i / 60) + ":" +
                           (i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ".5Z";
    // The rows are written directly instead of through refunds, so all 250 can point at the same
    // check.
    sql += "INSERT INTO financial_operations (id, edge_operation_id, restaurant_id, device_id, cash_session_id, "
           "shift_id, original_shift_id, check_id, precheck_id, operation_type, operation_kind, status, amount, "
           "currency, business_date_local, inventory_disposition, reason, created_by_employee_id, payment_breakdown, "
           "snapshot, created_at) VALUES ('" + id + "', 'e-" + id + "', 'rest-1', 'node-1', 'cs-1', 'sh-1', 'sh-1', '" +
           *check_id + "', '" + precheck + "', 'refund', 'full', 'recorded', 1000, 'RUB', '2024-05-01', "
           "'no_stock_effect', 'bench', 'emp-1', '[{\"method\":\"cash\",\"amount\":1000}]', '" + snapshot + "', '" +
           at + "');";
    // Two items of 500 add up to the operation's amount of 1000.
    for (int k = 0; k < 2; ++k) {
      sql += "INSERT INTO financial_operation_items (id, operation_id, scope, amount, currency, snapshot, created_at) "
             "VALUES ('" + id + "-i" + std::to_string(k) + "', '" + id + "', 'whole_check', 500, 'RUB', '" + snapshot +
             "', '" + at + "');";
    }
  }
  site.db.Exec(sql);
  const Context ctx = Context::Background();
  std::vector<double> list_us;
  for (auto _ : state) {
    checkout::app::ListFinancialOperationsCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    // Below the 250 seeded operations, so the limit really cuts the list.
    cmd.Limit = 200;
    const auto began = std::chrono::steady_clock::now();
    auto listed = site.s.Checks->ListFinancialOperationsAsOperator(ctx, cmd);
    if (!listed) {
      state.SkipWithError(listed.error().message().c_str());
      break;
    }
    // Encoding lies inside the measured span, so list_us covers the query and building the JSON
    // text, but not the check of the page after it.
    const std::string body = json::Dump(json::Encode(*listed), true);
    list_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    // The size is tested first, so element 0 is read only when the list has 200 entries.
    if (listed->size() != 200 || (*listed)[0].Items.size() != 2) {
      state.SkipWithError("the page is not 200 operations of two items");
      break;
    }
    // Keeps the compiler from dropping the encoding, whose result is otherwise unused.
    benchmark::DoNotOptimize(body);
  }
  state.counters["list_p50_us"] = Percentile(list_us, 0.50);
  state.counters["list_p95_us"] = Percentile(list_us, 0.95);
}
BENCHMARK(BM_FinancialOperationsList200)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
