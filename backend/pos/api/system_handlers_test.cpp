// The system routes through the API tree, over the real pairing and provisioning services on a
// migrated database, with a cloud stand-in that counts what it is asked.

#include "backend/pos/api/system_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backend/auth/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/endpoint/endpoint.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/logging/logging.h"
#include "backend/commandkit/operator_session.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "backend/pos/store/repository.h"
#include "backend/reference/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "backend/topology/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::posapi::system_handlers_test {

using nlohmann::json;
using terminal::app::CloudAssignmentStatus;
using terminal::app::CloudRegisterRequest;
using terminal::app::CloudRegisterResponse;

// The cloud back office: every registration answers "pending_admin_approval"; the assignment answer
// is whatever the test sets.
class CountingCloud final : public terminal::app::CloudClient {
 public:
  // Counts the call and returns the answer the test has set, but with the id of the asking node
  // filled in. Tests can therefore set a status without repeating the node id.
  Result<CloudAssignmentStatus> AssignmentStatus(const Context&, std::string_view,
                                                 std::string_view node_device_id) override {
    ++assignment_calls;
    CloudAssignmentStatus answer = assignment;
    answer.NodeDeviceID = std::string(node_device_id);
    return answer;
  }
  Result<CloudRegisterResponse> RegisterDevice(const Context&, std::string_view,
                                               const CloudRegisterRequest& request) override {
    ++register_calls;
    // Echoes the id from the request, so a registration is accepted for whichever node sends it
    // and then waits for approval.
    return CloudRegisterResponse{.NodeDeviceID = request.NodeDeviceID, .Status = "pending_admin_approval"};
  }
  // The counters let a test prove that a request did or did not reach the cloud, which the
  // response body alone cannot show.
  int assignment_calls = 0;
  int register_calls = 0;
  CloudAssignmentStatus assignment{.Status = "pending_admin_approval"};
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Serves requests through the full router with real services, so that decoding, header reading and
// error mapping are tested along with the handlers. Only the cloud is replaced. Tree builds the
// services and must be called before Serve; the database and the cloud are shared by whatever
// trees a test builds.
class SystemHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_logger_ = logging::SetDefault(
        logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    db_.SeedSite();
    // "rest-2" gives the re-pairing test a second restaurant to move the node to. The update
    // stores a PIN hash for "emp-1", the employee whom the operator headers name.
    db_.Exec(
        "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
        "VALUES ('rest-2', 'Second', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
        "UPDATE employees SET pin_hash = 'pin.pbkdf2.sha256:v1:1000:c2FsdA:a2V5' WHERE id = 'emp-1';");
  }
  void TearDown() override {
    logging::SetDefault(previous_logger_);
  }

