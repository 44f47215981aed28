// The print routes through the API tree over the real printing service and a migrated database: the
// answers of their own (test print, creates), bodies that are not read or do not decode, query values
// that fall back, and the routes that keep their placeholder.

#include "backend/pos/api/print_handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "testing/migrated_db.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "backend/pos/api/conventions.h"
#include "testing/site_repository.h"
#include "common/platform/receipt/testing/loopback_printer_fixture.h"
#include "backend/printing/adapterhost/session.h"
#include "backend/printing/adapterhost/testing/fake_adapter_fixture.h"
#include "backend/printing/app/senders.h"
#include "backend/printing/testing/print_service_fixture.h"
#include "backend/printing/testing/print_site_fixture.h"
#include "backend/printing/store/repository.h"
#include "backend/topology/store/repository.h"

namespace norva::posapi::print_handlers_test {

using namespace std::chrono_literals;
using namespace printing::print_test_site;

// Drives the print routes as the site's operator. SetUp builds the service and the router over the
// site's database, Serve sends one request through that router, and the loopback printer stands in
// for the TCP printer "p-a".
class PrintRoutesTest : public ::testing::Test {
 protected:
  // The printer row and the grants are written to the database before the first request, and the
  // router is built last because it needs the mounted handlers.
  void SetUp() override {
    // The default logger is shared by the whole process, so the earlier one is kept for TearDown.
    // The replacement captures its output, which keeps the failures these tests provoke out of the
    // test log.
    previous_ = logging::SetDefault(
        logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    // The loopback printer's port is known only at run time, so the stored row of "p-a" is pointed
    // at it here.
    db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(printer_.port()) + " WHERE id = 'p-a'");
    db_.Grant({"pos.print.status", "pos.print.retry", "pos.print_routing.view", "pos.print_routing.manage"});
    // The sender gets no adapter client, so this fixture prints over TCP only. It takes its time
    // from the site's clock, so its times do not depend on the machine's clock.
    auto service = site_.Build(
        {.PrintSender = printing::app::NewDefaultSender(site_.repo, nullptr, [clock = site_.clock] { return clock->Now(); })});
    Handler handler;
    MountPrintHandlers(handler, service);
    // Requests go through the router rather than to a handler directly, so paths, methods and path
    // values are tested as well.
    tree_ = NewRouter(handler);
  }
  // Puts the earlier logger back, so that the replacement does not leak into tests that run later
  // in the same process.
  void TearDown() override { logging::SetDefault(previous_); }

  ApiRecorder Serve(std::string method, std::string path, std::string body = {}, HeaderList query = {}) {
    ApiRequest req = SiteOperatorRequest(std::move(method), std::move(path), std::move(query), std::move(body));
    ApiRecorder rec;
    tree_(rec, req);
    return rec;
  }

