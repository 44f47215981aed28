// The print routes through the API tree over the real printing service and a migrated database: the
// answers of their own (test print, creates), bodies that are not read or do not decode, query values
// that fall back, and the routes that keep their placeholder.

#include "backend/pos/api/print_handlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/fixed_clock.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "testing/migrated_db.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/api/api_recorder.h"
#include "backend/pos/api/api_router.h"
#include "testing/site_repository.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "backend/printing/app/senders.h"
#include "backend/printing/testing/print_service_fixture.h"
#include "backend/printing/testing/print_site_fixture.h"
#include "backend/printing/store/repository.h"
#include "backend/topology/store/repository.h"

namespace norva::posapi::print_handlers_test {

using namespace std::chrono_literals;
using namespace printing::print_test_site;

class PrintRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = logging::SetDefault(
        logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(printer_.port()) + " WHERE id = 'p-a'");
    db_.Grant({"pos.print.status", "pos.print.retry", "pos.print_routing.view", "pos.print_routing.manage"});
    auto service = site_.Build(
        {.PrintSender = printing::app::NewDefaultSender(site_.repo, nullptr, [clock = site_.clock] { return clock->Now(); })});
    Handler handler;
    MountPrintHandlers(handler, service);
    tree_ = NewRouter(handler);
  }
  void TearDown() override { logging::SetDefault(previous_); }

  ApiRecorder Serve(std::string method, std::string path, std::string body = {}, HeaderList query = {}) {
    ApiRequest req = SiteOperatorRequest(std::move(method), std::move(path), std::move(query), std::move(body));
    ApiRecorder rec;
    tree_(rec, req);
    return rec;
  }

  receipt::escpos::testsupport::LoopbackPrinter printer_;
  printing::app::testsupport::PrintServiceSite site_{At("2024-05-01T10:00:00Z")};
  testkit::MigratedDb& db_ = site_.db;
  HandlerFunc tree_;
  std::shared_ptr<logging::Logger> previous_;
};

TEST_F(PrintRoutesTest, ATestPrintAnswers204WithNoBody) {
  ApiRecorder rec = Serve("POST", "/print-routing/printers/p-a/test-print", R"({"ignored": true})");
  EXPECT_EQ(rec.status(), 204) << rec.body();
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(rec.Header("Content-Type").has_value());
  EXPECT_NE(printer_.AcceptAndReadAll(5s).find("PRINT TEST CP437"), std::string::npos);
  // An unreachable printer is the print failure, an internal error.
  const int closed_port = [] {
    receipt::escpos::testsupport::LoopbackPrinter gone;
    return gone.port();
  }();
  db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(closed_port) + " WHERE id = 'p-b'");
  ApiRecorder failed = Serve("POST", "/print-routing/printers/p-b/test-print");
  EXPECT_EQ(failed.status(), 500) << failed.body();
  EXPECT_EQ(failed.Header("X-Error-Code").value_or(""), "INTERNAL_ERROR");
}

TEST_F(PrintRoutesTest, PrintersAndRoutesOverHTTP) {
  ApiRecorder created = Serve("POST", "/print-routing/printers",
                              R"({"name":"Bar","type":"TCP","address":"10.0.0.8","port":9100,"origin":"cloud_sync"})");
  ASSERT_EQ(created.status(), 201) << created.body();
  auto printer = nlohmann::json::parse(created.body());
  EXPECT_EQ(printer["type"], "tcp");
  EXPECT_EQ(printer["cpl"], 48);
  EXPECT_EQ(printer["origin"], "edge");
  // The origin is the network's whatever the body says: the event travels to the cloud.
  EXPECT_EQ(db_.Text("SELECT origin FROM pos_sync_outbox"), "edge_device");

  ApiRecorder unknown = Serve("POST", "/print-routing/printers", R"({"name":"Bar","colour":"red"})");
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_EQ(unknown.Header("X-Error-Code").value_or(""), "VALIDATION_FAILED");

  // An update naming nothing changes nothing and still answers the printer.
  ApiRecorder same = Serve("PATCH", "/print-routing/printers/" + printer["id"].get<std::string>(), "{}");
  ASSERT_EQ(same.status(), 200) << same.body();
  EXPECT_EQ(nlohmann::json::parse(same.body())["address"], "10.0.0.8");

  ApiRecorder route = Serve("POST", "/print-routing/routes",
                            R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":")" +
                                printer["id"].get<std::string>() + R"("})");
  ASSERT_EQ(route.status(), 201) << route.body();
  ApiRecorder twice = Serve("POST", "/print-routing/routes",
                            R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":"p-a"})");
  EXPECT_EQ(twice.status(), 409) << twice.body();
  ApiRecorder busy = Serve("DELETE", "/print-routing/printers/" + printer["id"].get<std::string>());
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(busy.Header("X-Error-Code").value_or(""), "CONFLICT");
  const std::string route_id = nlohmann::json::parse(route.body())["id"];
  ApiRecorder off = Serve("DELETE", "/print-routing/routes/" + route_id);
  ASSERT_EQ(off.status(), 200) << off.body();
  EXPECT_EQ(nlohmann::json::parse(off.body())["is_active"], false);
  ApiRecorder listed = Serve("GET", "/print-routing/routes");
  ASSERT_EQ(listed.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(listed.body()).size(), 1u);
  EXPECT_EQ(Serve("GET", "/print-routing/sales-points").status(), 200);
  EXPECT_EQ(nlohmann::json::parse(Serve("GET", "/print-routing/sections").body()).size(), 3u);
}

TEST_F(PrintRoutesTest, JobRoutes) {
  db_.Exec("INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, source_id, status, last_error, "
           "created_at, updated_at) VALUES ('j-1', 'rest-1', 'report', 'cash_session', 'cs-1', 'failed', "
           "'PRINT_ROUTING_NOT_CONFIGURED', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  // An unreadable limit counts as 0 and the service's default applies.
  ApiRecorder listed = Serve("GET", "/print/jobs", "", {{"limit", "ten"}, {"status", "failed"}});
  ASSERT_EQ(listed.status(), 200) << listed.body();
  EXPECT_EQ(nlohmann::json::parse(listed.body()).size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(Serve("GET", "/print/jobs", "", {{"status", "pending"}}).body()).size(), 0u);

  // A retry with a body is handled exactly as one without: the body is not read.
  ApiRecorder retried = Serve("POST", "/print/jobs/j-1/retry", R"({"command_id":"x","unknown":1})");
  ASSERT_EQ(retried.status(), 200) << retried.body();
  EXPECT_EQ(nlohmann::json::parse(retried.body())["status"], "pending");
  EXPECT_EQ(Serve("GET", "/print/jobs/no-job").status(), 404);
  EXPECT_EQ(Serve("POST", "/print/jobs/j-1/targets/no-target/retry").status(), 404);
  ApiRecorder read = Serve("GET", "/print/jobs/j-1");
  ASSERT_EQ(read.status(), 200);
  EXPECT_FALSE(nlohmann::json::parse(read.body()).contains("targets"));  // none: left out
}

TEST_F(PrintRoutesTest, TheAdapterAndBindingRoutesKeepTheirPlaceholder) {
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/print-routing/adapters/windows-printers/status"},
      {"GET", "/print-routing/adapters/windows-printers/discovered"},
      {"GET", "/print-routing/printers/p-a/binding"},
      {"POST", "/print-routing/printers/p-a/binding"},
      {"DELETE", "/print-routing/printers/p-a/binding"},
      {"PATCH", "/print-routing/printers/p-a/binding/queue"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(Serve(method, path).status(), 501);
  }
}

}  // namespace norva::posapi::print_handlers_test
