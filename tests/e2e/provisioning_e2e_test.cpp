// Provisioning end to end: the real runtime with a cloud URL pointing at the fake cloud, its
// provisioning worker registering the node, and the system routes following it until it is paired.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "backend/terminal/app/provisioning.h"
#include "backend/terminal/store/repository.h"
#include "testing/site.h"

namespace norva::edgeruntime::provisioning_e2e_test {

using namespace std::chrono_literals;

class ProvisioningEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The restaurant is known locally; the node has no identity yet.
  void SetUp() override {
    StartSeeded(testkit::kSiteSeedSQL,
                R"("POS_CLOUD_SYNC_URL": ")" + cloud_.URL() +
                    R"(", "POS_CLOUD_ALLOW_INSECURE_HTTP": true, "POS_PROVISIONING_POLL_INTERVAL": "20ms")");
  }

  nlohmann::json Get(const std::string& path) {
    auto r = Client().Get(path);
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // Reads the provisioning status until it has the wanted status (bounded, so a fault fails the test
  // instead of hanging it).
  nlohmann::json WaitForStatus(const std::string& status) {
    nlohmann::json view;
    for (int i = 0; i < 500; ++i) {
      view = Get("/api/v1/system/provisioning-status");
      if (view.is_object() && view.value("status", "") == status) return view;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "status never became " << status << ": " << view.dump();
    return view;
  }

  terminal::fake_cloud_test::FakeCloud cloud_;
};

TEST_F(ProvisioningEndToEndTest, WorkerRegistersAndTheNodePairsOnceAssigned) {
  const nlohmann::json pending = WaitForStatus("pending_admin_approval");
  const std::string node = pending.value("node_device_id", "");
  ASSERT_FALSE(node.empty());
  EXPECT_EQ(cloud_.Registered().front(), node);

  auto before = Get("/api/v1/system/startup-status");
  EXPECT_EQ(before.value("paired", true), false);
  EXPECT_EQ(before.value("cloud_origin", ""), cloud_.URL());

  cloud_.Assign(node, {.RestaurantID = "rest-1",
                       .CloudURL = cloud_.URL() + "/",
                       .Token = "tok-e2e",
                       .DisplayName = "Bar",
                       .DisplayNameVersion = 1});
  const nlohmann::json paired = WaitForStatus("paired");
  EXPECT_EQ(paired.value("paired", false), true);
  EXPECT_EQ(paired.value("restaurant_id", ""), "rest-1");
  EXPECT_FALSE(paired.contains("credentials_token"));
  EXPECT_EQ(paired.dump().find("tok-e2e"), std::string::npos);

  auto pairing = Get("/api/v1/system/pairing-status");
  EXPECT_EQ(pairing.value("paired", false), true);
  EXPECT_EQ(pairing.value("node_device_id", ""), node);
  auto startup = Get("/api/v1/system/startup-status");
  EXPECT_EQ(startup.value("paired", false), true);
  EXPECT_EQ(startup.value("restaurant_id", ""), "rest-1");
  EXPECT_EQ(startup.value("sales_point_ready", true), false);  // bootstrap not verified yet

  // The paired node is not re-paired from the LAN without an operator.
  auto c = Client();
  auto repair = c.Post("/api/v1/system/pair", R"({"pairing_code":"NVPOS:rest-1:node-1"})", "application/json");
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->status, 400) << repair->body;
  EXPECT_EQ(Get("/api/v1/system/pairing-status").value("node_device_id", ""), node);

  // What the pairing wrote: the identity, the node's own device row, its producer and a local-only
  // "EdgeNodePaired" event with its outbox row.
  EXPECT_EQ(TextDb("SELECT node_device_id || '|' || restaurant_id || '|' || status FROM edge_node_identity "
                 "WHERE id = 'local'"),
            node + "|rest-1|paired");
  EXPECT_EQ(TextDb("SELECT restaurant_id || '|' || type || '|' || active FROM devices WHERE id = ?", {node}),
            "rest-1|edge-node|1");
  EXPECT_EQ(TextDb("SELECT node_device_id FROM edge_sync_producer WHERE producer_id = ?", {node}), node);
  const std::string command =
      TextDb("SELECT command_id FROM local_event_log WHERE event_type = 'EdgeNodePaired' AND aggregate_id = ?", {node});
  EXPECT_FALSE(command.empty());
  EXPECT_EQ(TextDb("SELECT aggregate_type || '|' || aggregate_id || '|' || sync_direction || '|' || status "
                 "FROM pos_sync_outbox WHERE command_type = 'EdgeNodePaired' AND command_id = ?",
                 {command}),
            "EdgeNode|" + node + "|local_only|pending");

  // The assignment's cloud URL went into the configuration file with the sync sender turned on; the
  // other settings stayed.
  const auto saved = nlohmann::json::parse(testing::ReadFile(ConfigPath()));
  EXPECT_EQ(saved.value("POS_CLOUD_SYNC_URL", ""), cloud_.URL());
  EXPECT_EQ(saved.value("POS_SYNC_SENDER_ENABLED", false), true);
  EXPECT_EQ(saved.value("POS_PROVISIONING_POLL_INTERVAL", ""), "20ms");
}

