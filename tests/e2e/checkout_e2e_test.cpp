// Checkout end to end: the real runtime on a free port of 127.0.0.1 over a paired site with an open
// shift, node-1's open cash session and an order of 1000. The waiter issues the precheck, pays 400 by
// card and 600 in cash, and the order closes with its check; a manager's PIN cancels the precheck of
// another order; malformed requests are refused before anything is written.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::checkout_e2e_test {

// Drives billing, payment and precheck cancellation over HTTP, then reads the node's database to
// confirm what each request left behind. SetUp seeds the site and logs in before each test, and
// the session it stores goes out with each request. Post sends a body, checks the status and hands
// back the parsed answer, whose precheck id builds the next path. A precheck has to be issued
// first, because payment and cancellation are both addressed by its id. Tests count rows across
// whole tables, so they rely on the seed holding no payments, checks or prechecks.
class CheckoutEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    // The pieces run as one SQL script. OrderSQL is called for o-2 alone and stands before its
    // line; o-1 comes from the site seed. The last statement gives emp-1 the PIN 4821, which
    // differs from the 9999 used for the manager.
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + checkout::test_site::SiteSeedSQL() +
                    checkout::test_site::TeaLineSQL("o-1", "l-1", 5) + checkout::test_site::OrderSQL("o-2") +
                    checkout::test_site::TeaLineSQL("o-2", "l-2", 2) + "UPDATE employees SET pin_hash = '" +
                    testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';",
                R"("POS_PRINT_CONFIRMATION_WAIT_SECONDS": 0)");
    session_ = Login();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // session.
    ASSERT_FALSE(session_.empty());
  }
  nlohmann::json Post(const std::string& path, const std::string& body, int status) {
    auto r = Client().Post(("/api/v1" + path).c_str(), Operator(session_), body, "application/json");
    EXPECT_TRUE(r);
    // A fatal assertion cannot be used in a function that returns a value, so a lost connection is
    // recorded above and null is returned.
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << " " << body << " → " << r->body;
    // With exceptions off, a body that is not JSON gives a discarded value instead of throwing,
    // hence the is_object checks in the tests before a member is read.
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  std::string session_;
};

TEST_F(CheckoutEndToEndTest, AnOrderIsBilledPaidInTwoTendersAndClosed) {
  nlohmann::json precheck = Post("/orders/o-1/precheck", "{}", 201);
  ASSERT_TRUE(precheck.is_object());
  const std::string precheck_id = precheck["id"];
  EXPECT_EQ(precheck["total"], 1000);
  EXPECT_EQ(precheck["snapshot"]["document_type"], "precheck");
  EXPECT_EQ(TextDb("SELECT status FROM orders WHERE id = 'o-1'"), "locked");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'PrecheckIssued'"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'precheck' AND source_id = ?",
                    {precheck_id}),
            1);

  // 400 of 1000 leaves 600 owing, so the answer has no print confirmation and no check exists yet.
  nlohmann::json card = Post("/prechecks/" + precheck_id + "/payments",
                             R"({"method":"card","amount":400,"currency":"RUB"})", 201);
  EXPECT_FALSE(card.contains("print_confirmation"));
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM checks"), 0);

  // 400 + 600 reaches the total of 1000, so this payment also creates the check and closes the
  // order.
  nlohmann::json cash = Post("/prechecks/" + precheck_id + "/payments",
                             R"({"method":"cash","amount":600,"currency":"RUB"})", 201);
  ASSERT_TRUE(cash.contains("print_confirmation")) << cash.dump();
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM checks WHERE order_id = 'o-1' AND cash_shift_sequence = 1 AND "
                    "paid_total = 1000"),
            1);
  EXPECT_EQ(TextDb("SELECT status FROM orders WHERE id = 'o-1'"), "closed");
  // The inner query sorts by producer sequence before the names are joined, so the string pins the
  // order of events as well as their number: one capture for each tender, then the check, then the
  // order.
  EXPECT_EQ(TextDb("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox WHERE "
                   "command_type IN ('PaymentCaptured','CheckCreated','CheckClosed','OrderClosed') "
                   "ORDER BY producer_sequence)"),
            "PaymentCaptured,PaymentCaptured,CheckCreated,CheckClosed,OrderClosed");

  auto listed = Client().Get("/api/v1/orders/o-1/prechecks", Operator(session_));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  auto methods = Client().Get("/api/v1/payment-methods", Operator(session_));
  ASSERT_TRUE(methods);
  EXPECT_EQ(nlohmann::json::parse(methods->body).size(), 3u);
}

