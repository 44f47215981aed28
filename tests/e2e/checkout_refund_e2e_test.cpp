// Corrections after the check, end to end on the real runtime: o-1 (1000) is paid 300 in cash and 700
// by card over HTTP, then refunded whole, which reopens it; o-2's check, never printed, is cancelled
// with a manager's PIN; a lost capture answer is found by its command id; the day's lists read them;
// malformed requests are refused and write nothing.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::checkout_refund_e2e_test {

// Pays orders through the public routes and then corrects them, comparing the HTTP answers with
// the rows and outbox events behind them. PaidCheck is the common starting point: it issues the
// precheck, takes both payments and returns the id of the resulting check, which the refund routes
// need. Post and Get carry the session made in SetUp; Post checks the status itself, while Get
// leaves that to the caller. Written counts only what corrections add, so it can be compared with
// zero even after an order has been paid.
class CheckoutRefundEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    // Beyond the two orders, the script grants the permissions these routes use and adds emp-cu,
    // whose role holds only pos.order.cancel_unconfirmed and whose PIN is 7777. That permission is
    // not in the granted list, so the cancellation test depends on the PIN's owner. The semicolon
    // before the roles insert ends the grant statement.
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + checkout::test_site::SiteSeedSQL() +
                    checkout::test_site::TeaLineSQL("o-1", "l-1", 5) + checkout::test_site::OrderSQL("o-2") +
                    checkout::test_site::TeaLineSQL("o-2", "l-2", 2) + "UPDATE employees SET pin_hash = '" +
                    testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';" +
                    testkit::GrantSQL({"pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual",
                                       "pos.payment.refund", "pos.precheck.cancel", "pos.check.view"}) +
                    ";INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) VALUES "
                    "('role-cu', 'Lead', '{\"pos.order.cancel_unconfirmed\":true}', 1, 't', 't');"
                    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, "
                    "updated_at) VALUES ('emp-cu', 'rest-1', 'role-cu', 'Lead', '" +
                    testkit::TestPINHash("7777") + "', 1, '2024-05-01T09:00:06Z', '2024-05-01T09:00:06Z');",
                R"("POS_PRINT_CONFIRMATION_WAIT_SECONDS": 0)");
    session_ = Login();
    ASSERT_FALSE(session_.empty());
  }
  nlohmann::json Post(const std::string& path, const std::string& body, int status) {
    auto r = Client().Post(("/api/v1" + path).c_str(), Operator(session_), body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << " " << body << " → " << r->body;
    // A body that is not JSON comes back as a discarded value rather than an exception; a status
    // mismatch is only recorded, so the body is still returned.
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  std::pair<int, std::string> Get(const std::string& path) {
    auto r = Client().Get(("/api/v1" + path).c_str(), Operator(session_));
    EXPECT_TRUE(r);
    // Status 0 matches no expected code, so a failed connection also fails the caller's own status
    // check. The body stays unparsed because some tests compare it as exact text.
    if (!r) return {0, ""};
    return {r->status, r->body};
  }
  // Bills the order and pays it: cash 300 (command "cap-<order>"), then card for the rest.
  std::string PaidCheck(const std::string& order_id) {
    nlohmann::json precheck = Post("/orders/" + order_id + "/precheck", "{}", 201);
    const std::string pay = "/prechecks/" + std::string(precheck["id"]) + "/payments";
    // The order id is spliced between two raw strings: o-1 gives the command id "cap-o-1", which
    // the resolve request later looks up.
    Post(pay, R"({"command_id":"cap-)" + order_id + R"(","method":"cash","amount":300,"currency":"RUB"})", 201);
    // The card takes what cash left: for o-1, 1000 - 300 = 700. The order's total must therefore
    // be above 300.
    const std::int64_t rest = precheck["total"].get<std::int64_t>() - 300;
    Post(pay, R"({"method":"card","amount":)" + std::to_string(rest) + R"(,"currency":"RUB"})", 201);
    return TextDb("SELECT id FROM checks WHERE order_id = ?", {order_id});
  }
  // Adds up financial operations, reopened orders and manager overrides. Payments and checks are
  // left out because PaidCheck writes them itself.
  std::int64_t Written() {
    return CountDb("SELECT (SELECT COUNT(*) FROM financial_operations) + (SELECT COUNT(*) FROM orders WHERE "
                   "reversed_from_order_id IS NOT NULL) + (SELECT COUNT(*) FROM manager_override_audit)");
  }
  std::string session_;
};

TEST_F(CheckoutRefundEndToEndTest, ARefundOfAPaidCheckReopensTheOrderAndShowsInTheLists) {
  // An empty page of operations is a list, as every other list is.
  auto empty = Get("/financial-operations");
  EXPECT_EQ(empty.first, 200);
  EXPECT_EQ(empty.second, "[]\n");

  const std::string check_id = PaidCheck("o-1");
  ASSERT_FALSE(check_id.empty());
  // The body names another check on purpose: the one in the path wins, as the check_id compared
  // below shows. With neither items nor a kind given, the refund is a full one.
  nlohmann::json op = Post("/checks/" + check_id + "/refunds", R"({"reason":"wrong dish","check_id":"other"})", 201);
  EXPECT_EQ(op["operation_kind"], "full");
  EXPECT_EQ(op["operation_type"], "refund");
  EXPECT_EQ(op["check_id"], check_id);
  // JSON arrays compare in order, so the breakdown must list the tenders as they were paid, 300
  // and 700, adding up to 1000.
  EXPECT_EQ(op["payment_breakdown"],
            nlohmann::json::parse(R"([{"method":"cash","amount":300},{"method":"card","amount":700}])"));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM financial_operations"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM financial_operation_items"), 1);
  const std::string reopened = op["reopened_order_id"];
  // Reopening makes a new open order that points back to o-1. The old one stays closed, which is
  // why it still appears in the closed list below.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders WHERE id = ? AND status = 'open' AND reversed_from_order_id = 'o-1'",
                    {reopened}),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_lines WHERE order_id = ? AND status = 'active' AND quantity = 5",
                    {reopened}),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_guests WHERE order_id = ?", {reopened}), 1);
  // The reopened order's event takes its sequence number before the refund's. Only one
  // OrderCreated appears, since the seeded orders were inserted by SQL and not through the outbox.
  EXPECT_EQ(TextDb("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox WHERE "
                   "command_type IN ('OrderCreated','RefundRecorded') ORDER BY producer_sequence)"),
            "OrderCreated,RefundRecorded");

  auto closed = Get("/orders/closed");
  ASSERT_EQ(closed.first, 200) << closed.second;
  const auto rows = nlohmann::json::parse(closed.second);
  // o-2 was never paid and the reopened order is open, so o-1 is the only row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["refunded_amount"], 1000);
  EXPECT_EQ(rows[0]["compensation_state"], "refunded");
  EXPECT_EQ(rows[0]["compensation_reason"], "wrong dish");
  EXPECT_EQ(rows[0]["reopened_order_id"], reopened);
  EXPECT_EQ(rows[0]["check"]["payments"].size(), 2u);

  auto listed = Get("/checks/" + check_id + "/financial-operations");
  ASSERT_EQ(listed.first, 200) << listed.second;
  EXPECT_EQ(nlohmann::json::parse(listed.second).size(), 1u);
  auto check = Get("/checks/" + check_id);
  ASSERT_EQ(check.first, 200) << check.second;
  // A full refund leaves the check's own status at "paid"; the refund is read from its financial
  // operation and the closed list.
  EXPECT_EQ(nlohmann::json::parse(check.second)["status"], "paid");

  auto resolved = Get("/payments/resolve?command_id=cap-o-1");
  ASSERT_EQ(resolved.first, 200) << resolved.second;
  // 300 is the cash payment, the one that PaidCheck sent with a command id; 700 would be the
  // card's.
  EXPECT_EQ(nlohmann::json::parse(resolved.second)["amount"], 300);
}

