// Cloud provisioning of a fresh node against the fake cloud over HTTP, on a migrated database: from
// registration to the local pairing, with the rules the node applies to cloud addresses.

#include "backend/terminal/app/provisioning.h"

#include <gtest/gtest.h>

#include "backend/auth/store/repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/endpoint/endpoint.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/reference/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "backend/terminal/app/startup_status.h"
#include "backend/terminal/cloudhttp/client.h"
#include "backend/terminal/store/repository.h"
#include "backend/topology/store/repository.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::terminal::app::provisioning_test {

using namespace std::chrono_literals;
using namespace domainerror;
using fake_cloud_test::Assignment;
using fake_cloud_test::FakeCloud;

// A restaurant with a PIN-ready employee and a hall section with one table; the node itself is not
// known yet.
constexpr char kSeed[] =
    "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
    "VALUES ('rest-1', 'Main', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
    "VALUES ('role-1', 'Cashier', '{}', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
    "VALUES ('emp-1', 'rest-1', 'role-1', 'Anna', 'pin.pbkdf2.sha256:v1:1:x:y', 1, '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z');"
    "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
    "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
    "VALUES ('t-1', 'rest-1', 'sec-1', 'T1', 4, 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";

// Each test gets its own database, fake cloud, clock, log and device service, and builds
// provisioning services over them with MakeService. What one service stores therefore stays
// visible to the next one in the same test. Members are built in declaration order, so the
// database comes before the repositories and the transaction manager, and these before the device
// service.
class ProvisioningTest : public ::testing::Test {
 protected:
  // The seed brings rest-1 but no rest-9, which is what separates an assignment that pairs at once
  // from one that has to wait.
  void SetUp() override { db_.Exec(kSeed); }

  // Reads the stored row past the service, so a test sees what was saved and not only what was
  // returned. The row must have been written before: a missing one marks the test failed and
  // yields a default state, and the following checks still run.
  EdgeProvisioningState Row() {
    auto row = repo_->GetEdgeProvisioningState(ctx_);
    EXPECT_TRUE(row) << row.error().message();
    return row.value_or(EdgeProvisioningState{});
  }

  // A provisioning service over the composite; the cloud client speaks real HTTP.
  std::shared_ptr<Service> MakeService(std::string configured_url, bool allow_http = true) {
    ServiceSettings settings;
    settings.Cloud = cloudhttp::NewCloudClient({.Timeout = 5s, .AllowInsecureHTTP = allow_http});
    settings.CloudURL = std::move(configured_url);
    settings.Pair = [devices = devices_](const Context& c, const PairEdgeNodeCommand& cmd) {
      return devices->PairEdgeNode(c, cmd);
    };
    // Takes the place of writing the runtime configuration: it keeps each URL in call order and
    // reports success. It captures the fixture, so a service must not outlive the test.
    settings.PersistCloudURL = [this](const Context&, std::string_view url) {
      persisted_.emplace_back(url);
      return Status{};
    };
    // Trace is the level of a repeated failure, so a higher threshold would hide the second line
    // that FailedRegistrationIsStoredAndRepeatedQuietly looks for.
    settings.Logger = logging::NewJSONLogger(log_, logging::kLevelTrace);
    settings.AllowInsecureHTTP = allow_http;
    return NewService({repo_, tx_, ids_, clock_}, std::move(settings));
  }

  testkit::MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())),
      posstore::WithTopologyRepository(topology::store::NewRepository(db_.db())));
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<idgen::SequenceGenerator> ids_ = std::make_shared<idgen::SequenceGenerator>();
  std::shared_ptr<sqlite::TxManager> tx_ = std::make_shared<sqlite::TxManager>(db_.db());
  std::shared_ptr<DeviceService> devices_ =
      NewDeviceService({repo_, tx_, ids_, clock_}, testkit::SiteTestSessions(clock_));
  std::shared_ptr<logging::CaptureWriter> log_ = std::make_shared<logging::CaptureWriter>();
  std::vector<std::string> persisted_;
  FakeCloud cloud_;
  Context ctx_ = Context::Background();
};

