// Cash sessions end to end: the real runtime on a free port of 127.0.0.1 over a paired site with a
// sales point of the node, its print route, the currency profile and the menu. An operator logs in
// with the PIN, opens a personal shift and a cash session, bills and takes the payments of two orders
// of the shift through checkout (1000 cash, 700 card), records a cash_in, reads the summary and closes
// with a partial withdrawal; the close queues the report and writes a backup, and the next open
// carries the cash over.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "backend/cash/testing/cash_site_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::cash_e2e_test {

class CashEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    StartSeeded(
        std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
            "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
            "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', 't', 't');"
            "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
            "VALUES ('tab-1', 'rest-1', 'sec-1', 'T1', 4, 1, 't', 't');"
            // The site's sales point, print route and currency profile as the test site has them.
            + cash::testsite::kSalesPointSQL + order::store_test_seed::kMenuSeedSQL +
            testkit::GrantSQL({"pos.employee_shift.open", "pos.cash_session.open", "pos.cash_session.close",
                               "pos.cash_session.view_current", "pos.cash_drawer.record_event", "pos.precheck.issue",
                               "pos.payment.cash", "pos.payment.card.manual", "pos.sync.view"}) +
            ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';",
        // Each check's receipt is queued on the route, but no worker prints it: a payment that closes a
        // check waits the shortest print confirmation wait, a second.
        R"("POS_LOG_LEVEL": "ERROR", "POS_PRINT_CONFIRMATION_WAIT_SECONDS": 1, "POS_SQLITE_BACKUP_DIR": ")" +
            BackupDir() + "\"");
  }

  std::string BackupDir() const { return (dir_.path() / "backups").string(); }
  httplib::Headers Operator() const {
    return {{"X-Node-Device-ID", "node-1"},
            {"X-Client-Device-ID", "pos-1"},
            {"X-Actor-Employee-ID", "emp-1"},
            {"X-Session-ID", session_}};
  }
  void Login() {
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    session_ = nlohmann::json::parse(r->body)["session"]["id"];
  }
  // The answer's status and JSON body (null when the body is empty).
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = Client();
    httplib::Result r = method == "GET" ? c.Get(path, Operator()) : c.Post(path, Operator(), body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return {0, nullptr};
    return {r->status, r->body.empty() ? nlohmann::json() : nlohmann::json::parse(r->body)};
  }
  // An open dine-in order of the shift at tab-1 with one line of the amount, written beside the runtime.
  void SeedOrder(const std::string& id, const std::string& shift_id, std::int64_t amount) {
    const std::string a = std::to_string(amount);
    ExecDb("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
           "guest_count, opened_at, created_at, updated_at, currency_code) VALUES ('" +
           id + "', 'edge-" + id + "', 'rest-1', 'node-1', '" + shift_id +
           "', 'open', 'tab-1', 'T1', 1, 't', 't', 't', 'RUB');"
           "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) VALUES ('g-" +
           id + "', '" + id + "', 1, 't', 't');"
           "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
           "total_price, currency_code, status, created_at, updated_at) VALUES ('l-" +
           id + "', '" + id + "', 'mi-tea', 'ci-tea', 'Tea', 1, " + a + ", " + a + ", 'RUB', 'active', 't', 't');");
  }
  // The order billed and paid in full by one tender through checkout: the closing check's id.
  std::string PayInFull(const std::string& order_id, const std::string& method, std::int64_t amount) {
    auto [precheck_status, precheck] = Call("POST", "/api/v1/orders/" + order_id + "/precheck", "{}");
    EXPECT_EQ(precheck_status, 201) << precheck;
    if (precheck_status != 201) return {};
    EXPECT_EQ(precheck["total"], amount);
    auto [paid_status, paid] =
        Call("POST", "/api/v1/prechecks/" + precheck["id"].get<std::string>() + "/payments",
             R"({"method":")" + method + R"(","amount":)" + std::to_string(amount) + R"(,"currency":"RUB"})");
    EXPECT_EQ(paid_status, 201) << paid;
    if (paid_status != 201 || !paid.contains("print_confirmation")) return {};
    return paid["print_confirmation"].value("check_id", "");
  }
  // What a refused request must leave unchanged.
  std::int64_t Written() {
    return CountDb("SELECT (SELECT COUNT(*) FROM pos_sync_outbox) + (SELECT COUNT(*) FROM cash_sessions) + "
                   "(SELECT COUNT(*) FROM cash_drawer_events) + "
                   "(SELECT COUNT(*) FROM cash_sessions WHERE status = 'closed')");
  }

  std::string session_;
};