  receipt::escpos::testsupport::LoopbackPrinter printer_;
  // Declared before db_, which refers into it: members are initialised in the order of their
  // declaration.
  printing::app::testsupport::PrintServiceSite site_{At("2024-05-01T10:00:00Z")};
  testkit::MigratedDb& db_ = site_.db;
  // Empty until SetUp runs; a derived fixture may replace it with the router of another service.
  HandlerFunc tree_;
  std::shared_ptr<logging::Logger> previous_;
};

// Covers both ends of a test print: "p-a" reaches the loopback printer, "p-b" is pointed at a port
// where nothing listens. The body sent with the first request has no effect, because the handler
// never decodes one.
TEST_F(PrintRoutesTest, ATestPrintAnswers204WithNoBody) {
  ApiRecorder rec = Serve("POST", "/print-routing/printers/p-a/test-print", R"({"ignored": true})");
  EXPECT_EQ(rec.status(), 204) << rec.body();
  EXPECT_EQ(rec.body(), "");
  EXPECT_FALSE(rec.Header("Content-Type").has_value());
  // The 204 alone does not show that anything was printed, so the bytes are read from the
  // printer's side, waiting up to five seconds.
  EXPECT_NE(printer_.AcceptAndReadAll(5s).find("PRINT TEST CP437"), std::string::npos);
  // An unreachable printer is the operator's to fix: a conflict naming the failure, not an internal error.
  const int closed_port = [] {
    // The printer exists only inside the lambda: it supplies a real port number and is gone on
    // return, so a connection to that port finds no listener.
    receipt::escpos::testsupport::LoopbackPrinter gone;
    return gone.port();
  }();
  db_.Exec("UPDATE receipt_printers SET port = " + std::to_string(closed_port) + " WHERE id = 'p-b'");
  ApiRecorder failed = Serve("POST", "/print-routing/printers/p-b/test-print");
  EXPECT_EQ(failed.status(), 409) << failed.body();
  EXPECT_EQ(failed.Header("X-Error-Code").value_or(""), "PRINTER_NOT_PRINTABLE");
  // The handler sets this header from the failure before it writes the error, so the terminal can
  // tell the cause without parsing the message.
  EXPECT_EQ(failed.Header("X-Print-Failure-Reason").value_or(""), "TCP_CONNECT_FAILED");
}

// One story in which each step needs the one before: a printer is created, a route is pointed at
// it, deleting the printer is refused while the route is there, and then the route is switched
// off.
TEST_F(PrintRoutesTest, PrintersAndRoutesOverHTTP) {
  // The body gives the type in capitals, no "cpl" and an origin of its own. The answer has "tcp",
  // 48 and "edge": the type is normalised, the width filled in and the sent origin ignored.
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

  // The route uses the id from the create answer, which ties this printer to sales point "sp-1"
  // for the refusals that follow.
  ApiRecorder route = Serve("POST", "/print-routing/routes",
                            R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":")" +
                                printer["id"].get<std::string>() + R"("})");
  ASSERT_EQ(route.status(), 201) << route.body();
  // Names another printer but the same sales point, so it is the occupied scope that causes the
  // conflict, not the printer.
  ApiRecorder twice = Serve("POST", "/print-routing/routes",
                            R"({"scope_type":"sales_point","scope_id":"sp-1","printer_id":"p-a"})");
  EXPECT_EQ(twice.status(), 409) << twice.body();
  // The route created above still points to this printer, so it cannot be deactivated yet.
  ApiRecorder busy = Serve("DELETE", "/print-routing/printers/" + printer["id"].get<std::string>());
  EXPECT_EQ(busy.status(), 409);
  EXPECT_EQ(busy.Header("X-Error-Code").value_or(""), "CONFLICT");
  const std::string route_id = nlohmann::json::parse(route.body())["id"];
  // DELETE on a route deactivates it and answers the route itself, which is why the body can be
  // checked for "is_active".
  ApiRecorder off = Serve("DELETE", "/print-routing/routes/" + route_id);
  ASSERT_EQ(off.status(), 200) << off.body();
  EXPECT_EQ(nlohmann::json::parse(off.body())["is_active"], false);
  ApiRecorder listed = Serve("GET", "/print-routing/routes");
  ASSERT_EQ(listed.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(listed.body()).size(), 1u);
  EXPECT_EQ(Serve("GET", "/print-routing/sales-points").status(), 200);
  // The test adds no sections, so the three are those the site fixture brings.
  EXPECT_EQ(nlohmann::json::parse(Serve("GET", "/print-routing/sections").body()).size(), 3u);
}

