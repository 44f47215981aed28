// Tickets and the entrance checker end to end: the real runtime on a free port of 127.0.0.1 over a
// paired site with an open shift, node-1's open cash session, the entrance "sec-gate" whose access tag
// the QR service "ci-pass" carries, and an order of two pass lines and one tea. Paying the order issues
// two numbered tickets with their events and print jobs; the POS lists and reprints them; the checker
// admits a ticket once at the entrance and lists both attempts.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "backend/cash/testing/cash_site_fixture.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "backend/ticket/testing/ticket_site_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"
#include "tests/e2e/e2e_backend_fixture.h"

namespace norva::edgeruntime::ticket_e2e_test {

// Each test runs HTTP requests against a seeded runtime and then compares the replies with the
// rows left in the database. SetUp seeds and logs in, and the session it stores goes out with each
// request made through Send, so nothing can be sent before it. PayOrder turns the seeded order
// into a check, which is what brings tickets into being. ExecDb edits rows under the running
// backend to reach states the routes don't offer here. The print fixture reuses these helpers with
// its own seed and a running print worker.
class TicketEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    // The SQL runs in the order it is joined. The two UPDATEs stand last because they change a
    // role and an employee that must already exist; earlier they would match no row and pass
    // silently. json_patch merges the three permissions into the role's object and keeps those it
    // already has.
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + checkout::test_site::SiteSeedSQL() +
                    ticket::testsite::kQRServiceSQL +
                    ticket::testsite::LineSQL("o-1", "l-1", "mi-pass", "ci-pass", "Pass", "2024-05-01T09:31:00Z") +
                    checkout::test_site::TeaLineSQL("o-1", "l-2", 1) +
                    ticket::testsite::LineSQL("o-1", "l-3", "mi-pass", "ci-pass", "Pass", "2024-05-01T09:32:00Z") +
                    "UPDATE roles SET permissions_json = json_patch(permissions_json, "
                    "'{\"pos.check.view\":true,\"pos.check.reprint\":true,\"pos.checker.use\":true}') "
                    "WHERE id = 'role-1';"
                    "UPDATE employees SET pin_hash = '" +
                    testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';",
                R"("POS_PRINT_CONFIRMATION_WAIT_SECONDS": 0)");
    session_ = Login();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // session.
    ASSERT_FALSE(session_.empty());
  }
  // Any method other than POST and PUT goes out as GET, and its body is dropped. A wrong status is
  // a non-fatal failure and the parsed reply is still returned, so the test goes on.
  nlohmann::json Send(const std::string& method, const std::string& path, const std::string& body, int status) {
    httplib::Client c = Client();
    httplib::Result r = method == "POST"  ? c.Post(("/api/v1" + path).c_str(), Operator(session_), body, "application/json")
                        : method == "PUT" ? c.Put(("/api/v1" + path).c_str(), Operator(session_), body, "application/json")
                                          : c.Get(("/api/v1" + path).c_str(), Operator(session_));
    EXPECT_TRUE(r);
    // Without a response there is nothing to dereference. The caller gets JSON null, which is why
    // callers check is_object or is_array before relying on the reply.
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << method << " " << path << " " << body << " → " << r->body;
    // With exceptions turned off, a body that isn't JSON gives a discarded value instead of a
    // throw. Such a value is neither object nor array.
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // Pays o-1 in full; the new check's id.
  std::string PayOrder() {
    // The precheck comes first because the payment is addressed to its id and must match its
    // total. If it fails, the empty string returned here trips the caller's ASSERT.
    nlohmann::json precheck = Send("POST", "/orders/o-1/precheck", "{}", 201);
    if (!precheck.is_object()) return {};
    const std::int64_t total = precheck["total"];
    // The fixed command id lets a test find the outbox rows of this payment. It also means one
    // call per test.
    Send("POST", "/prechecks/" + std::string(precheck["id"]) + "/payments",
         R"({"command_id":"pay-1","method":"cash","amount":)" + std::to_string(total) + R"(,"currency":"RUB"})", 201);
    return TextDb("SELECT id FROM checks WHERE order_id = 'o-1'");
  }
  // Filled by SetUp in both fixtures and read by Send for the operator headers.
  std::string session_;
};

