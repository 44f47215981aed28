// Printing end to end: the real runtime with the print worker enabled, a loopback listener standing in
// for a network receipt printer. An operator sets up an edge TCP printer and a sales point route over
// HTTP and prints the test page; a check's print job queued in a committed caller transaction is
// claimed by the worker and retried on its schedule; the operator's retry queues it again. An order
// paid in full over HTTP closes with its check, whose receipt the worker prints on the listener before
// the payment's answer comes back.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "testing/pin_hash.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "testing/site.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/site_repository.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "backend/cash/testing/cash_site_fixture.h"
#include "backend/printing/app/service.h"
#include "backend/printing/store/repository.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "backend/topology/store/repository.h"

namespace norva::edgeruntime::print_e2e_test {

using namespace std::chrono_literals;
using receipt::escpos::testsupport::LoopbackPrinter;

class PrintEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
                    testkit::kDiningSeedSQL +
                    "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, "
                    "edge_node_device_id, created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Front', 'front', "
                    "'tab-1', 'node-1', 't', 't');"
                    // The cloud's default check template, for every restaurant.
                    "INSERT INTO receipt_templates (id, document_type, name, content, cpl, is_default, synced_at) "
                    "VALUES ('tpl-check', 'check_nonfiscal', 'Check', '{{.restaurant_name}}\nTOTAL {{.total_minor}}', "
                    "48, 1, 't');"
                    "UPDATE roles SET permissions_json = '{\"pos.print.status\":true,\"pos.print.retry\":true,"
                    "\"pos.print_routing.view\":true,\"pos.print_routing.manage\":true}';"
                    "UPDATE employees SET pin_hash = '" +
                    testkit::TestPINHash("4821") + "';",
                R"("POS_LOG_LEVEL": "ERROR", "POS_PRINT_WORKER_ENABLED": true, )"
                R"("POS_PRINT_WORKER_POLL_INTERVAL": "100ms", "POS_PRINT_WORKER_SEND_TIMEOUT": "2s", )"
                R"("POS_TELEMETRY_COLLECTOR_INTERVAL": "100ms")");
  }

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
  nlohmann::json Post(const std::string& path, const std::string& body, int status) {
    auto r = Client().Post("/api/v1" + path, Operator(), body, "application/json");
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << ": " << r->body;
    return r->body.empty() ? nlohmann::json() : nlohmann::json::parse(r->body);
  }
  // Waits (at most 10 s) until the query counts at least one row.
  bool WaitFor(const std::string& sql) {
    for (int i = 0; i < 200; ++i) {
      if (CountDb(sql) > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Metrics() {
    auto r = Client().Get("/metrics");
    return r ? r->body : "";
  }

  std::string session_;
};

// The default check template of the cloud: the restaurant, the check and shift numbers, each line and
// the total, then a cut.
constexpr char kCheckTemplate[] =
    "{a:center}**{{.restaurant_name}}**\n"
    "{a:left,right}Check {{.precheck_number}}\tShift {{.shift_number}}\n"
    "{each:lines}\n"
    "{a:left,right}{{.name}} x{{.quantity}}\t{{.total_minor | money}}\n"
    "{/each}\n"
    "{a:left,right}TOTAL\t{{.total_minor | money}}\n"
    "{cut}\n";

// The checkout site (node-1's open cash session cs-1 at sp-1, the open orders o-1 of five teas and o-2
// of two) with
// the default check template and the RUB currency profile; the cashier may also set up printers and
// routes and read the queue.
class CheckPrintEndToEndTest : public PrintEndToEndTest {
 protected:
  void SetUp() override {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + checkout::test_site::SiteSeedSQL() +
                    checkout::test_site::TeaLineSQL("o-1", "l-1", 5) + checkout::test_site::OrderSQL("o-2") +
                    checkout::test_site::TeaLineSQL("o-2", "l-2", 2) +
                    "INSERT INTO receipt_templates (id, document_type, name, content, cpl, is_default, synced_at) "
                    "VALUES ('tpl-check', 'check_nonfiscal', 'Check', '" +
                    kCheckTemplate + "', 48, 1, 't');" + cash::testsite::kCurrencyProfileSQL +
                    testkit::GrantSQL({"pos.precheck.issue", "pos.payment.cash", "pos.payment.card.manual",
                                       "pos.print.status", "pos.print.retry", "pos.print_routing.view",
                                       "pos.print_routing.manage"}) +
                    ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';",
                R"("POS_LOG_LEVEL": "ERROR", "POS_PRINT_WORKER_ENABLED": true, )"
                R"("POS_PRINT_WORKER_POLL_INTERVAL": "100ms", "POS_PRINT_WORKER_SEND_TIMEOUT": "2s", )"
                R"("POS_PRINT_CONFIRMATION_WAIT_SECONDS": 10)");
    ASSERT_NO_FATAL_FAILURE(Login());
  }

  // An edge TCP printer on the port and the sales point route of sp-1 to it; the printer's id.
  std::string PrinterWithRoute(int port) {
    const nlohmann::json created = Post(
        "/print-routing/printers", R"({"name":"Bar","type":"tcp","address":"127.0.0.1","port":)" + std::to_string(port) + "}",
        201);
    const std::string id = created.is_object() ? created.value("id", "") : "";
    EXPECT_FALSE(id.empty());
    Post("/print-routing/routes", R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":")" + id + "\"}", 201);
    return id;
  }
  // The order's bill paid in cash in full: the payment's answer.
  nlohmann::json PayInCash(const std::string& order_id, std::int64_t amount) {
    const nlohmann::json precheck = Post("/orders/" + order_id + "/precheck", "{}", 201);
    if (!precheck.is_object()) return nullptr;
    return Post("/prechecks/" + precheck.value("id", "") + "/payments",
                R"({"method":"cash","amount":)" + std::to_string(amount) + R"(,"currency":"RUB"})", 201);
  }
  // Seconds from the only target's last change to its next attempt (a precheck has no route here).
  std::int64_t RetryDelaySeconds() {
    return CountDb("SELECT CAST(ROUND((julianday(next_attempt_at) - julianday(updated_at)) * 86400) AS INTEGER) "
                   "FROM print_job_targets");
  }
};