TEST_F(CashEndToEndTest, OpenTakePaymentsAndCloseWithAPartialWithdrawal) {
  ASSERT_NO_FATAL_FAILURE(Login());
  auto [shift_status, shift] =
      Call("POST", "/api/v1/employee-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})");
  ASSERT_EQ(shift_status, 201) << shift;
  const std::string shift_id = shift["id"];

  auto [none_status, none] = Call("GET", "/api/v1/cash-shifts/current");
  EXPECT_EQ(none_status, 200);
  EXPECT_TRUE(none.is_null());
  auto [preview_status, preview] = Call("GET", "/api/v1/cash-shifts/opening-preview");
  ASSERT_EQ(preview_status, 200) << preview;
  EXPECT_EQ(preview, nlohmann::json::parse(R"({"opening_cash_amount":0,"carried_over":false})"));

  // Refused before anything is written.
  const std::int64_t before = Written();
  EXPECT_EQ(Call("POST", "/api/v1/cash-shifts/open", R"({"restaurant_id":" ","opened_by_employee_id":"emp-1"})").first,
            400);
  auto [opened_status, opened] =
      Call("POST", "/api/v1/cash-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})");
  ASSERT_EQ(opened_status, 201) << opened;
  EXPECT_EQ(opened["opening_cash_amount"], 0);
  EXPECT_EQ(opened["sales_point_sequence"], 1);
  EXPECT_EQ(opened["sales_point_id"], "sp-1");
  EXPECT_EQ(opened["shift_id"], shift_id);
  EXPECT_EQ(Written(), before + 2);
  const std::string id = opened["id"];

  // Two orders of the shift billed and paid in the session through checkout: 1000 cash and 700 card.
  // Each payment closes its order with a check numbered in the session.
  ASSERT_NO_FATAL_FAILURE(SeedOrder("o-1", shift_id, 1000));
  ASSERT_NO_FATAL_FAILURE(SeedOrder("o-2", shift_id, 700));
  const std::string cash_check = PayInFull("o-1", "cash", 1000);
  const std::string card_check = PayInFull("o-2", "card", 700);
  ASSERT_FALSE(cash_check.empty());
  ASSERT_FALSE(card_check.empty());
  EXPECT_EQ(TextDb("SELECT group_concat(method || ' ' || amount || ' ' || status, ',') FROM (SELECT method, amount, "
                   "status FROM payments WHERE cash_session_id = ? AND shift_id = ? ORDER BY amount DESC)",
                   {id, shift_id}),
            "cash 1000 captured,card 700 captured");
  EXPECT_EQ(TextDb("SELECT group_concat(id || ' ' || cash_shift_sequence, ',') FROM (SELECT id, cash_shift_sequence "
                   "FROM checks WHERE cash_session_id = ? ORDER BY cash_shift_sequence)",
                   {id}),
            cash_check + " 1," + card_check + " 2");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders WHERE status = 'closed'"), 2);

  const std::int64_t settled = Written();
  for (const char* body : {R"({"created_by_employee_id":"emp-1","event_type":"cash_drop","amount":10})",
                           R"({"created_by_employee_id":"emp-1","event_type":"cash_in","amount":-1})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("POST", "/api/v1/cash-drawer-events", body).first, 400);
  }
  const std::string close_path = "/api/v1/cash-shifts/" + id + "/close";
  for (const char* body :
       {R"({"closed_by_employee_id":"emp-1","closing_cash_amount":150,"withdrawal_amount":1000,"cashier_confirmed":true})",
        R"({"closed_by_employee_id":"emp-1","closing_cash_amount":150,"withdrawal_mode":"partial","withdrawal_amount":1000,"cashier_confirmed":false})",
        R"({"closed_by_employee_id":"emp-1","closing_cash_amount":-1,"withdrawal_mode":"partial","withdrawal_amount":1000,"cashier_confirmed":true})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(Call("POST", close_path, body).first, 400);
  }
  // The handler's own rule comes before any session check: no operator headers still give 400.
  auto anonymous = Client().Post(close_path, R"({"closed_by_employee_id":"emp-1","cashier_confirmed":true})",
                                 "application/json");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 400) << anonymous->body;
  EXPECT_EQ(Written(), settled);

  auto [in_status, cash_in] =
      Call("POST", "/api/v1/cash-drawer-events", R"({"created_by_employee_id":"emp-1","event_type":"cash_in","amount":200})");
  ASSERT_EQ(in_status, 201) << cash_in;
  EXPECT_EQ(cash_in["cash_session_id"], id);

  auto [summary_status, summary] = Call("GET", "/api/v1/cash-shifts/" + id + "/summary");
  ASSERT_EQ(summary_status, 200) << summary;
  EXPECT_EQ(summary["report_verification_state"], "preview");
  EXPECT_EQ(summary["expected_cash_amount"], 1200);
  EXPECT_EQ(summary["gross_amount"], 1700);
  EXPECT_EQ(summary["payment_methods"].size(), 2u);
  EXPECT_EQ(summary["sales_point_name"], "Bar");

  auto [listed_status, listed] = Call("GET", "/api/v1/cash-drawer-events?limit=1000&shift_id=");
  ASSERT_EQ(listed_status, 200) << listed;
  EXPECT_EQ(listed.size(), 1u);

  // The path names the session, whatever the body says.
  auto [closed_status, closed] = Call(
      "POST", close_path,
      R"({"id":"other","closed_by_employee_id":"emp-1","closing_cash_amount":150,"withdrawal_mode":"partial",)"
      R"("withdrawal_amount":1000,"cashier_confirmed":true,"variance_reason":"short by 50"})");
  ASSERT_EQ(closed_status, 200) << closed;
  EXPECT_EQ(closed["status"], "closed");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM cash_sessions WHERE id = ? AND status = 'closed' AND withdrawal_amount = "
                    "1000 AND expected_cash_before_withdrawal = 1200 AND expected_cash_after_withdrawal = 200 AND "
                    "closing_cash_amount = 150 AND withdrawal_mode = 'partial'",
                    {id}),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM cash_drawer_events WHERE cash_session_id = ? AND event_type = 'cash_out' "
                    "AND amount = 1000 AND reason = 'cash_withdrawal'",
                    {id}),
            1);
  EXPECT_EQ(TextDb("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox "
                   "WHERE aggregate_type IN ('CashSession', 'CashDrawerEvent') ORDER BY sequence_no)"),
            "CashSessionOpened,CashDrawerEventRecorded,CashDrawerEventRecorded,CashSessionClosed");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'report' AND source_kind = 'cash_session' "
                    "AND source_id = ?",
                    {id}),
            1);
  auto [closed_summary_status, closed_summary] = Call("GET", "/api/v1/cash-shifts/" + id + "/summary");
  ASSERT_EQ(closed_summary_status, 200) << closed_summary;
  // The close summary of the closed session: its stored close figures (expected 1200 before and 200
  // after the withdrawal of 1000, 150 counted: 50 short), both checks by method and by waiter, and
  // both drawer events. Ids and times aside, exactly this.
  EXPECT_EQ(closed_summary["cash_session_id"], id);
  EXPECT_EQ(closed_summary["cashier_shift_id"], shift_id);
  for (const char* key : {"cash_session_id", "cashier_shift_id", "business_date_local", "opened_at", "closed_at",
                          "generated_at"}) {
    EXPECT_TRUE(closed_summary.contains(key)) << key;
    closed_summary.erase(key);
  }
  if (closed_summary["waiters"].size() == 1u) {
    EXPECT_EQ(closed_summary["waiters"][0]["order_shift_id"], shift_id);
    closed_summary["waiters"][0].erase("order_shift_id");
  }
  EXPECT_EQ(closed_summary, nlohmann::json::parse(R"({
    "status": "closed", "restaurant_id": "rest-1", "device_id": "node-1", "sales_point_id": "sp-1",
    "sales_point_name": "Bar", "sales_point_label": "bar-tag", "opening_cash_amount": 0,
    "actual_closing_cash_amount": 150, "expected_cash_amount": 1200, "expected_cash_before_withdrawal": 1200,
    "withdrawal_mode": "partial", "withdrawal_amount": 1000, "expected_cash_after_withdrawal": 200,
    "variance_amount": -50, "gross_amount": 1700, "refund_amount": 0, "cancellation_amount": 0, "net_amount": 1700,
    "check_count": 2, "refunded_check_count": 0, "cancelled_operation_count": 0, "cash_drawer_in_amount": 200,
    "cash_drawer_out_amount": 1000, "cash_drawer_event_count": 2,
    "cash_drawer_breakdown": [{"event_type": "cash_in", "amount": 200, "event_count": 1},
                              {"event_type": "cash_out", "amount": 1000, "event_count": 1}],
    "payment_methods": [
      {"method": "card", "affects_cash_drawer": false, "captured_amount": 700, "refund_amount": 0,
       "cancellation_amount": 0, "net_amount": 700},
      {"method": "cash", "affects_cash_drawer": true, "captured_amount": 1000, "refund_amount": 0,
       "cancellation_amount": 0, "net_amount": 1000}],
    "waiters": [{"opened_by_employee_id": "emp-1", "employee_name": "Anna", "order_count": 2, "check_count": 2,
                 "gross_amount": 1700, "net_amount": 1700, "refund_amount": 0}],
    "report_verification_state": "generated", "generated_report_ids": ["cash_session_close_summary"],
    "incomplete": false, "freshness_marker": "current_edge_read"})"));
  int backups = 0;
  for (const auto& entry : std::filesystem::directory_iterator(BackupDir())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("pos-backend_backup_after_cash_session_close_") && name.ends_with(".db")) ++backups;
  }
  EXPECT_EQ(backups, 1);

  auto [current_status, current] = Call("GET", "/api/v1/cash-shifts/current");
  EXPECT_EQ(current_status, 200);
  EXPECT_TRUE(current.is_null());
  auto [next_preview_status, next_preview] = Call("GET", "/api/v1/cash-shifts/opening-preview");
  ASSERT_EQ(next_preview_status, 200);
  EXPECT_EQ(next_preview, nlohmann::json::parse(R"({"opening_cash_amount":150,"carried_over":true})"));
  auto [next_status, next] =
      Call("POST", "/api/v1/cash-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})");
  ASSERT_EQ(next_status, 201) << next;
  EXPECT_EQ(next["opening_cash_amount"], 150);
  EXPECT_EQ(next["sales_point_sequence"], 2);
}