// After the cloud has confirmed every acknowledgement, the bootstrap is verified and the node reports
// itself ready to sell once a sales point is bound to it and an employee has a PIN.
TEST_F(ProvisioningEndToEndTest, VerifiedBootstrapMakesThePairedNodeReady) {
  const std::string node = WaitForStatus("pending_admin_approval").value("node_device_id", "");
  ASSERT_FALSE(node.empty());
  cloud_.Assign(node, {.RestaurantID = "rest-1", .Token = "tok-e2e", .DisplayName = "Bar", .DisplayNameVersion = 1});
  EXPECT_EQ(WaitForStatus("paired").value("ready", true), false);
  // The status route reports "paired" from the identity as soon as the pairing is written; the stored
  // provisioning state follows within a poll. Stop only once it has, so that what this test leaves
  // behind is judged against a paired state.
  std::string stored;
  for (int i = 0; i < 500 && stored != "paired"; ++i) {
    stored = TextDb("SELECT status FROM edge_provisioning_state WHERE id = 'local'");
    if (stored != "paired") std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stored, "paired");
  Stop();

  {
    // What the cloud sync leaves behind (it is not part of this node yet): every stream applied and its
    // package confirmed; the site's master data has a sales point for this node and an employee's PIN.
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    const Context ctx = Context::Background();
    auto seeded = (*db)->ExecContext(
        ctx, "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
             "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', 't', 't');"
             "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
             "VALUES ('t-1', 'rest-1', 'sec-1', 'T1', 4, 1, 't', 't');"
             "INSERT INTO sales_points (id, restaurant_id, name, analytics_tag, default_table_id, edge_node_device_id, "
             "is_active, created_at, updated_at) VALUES ('sp-1', 'rest-1', 'Bar', 'bar', 't-1', '" + node +
             "', 1, 't', 't');"
             "UPDATE employees SET pin_hash = 'pin.pbkdf2.sha256:v1:1000:c2FsdC0xMjM0:a2V5' WHERE id = 'emp-1';");
    ASSERT_TRUE(seeded) << seeded.error().message();
    auto repo = posstore::NewRepository(*db, posstore::WithTerminalRepository(terminal::store::NewRepository(*db)));
    std::vector<std::string> packages;
    for (const char* stream : {"currencies", "restaurants", "devices", "staff", "floor", "catalog", "menu",
                               "pricing_policy", "sales_points", "restaurant_sections", "payment_methods", "recipes",
                               "inventory_reference", "suppliers", "proposal_feedback", "receipt_templates",
                               "printers"}) {
      const std::string name(stream);
      ASSERT_TRUE(repo->UpsertMasterDataSyncState(ctx, posstore::MasterDataSyncState{.ID = "st-" + name,
                                                                                     .RestaurantID = "rest-1",
                                                                                     .NodeDeviceID = node,
                                                                                     .StreamName = name,
                                                                                     .Direction = "cloud_to_edge",
                                                                                     .SyncMode = "full_snapshot",
                                                                                     .LastCloudVersion = 1,
                                                                                     .Status = "applied",
                                                                                     .CreatedAt = "t",
                                                                                     .UpdatedAt = "t"}));
      ASSERT_TRUE(repo->UpsertMasterDataPackageACK(ctx, posstore::MasterDataPackageACK{
                                                            .PackageID = "pkg-" + name,
                                                            .NodeDeviceID = node,
                                                            .StreamName = name,
                                                            .CloudVersion = 1,
                                                            .PayloadSHA256 = std::string(64, 'a'),
                                                            .CanonicalStateSHA256 = std::string(64, 'b'),
                                                            .CanonicalVersion = "json-c14n-v1",
                                                            .AppliedAt = "2024-05-01T10:00:00Z"}));
      packages.push_back("pkg-" + name);
    }
    ASSERT_TRUE(repo->ConfirmMasterDataPackageACKs(ctx, packages));
    auto service = terminal::app::NewService({repo, std::make_shared<sqlite::TxManager>(*db),
                                              std::make_shared<idgen::UUIDGenerator>(),
                                              std::make_shared<clock::SystemClock>()},
                                             terminal::app::ServiceSettings{});
    auto confirmed = service->ConfirmBootstrapVerification(ctx);
    ASSERT_TRUE(confirmed) << confirmed.error().message();
    (void)(*db)->Close();
  }
  EXPECT_EQ(TextDb("SELECT CAST(bootstrap_verified AS TEXT) FROM edge_provisioning_state WHERE id = 'local'"), "1");

  ASSERT_NO_FATAL_FAILURE(Start());
  auto startup = Get("/api/v1/system/startup-status");
  EXPECT_EQ(startup.value("paired", false), true);
  EXPECT_EQ(startup.value("node_device_id", ""), node);
  EXPECT_EQ(startup.value("sales_point_ready", false), true) << startup.dump();
  EXPECT_EQ(startup.value("employees_ready", false), true) << startup.dump();
  EXPECT_EQ(Get("/api/v1/system/provisioning-status").value("ready", false), true);
}

}  // namespace norva::edgeruntime::provisioning_e2e_test