TEST_F(ProvisioningTest, FreshNodeRegistersIsAssignedAndPairs) {
  auto service = MakeService(cloud_.URL());

  // A fresh node: a new node device id, the configured URL, nothing asked of the cloud yet.
  auto first = service->GetStatus(ctx_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "not_configured");
  EXPECT_EQ(first->CloudURL, cloud_.URL());
  EXPECT_FALSE(first->Paired);
  const std::string node = first->NodeDeviceID;
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(cloud_.RegisterCalls(), 0);

  // Registration, then one poll: waiting for an administrator.
  auto registered = service->RegisterCloud(ctx_, "", "  ", " 1.4.2 ");
  ASSERT_TRUE(registered) << registered.error().message();
  EXPECT_EQ(registered->Status, "pending_admin_approval");
  // The id GetStatus handed out is the one registered, so it was kept and not drawn again.
  EXPECT_EQ(cloud_.Registered(), std::vector<std::string>{node});
  EXPECT_EQ(cloud_.LastContentType(), "application/json");
  // The comparison is on exact text, member order included. The blank display name turns into the
  // default POS Terminal, and the version loses the spaces around 1.4.2.
  EXPECT_EQ(cloud_.LastRegisterBody(),
            R"({"node_device_id":")" + node + R"(","display_name":"POS Terminal","app_version":"1.4.2"})");
  EXPECT_EQ(cloud_.AssignmentCalls(), 1);

  // Still pending: the updated time moves.
  clock_->Advance(3s);
  auto pending = service->PollAssignment(ctx_);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(pending->Status, "pending_admin_approval");
  // The status did not change, yet the row carries 10:00:03, the time after the advance, so a poll
  // without news still writes.
  EXPECT_EQ(Row().UpdatedAt, clock_->Now());

  // Assigned to a restaurant the node holds: credentials and URL stored, paired at once.
  cloud_.Assign(node, Assignment{.RestaurantID = "rest-1",
                                 .CloudURL = cloud_.URL() + "/edge/",
                                 .Token = "tok-secret-1",
                                 .DisplayName = " Bar 1 ",
                                 .DisplayNameVersion = 2,
                                 .LifecycleState = "active"});
  clock_->Advance(3s);
  auto assigned = service->PollAssignment(ctx_);
  ASSERT_TRUE(assigned) << assigned.error().message();
  // rest-1 is in the seed, so one poll stores the assignment and completes the pairing; for an
  // unknown restaurant it would stop at assigned_downloading_snapshot.
  EXPECT_EQ(assigned->Status, "paired");
  EXPECT_TRUE(assigned->Paired);
  EXPECT_FALSE(assigned->Ready);  // the bootstrap is not verified yet
  EXPECT_EQ(assigned->RestaurantID, "rest-1");
  EXPECT_EQ(assigned->DisplayName, "Bar 1");

  const EdgeProvisioningState row = Row();
  EXPECT_EQ(row.CloudURL, cloud_.URL() + "/edge");
  EXPECT_EQ(row.CredentialsType, "bearer");
  EXPECT_EQ(row.CredentialsToken, "tok-secret-1");
  EXPECT_EQ(row.DisplayNameVersion, 2);
  EXPECT_FALSE(row.BootstrapVerified);
  // Exactly one entry: the URL was handed over once, in the same form without the trailing slash
  // as the row holds, and not during registration or the pending poll.
  EXPECT_EQ(persisted_, std::vector<std::string>{cloud_.URL() + "/edge"});
  // The node's requests never carry credentials; the token is neither serialised nor logged.
  EXPECT_EQ(cloud_.LastAuthorization(), "");
  EXPECT_EQ(json::EncodeText(row).find("tok-secret"), std::string::npos);
  EXPECT_EQ(log_->Text().find("tok-secret"), std::string::npos);
  // Also gives the check above its worth: a log that captured nothing would have no token in it
  // either.
  EXPECT_NE(log_->Text().find("edge provisioning paired"), std::string::npos);

  // The pairing: identity, the node's own device row, its producer and the local-only event.
  EXPECT_EQ(db_.Text("SELECT node_device_id || '|' || restaurant_id || '|' || status FROM edge_node_identity"),
            node + "|rest-1|paired");
  // The columns are joined into one string so that a single comparison covers the row. In SQLite a
  // NULL in any of them makes the whole result NULL, so a missing value cannot pass unnoticed.
  EXPECT_EQ(db_.Text("SELECT restaurant_id || '|' || device_code || '|' || type || '|' || active FROM devices "
                     "WHERE id = '" +
                     node + "'"),
            "rest-1|EDGE-NODE|edge-node|1");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM edge_sync_producer WHERE producer_id = '" + node + "'"), 1);
  EXPECT_EQ(db_.Text("SELECT aggregate_type || '|' || aggregate_id || '|' || sync_direction FROM pos_sync_outbox "
                     "WHERE command_type = 'EdgeNodePaired'"),
            "EdgeNode|" + node + "|local_only");

  // Paired: later polls do not ask the cloud.
  const int asked = cloud_.AssignmentCalls();
  auto again = service->PollAssignment(ctx_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Paired);
  EXPECT_EQ(cloud_.AssignmentCalls(), asked);

  // Start-up status: paired, the cloud's origin; selling waits for the verified bootstrap.
  db_.Exec(
      "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, edge_node_device_id, "
      "created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Bar', 'bar', 't-1', '" +
      node + "', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  // The pointers are borrowed from the fixture and the local service, and the same inputs serve
  // both calls below. The spaces around 7.0 are there to be trimmed by GetStartupStatus.
  StartupStatusInputs in{.Devices = devices_.get(),
                         .Provisioning = service.get(),
                         .Reader = repo_.get(),
                         .EdgeVersion = "1.4.2",
                         .CloudVersion = [] { return std::string(" 7.0 "); },
                         .SessionEpoch = [] { return std::string("epoch-x"); },
                         .OriginOf = [](std::string_view url) { return endpoint::NormalizeHTTPOriginOrRaw(url); }};
  auto startup = GetStartupStatus(ctx_, in);
  ASSERT_TRUE(startup) << startup.error().message();
  EXPECT_TRUE(startup->Paired);
  EXPECT_EQ(startup->NodeDeviceID, node);
  EXPECT_EQ(startup->CloudOrigin, cloud_.URL());
  EXPECT_EQ(startup->CloudVersion, "7.0");
  EXPECT_EQ(startup->SessionEpoch, "epoch-x");
  // The sales point bound to this node and the PIN hash of emp-1 are already present, so the
  // unverified bootstrap alone holds both flags at false.
  EXPECT_FALSE(startup->SalesPointReady);
  EXPECT_FALSE(startup->EmployeesReady);
  // Stands in for the bootstrap confirmation of the cloud sync.
  db_.Exec("UPDATE edge_provisioning_state SET bootstrap_verified = 1");
  startup = GetStartupStatus(ctx_, in);
  ASSERT_TRUE(startup) << startup.error().message();
  EXPECT_TRUE(startup->SalesPointReady);
  EXPECT_TRUE(startup->EmployeesReady);
  EXPECT_TRUE(service->GetStatus(ctx_)->Ready);
}

TEST_F(ProvisioningTest, FailedRegistrationIsStoredAndRepeatedQuietly) {
  auto service = MakeService(cloud_.URL());
  cloud_.FailRegistrationWith(500);
  // Both calls must hand the error to the caller; only the logging may differ, because the second
  // failure finds the same state already stored.
  for (int i = 0; i < 2; ++i) {
    auto r = service->RegisterCloud(ctx_, "", "Till", "1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cloud request returned 500");
  }
  EXPECT_EQ(Row().Status, "error");
  EXPECT_EQ(Row().LastError, "cloud request returned 500");
  const auto lines = log_->Lines();
  std::vector<std::string> failures;
  for (const auto& line : lines) {
    if (line.find("edge cloud registration failed") != std::string::npos) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 2u);
  // The first failure moved the stored state, hence WARN and state_change; the identical second
  // one stays at TRACE.
  EXPECT_NE(failures[0].find(R"("level":"WARN")"), std::string::npos) << failures[0];
  EXPECT_NE(failures[0].find(R"("result":"state_change")"), std::string::npos);
  EXPECT_NE(failures[1].find(R"("level":"TRACE")"), std::string::npos) << failures[1];
  EXPECT_NE(failures[1].find(R"("result":"unchanged")"), std::string::npos);

  // Without any cloud URL a registration is refused before anything is asked.
  auto bare = MakeService("");
  // Drops the error status left by the first service, so that the row checked at the end comes
  // from this attempt.
  db_.db()->ExecContext(ctx_, "DELETE FROM edge_provisioning_state").value();
  auto refused = bare->RegisterCloud(ctx_, " ", "", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation));
  EXPECT_EQ(refused.error().message(), "invalid domain operation: cloud_url is required");
  // Row finds a record again after the deletion, so even a refused registration leaves one; it
  // says not_configured, whereas a refused plain-http URL in CloudAddressRules is stored as error.
  EXPECT_EQ(Row().Status, "not_configured");
}