// A close whose backup cannot be written still answers 200 with the closed session; the failure is
// counted on /metrics under the backup's name and shown with its cause by the storage status.
TEST_F(CashEndToEndTest, ACloseWhoseBackupFailsIsClosedAndTheFailureIsShown) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_EQ(Call("POST", "/api/v1/employee-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})")
                .first,
            201);
  auto [opened_status, opened] =
      Call("POST", "/api/v1/cash-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})");
  ASSERT_EQ(opened_status, 201) << opened;
  // The backup folder becomes a file: no copy can go into it, whoever runs the test.
  std::filesystem::remove_all(BackupDir());
  { std::ofstream(BackupDir()) << "not a folder"; }

  auto [closed_status, closed] =
      Call("POST", "/api/v1/cash-shifts/" + opened["id"].get<std::string>() + "/close",
           R"({"closed_by_employee_id":"emp-1","closing_cash_amount":0,"withdrawal_mode":"full",)"
           R"("withdrawal_amount":0,"cashier_confirmed":true})");
  ASSERT_EQ(closed_status, 200) << closed;
  EXPECT_EQ(closed["status"], "closed");

  auto metrics = Client().Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find(
                "norva_pos_named_backups_total{backup=\"backup_after_cash_session_close\",outcome=\"failure\"} 1\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_EQ(metrics->body.find("norva_pos_named_backup_last_success_timestamp_seconds"), std::string::npos);

  auto [status_code, status] = Call("GET", "/api/v1/storage/status");
  ASSERT_EQ(status_code, 200) << status;
  const nlohmann::json& backups = status["named_backups"];
  EXPECT_EQ(backups["failures"], 1) << status;
  EXPECT_EQ(backups["successes"], 0);
  EXPECT_EQ(backups["last_failure_backup"], "backup_after_cash_session_close");
  EXPECT_NE(backups.value("last_failure_error", "").find(BackupDir()), std::string::npos) << backups;
  EXPECT_TRUE(backups.contains("last_failure_at"));
  EXPECT_FALSE(backups.contains("last_success_at"));
}