// Inserts a failed job straight into the table, so that listing, filtering and retrying can be
// checked without a real print attempt. The job has no targets, which the last check relies on.
TEST_F(PrintRoutesTest, JobRoutes) {
  db_.Exec("INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, source_id, status, last_error, "
           "created_at, updated_at) VALUES ('j-1', 'rest-1', 'report', 'cash_session', 'cs-1', 'failed', "
           "'PRINT_ROUTING_NOT_CONFIGURED', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  // An unreadable limit counts as 0 and the service's default applies.
  ApiRecorder listed = Serve("GET", "/print/jobs", "", {{"limit", "ten"}, {"status", "failed"}});
  ASSERT_EQ(listed.status(), 200) << listed.body();
  EXPECT_EQ(nlohmann::json::parse(listed.body()).size(), 1u);
  // Must run before the retry: the retry turns "j-1" from failed to pending, and this filter would
  // then find it.
  EXPECT_EQ(nlohmann::json::parse(Serve("GET", "/print/jobs", "", {{"status", "pending"}}).body()).size(), 0u);

  // A retry with a body is handled exactly as one without: the body is not read.
  ApiRecorder retried = Serve("POST", "/print/jobs/j-1/retry", R"({"command_id":"x","unknown":1})");
  ASSERT_EQ(retried.status(), 200) << retried.body();
  EXPECT_EQ(nlohmann::json::parse(retried.body())["status"], "pending");
  EXPECT_EQ(Serve("GET", "/print/jobs/no-job").status(), 404);
  // The job exists and only the target is unknown, so the 404 is about the target.
  EXPECT_EQ(Serve("POST", "/print/jobs/j-1/targets/no-target/retry").status(), 404);
  ApiRecorder read = Serve("GET", "/print/jobs/j-1");
  ASSERT_EQ(read.status(), 200);
  EXPECT_FALSE(nlohmann::json::parse(read.body()).contains("targets"));  // none: left out
}

// The adapter and binding routes over a service whose adapter link holds a session with the fake
// adapter on the other end of a socket pair.
class AdapterRoutesTest : public PrintRoutesTest {
 protected:
  // The base SetUp comes first, since it brings the logger, the grants and the printer rows. Its
  // router has no adapter behind it, so every test here calls Mount before its first request.
  void SetUp() override {
    PrintRoutesTest::SetUp();
    // Three "usb" printers that differ in one respect each: one usable, one inactive and one of
    // another restaurant. The binding cases use the last two for their refusals.
    db_.Exec("INSERT INTO receipt_printers (id, restaurant_id, name, type, cpl, is_active, origin, synced_at) VALUES "
             "('p-usb', 'rest-1', 'Receipt', 'usb', 48, 1, 'edge', 't'),"
             "('p-usb-off', 'rest-1', 'Old', 'usb', 48, 0, 'edge', 't'),"
             "('p-usb-other', 'rest-2', 'Elsewhere', 'usb', 48, 1, 'edge', 't')");
    Connect({});
  }
  // Starts a fake adapter with the given script on one end of a socket pair, has the host accept
  // the other end, and puts the session into link_. Calling it again replaces the fake, and with
  // it the list of requests received so far.
  void Connect(adapterhost::testing::FakeAdapterScript script) {
    auto pair = linkio::ConnPair();
    // The fake is running on its end before Accept is called on the other, so the host finds a
    // peer there.
    adapter_ = std::make_unique<adapterhost::testing::FakeAdapter>(std::move(pair->second), std::move(script));
    auto session = adapterhost::Host(adapterhost::kWindowsPrintersKind, {})
                       .Accept(Context::Background(), std::shared_ptr<linkio::Conn>(std::move(pair->first)));
    // A fatal assertion in a helper leaves only the helper: the test itself would go on, with no
    // new session in link_.
    ASSERT_TRUE(session.has_value()) << session.error().message();
    // Only the session inside link_ changes, not link_ itself, so whoever holds link_ need not be
    // rebuilt.
    link_->SetSession(*session);
  }
  // Builds a new service over the same database and swaps the router to it. The client goes to
  // both the sender and the service; null means that there is no adapter at all, unlike a link_
  // without a session.
  void Mount(std::shared_ptr<adapterhost::AdapterClient> client) {
    service_ = site_.Build({.PrintSender = printing::app::NewDefaultSender(site_.repo, client,
                                                                           [clock = site_.clock] { return clock->Now(); }),
                            .Adapter = client});
    Handler handler;
    MountPrintHandlers(handler, service_);
    tree_ = NewRouter(handler);
  }
  // An absent header reads as an empty string, so a comparison with a real code fails instead of
  // throwing.
  std::string Code(const ApiRecorder& rec) { return rec.Header("X-Error-Code").value_or(""); }

  std::shared_ptr<adapterhost::ClientRef> link_ = adapterhost::NewClientRef();
  // Kept so that tests can call the service directly and check the text of an error, not just its
  // HTTP form.
  std::shared_ptr<printing::app::Service> service_;
  std::unique_ptr<adapterhost::testing::FakeAdapter> adapter_;
};

// Follows a discovery from the query string to the request the adapter receives, and from the
// adapter's answer to the device list and the outbox.
TEST_F(AdapterRoutesTest, StatusDiscoveryAndTheirQueryDefaults) {
  adapterhost::testing::FakeAdapterScript script;
  // The middle device has a blank reference. It still appears in the answer, which lists three
  // devices, but no event is written for it.
  script.Devices = {{.BindingRef = "usb:0416:5011:0123456789abcdef", .Transport = "usb", .DisplayLabel = "Receipt",
                     .QueueState = "ready", .SeenAt = "2024-05-01T10:00:00Z"},
                    {.BindingRef = " ", .Transport = "usb", .DisplayLabel = "No reference"},
                    {.BindingRef = "winq:Kitchen", .Transport = "windows_queue", .DisplayLabel = "Kitchen",
                     .QueueName = "Kitchen"}};
  // SetUp connected a fake with an empty script, so a new one is connected that knows these
  // devices.
  Connect(script);
  Mount(link_);
  ApiRecorder status = Serve("GET", "/print-routing/adapters/windows-printers/status");
  ASSERT_EQ(status.status(), 200) << status.body();
  auto st = nlohmann::json::parse(status.body());
  EXPECT_EQ(st["status"], "online");
  EXPECT_EQ(st["adapter_version"], "0.4.0-windows-queue");
  EXPECT_EQ(st["kind"], "windows-printers");

  // In the second case "0" is not taken as a boolean, so "scan_usb" stays true. Of the ports
  // "9100,x,515,0,70000" only 9100 and 515 remain, and a timeout of 0 becomes 10000. In the third
  // the blank target between the commas is dropped. An empty list is left out of the request
  // altogether.
  struct Case {
    std::string name;
    HeaderList query;
    std::string request;  // the discover.request body the adapter receives
  } cases[] = {
      {"no query: USB only, the default wait", {},
       R"({"scan_usb":true,"scan_network":false,"scan_queues":false,"timeout_ms":10000})"},
      {"a word that is no boolean keeps the default; ports outside the range or unreadable are dropped",
       {{"scan_usb", "0"}, {"scan_network", "maybe"}, {"network_ports", "9100,x,515,0,70000"}, {"timeout_ms", "0"}},
       R"({"scan_usb":true,"scan_network":false,"scan_queues":false,"network_ports":[9100,515],"timeout_ms":10000})"},
      {"network only", {{"scan_usb", "false"}, {"scan_network", "true"}, {"network_targets", "10.0.0.5, ,10.0.0.6"},
                        {"timeout_ms", "2500"}},
       R"({"scan_usb":false,"scan_network":true,"scan_queues":false,"network_targets":["10.0.0.5","10.0.0.6"],"timeout_ms":2500})"},
  };
  // Counts the discoveries so far: all the cases share one fake, whose list of received requests
  // keeps growing.
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiRecorder found = Serve("GET", "/print-routing/adapters/windows-printers/discovered", "", c.query);
    ASSERT_EQ(found.status(), 200) << found.body();
    EXPECT_EQ(nlohmann::json::parse(found.body()).size(), 3u);
    // Waits for the nth request before back() is read; otherwise the check could look at the
    // request of the case before.
    ASSERT_TRUE(adapter_->WaitForRequest("discover.request", ++n));
    // Both sides are parsed, so the order of the keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(adapter_->Received("discover.request").back().Body), nlohmann::json::parse(c.request));
  }
  // One event per device with a reference, for each discovery.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'HardwareDeviceDiscovered'"), 6);
  // Three discoveries of two devices with a reference gave six events but only two aggregates: a
  // device keeps its aggregate id when it is found again.
  EXPECT_EQ(db_.Count("SELECT COUNT(DISTINCT aggregate_id) FROM pos_sync_outbox WHERE aggregate_type = 'HardwareDevice'"), 2);

  // An adapter is online here, so the 400 is about the unknown kind.
  EXPECT_EQ(Serve("GET", "/print-routing/adapters/x/discovered").status(), 400);
  EXPECT_EQ(Serve("GET", "/print-routing/adapters/x/status").status(), 400);
}

