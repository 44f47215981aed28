// Provisioning end to end: the real runtime with a cloud URL pointing at the fake cloud, its
// provisioning worker registering the node, and the system routes following it until it is paired.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/edgeruntime/runtime.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/store_test_site.h"
#include "backend/terminal/app/fake_cloud_test.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::provisioning_e2e_test {

using namespace std::chrono_literals;

// Runs the real runtime twice over one temporary database: the first start creates it, the second
// works on it after the restaurant has been seeded. The tests then watch the node only through its
// HTTP routes.
class ProvisioningEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string config = (dir_.path() / "config.json").string();
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The 20 ms poll
    // interval keeps the wait for each worker pass short.
    testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() +
                                   R"(", "POS_CLOUD_SYNC_URL": ")" + cloud_.URL() +
                                   R"(", "POS_CLOUD_ALLOW_INSECURE_HTTP": true, "POS_PROVISIONING_POLL_INTERVAL": "20ms"})");
    options_ = Options{config, 2s, nullptr, std::vector<PluginRegistration>{}};
    // This start is only there to create the database with its tables; the seed statements below
    // need them.
    auto first = Runtime::Start(&ctx_, options_);
    ASSERT_TRUE(first) << first.error().message();
    (*first)->Stop();
    ASSERT_TRUE((*first)->Wait());
    // The restaurant is known locally; the node has no identity yet.
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    // Seeded while no runtime is running, so the second start finds the restaurant already in
    // place.
    auto seeded = (*db)->ExecContext(Context::Background(), sqlite::store_test_db::kSiteSeedSQL);
    ASSERT_TRUE(seeded) << seeded.error().message();
    (void)(*db)->Close();
    auto rt = Runtime::Start(&ctx_, options_);
    ASSERT_TRUE(rt) << rt.error().message();
    rt_ = *rt;
    // The port really bound follows the last colon of the address: one ending in ":40123" gives
    // 40123.
    port_ = std::stoi(rt_->Addr().substr(rt_->Addr().rfind(':') + 1));
  }
  void TearDown() override {
    // The runtime is null when an assertion in SetUp ended it early, yet TearDown still runs.
    if (rt_) {
      rt_->Stop();
      EXPECT_TRUE(rt_->Wait());
    }
  }

  std::string DbPath() const { return (dir_.path() / "data" / "pos-edge.db").string(); }
  nlohmann::json Get(const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    auto r = c.Get(path);
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, 200) << r->body;
    // Parsing without exceptions turns a malformed body into a discarded value, which
    // WaitForStatus skips because it is not an object.
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  // Reads the provisioning status until it has the wanted status (bounded, so a fault fails the test
  // instead of hanging it).
  nlohmann::json WaitForStatus(const std::string& status) {
    nlohmann::json view;
    for (int i = 0; i < 500; ++i) {
      // 500 rounds with a 10 ms pause give at least 5 s, plus the time of the requests themselves.
      view = Get("/api/v1/system/provisioning-status");
      if (view.is_object() && view.value("status", "") == status) return view;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "status never became " << status << ": " << view.dump();
    return view;
  }

  // Members are destroyed in reverse order, so the runtime goes before the folder holding its
  // database and before the cloud it calls.
  terminal::fake_cloud_test::FakeCloud cloud_;
  norva::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  Options options_;
  std::shared_ptr<Runtime> rt_;
  int port_ = 0;
};

TEST_F(ProvisioningEndToEndTest, WorkerRegistersAndTheNodePairsOnceAssigned) {
  // Nothing in the test triggers the registration; reaching this status shows that the worker did
  // it on its own schedule.
  const nlohmann::json pending = WaitForStatus("pending_admin_approval");
  const std::string node = pending.value("node_device_id", "");
  ASSERT_FALSE(node.empty());
  // The id the cloud received must be the one the node reports about itself.
  EXPECT_EQ(cloud_.Registered().front(), node);

  auto before = Get("/api/v1/system/startup-status");
  // The fallback is the opposite of the expected value, so a missing "paired" member fails the
  // check too.
  EXPECT_EQ(before.value("paired", true), false);
  EXPECT_EQ(before.value("cloud_origin", ""), cloud_.URL());

  // Only the cloud's side changes here. The node learns of it on a later worker pass, hence the
  // second wait.
  cloud_.Assign(node, {.RestaurantID = "rest-1", .Token = "tok-e2e", .DisplayName = "Bar", .DisplayNameVersion = 1});
  const nlohmann::json paired = WaitForStatus("paired");
  EXPECT_EQ(paired.value("paired", false), true);
  EXPECT_EQ(paired.value("restaurant_id", ""), "rest-1");
  EXPECT_FALSE(paired.contains("credentials_token"));
  // Searches the whole answer, so the token is caught under any member name.
  EXPECT_EQ(paired.dump().find("tok-e2e"), std::string::npos);

  auto pairing = Get("/api/v1/system/pairing-status");
  EXPECT_EQ(pairing.value("paired", false), true);
  EXPECT_EQ(pairing.value("node_device_id", ""), node);
  auto startup = Get("/api/v1/system/startup-status");
  EXPECT_EQ(startup.value("paired", false), true);
  EXPECT_EQ(startup.value("restaurant_id", ""), "rest-1");
  EXPECT_EQ(startup.value("sales_point_ready", true), false);  // bootstrap not verified yet

  // The paired node is not re-paired from the LAN without an operator.
  httplib::Client c("127.0.0.1", port_);
  auto repair = c.Post("/api/v1/system/pair", R"({"pairing_code":"NVPOS:rest-1:node-1"})", "application/json");
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->status, 400) << repair->body;
  // The refused request must also leave the identity as it was.
  EXPECT_EQ(Get("/api/v1/system/pairing-status").value("node_device_id", ""), node);
}

}  // namespace norva::edgeruntime::provisioning_e2e_test