// Drawer amounts over HTTP: one past 2^53 - 1 is a 400, two cash_ins at 2^53 - 1 keep the summary and
// the close answering, and a cash_out beyond the drawer's expected cash is a 409 that writes nothing;
// parallel cash_outs that together exceed it take only what fits.
TEST_F(CashEndToEndTest, DrawerAmountsStayInRangeAndACashOutWithinTheDrawer) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_EQ(Call("POST", "/api/v1/employee-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})")
                .first,
            201);
  auto [opened_status, opened] =
      Call("POST", "/api/v1/cash-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})");
  ASSERT_EQ(opened_status, 201) << opened;
  const std::string id = opened["id"];
  auto event = [&](const std::string& type, const std::string& amount) {
    return Call("POST", "/api/v1/cash-drawer-events",
                R"({"created_by_employee_id":"emp-1","event_type":")" + type + R"(","amount":)" + amount + "}");
  };

  struct Case {
    const char* name;
    const char* type;
    const char* amount;
    int status;
  };
  const Case cases[] = {
      {"the 64-bit maximum", "cash_in", "9223372036854775807", 400},
      {"one past 2^53 - 1", "cash_in", "9007199254740992", 400},
      {"a cash_out from an empty drawer", "cash_out", "1", 409},
      {"2^53 - 1", "cash_in", "9007199254740991", 201},
      {"2^53 - 1 again", "cash_in", "9007199254740991", 201},
      {"a cash_out of half the drawer", "cash_out", "9007199254740991", 201},
      {"the rest but one more", "cash_out", "9007199254740992", 400},
      {"the rest", "cash_out", "9007199254740991", 201},
      {"one more", "cash_out", "1", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = Written();
    auto [status, body] = event(c.type, c.amount);
    EXPECT_EQ(status, c.status) << body;
    EXPECT_EQ(Written(), before + (c.status == 201 ? 2 : 0));
  }
  auto [summary_status, summary] = Call("GET", "/api/v1/cash-shifts/" + id + "/summary");
  ASSERT_EQ(summary_status, 200) << summary;
  EXPECT_EQ(summary["cash_drawer_in_amount"], 18014398509481982);
  EXPECT_EQ(summary["expected_cash_amount"], 0);

  // Eight parallel cash_outs of 300 against 1000 in the drawer: three fit.
  auto [in_status, in] = event("cash_in", "1000");
  ASSERT_EQ(in_status, 201) << in;
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::thread> tellers;
  for (int i = 0; i < 8; ++i) {
    tellers.emplace_back([&] {
      auto c = Client();
      auto r = c.Post("/api/v1/cash-drawer-events", Operator(),
                      R"({"created_by_employee_id":"emp-1","event_type":"cash_out","amount":300})", "application/json");
      if (r && r->status == 201) ++taken;
      if (r && r->status == 409) ++refused;
    });
  }
  for (std::thread& t : tellers) t.join();
  EXPECT_EQ(taken.load(), 3);
  EXPECT_EQ(refused.load(), 5);
  auto [after_status, after] = Call("GET", "/api/v1/cash-shifts/" + id + "/summary");
  ASSERT_EQ(after_status, 200) << after;
  EXPECT_EQ(after["expected_cash_amount"], 100);
  auto [closed_status, closed] =
      Call("POST", "/api/v1/cash-shifts/" + id + "/close",
           R"({"closed_by_employee_id":"emp-1","closing_cash_amount":0,"withdrawal_mode":"full",)"
           R"("withdrawal_amount":100,"cashier_confirmed":true})");
  ASSERT_EQ(closed_status, 200) << closed;
  EXPECT_EQ(closed["expected_cash_before_withdrawal"], 100);
}