TEST_F(ProvisioningTest, AssignmentWaitsForTheRestaurantsMasterData) {
  auto service = MakeService(cloud_.URL());
  const std::string node = service->GetStatus(ctx_)->NodeDeviceID;
  // Assigned before registering, so the poll inside RegisterCloud already finds it and one call
  // takes the node from fresh to assigned.
  cloud_.Assign(node, Assignment{.RestaurantID = "rest-9", .Token = "tok-9"});
  ASSERT_TRUE(service->RegisterCloud(ctx_, "", "", ""));
  EdgeProvisioningState row = Row();
  EXPECT_EQ(row.Status, "assigned_downloading_snapshot");
  EXPECT_EQ(row.RestaurantID, "rest-9");
  EXPECT_EQ(row.CredentialsToken, "tok-9");
  EXPECT_EQ(row.CloudURL, cloud_.URL());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM edge_node_identity"), 0);

  // With rest-9 still missing the call succeeds and leaves the status as it was, so it can be
  // repeated until the master data is there.
  ASSERT_TRUE(service->TryCompletePairing(ctx_));
  EXPECT_EQ(Row().Status, "assigned_downloading_snapshot");
  db_.Exec(
      "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
      "VALUES ('rest-9', 'Nine', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  // Same call, now with the restaurant row present: pairing goes through using the stored
  // assignment, without another poll from the test.
  ASSERT_TRUE(service->TryCompletePairing(ctx_));
  EXPECT_EQ(Row().Status, "paired");
  EXPECT_EQ(db_.Text("SELECT restaurant_id FROM edge_node_identity"), "rest-9");
}

// The cloud addresses the node accepts: https unless http is allowed for development, and an
// assignment only within the configured origin.
TEST_F(ProvisioningTest, CloudAddressRules) {
  struct Case {
    std::string name;
    std::string assigned_url;  // the assignment's cloud_url
    bool accepted;
  };
  const std::string same_origin = cloud_.URL();
  // Scheme, host and port make up the origin, while the path is free: /v2 on the fake cloud
  // passes, port 1 does not.
  const Case cases[] = {
      {"same origin, other path", same_origin + "/v2", true},
      {"no url in the answer", "", true},
      {"other host", "https://cloud.evil.example/api", false},
      {"other port", "http://127.0.0.1:1", false},
      {"not http at all", "ftp://127.0.0.1/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a row, so GetStatus creates a fresh one and nothing stored by the
    // case before can influence the result.
    db_.Exec("DELETE FROM edge_provisioning_state");
    auto service = MakeService(cloud_.URL());
    const std::string node = service->GetStatus(ctx_)->NodeDeviceID;
    cloud_.Assign(node, Assignment{.RestaurantID = "rest-9", .CloudURL = c.assigned_url, .Token = "tok-x"});
    auto r = service->RegisterCloud(ctx_, "", "", "");
    const EdgeProvisioningState row = Row();
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(row.Status, "assigned_downloading_snapshot");
      EXPECT_EQ(row.CredentialsToken, "tok-x");
      // A URL taken from the assignment gives way to the configured one on the next read.
      EXPECT_EQ(service->GetStatus(ctx_)->CloudURL, cloud_.URL());
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), kErrInvalidDomainOperation)) << r.error().message();
      // Registration itself went through, so the row stays pending; the refused assignment leaves
      // neither its token nor its URL behind.
      EXPECT_EQ(row.Status, "pending_admin_approval");
      EXPECT_EQ(row.CredentialsToken, "");
      EXPECT_EQ(row.CloudURL, cloud_.URL());
    }
  }

  // Without the development setting a plain-http cloud is never contacted.
  db_.Exec("DELETE FROM edge_provisioning_state");
  const int before = cloud_.RegisterCalls();
  auto strict = MakeService(cloud_.URL(), /*allow_http=*/false);
  auto refused = strict->RegisterCloud(ctx_, "", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid domain operation: cloud_url must use https");
  EXPECT_EQ(cloud_.RegisterCalls(), before);
  EXPECT_EQ(Row().Status, "error");

  // A registration keeps to the configured origin.
  db_.Exec("DELETE FROM edge_provisioning_state");
  auto service = MakeService(cloud_.URL());
  const int calls = cloud_.RegisterCalls();
  // The address uses https, so it passes the scheme rule and is refused for its origin alone.
  auto foreign = service->RegisterCloud(ctx_, "https://cloud.evil.example", "", "");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "invalid domain operation: cloud_url is outside the configured cloud origin");
  EXPECT_EQ(cloud_.RegisterCalls(), calls);

  // Ids in the request path are percent-encoded.
  auto client = cloudhttp::NewCloudClient({.AllowInsecureHTTP = true});
  // Calls the client directly with an id made of characters that would otherwise split the path or
  // begin a query. Encoded, it stays one segment: / becomes %2F, ? becomes %3F, the space %20, and
  // the dots remain.
  auto answer = client->AssignmentStatus(ctx_, cloud_.URL(), "a/../b?c d");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(cloud_.LastAssignmentTarget(), "/api/v1/devices/a%2F..%2Fb%3Fc%20d/assignment-status");
  EXPECT_EQ(answer->Status, "pending_admin_approval");
}

