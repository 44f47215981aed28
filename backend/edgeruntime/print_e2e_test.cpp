// Printing end to end: the real runtime with the print worker enabled, a loopback listener standing in
// for a network receipt printer. An operator sets up an edge TCP printer and a sales point route over
// HTTP and prints the test page; a check's print job queued in a committed caller transaction is
// claimed by the worker and retried on its schedule; the operator's retry queues it again.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "testing/pin_hash.h"
#include "backend/edgeruntime/e2e_test_backend.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "testing/site.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/site_repository.h"
#include "common/platform/receipt/escpos/loopback_printer_test_support.h"
#include "backend/printing/app/service.h"
#include "backend/printing/store/repository.h"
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

  // The worker claims it at once. The check's own store is not part of this build, so its document
  // cannot be read and each attempt fails before anything is sent; the attempts follow the schedule:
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