TEST_F(CheckoutRefundEndToEndTest, AnUnconfirmedCheckIsCancelledWithAManagersPIN) {
  PaidCheck("o-2");
  // PIN 7777 belongs to emp-cu, and the audit row below must name that employee.
  nlohmann::json order = Post("/orders/o-2/cancel-unconfirmed", R"({"manager_pin":"7777","reason":"never printed"})", 200);
  EXPECT_EQ(order["status"], "cancelled");
  // The refund of the unconfirmed check is recorded before the order's cancellation.
  EXPECT_EQ(TextDb("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox WHERE "
                   "command_type IN ('CheckPrintUnconfirmedRefunded','OrderCancelled') ORDER BY producer_sequence)"),
            "CheckPrintUnconfirmedRefunded,OrderCancelled");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM manager_override_audit WHERE action = 'cancel_unconfirmed_order' AND "
                    "manager_employee_id = 'emp-cu'"),
            1);
  auto closed = Get("/orders/closed");
  // The cancelled order leaves the closed list, and o-1 was never closed in this test, so the list
  // is empty.
  EXPECT_EQ(closed.second, "[]\n");
}

TEST_F(CheckoutRefundEndToEndTest, MalformedRequestsAreRefusedAndWriteNothing) {
  const std::string check_id = PaidCheck("o-1");
  const std::string refunds = "/checks/" + check_id + "/refunds";
  // A blank reason or an unknown member answers 400, while a partial kind or an items list answers
  // 409.
  const std::pair<std::string, int> posts[] = {
      {R"({"reason":" "})", 400},
      {R"({"reason":"x","operation_kind":"partial"})", 409},
      {R"({"reason":"x","items":[{"scope":"whole_check","amount":1}]})", 409},
      {R"({"reason":"x","tip":1})", 400},
  };
  for (const auto& [body, status] : posts) Post(refunds, body, status);
  // Refused before the check is read: an unknown check answers the same.
  Post("/checks/nope/refunds", R"({"reason":"x","operation_kind":"partial"})", 409);
  Post("/orders/o-1/cancel-unconfirmed", R"({"manager_pin":" ","reason":"x"})", 400);
  Post("/orders/o-1/cancel-unconfirmed", R"({"manager_pin":"7777","reason":" "})", 400);
  // Bad values include a day that does not exist (30 February), a month without its leading zero,
  // another date format, a limit that is not a number and a negative offset. In the fourth query
  // both dates are valid, but a single day cannot be combined with a range bound.
  const std::string queries[] = {"/orders/closed?business_date_local=2024-02-30", "/orders/closed?from_business_date_local=2024-1-05",
        "/orders/closed?to_business_date_local=05.01.2024",
        "/orders/closed?business_date_local=2024-05-01&to_business_date_local=2024-05-02", "/orders/closed?limit=abc",
        "/financial-operations?limit=abc", "/financial-operations?business_date_from=2024-02-30",
        "/checks/" + check_id + "/financial-operations?offset=-1"};
  for (const std::string& query : queries) {
    auto r = Get(query);
    EXPECT_EQ(r.first, 400) << query << " → " << r.second;
  }
  // The paid check exists by now, yet none of the refused requests left an operation, a reopened
  // order or an override.
  EXPECT_EQ(Written(), 0);
}

}  // namespace norva::edgeruntime::checkout_refund_e2e_test