TEST_F(TicketEndToEndTest, APaidCheckCarriesItsTicketsAndTheCheckerAdmitsOneOnce) {
  const std::string check = PayOrder();
  ASSERT_FALSE(check.empty());
  // Each ticket becomes line#number#flag#status, where the flag is 1 when the QR payload is
  // "NVT1:" followed by the ticket's own id. The inner query sorts by number, so the text compares
  // reliably. The tea line l-2 yields no ticket, and l-3 therefore gets number 2, not 3.
  EXPECT_EQ(TextDb("SELECT group_concat(order_line_id || '#' || cash_shift_sequence || '#' || "
                   "(qr_payload = 'NVT1:' || id) || '#' || status, ',') FROM (SELECT * FROM ticket_units "
                   "WHERE check_id = ? ORDER BY cash_shift_sequence)",
                   {check}),
            "l-1#1#1#active,l-3#2#1#active");
  // One payment issues both tickets, so two outbox rows share the command id "pay-1".
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'TicketIssued' AND command_id = 'pay-1'"),
            2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'ticket' AND source_kind = 'ticket' AND "
                    "source_id IN (SELECT id FROM ticket_units)"),
            2);

  nlohmann::json listed = Send("GET", "/checks/" + check + "/tickets", "", 200);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 2u);
  const std::string ticket = listed[0]["id"];
  EXPECT_EQ(listed[0]["qr_payload"], "NVT1:" + ticket);
  EXPECT_EQ(listed[0]["snapshot"]["document_type"], "ticket");
  // An unknown check answers 200 with JSON null, not 404 and not an empty array.
  EXPECT_TRUE(Send("GET", "/checks/chk-unknown/tickets", "", 200).is_null());

  // The body is deliberately not JSON: the reprint takes its ticket from the path and still
  // answers 201.
  nlohmann::json copy = Send("POST", "/tickets/" + ticket + "/reprint", "not json", 201);
  EXPECT_EQ(copy["copy_marker"], "COPY");
  EXPECT_EQ(copy["source_id"], ticket);
  EXPECT_EQ(copy["snapshot"]["ticket_id"], ticket);
  // The reply names the plain ticket id, but the stored job's source_id is that id followed by "|"
  // and more text, hence the prefix match.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'ticket' AND source_kind = 'ticket_reprint' "
                    "AND source_id LIKE ? || '|%'",
                    {ticket}),
            1);

  // The section has to be chosen before the first confirmation, which is refused with 400
  // otherwise.
  nlohmann::json context = Send("PUT", "/checker/section", R"({"section_id":"sec-gate"})", 200);
  EXPECT_EQ(context["section_id"], "sec-gate");
  EXPECT_TRUE(context["sections"].is_array());

  nlohmann::json admitted = Send("POST", "/checker/confirm", R"({"code":"NVT1:)" + ticket + R"("})", 200);
  // The whole object is compared, so an admission carrying any further key, such as a
  // denied_reason, would fail here.
  EXPECT_EQ(admitted, nlohmann::json::parse(R"({"allowed":true,"ticket_id":")" + ticket + R"(","section_id":"sec-gate"})"));
  EXPECT_EQ(TextDb("SELECT status FROM ticket_units WHERE id = ?", {ticket}), "used");
  // Sorted by producer sequence, the check precedes the use. This is read before the second scan,
  // while there is just one attempt.
  EXPECT_EQ(TextDb("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox WHERE "
                   "command_type IN ('TicketCodeChecked', 'TicketServiceUsed') ORDER BY producer_sequence)"),
            "TicketCodeChecked,TicketServiceUsed");
  // A denial is also a 200. Clients have to read "allowed", not the status.
  nlohmann::json again = Send("POST", "/checker/confirm", R"({"code":"NVT1:)" + ticket + R"("})", 200);
  EXPECT_EQ(again["allowed"], false);
  EXPECT_EQ(again["denied_reason"], "ticket_not_active");

  nlohmann::json history = Send("GET", "/checker/history?limit=30", "", 200);
  ASSERT_TRUE(history.is_array());
  ASSERT_EQ(history.size(), 2u);
  // History lists the newest attempt first: the refusal is at 0 and the earlier admission at 1.
  EXPECT_EQ(history[0]["denied_reason"], "ticket_not_active");
  EXPECT_EQ(history[1]["allowed"], true);
  EXPECT_EQ(history[1]["actor_employee_id"], "emp-1");
  EXPECT_EQ(Send("GET", "/checker/context", "", 200)["section_id"], "sec-gate");
}

TEST_F(TicketEndToEndTest, APaymentWhoseTicketsCannotBeIssuedFailsWhole) {
  // A restaurant without a time zone: its business date is the UTC one, but the table refuses a
  // ticket without a zone, and with it the closing payment.
  ExecDb("UPDATE restaurants SET timezone = '' WHERE id = 'rest-1'");
  nlohmann::json precheck = Send("POST", "/orders/o-1/precheck", "{}", 201);
  ASSERT_TRUE(precheck.is_object());
  const std::int64_t total = precheck["total"];
  nlohmann::json refused = Send("POST", "/prechecks/" + std::string(precheck["id"]) + "/payments",
                                R"({"method":"cash","amount":)" + std::to_string(total) + R"(,"currency":"RUB"})", 400);
  EXPECT_EQ(refused["error"]["code"], "VALIDATION_FAILED");
  // Counts can't be negative, so a sum of 0 proves that each of the five is 0.
  EXPECT_EQ(CountDb("SELECT (SELECT COUNT(*) FROM payments) + (SELECT COUNT(*) FROM checks) + "
                    "(SELECT COUNT(*) FROM ticket_units) + (SELECT COUNT(*) FROM print_jobs WHERE document_type = "
                    "'ticket') + (SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type IN ('PaymentCaptured', "
                    "'TicketIssued', 'CheckCreated'))"),
            0);
  // The precheck was a separate request and its effect stays: the order is still locked, neither
  // closed nor reopened.
  EXPECT_EQ(TextDb("SELECT status FROM orders WHERE id = 'o-1'"), "locked");
}