namespace norva::edgeruntime::provisioning_e2e_test {

// A paired node whose configuration has no cloud URL: start-up hands the URL stored at pairing to the
// pairing hook, which saves it into the configuration file.
class CloudURLBackfillTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    StartSeeded(testkit::kSiteSeedSQL);
    Stop();
    ExecDb(std::string(e2e_test::kPairedNodeSQL) +
           "INSERT INTO edge_provisioning_state (id, node_device_id, cloud_url, restaurant_id, status, created_at, "
           "updated_at) VALUES ('local', 'node-1', 'https://cloud.example.com', 'rest-1', 'paired', "
           "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z')");
  }
  std::string Log() const { return testing::ReadFile((dir_.path() / "data" / "logs" / "pos-edge.log").string()); }
};

TEST_F(CloudURLBackfillTest, AFailedBackfillIsRecordedAndStartUpGoesOn) {
  // Read through /proc/self/fd the configuration loads, but nothing can be created beside it, so the
  // hook's save fails.
  const int fd = ::open(ConfigPath().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string before = testing::ReadFile(ConfigPath());
  options_.ConfigPath = "/proc/self/fd/" + std::to_string(fd);
  Start();
  auto health = Client().Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  Stop();
  ::close(fd);

  const std::string log = Log();
  const std::string record =
      "level=WARN msg=\"Norva.Edge.Backend Cloud URL backfill from prior pairing failed\" operation=pos.startup "
      "action=cloud_url.backfill result=failed error_code=EDGE_CLOUD_URL_BACKFILL_FAILED "
      "internal_error=\"write config file " + options_.ConfigPath + ": ";
  const auto at = log.find(record);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(record, at + 1), std::string::npos);  // one attempt
  EXPECT_EQ(testing::ReadFile(ConfigPath()), before);
}

TEST_F(CloudURLBackfillTest, TheStoredURLGoesIntoTheConfiguration) {
  Start();
  Stop();
  const auto saved = nlohmann::json::parse(testing::ReadFile(ConfigPath()));
  EXPECT_EQ(saved.value("POS_CLOUD_SYNC_URL", ""), "https://cloud.example.com");
  EXPECT_EQ(saved.value("POS_SYNC_SENDER_ENABLED", false), true);
  EXPECT_EQ(Log().find("backfill"), std::string::npos);
}

}  // namespace norva::edgeruntime::provisioning_e2e_test