  // The tree with the five system handlers; configured_cloud_url is the node's configured cloud.
  HandlerFunc Tree(std::string configured_cloud_url) {
    // Built before the provisioning service, whose Pair callback below copies this pointer.
    // Calling Tree again replaces both services.
    devices_ = terminal::app::NewDeviceService({repo_, tx_, ids_, clock_}, testkit::SiteTestSessions(clock_));
    terminal::app::ServiceSettings settings;
    settings.Cloud = cloud_;
    settings.CloudURL = std::move(configured_cloud_url);
    // Lets the provisioning service pair the node through the same device service as the pairing
    // route. The copied shared pointer keeps that service alive for as long as the settings hold
    // the callback.
    settings.Pair = [devices = devices_](const Context& c, const terminal::app::PairEdgeNodeCommand& cmd) {
      return devices->PairEdgeNode(c, cmd);
    };
    settings.Logger = logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError);
    provisioning_ = terminal::app::NewService({repo_, tx_, ids_, clock_}, std::move(settings));
    Handler handler;
    // The startup function captures the fixture and reads its members on each call, so the
    // returned tree must not be used after the fixture is gone. The raw pointers it passes on are
    // owned by the fixture's members.
    MountSystemHandlers(
        handler, {.Devices = devices_,
                  .Provisioning = provisioning_,
                  .StartupStatus = [this](const Context& c) {
                    return terminal::app::GetStartupStatus(
                        c, {.Devices = devices_.get(),
                            .Provisioning = provisioning_.get(),
                            .Reader = repo_.get(),
                            .EdgeVersion = "1.4.2",
                            .CloudVersion = [] { return std::string(" 7.1 "); },
                            .SessionEpoch = [] { return std::string("epoch-run"); },
                            .OriginOf = [](std::string_view url) { return endpoint::NormalizeHTTPOriginOrRaw(url); }});
                  }});
    return NewRouter(handler);
  }

  // Sends one request through the tree and returns what was recorded. Paths are given without the
  // API prefix: "/system/pair" is served as "/api/v1/system/pair".
  static ApiRecorder Serve(const HandlerFunc& tree, std::string method, std::string path, std::string body = "",
                           Headers headers = {}) {
    ApiRequest req;
    req.method = std::move(method);
    req.path = "/api/v1" + path;
    req.body = std::move(body);
    for (auto& h : headers) req.headers.push_back(std::move(h));
    // The content type is added only when there is a body, so a GET goes out without one.
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    ApiRecorder rec;
    tree(rec, req);
    return rec;
  }
  // Exceptions are switched off, so a body that is not JSON gives a discarded value and the test
  // fails on its expectations instead of on a thrown parse error.
  static json Body(const ApiRecorder& rec) { return json::parse(rec.body(), nullptr, false); }
  // The envelope code, checked to be the same in the header and the body.
  static std::string Code(const ApiRecorder& rec) {
    // A missing code reads as an empty string, and so does a missing header in the check below.
    const std::string code = Body(rec)["error"].value("code", "");
    EXPECT_EQ(rec.Header("X-Error-Code").value_or(""), code);
    return code;
  }

  // Must stay the first member: the repository and the transaction manager below take their handle
  // from it while the fixture is being constructed.
  testkit::MigratedDb db_;
  // Adds the reference and topology stores on top of the shared test repository.
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())),
      posstore::WithTopologyRepository(topology::store::NewRepository(db_.db())));
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  std::shared_ptr<sqlite::TxManager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<CountingCloud> cloud_ = std::make_shared<CountingCloud>();
  std::shared_ptr<terminal::app::DeviceService> devices_;
  std::shared_ptr<terminal::app::Service> provisioning_;
  std::shared_ptr<logging::Logger> previous_logger_;
};