TEST_F(CheckPrintEndToEndTest, APaidOrdersCheckPrintsOnTheSalesPointsPrinter) {
  LoopbackPrinter printer;
  const std::string printer_id = PrinterWithRoute(printer.port());

  // The bill, then the payment in two tenders; the second closes the order with its check, whose job is
  // queued in the payment's transaction. The answer waits for the printer's confirmation.
  const nlohmann::json precheck = Post("/orders/o-1/precheck", "{}", 201);
  ASSERT_TRUE(precheck.is_object());
  const std::string precheck_id = precheck.value("id", "");
  Post("/prechecks/" + precheck_id + "/payments", R"({"method":"card","amount":400,"currency":"RUB"})", 201);
  const nlohmann::json paid =
      Post("/prechecks/" + precheck_id + "/payments", R"({"method":"cash","amount":600,"currency":"RUB"})", 201);
  ASSERT_TRUE(paid.is_object() && paid.contains("print_confirmation")) << paid.dump();
  const nlohmann::json& confirmation = paid["print_confirmation"];
  EXPECT_EQ(confirmation["confirmed"], true) << confirmation.dump();
  ASSERT_EQ(confirmation["targets"].size(), 1u) << confirmation.dump();
  EXPECT_EQ(confirmation["targets"][0]["printer_id"], printer_id);
  EXPECT_EQ(confirmation["targets"][0]["status"], "succeeded");
  const std::string check_id = confirmation.value("check_id", "");
  EXPECT_EQ(TextDb("SELECT id FROM checks WHERE order_id = 'o-1'"), check_id);

  // The bytes the printer got: the check in the default template at 48 characters a line, between the
  // printer's initialisation (code page 437) and the partial cut. Each line sets its alignment and
  // bold, and resets them after its line feed.
  const auto line = [](char align, char bold, const std::string& left, const std::string& right) {
    const std::string text = align == 1 ? std::string(22, ' ') + left + std::string(22, ' ')
                                        : left + std::string(48 - left.size() - right.size(), ' ') + right;
    return std::string("\x1b" "a") + align + "\x1b" "E" + bold + std::string("\x1d!\0", 3) + text + "\n" +
           std::string("\x1d!\0\x1b" "E\0\x1b" "a\0", 9);
  };
  const std::string expected = std::string("\x1b@\x1bt\0", 5) + line(1, 1, "Main", "") +
                               line(0, 0, "Check 1", "Shift 1") + line(0, 0, "Tea x5", "10,00 R") +
                               line(0, 0, "TOTAL", "10,00 R") + "\x1dV\x01";
  EXPECT_EQ(printer.AcceptAndReadAll(5s), expected);
  EXPECT_EQ(printer.AcceptAndReadAll(50ms), "<no connection>");  // the receipt printed once

  // Job and target ended "succeeded" after one attempt, and the check is marked print-confirmed.
  const std::string job_id = confirmation["targets"][0].value("print_job_id", "");
  EXPECT_EQ(TextDb("SELECT status || ' ' || document_type || ' ' || source_kind || ' ' || source_id FROM print_jobs "
                   "WHERE id = ?",
                   {job_id}),
            "succeeded check_nonfiscal check " + check_id);
  EXPECT_EQ(TextDb("SELECT status || ' ' || attempts || ' ' || (printed_at IS NOT NULL) FROM print_job_targets "
                   "WHERE print_job_id = ?",
                   {job_id}),
            "succeeded 1 1");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM checks WHERE id = ? AND print_confirmed_at IS NOT NULL", {check_id}), 1);
  auto job = Client().Get("/api/v1/print/jobs/" + job_id, Operator());
  ASSERT_TRUE(job);
  ASSERT_EQ(job->status, 200) << job->body;
  EXPECT_EQ(nlohmann::json::parse(job->body)["status"], "succeeded");
}