// Drawer rows of before the bound (two cash_ins at the 64-bit maximum) make the summary and the close
// a refusal of their own, not a server error.
// A drawer event states its amount: one without it, or with null, is refused 400 and writes nothing
// (it used to be recorded as an event of 0). An amount of 0 given as such stays valid, as for a no_sale.
TEST_F(CashEndToEndTest, ADrawerEventWithoutAnAmountIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_EQ(Call("POST", "/api/v1/employee-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})")
                .first,
            201);
  ASSERT_EQ(Call("POST", "/api/v1/cash-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})")
                .first,
            201);
  const std::int64_t before = Written();
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"no amount", R"({"created_by_employee_id":"emp-1","event_type":"cash_in"})"},
      {"a null amount", R"({"created_by_employee_id":"emp-1","event_type":"cash_in","amount":null})"},
      {"a null cash_out", R"({"created_by_employee_id":"emp-1","event_type":"cash_out","amount":null})"},
      {"a no_sale without an amount", R"({"created_by_employee_id":"emp-1","event_type":"no_sale"})"},
      {"a negative amount", R"({"created_by_employee_id":"emp-1","event_type":"cash_count","amount":-5})"},
      {"an amount in text", R"({"created_by_employee_id":"emp-1","event_type":"cash_in","amount":"5"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = Call("POST", "/api/v1/cash-drawer-events", c.body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_EQ(body["error"].value("code", ""), "VALIDATION_FAILED") << body;
  }
  EXPECT_EQ(Written(), before);
  auto [status, body] = Call("POST", "/api/v1/cash-drawer-events",
                             R"({"created_by_employee_id":"emp-1","event_type":"no_sale","amount":0})");
  EXPECT_EQ(status, 201) << body;
  EXPECT_EQ(body["amount"], 0);
}