// The steps build on each other's state. The shift is closed last because after that all four
// routes answer 409.
TEST_F(TicketEndToEndTest, TheCheckerRoutesRefuseAsTheErrorModelSays) {
  // Nothing selected yet, a blank code, a body with an unknown key.
  EXPECT_EQ(Send("POST", "/checker/confirm", R"({"code":"NVT1:x"})", 400)["error"]["code"], "VALIDATION_FAILED");
  // "sel-1" is used up here so that its repetition below counts as a duplicate.
  Send("PUT", "/checker/section", R"({"section_id":"sec-gate","command_id":"sel-1"})", 200);
  Send("POST", "/checker/confirm", R"({"code":"   "})", 400);
  Send("POST", "/checker/confirm", R"({"code":"x","extra":1})", 400);
  // The saved section deactivated.
  ExecDb("UPDATE restaurant_sections SET is_active = 0 WHERE id = 'sec-gate'");
  // The selection is still saved, yet the confirmation is refused, so the section's active flag is
  // looked at again when confirming.
  Send("POST", "/checker/confirm", R"({"code":"NVT1:x"})", 400);
  ExecDb("UPDATE restaurant_sections SET is_active = 1 WHERE id = 'sec-gate'");
  EXPECT_EQ(Send("PUT", "/checker/section", R"({"section_id":"sec-gate","command_id":"sel-1"})", 409)["error"]["code"],
            "DUPLICATE_COMMAND");
  // An unknown ticket is a denial with status 200, and it still uses up its command id: the repeat
  // is a 409.
  Send("POST", "/checker/confirm", R"({"code":"NVT1:x","command_id":"conf-1"})", 200);
  EXPECT_EQ(Send("POST", "/checker/confirm", R"({"code":"NVT1:x","command_id":"conf-1"})", 409)["error"]["code"],
            "DUPLICATE_COMMAND");

  // History limits that are words, zero, negative or above 100 list at most 50.
  for (int i = 0; i < 55; ++i) Send("POST", "/checker/confirm", R"({"code":"NVT1:missing"})", 200);
  // The 55 attempts above make 50 a real cap and not the row count. They also show that 101 and
  // 500 aren't clamped to 100, which would list at least 55.
  for (const char* limit : {"x", "0", "-1", "101", "500"}) {
    EXPECT_EQ(Send("GET", std::string("/checker/history?limit=") + limit, "", 200).size(), 50u) << limit;
  }
  EXPECT_EQ(Send("GET", "/checker/history", "", 200).size(), 50u);
  EXPECT_EQ(Send("GET", "/checker/history?limit=3", "", 200).size(), 3u);

  // No session: 401 from every route.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/checker/context"}, {"PUT", "/checker/section"}, {"GET", "/checker/history"},
           {"POST", "/checker/confirm"}}) {
    // Send would add the session, so the request is built by hand. The header is erased to make it
    // absent, not merely empty.
    httplib::Headers headers = Operator("");
    headers.erase("X-Session-ID");
    httplib::Client c = Client();
    // Each body has the keys its route expects, which leaves the missing session as the reason for
    // the refusal.
    const std::string body = path == "/checker/section" ? R"({"section_id":"sec-gate"})" : R"({"code":"x"})";
    httplib::Result r = method == "GET"   ? c.Get(("/api/v1" + path).c_str(), headers)
                        : method == "PUT" ? c.Put(("/api/v1" + path).c_str(), headers, body, "application/json")
                                          : c.Post(("/api/v1" + path).c_str(), headers, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << path << " " << r->body;
  }

  // Without an open shift: 409 "ORDER_SHIFT_REQUIRED" from all four.
  ExecDb("UPDATE shifts SET status = 'closed', closed_at = 't' WHERE id = 'sh-1'");
  EXPECT_EQ(Send("GET", "/checker/context", "", 409)["error"]["code"], "ORDER_SHIFT_REQUIRED");
  EXPECT_EQ(Send("PUT", "/checker/section", R"({"section_id":"sec-gate"})", 409)["error"]["code"],
            "ORDER_SHIFT_REQUIRED");
  EXPECT_EQ(Send("GET", "/checker/history", "", 409)["error"]["code"], "ORDER_SHIFT_REQUIRED");
  EXPECT_EQ(Send("POST", "/checker/confirm", R"({"code":"NVT1:x"})", 409)["error"]["code"], "ORDER_SHIFT_REQUIRED");
}