TEST_F(CheckoutEndToEndTest, AManagerPINCancelsAnUnpaidPrecheck) {
  nlohmann::json precheck = Post("/orders/o-2/precheck", "{}", 201);
  ASSERT_TRUE(precheck.is_object());
  const std::string id = precheck["id"];
  // The request travels on the operator's session, yet the cancellation is credited to emp-mgr,
  // the owner of the PIN in the body.
  nlohmann::json cancelled =
      Post("/prechecks/" + id + "/cancel", R"({"manager_pin":"9999","cancellation_reason":"guest left"})", 200);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["cancelled_by_employee_id"], "emp-mgr");
  // Issuing the precheck locked the order; cancelling it makes the order open again.
  EXPECT_EQ(TextDb("SELECT status FROM orders WHERE id = 'o-2'"), "open");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM manager_override_audit WHERE order_id = 'o-2'"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'PrecheckCancelled'"), 1);
}

TEST_F(CheckoutEndToEndTest, MalformedRequestsWriteNothing) {
  nlohmann::json precheck = Post("/orders/o-1/precheck", "{}", 201);
  ASSERT_TRUE(precheck.is_object());
  const std::string pay = "/prechecks/" + std::string(precheck["id"]) + "/payments";
  const std::string cancel = "/prechecks/" + std::string(precheck["id"]) + "/cancel";
  // Builds one drafts array of 17 entries; the comma is left out only before the first, when i is
  // 0.
  std::string seventeen = R"({"drafts":[)";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + R"({"method":"cash","amount":1})";
  seventeen += "]}";
  // Each body spoils one thing and keeps the rest usable, so a 400 points at that field: the
  // amount, currency, method, an unknown member, the PIN or the reason.
  const std::pair<std::string, std::string> cases[] = {
      {pay, R"({"method":"cash","amount":0,"currency":"RUB"})"},
      {pay, R"({"method":"cash","amount":-1,"currency":"RUB"})"},
      {pay, R"({"method":"cash","amount":100,"currency":"ZZZ"})"},
      {pay, R"({"method":"cash","amount":100,"currency":" "})"},
      {pay, R"({"method":" ","amount":100,"currency":"RUB"})"},
      {pay, R"({"method":"cash","amount":100,"currency":"RUB","tip":5})"},
      {cancel, R"({"manager_pin":" ","cancellation_reason":"x"})"},
      {cancel, R"({"manager_pin":"9999","cancellation_reason":" "})"},
  };
  for (const auto& [path, body] : cases) Post(path, body, 400);
  for (const std::string& body :
       {seventeen, std::string(R"({"drafts":[{"id":"3f1c2b8e-1d2c-4b7a-9e3f-0a1b2c3d4e5f","method":"cash","amount":1}]})")}) {
    auto r = Client().Put("/api/v1/orders/o-1/payment-drafts", Operator(session_), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
  }
  // Counts cannot be negative, so a sum of 0 proves that all three tables are empty.
  EXPECT_EQ(CountDb("SELECT (SELECT COUNT(*) FROM payments) + (SELECT COUNT(*) FROM order_payment_draft_states) + "
                    "(SELECT COUNT(*) FROM manager_override_audit)"),
            0);
  EXPECT_EQ(TextDb("SELECT status FROM prechecks"), "issued");
}

}  // namespace norva::edgeruntime::checkout_e2e_test