TEST_F(CashEndToEndTest, SumsPastTheAmountRangeAreAConflictNotAServerError) {
  ASSERT_NO_FATAL_FAILURE(Login());
  ASSERT_EQ(Call("POST", "/api/v1/employee-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})")
                .first,
            201);
  auto [opened_status, opened] =
      Call("POST", "/api/v1/cash-shifts/open", R"({"restaurant_id":"rest-1","opened_by_employee_id":"emp-1"})");
  ASSERT_EQ(opened_status, 201) << opened;
  const std::string id = opened["id"];
  for (const char* event : {"ev-big-1", "ev-big-2"}) {
    ExecDb(std::string("INSERT INTO cash_drawer_events (id, edge_cash_drawer_event_id, cash_session_id, restaurant_id, "
                       "device_id, shift_id, created_by_employee_id, event_type, amount, occurred_at, created_at) "
                       "SELECT '") +
           event + "', 'edge-" + event + "', id, restaurant_id, device_id, shift_id, 'emp-1', 'cash_in', " +
           std::to_string(std::numeric_limits<std::int64_t>::max()) +
           ", '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z' FROM cash_sessions WHERE id = '" + id + "'");
  }
  ASSERT_EQ(CountDb("SELECT COUNT(*) FROM cash_drawer_events"), 2);
  auto [summary_status, summary] = Call("GET", "/api/v1/cash-shifts/" + id + "/summary");
  EXPECT_EQ(summary_status, 409) << summary;
  auto [closed_status, closed] =
      Call("POST", "/api/v1/cash-shifts/" + id + "/close",
           R"({"closed_by_employee_id":"emp-1","closing_cash_amount":0,"withdrawal_mode":"full",)"
           R"("withdrawal_amount":0,"cashier_confirmed":true})");
  EXPECT_EQ(closed_status, 409) << closed;
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM cash_sessions WHERE status = 'open'"), 1);
}

}  // namespace norva::edgeruntime::cash_e2e_test