// A cloud template asking for more blank lines or a wider column than a printer takes is printed
// with 255 of each, not failed on every attempt.
TEST_F(CheckPrintEndToEndTest, ATemplatesOversizedSpacingAndWidthArePrintedAtTheirCap) {
  LoopbackPrinter printer;
  PrinterWithRoute(printer.port());
  ExecDb("UPDATE receipt_templates SET content = '{w:300,auto}{{.restaurant_name}}\tend\n{s:300}\n{cut}\n' "
         "WHERE id = 'tpl-check'");
  const nlohmann::json paid = PayInCash("o-2", 400);
  ASSERT_TRUE(paid.is_object() && paid.contains("print_confirmation")) << paid.dump();
  const nlohmann::json& confirmation = paid["print_confirmation"];
  EXPECT_EQ(confirmation["confirmed"], true) << confirmation.dump();
  const std::string bytes = printer.AcceptAndReadAll(5s);
  EXPECT_NE(bytes.find(std::string(255, '\n')), std::string::npos) << bytes.size();
  EXPECT_EQ(bytes.find(std::string(256, '\n')), std::string::npos);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'check_nonfiscal' AND status = 'succeeded'"),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_job_targets WHERE last_error IS NOT NULL"), 0);
}

TEST_F(CheckPrintEndToEndTest, AnUnreachablePrintersCheckIsRetriedThenFailsAndTheOperatorQueuesItAgain) {
  int port = 0;
  {
    LoopbackPrinter gone;  // the printer is switched off: a connect to its port is refused
    port = gone.port();
  }
  PrinterWithRoute(port);

  // The payment's answer waits for the print; meanwhile the attempts follow the schedule: 2 s after
  // the first, 5 s after the second, and the third fails the target.
  nlohmann::json paid;
  std::thread payer([&] { paid = PayInCash("o-2", 400); });
  EXPECT_TRUE(WaitFor("SELECT COUNT(*) FROM print_job_targets WHERE attempts = 1"));
  EXPECT_EQ(TextDb("SELECT last_error || ' ' || status FROM print_job_targets"), "PRINT_TCP_CONNECT_FAILED pending");
  EXPECT_EQ(RetryDelaySeconds(), 2);
  EXPECT_TRUE(WaitFor("SELECT COUNT(*) FROM print_job_targets WHERE attempts = 2"));
  EXPECT_EQ(RetryDelaySeconds(), 5);
  EXPECT_TRUE(WaitFor("SELECT COUNT(*) FROM print_job_targets WHERE attempts = 3 AND status = 'failed'"));
  payer.join();
  ASSERT_TRUE(paid.is_object() && paid.contains("print_confirmation")) << paid.dump();
  EXPECT_EQ(paid["print_confirmation"]["confirmed"], false);
  // The answer names the target's reason beside its code.
  ASSERT_EQ(paid["print_confirmation"]["targets"].size(), 1u) << paid.dump();
  EXPECT_EQ(paid["print_confirmation"]["targets"][0].value("last_error", ""), "PRINT_TCP_CONNECT_FAILED") << paid.dump();
  EXPECT_EQ(paid["print_confirmation"]["targets"][0].value("reason_code", ""), "TCP_CONNECT_FAILED") << paid.dump();
  EXPECT_EQ(TextDb("SELECT status || ' ' || last_error FROM print_jobs WHERE source_kind = 'check'"),
            "failed PRINT_TCP_CONNECT_FAILED");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM checks WHERE order_id = 'o-2' AND print_confirmed_at IS NULL"), 1);

  // The operator's target retry makes it pending again.
  const std::string job_id = TextDb("SELECT id FROM print_jobs WHERE source_kind = 'check'");
  const std::string target_id = TextDb("SELECT id FROM print_job_targets WHERE print_job_id = ?", {job_id});
  const nlohmann::json retried = Post("/print/jobs/" + job_id + "/targets/" + target_id + "/retry", "", 200);
  EXPECT_EQ(retried["status"], "pending");
  ASSERT_EQ(retried["targets"].size(), 1u);
  EXPECT_EQ(retried["targets"][0]["status"], "pending");
  EXPECT_EQ(retried["targets"][0]["attempts"], 0);
}