// A pairing made on the node itself outranks the provisioning row: the test twice sets the row
// back to pending and expects the identity to win.
TEST_F(ProvisioningTest, LocallyPairedNodeNeverAsksTheCloud) {
  auto service = MakeService(cloud_.URL());
  // Creates the provisioning row first, with a generated id and the configured URL, so that the
  // local pairing has something to conflict with.
  ASSERT_TRUE(service->GetStatus(ctx_));
  ASSERT_TRUE(devices_->PairEdgeNode(ctx_, PairEdgeNodeCommand{.PairingCode = "NVPOS:rest-1:node-local"}));
  db_.Exec("UPDATE edge_provisioning_state SET status = 'pending_admin_approval'");

  auto status = service->GetStatus(ctx_);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Paired);
  EXPECT_EQ(status->Status, "paired");
  // GetStatus may have corrected the row, so it is set back again to make the poll deal with the
  // mismatch by itself.
  db_.Exec("UPDATE edge_provisioning_state SET status = 'pending_admin_approval'");
  auto polled = service->PollAssignment(ctx_);
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->Paired);
  EXPECT_EQ(polled->NodeDeviceID, "node-local");
  EXPECT_EQ(Row().NodeDeviceID, "node-local");
  EXPECT_EQ(Row().Status, "paired");
  EXPECT_EQ(cloud_.AssignmentCalls(), 0);

  // The paired node's stored URL goes to the runtime configuration at start-up.
  ASSERT_TRUE(service->BackfillPairedCloudURL(ctx_));
  EXPECT_EQ(persisted_, std::vector<std::string>{cloud_.URL()});
}