// Takes "p-usb" through the life of a binding: bound, bound again, kept when a rebind fails, its
// queue renamed, and deleted. The steps share one database, and the later ones expect the binding
// "WINQ:Kitchen" that the second case leaves.
TEST_F(AdapterRoutesTest, BindingARouteAndItsRefusals) {
  Mount(link_);
  // An empty code means that the case does not check the header, and the transport matters only
  // where the status is 201.
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string code;
    std::string transport;  // of a created binding
  } cases[] = {
      {"a queue reference", "/print-routing/printers/p-usb/binding", R"({"binding_ref":"winq:Kitchen"})", 201, "",
       "windows_queue"},
      {"the queue prefix in capitals is a device", "/print-routing/printers/p-usb/binding",
       R"({"binding_ref":"WINQ:Kitchen","display_label":" Front "})", 201, "", "usb"},
      {"a tcp printer", "/print-routing/printers/p-a/binding", R"({"binding_ref":"usb:1"})", 400, "VALIDATION_FAILED", ""},
      {"an inactive printer", "/print-routing/printers/p-usb-off/binding", R"({"binding_ref":"usb:1"})", 400,
       "VALIDATION_FAILED", ""},
      {"another restaurant's printer", "/print-routing/printers/p-usb-other/binding", R"({"binding_ref":"usb:1"})", 403,
       "", ""},
      {"kind x", "/print-routing/printers/p-usb/binding", R"({"binding_ref":"usb:1","adapter_kind":"x"})", 400,
       "VALIDATION_FAILED", ""},
      {"no reference", "/print-routing/printers/p-usb/binding", R"({"binding_ref":"  "})", 400, "VALIDATION_FAILED", ""},
  };
  // Of the seven cases only the first two reach the adapter. The others are refused before that,
  // so the count of two ensure requests further down also shows that a refusal sends nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiRecorder rec = Serve("POST", c.path, c.body);
    ASSERT_EQ(rec.status(), c.status) << rec.body();
    if (!c.code.empty()) { EXPECT_EQ(Code(rec), c.code); }
    // The transport follows from the prefix of the reference, compared with regard to case:
    // "winq:" gives "windows_queue", while "WINQ:" counts as a device and gives "usb".
    if (c.status == 201) { EXPECT_EQ(nlohmann::json::parse(rec.body())["transport"], c.transport); }
  }
  // The refusals' texts, from the service itself.
  for (const char* printer : {"p-a", "p-usb-off"}) {
    printing::app::BindPrinterPhysicalDeviceCommand cmd;
    // Takes the metadata from an operator request through ReadMeta, as the handlers do, so the
    // direct call passes the same session checks. The cast assigns only the base part of the
    // command.
    static_cast<shared::CommandMeta&>(cmd) = ReadMeta(SiteOperatorRequest("POST", "/"));
    cmd.BindingRef = "usb:1";
    auto refused = service_->BindPrinterPhysicalDeviceAsOperator(Context::Background(), printer, cmd);
    ASSERT_FALSE(refused.has_value()) << printer;
    EXPECT_EQ(refused.error().message(), "invalid domain operation: usb printer is required") << printer;
  }
  // The second case replaced the binding of the first, and the refused ones after it left it
  // alone. The label arrived as " Front " and was stored trimmed.
  auto bound = nlohmann::json::parse(Serve("GET", "/print-routing/printers/p-usb/binding").body());
  EXPECT_EQ(bound["binding_ref"], "WINQ:Kitchen");
  EXPECT_EQ(bound["display_label"], "Front");
  EXPECT_EQ(bound["bound_by_employee_id"], "emp-1");
  // The adapter was asked to ensure each queue before it was bound.
  EXPECT_EQ(adapter_->Received("queue.ensure").size(), 2u);

  // A negative answer keeps the old binding, with its code or "unknown".
  for (const auto& [answer, code] : std::vector<std::pair<adapterhost::QueueEnsureResultPayload, std::string>>{
           {{"failed", "access_denied"}, "access_denied"}, {{"failed", ""}, "unknown"}}) {
    // The session stays as it is; only the fake's answers change, here the one to the ensure
    // request.
    adapterhost::testing::FakeAdapterScript negative;
    negative.Ensure = answer;
    adapter_->SetScript(negative);
    ApiRecorder refused = Serve("POST", "/print-routing/printers/p-usb/binding", R"({"binding_ref":"usb:2"})");
    // Only "agent_offline" and "agent_lost" become 503 in the handler. Any other failure code
    // passes unchanged, and these end as 500.
    EXPECT_EQ(refused.status(), 500) << refused.body();
    printing::app::BindPrinterPhysicalDeviceCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = ReadMeta(SiteOperatorRequest("POST", "/"));
    cmd.BindingRef = "usb:2";
    // The same bind again, this time on the service, where the bare code can be read as the
    // error's message.
    auto direct = service_->BindPrinterPhysicalDeviceAsOperator(Context::Background(), "p-usb", cmd);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message(), code);
    EXPECT_EQ(nlohmann::json::parse(Serve("GET", "/print-routing/printers/p-usb/binding").body())["binding_ref"],
              "WINQ:Kitchen");
  }

  // A rebind whose insert fails keeps the earlier binding: the delete goes only with the insert.
  adapter_->SetScript({});
  // The trigger makes every insert into the table fail, after the point at which the old binding
  // is deleted. The old one can survive only if both statements belong to one transaction that is
  // rolled back.
  db_.Exec("CREATE TRIGGER refuse_binding BEFORE INSERT ON printer_physical_bindings "
           "BEGIN SELECT RAISE(ABORT, 'binding refused'); END");
  ApiRecorder failed_insert = Serve("POST", "/print-routing/printers/p-usb/binding", R"({"binding_ref":"usb:3"})");
  // Accepts any error status: what matters here is the binding that remains, not how the database
  // error is reported.
  EXPECT_GE(failed_insert.status(), 400) << failed_insert.body();
  EXPECT_EQ(nlohmann::json::parse(Serve("GET", "/print-routing/printers/p-usb/binding").body())["binding_ref"],
            "WINQ:Kitchen");
  // Removed at once, so that no later insert in this test can fail because of it.
  db_.Exec("DROP TRIGGER refuse_binding");

  // The queue update leaves the binding as it is.
  adapter_->SetScript({});
  ApiRecorder renamed = Serve("PATCH", "/print-routing/printers/p-usb/binding/queue",
                              R"({"queue_name":"Kitchen","new_queue_name":"Bar"})");
  ASSERT_EQ(renamed.status(), 200) << renamed.body();
  EXPECT_EQ(nlohmann::json::parse(renamed.body())["binding_ref"], "WINQ:Kitchen");
  ASSERT_EQ(adapter_->Received("queue.update").size(), 1u);
  // The client sent only the two queue names. The reference in the adapter's request was added
  // from the stored binding.
  EXPECT_EQ(nlohmann::json::parse(adapter_->Received("queue.update")[0].Body),
            nlohmann::json::parse(R"({"binding_ref":"WINQ:Kitchen","queue_name":"Kitchen","new_queue_name":"Bar"})"));

  ApiRecorder deleted = Serve("DELETE", "/print-routing/printers/p-usb/binding");
  ASSERT_EQ(deleted.status(), 200) << deleted.body();
  EXPECT_EQ(nlohmann::json::parse(deleted.body()), nlohmann::json::parse(R"({"status":"deleted"})"));
  // A missing binding is not an error: the answer is 200 with null, so the terminal need not treat
  // 404 as a normal case.
  ApiRecorder none = Serve("GET", "/print-routing/printers/p-usb/binding");
  EXPECT_EQ(none.status(), 200);
  EXPECT_TRUE(nlohmann::json::parse(none.body()).is_null());
  // Reading the binding of a tcp printer is allowed and answers null.
  EXPECT_TRUE(nlohmann::json::parse(Serve("GET", "/print-routing/printers/p-a/binding").body()).is_null());
  // The binding is already gone, and deleting it again still succeeds, so a repeated request does
  // no harm.
  EXPECT_EQ(Serve("DELETE", "/print-routing/printers/p-usb/binding").status(), 200);
}