// An address with a line break, a blank or another control character inside is refused before
// anything is stored (and so before anything goes to the cloud), on a create and on a change.
TEST_F(PrintEndToEndTest, APrinterAddressWithABlankOrAControlCharacterIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Login());
  for (const std::string address : {R"(127.0.0.1\nevil)", R"(127.0.0.1 evil)", R"(127.0.0.1\tx)", R"(10.0.0.1\u0007)",
                                    R"(printer\r\nX-Evil: 1)", R"(10.0.0.1\u007f)"}) {
    SCOPED_TRACE(address);
    Post("/print-routing/printers", R"({"name":"Bar","type":"tcp","address":")" + address + R"(","port":9100})", 400);
  }
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM receipt_printers"), 0);

  // Blanks around the address are trimmed, as before.
  const nlohmann::json created =
      Post("/print-routing/printers", R"({"name":"Bar","type":"tcp","address":"  printer-1.local  ","port":9100})", 201);
  ASSERT_TRUE(created.is_object());
  EXPECT_EQ(created["address"], "printer-1.local");
  auto c = Client();
  auto changed = c.Patch("/api/v1/print-routing/printers/" + created["id"].get<std::string>(), Operator(),
                         R"({"address":"127.0.0.1\nevil"})", "application/json");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 400) << changed->body;
  EXPECT_EQ(changed->get_header_value("X-Error-Code"), "VALIDATION_FAILED");
  EXPECT_EQ(TextDb("SELECT address FROM receipt_printers"), "printer-1.local");
}