// The same site with the print worker running, a ticket template that prints the service and its
// category, and the pass item filed under the cloud's category "cat-spa".
class TicketPrintEndToEndTest : public TicketEndToEndTest {
 protected:
  // Replaces the base SetUp without calling it, since the seed and settings differ. A single pass
  // line is seeded, so one payment gives one ticket and one ticket job, as the counts of 1 in the
  // test require.
  void SetUp() override {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + checkout::test_site::SiteSeedSQL() +
                    ticket::testsite::kQRServiceSQL +
                    ticket::testsite::LineSQL("o-1", "l-1", "mi-pass", "ci-pass", "Pass", "2024-05-01T09:31:00Z") +
                    "UPDATE menu_items SET category_id = 'cat-spa' WHERE id = 'mi-pass';" + cash::testsite::kCurrencyProfileSQL +
                    "INSERT INTO receipt_templates (id, document_type, name, content, cpl, is_default, synced_at) "
                    "VALUES ('tpl-ticket', 'ticket', 'Ticket', '{{.service_name}} / {{.category_name}}\n{cut}\n', "
                    "48, 1, 't');" +
                    "UPDATE roles SET permissions_json = json_patch(permissions_json, "
                    "'{\"pos.check.view\":true,\"pos.check.reprint\":true,\"pos.print_routing.view\":true,"
                    "\"pos.print_routing.manage\":true}') WHERE id = 'role-1';"
                    "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';",
                R"("POS_LOG_LEVEL": "ERROR", "POS_PRINT_WORKER_ENABLED": true, )"
                R"("POS_PRINT_WORKER_POLL_INTERVAL": "100ms", "POS_PRINT_WORKER_SEND_TIMEOUT": "2s", )"
                R"("POS_PRINT_CONFIRMATION_WAIT_SECONDS": 0)");
    session_ = Login();
    ASSERT_FALSE(session_.empty());
  }
  // Waits (at most 10 s) until the query counts the rows expected.
  bool WaitForCount(const std::string& sql, std::int64_t want) {
    // 200 tries with 50 ms pauses give the 10 s. The match is exact: a count that has gone past
    // the wanted number keeps waiting and ends in false.
    for (int i = 0; i < 200; ++i) {
      if (CountDb(sql) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(TicketPrintEndToEndTest, ATicketWhoseItemHasACategoryPrintsAndReprints) {
  // Created first because its port goes into the printer's registration.
  receipt::escpos::testsupport::LoopbackPrinter printer;
  const nlohmann::json created = Send("POST", "/print-routing/printers",
                                      R"({"name":"Door","type":"tcp","address":"127.0.0.1","port":)" +
                                          std::to_string(printer.port()) + "}",
                                      201);
  // Stops here on a failed reply, because value() below throws on anything that isn't an object.
  ASSERT_TRUE(created.is_object());
  Send("POST", "/print-routing/routes",
       R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":")" + created.value("id", "") + "\"}", 201);

  // Paid after the printer and its route exist, so the ticket's job has a destination.
  const std::string check = PayOrder();
  ASSERT_FALSE(check.empty());
  const std::string ticket = TextDb("SELECT id FROM ticket_units WHERE check_id = ?", {check});
  ASSERT_FALSE(ticket.empty());
  // The ticket's job renders with the category and prints once.
  EXPECT_NE(printer.AcceptAndReadAll(std::chrono::seconds(10)).find("Pass / cat-spa"), std::string::npos);
  // The bytes can arrive before the job's row says succeeded, so the status is polled. On a
  // timeout the message shows each ticket job's status and last error.
  EXPECT_TRUE(WaitForCount("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'ticket' AND status = 'succeeded'", 1))
      << TextDb("SELECT group_concat(status || ' ' || COALESCE(last_error, ''), ', ') FROM print_jobs "
                "WHERE document_type = 'ticket'");

  // So does its reprint.
  Send("POST", "/tickets/" + ticket + "/reprint", "", 201);
  EXPECT_NE(printer.AcceptAndReadAll(std::chrono::seconds(10)).find("Pass / cat-spa"), std::string::npos);
  // Filtered by source kind because the original ticket's job has succeeded too, and without the
  // filter the count would be 2.
  EXPECT_TRUE(WaitForCount("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'ticket' AND "
                           "source_kind = 'ticket_reprint' AND status = 'succeeded'",
                           1));
  // Looks at the targets of all jobs, not just the ticket ones.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_job_targets WHERE last_error = 'PRINT_PAYLOAD_RENDER_FAILED'"), 0);
}

}  // namespace norva::edgeruntime::ticket_e2e_test