// Compares two ways of being offline, no client at all and a client without a session, and then
// checks that a missing operator session is reported before either.
TEST_F(AdapterRoutesTest, WithoutAnAdapterOrASession) {
  Mount(nullptr);
  struct Case {
    std::string method, path, body;
  } cases[] = {
      {"GET", "/print-routing/adapters/windows-printers/discovered", ""},
      {"POST", "/print-routing/printers/p-usb/binding", R"({"binding_ref":"usb:1"})"},
  };
  // No adapter behind the routes: the terminal is told the adapter is unavailable, not that the node failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ApiRecorder rec = Serve(c.method, c.path, c.body);
    EXPECT_EQ(rec.status(), 503) << rec.body();
    EXPECT_EQ(Code(rec), "ADAPTER_UNAVAILABLE");
  }
  printing::app::DiscoverAdapterDevicesCommand discover;
  // Fills only the metadata part; the scan settings keep the defaults of the command.
  static_cast<shared::CommandMeta&>(discover) = ReadMeta(SiteOperatorRequest("GET", "/"));
  discover.AdapterKind = "x";  // the missing adapter is seen before the kind
  // With an adapter the kind "x" is answered with 400. Here the message is "agent_offline", which
  // shows which check comes first.
  auto offline = service_->DiscoverAdapterDevicesAsOperator(Context::Background(), discover);
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().message(), "agent_offline");
  // Status does not go through the 503 mapping: being offline is a valid answer to this question,
  // so it is 200, without an adapter version.
  ApiRecorder status = Serve("GET", "/print-routing/adapters/windows-printers/status");
  ASSERT_EQ(status.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(status.body()), nlohmann::json::parse(R"({"kind":"windows-printers","status":"offline"})"));

  // An empty slot answers "offline" too, and the routes without an operator session are refused.
  Mount(adapterhost::NewClientRef());
  EXPECT_EQ(nlohmann::json::parse(Serve("GET", "/print-routing/adapters/windows-printers/status").body()),
            nlohmann::json::parse(R"({"kind":"windows-printers","status":"offline"})"));
  // The empty slot fails inside the client rather than at a null check, and the terminal still
  // sees the same 503 and code.
  ApiRecorder down = Serve("GET", "/print-routing/adapters/windows-printers/discovered");
  EXPECT_EQ(down.status(), 503) << down.body();
  EXPECT_EQ(Code(down), "ADAPTER_UNAVAILABLE");
  // The six adapter and binding routes. The slot is still empty, so a 401 from discovery or from a
  // bind also shows that the session is checked before the adapter.
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/print-routing/adapters/windows-printers/status"},
      {"GET", "/print-routing/adapters/windows-printers/discovered"},
      {"GET", "/print-routing/printers/p-usb/binding"},
      {"POST", "/print-routing/printers/p-usb/binding"},
      {"DELETE", "/print-routing/printers/p-usb/binding"},
      {"PATCH", "/print-routing/printers/p-usb/binding/queue"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // POST and PATCH carry "{}" because their handlers decode the body first: without one the
    // answer would be about the body and the session check would not be reached.
    ApiRequest req = SiteOperatorRequest(method, path, {}, method == "GET" || method == "DELETE" ? "" : "{}");
    // Serve has no way to leave a header out, so the request is built here and the session id
    // removed from it before it goes to the router.
    req.headers.erase(std::remove_if(req.headers.begin(), req.headers.end(),
                                     [](const auto& h) { return h.first == "X-Session-ID"; }),
                      req.headers.end());
    ApiRecorder rec;
    tree_(rec, req);
    EXPECT_EQ(rec.status(), 401) << rec.body();
  }
}

}  // namespace norva::posapi::print_handlers_test