// A printer address is a host name or an IP address: characters that show as nothing or as a blank
// on the screen (next line, a C1 control, no-break and ideographic spaces, line and paragraph
// separators, a zero-width space), inside or around the address, a name too long for the resolver
// and an address in brackets are refused 400 on a create and on a change, and nothing is stored; a
// host name, an IPv4 address and IPv6 addresses are taken.
TEST_F(PrintEndToEndTest, APrinterAddressThatIsNoHostNameOrIPAddressIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Login());
  struct Case {
    const char* name;
    std::string address;  // JSON string text
  } refused[] = {
      {"next line U+0085", R"(10.0.0.1\u0085x)"},
      {"C1 control U+009B", R"(10.0.0.\u009b1)"},
      {"no-break space U+00A0", R"(printer\u00a0bar)"},
      {"line separator U+2028", R"(printer\u2028bar)"},
      {"paragraph separator U+2029", R"(printer\u2029bar)"},
      {"ideographic space U+3000", R"(printer\u3000bar)"},
      {"zero-width space U+200B", R"(print\u200ber)"},
      {"a trailing no-break space", R"(10.0.0.1\u00a0)"},
      {"a leading ideographic space", R"(\u3000printer.local)"},
      {"a letter outside ASCII", R"(pr\u0131nter.local)"},
      {"300 characters", std::string(300, 'p')},
      {"brackets", "[::1]"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = Client().Post("/api/v1/print-routing/printers", Operator(),
                           R"({"name":"Bar","type":"tcp","address":")" + c.address + R"(","port":9100})",
                           "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(r->get_header_value("X-Error-Code"), "VALIDATION_FAILED");
  }
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM receipt_printers"), 0);

  std::string id;
  for (const char* address : {"printer-1.local", "192.168.0.10", "fe80::1%eth0", "2001:db8::10"}) {
    SCOPED_TRACE(address);
    const nlohmann::json created = Post(
        "/print-routing/printers", std::string(R"({"name":"Bar","type":"tcp","address":")") + address + R"(","port":9100})",
        201);
    ASSERT_TRUE(created.is_object());
    EXPECT_EQ(created["address"], address);
    id = created["id"];
  }
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string("change: ") + c.name);
    auto r = Client().Patch("/api/v1/print-routing/printers/" + id, Operator(), R"({"address":")" + c.address + R"("})",
                            "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
  }
  EXPECT_EQ(TextDb("SELECT address FROM receipt_printers WHERE id = ?", {id}), "2001:db8::10");
}

// A test print the printer cannot take as it is set up is the operator's to fix: a conflict naming
// the failure, never an internal error.
TEST_F(PrintEndToEndTest, ATestPrintThePrinterCannotTakeAnswersAConflictWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(Login());
  struct Case {
    std::string body;
    std::string reason;
  } cases[] = {
      // No adapter runs here and the printer has no physical binding.
      {R"({"name":"Usb","type":"usb"})", "PRINTER_NOT_FOUND"},
      // Nothing listens on port 1 of the loopback.
      {R"({"name":"Gone","type":"tcp","address":"127.0.0.1","port":1})", "TCP_CONNECT_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const nlohmann::json created = Post("/print-routing/printers", c.body, 201);
    ASSERT_TRUE(created.is_object());
    auto r = Client().Post("/api/v1/print-routing/printers/" + created["id"].get<std::string>() + "/test-print",
                           Operator(), "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << r->body;
    EXPECT_EQ(r->get_header_value("X-Error-Code"), "PRINTER_NOT_PRINTABLE") << r->body;
    EXPECT_EQ(r->get_header_value("X-Print-Failure-Reason"), c.reason);
    EXPECT_NE(r->body.find(R"({"error":{"code":"PRINTER_NOT_PRINTABLE")"), std::string::npos) << r->body;
  }
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs"), 0);
}

TEST_F(PrintEndToEndTest, PrintersRoutesTheTestPageAndACheckJobsRetries) {
  ASSERT_NO_FATAL_FAILURE(Login());
  LoopbackPrinter printer;

  const nlohmann::json created = Post("/print-routing/printers",
                                      R"({"name":"Front","type":"tcp","address":"127.0.0.1","port":)" +
                                          std::to_string(printer.port()) + "}",
                                      201);
  const std::string printer_id = created["id"];
  ASSERT_FALSE(printer_id.empty());
  Post("/print-routing/routes", R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":")" + printer_id + "\"}",
       201);

  // The test page reaches the printer at once, outside the queue.
  Post("/print-routing/printers/" + printer_id + "/test-print", "", 204);
  EXPECT_NE(printer.AcceptAndReadAll(5s).find("PRINT TEST CP437"), std::string::npos);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs"), 0);

  // A check closes: its print job is queued inside the caller's transaction, which commits.
  {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    auto tx = std::make_shared<sqlite::TxManager>(*db);
    auto repo = testkit::NewSiteTestRepository(*db, posstore::WithTopologyRepository(topology::store::NewRepository(*db)),
                                                posstore::WithPrintRepository(printing::store::NewRepository(*db, tx)));
    auto clock = std::make_shared<clock::SystemClock>();
    auto prints = printing::app::NewService({repo, tx, std::make_shared<idgen::UUIDGenerator>(), clock},
                                            {.Sessions = testkit::SiteTestSessions(clock)});
    Status committed = tx->WithinTx(Context::Background(), [&](const Context& c) -> Status {
      NORVA_TRY_VOID(tx::RunnerOr(c, **db).ExecContext(c, "UPDATE restaurants SET name = 'Check closed' WHERE id = 'rest-1'"));
      return prints->EnqueueForClosedCheck(
          c, printing::app::PrintInput{.RestaurantID = "rest-1", .CheckID = "chk-1", .SalesPointID = "sp-1"});
    });
    (void)(*db)->Close();
    ASSERT_TRUE(committed) << committed.error().message();
  }

  // The worker claims it at once. chk-1 is no check of this site, so its document cannot be read and
  // each attempt fails before anything is sent; the attempts follow the schedule:
  // 2 s after the first, 5 s after the second, and the third fails the target.
  ASSERT_TRUE(WaitFor("SELECT COUNT(*) FROM print_job_targets WHERE attempts = 1"));
  EXPECT_EQ(TextDb("SELECT last_error || ' ' || reason_code || ' ' || status FROM print_job_targets"),
            "PRINT_PAYLOAD_RENDER_FAILED RENDER_FAILED pending");
  EXPECT_EQ(CountDb("SELECT CAST(ROUND((julianday(next_attempt_at) - julianday(updated_at)) * 86400) AS INTEGER) "
                    "FROM print_job_targets"),
            2);
  ASSERT_TRUE(WaitFor("SELECT COUNT(*) FROM print_job_targets WHERE attempts = 2"));
  EXPECT_EQ(CountDb("SELECT CAST(ROUND((julianday(next_attempt_at) - julianday(updated_at)) * 86400) AS INTEGER) "
                    "FROM print_job_targets"),
            5);
  ASSERT_TRUE(WaitFor("SELECT COUNT(*) FROM print_job_targets WHERE attempts = 3 AND status = 'failed'"));
  EXPECT_EQ(TextDb("SELECT status || ' ' || last_error FROM print_jobs"), "failed PRINT_PAYLOAD_RENDER_FAILED");
  EXPECT_EQ(printer.AcceptAndReadAll(50ms), "<no connection>");  // nothing after the test page

  // The operator's target retry queues it again.
  const std::string job_id = TextDb("SELECT id FROM print_jobs");
  const std::string target_id = TextDb("SELECT id FROM print_job_targets");
  const nlohmann::json retried = Post("/print/jobs/" + job_id + "/targets/" + target_id + "/retry", "", 200);
  EXPECT_EQ(retried["status"], "pending");
  ASSERT_EQ(retried["targets"].size(), 1u);
  EXPECT_EQ(retried["targets"][0]["attempts"], 0);

  // The worker reports healthy (recorded print failures are no step errors), and the collector counts
  // the job waiting again.
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    const std::string metrics = Metrics();
    seen = metrics.find("norva_pos_worker_health{component=\"print-worker\"} 1") != std::string::npos &&
           metrics.find("\nnorva_pos_print_queue_depth 1") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(seen) << Metrics();
}

}  // namespace norva::edgeruntime::print_e2e_test