// The cloud-owned display name only moves forward in version, from an assignment or an exchange.
TEST_F(ProvisioningTest, DisplayNameVersionOnlyGrows) {
  auto service = MakeService(cloud_.URL());
  // No row exists before the first GetStatus, and an identity update does not create one.
  EXPECT_TRUE(Is(testkit::RefusalOf(service->ApplyTerminalIdentity(ctx_, "Bar", 1, "")), kErrNotFound));
  const std::string node = service->GetStatus(ctx_)->NodeDeviceID;
  // Version 5 is above the new row's version, so name and lifecycle state are taken, the name
  // trimmed.
  ASSERT_TRUE(service->ApplyTerminalIdentity(ctx_, " Bar 5 ", 5, "suspended"));
  EXPECT_EQ(Row().DisplayName, "Bar 5");
  EXPECT_EQ(Row().LifecycleState, "suspended");

  // Version 3 is below the stored 5, so the registration still succeeds, but the name Old is
  // dropped.
  cloud_.Assign(node, Assignment{.RestaurantID = "rest-9", .DisplayName = "Old", .DisplayNameVersion = 3});
  ASSERT_TRUE(service->RegisterCloud(ctx_, "", "", ""));
  EXPECT_EQ(Row().DisplayName, "Bar 5");
  EXPECT_EQ(Row().DisplayNameVersion, 5);

  ASSERT_TRUE(service->ApplyTerminalIdentity(ctx_, "Same", 5, "active"));
  EXPECT_EQ(Row().DisplayName, "Bar 5");
  ASSERT_TRUE(service->ApplyTerminalIdentity(ctx_, "Bar 6", 6, " "));
  EXPECT_EQ(Row().DisplayName, "Bar 6");
  EXPECT_EQ(Row().DisplayNameVersion, 6);
  // Covers two rules at once: the active sent with the equal version 5 was not applied, and the
  // blank state sent with version 6 kept the stored one.
  EXPECT_EQ(Row().LifecycleState, "suspended");
}

}  // namespace norva::terminal::app::provisioning_test