TEST_F(SystemHandlersTest, PairingAndStartupStatusFollowALocalPairing) {
  HandlerFunc tree = Tree("");

  ApiRecorder unpaired = Serve(tree, "GET", "/system/pairing-status");
  EXPECT_EQ(unpaired.status(), 200);
  // Compares the whole body, so an unpaired node may not reveal any further key, such as an id.
  EXPECT_EQ(Body(unpaired), json::parse(R"({"paired":false})"));

  ApiRecorder start = Serve(tree, "GET", "/system/startup-status");
  ASSERT_EQ(start.status(), 200) << start.body();
  json status = Body(start);
  // Before pairing the readiness flags are present and false, while the ids are left out entirely.
  EXPECT_EQ(status["paired"], false);
  EXPECT_FALSE(status.contains("node_device_id"));
  EXPECT_FALSE(status.contains("restaurant_id"));
  EXPECT_FALSE(status.contains("cloud_origin")) << "no cloud URL is known";
  EXPECT_EQ(status["sales_point_ready"], false);
  EXPECT_EQ(status["employees_ready"], false);
  EXPECT_EQ(status["session_epoch"], "epoch-run");
  EXPECT_EQ(status["edge_version"], "1.4.2");
  EXPECT_EQ(status["cloud_version"], "7.1");
  EXPECT_TRUE(status["build"].contains("revision"));

  // The pairing route reads the node only from the code (prefix in any case), not from the headers.
  ApiRecorder paired = Serve(tree, "POST", "/system/pair", R"({"pairing_code":" nvpos:rest-1:node-1 "})",
                             {{"X-Node-Device-ID", "node-9"}});
  ASSERT_EQ(paired.status(), 201) << paired.body();
  // The code carries surrounding blanks and a lower-case prefix, and the header names "node-9".
  // Getting "node-1" shows that the code was cleaned up and that the header did not win.
  EXPECT_EQ(Body(paired)["node_device_id"], "node-1");
  EXPECT_EQ(Body(paired)["status"], "paired");

  json pairing = Body(Serve(tree, "GET", "/system/pairing-status"));
  EXPECT_EQ(pairing["paired"], true);
  EXPECT_EQ(pairing["node_device_id"], "node-1");
  EXPECT_EQ(pairing["restaurant_id"], "rest-1");
  EXPECT_EQ(pairing["identity"]["id"], "local");
  EXPECT_EQ(pairing["identity"]["restaurant_id"], "rest-1");
  // Read before any login: the pairing code's verifier stays in the store.
  EXPECT_FALSE(pairing["identity"].contains("pairing_code_hash")) << pairing.dump();
  // The other half of the check above: the hash was really stored, so its absence from the answer
  // is not just an empty column.
  EXPECT_FALSE(db_.Text("SELECT pairing_code_hash FROM edge_node_identity").empty());

  // The same tree is asked again, so the changed answer shows that the status is worked out per
  // request and not fixed when the routes are mounted.
  status = Body(Serve(tree, "GET", "/system/startup-status"));
  EXPECT_EQ(status["paired"], true);
  EXPECT_EQ(status["node_device_id"], "node-1");
  EXPECT_EQ(status["restaurant_id"], "rest-1");
  EXPECT_EQ(status["employees_ready"], true);
  EXPECT_EQ(status["sales_point_ready"], false) << "no sales point is bound to the node yet";

  // The rows go in by dependency: the sales point names table "t-1", which in turn lies in section
  // "sec-1". What ties the sales point to this device is edge_node_device_id = 'node-1', the id
  // from the pairing code.
  db_.Exec(
      "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
      "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
      "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
      "VALUES ('t-1', 'rest-1', 'sec-1', 'T1', 4, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
      "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, edge_node_device_id, "
      "is_active, created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Bar', 'bar', 't-1', 'node-1', 1, "
      "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  EXPECT_EQ(Body(Serve(tree, "GET", "/system/startup-status"))["sales_point_ready"], true);
}

TEST_F(SystemHandlersTest, RepairingAPairedNodeNeedsAnOperatorWithTheRight) {
  HandlerFunc tree = Tree("");
  ASSERT_EQ(Serve(tree, "POST", "/system/pair", R"({"pairing_code":"NVPOS:rest-1:node-1"})").status(), 201);
  // The same ids again: answered with the stored identity, nothing written.
  ASSERT_EQ(Serve(tree, "POST", "/system/pair", R"({"pairing_code":"NVPOS:rest-1:node-1"})").status(), 201);
  // Counts the outbox rows that announce a pairing. It tells a real write from a repeated answer,
  // since both come back as 201.
  const std::string kPaired = "SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'EdgeNodePaired'";
  EXPECT_EQ(db_.Count(kPaired), 1);

  // A complete operator identity: node, client device, employee and session. The last refusal and
  // the later success both use it.
  const Headers operator_headers = {{"X-Node-Device-ID", "node-1"},
                                    {"X-Client-Device-ID", "pos-1"},
                                    {"X-Actor-Employee-ID", "emp-1"},
                                    {"X-Session-ID", "sess-1"}};
  struct Refusal {
    std::string name;
    Headers headers;
    int status;
    std::string code;
  };
  // The cases climb step by step: without headers the request is invalid, with only a node it
  // lacks a session, and with a full identity it still lacks the right. Each step gets a different
  // status and code.
  const Refusal refusals[] = {
      {"no identity headers at all", {}, 400, "VALIDATION_FAILED"},
      {"only the node", {{"X-Node-Device-ID", "node-1"}}, 401, "SESSION_REQUIRED"},
      {"an operator whose role lacks the right", operator_headers, 403, "PERMISSION_DENIED"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // The code names the same node but another restaurant, which makes this a move and not a
    // repeat of the first pairing.
    ApiRecorder rec = Serve(tree, "POST", "/system/pair", R"({"pairing_code":"NVPOS:rest-2:node-1"})", r.headers);
    EXPECT_EQ(rec.status(), r.status) << rec.body();
    EXPECT_EQ(Code(rec), r.code);
    // A refusal must leave the stored identity and the outbox as they were, so both are checked
    // after every case.
    EXPECT_EQ(db_.Text("SELECT restaurant_id FROM edge_node_identity"), "rest-1");
    EXPECT_EQ(db_.Count(kPaired), 1);
  }

  // The grant is the only thing that changes between the 403 above and the 201 below; the headers
  // and the code are the same.
  db_.Grant({"pos.sync.retry_failed"});
  ApiRecorder moved = Serve(tree, "POST", "/system/pair", R"({"pairing_code":"NVPOS:rest-2:node-1"})",
                            operator_headers);
  ASSERT_EQ(moved.status(), 201) << moved.body();
  EXPECT_EQ(Body(moved)["restaurant_id"], "rest-2");
  // One row from the first pairing and one from the move. The repeated pairing and the three
  // refusals added none.
  EXPECT_EQ(db_.Count(kPaired), 2);
}

TEST_F(SystemHandlersTest, ProvisioningStatusAsksTheCloudOnlyWhilePendingApproval) {
  HandlerFunc tree = Tree("https://cloud.example");

  ApiRecorder fresh = Serve(tree, "GET", "/system/provisioning-status");
  ASSERT_EQ(fresh.status(), 200) << fresh.body();
  EXPECT_EQ(Body(fresh)["status"], "not_configured");
  // A node that has not registered is not waiting for approval, so the handler answers from the
  // stored view and the cloud is left alone.
  EXPECT_EQ(cloud_->assignment_calls, 0);

  ApiRecorder registered = Serve(tree, "POST", "/system/provisioning/register-cloud",
                                 R"({"cloud_url":"https://cloud.example","display_name":"Bar","app_version":"1.4.2"})");
  ASSERT_EQ(registered.status(), 200) << registered.body();
  EXPECT_EQ(Body(registered)["status"], "pending_admin_approval");
  EXPECT_EQ(cloud_->register_calls, 1);
  // This poll happens inside the registration itself, since the route makes no separate call for
  // it. The counts below therefore start from 1.
  EXPECT_EQ(cloud_->assignment_calls, 1) << "a registration polls once";

  for (int i = 1; i <= 2; ++i) {
    ApiRecorder pending = Serve(tree, "GET", "/system/provisioning-status");
    ASSERT_EQ(pending.status(), 200) << pending.body();
    EXPECT_EQ(Body(pending)["status"], "pending_admin_approval");
    // After the registration's own poll the first read makes 2 calls in total and the second makes
    // 3.
    EXPECT_EQ(cloud_->assignment_calls, 1 + i) << "one cloud request per read";
  }
  // The startup status reads the cloud address without polling; otherwise the total of 4 further
  // down would be higher.
  EXPECT_EQ(Body(Serve(tree, "GET", "/system/startup-status"))["cloud_origin"], "https://cloud.example");

  // The poll's own refusal is the answer: an assignment that would move the node to another cloud.
  cloud_->assignment = CloudAssignmentStatus{
      .Status = "assigned", .RestaurantID = "rest-1", .CloudURL = "https://elsewhere.example"};
  ApiRecorder moved = Serve(tree, "GET", "/system/provisioning-status");
  // The stored view was read without trouble, yet the answer is the poll's error: the handler does
  // not fall back to the view it already had.
  EXPECT_EQ(moved.status(), 400) << moved.body();
  EXPECT_EQ(Code(moved), "VALIDATION_FAILED");
  // 1 call from the registration, 2 from the loop and 1 from the refused read.
  EXPECT_EQ(cloud_->assignment_calls, 4);

  // Any other state is answered from the row alone.
  db_.Exec("UPDATE edge_provisioning_state SET status = 'error', last_error = 'cloud said no'");
  ApiRecorder failed = Serve(tree, "GET", "/system/provisioning-status");
  ASSERT_EQ(failed.status(), 200) << failed.body();
  EXPECT_EQ(Body(failed)["status"], "error");
  // Still 4: only the pending state leads to a poll. The stored error is reported as data in a
  // 200, not as a failed request.
  EXPECT_EQ(cloud_->assignment_calls, 4);
}

TEST_F(SystemHandlersTest, RegisterCloudBodyIsDecodedStrictly) {
  HandlerFunc tree = Tree("https://cloud.example");
  // Each body breaks the decoding in its own way: a key the command does not know, a number where
  // a string is expected, and text that is not JSON at all.
  const std::pair<std::string, std::string> bodies[] = {
      {"unknown member", R"({"cloud_url":"https://cloud.example","display_name":"Bar","app_version":"1","token":"x"})"},
      {"wrong type", R"({"cloud_url":"https://cloud.example","display_name":7,"app_version":"1"})"},
      {"not JSON", "cloud_url=https://cloud.example"},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    ApiRecorder rec = Serve(tree, "POST", "/system/provisioning/register-cloud", body);
    EXPECT_EQ(rec.status(), 400) << rec.body();
    EXPECT_EQ(Code(rec), "VALIDATION_FAILED");
  }
  // Decoding fails before the service is called, so no registration goes out and no provisioning
  // row is created.
  EXPECT_EQ(cloud_->register_calls, 0);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM edge_provisioning_state"), 0);
}

}  // namespace norva::posapi::system_handlers_test
