// Delivery sync end to end. The running back-end shows the cloud's diagnostics stored in its database
// over GET /delivery/orders/{id}/sync-diagnostic and .../sync-diagnostics, pages them with a cursor,
// refuses another order's cursor and answers 404 for an order without any. Paired with the stub cloud
// on a site with UUIDv7 ids, its sync sender discovers the node's delivery assignment and advertises
// what it executes.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/delivery/app/service.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "tests/e2e/delivery_sync_seed_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::delivery_sync_e2e_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace seed = delivery_sync_seed_test;
namespace fx = delivery::testing;

std::string DiagnosticSQL(const std::string& order, int version, int fact, const std::string& reason) {
  return "INSERT INTO delivery_sync_diagnostics (tenant_id, server_id, integration_id, restaurant_id, "
         "delivery_order_id, target_node_id, assignment_generation, source_order_version, latest_fact_sequence, "
         "latest_event_sequence, sync_state, sync_fact_id, stage, reason_code, diagnostic_hash, diagnostic_json, "
         "received_at, acknowledged_at) VALUES ('t', 's', 'i', 'rest-1', '" + order + "', 'node-1', 1, " +
         std::to_string(version) + ", " + std::to_string(fact) + ", " + std::to_string(fact) +
         ", 'diverged', 'f', 'rejected', '" + reason + "', '" + std::string(64, 'a') +
         "', '{}', '2026-12-16T10:00:00.5Z', '2026-12-16T10:01:00Z');";
}

class DeliverySyncEndToEndTest : public e2e_test::BackendTest {};

TEST_F(DeliverySyncEndToEndTest, DiagnosticsAreShownAndPaged) {
  ASSERT_NO_FATAL_FAILURE(StartSeeded(
      std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + testkit::GrantSQL({delivery::app::kPermissionManage}) +
      ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';" +
      DiagnosticSQL("do-1", 1, 1, "PROVIDER_REJECTED") + DiagnosticSQL("do-1", 2, 1, "PROVIDER_REJECTED") +
      DiagnosticSQL("do-1", 3, 2, "SOMETHING_ELSE") + DiagnosticSQL("do-2", 1, 1, "PROVIDER_REJECTED")));
  const std::string session = Login();
  auto c = Client();
  Json latest = Body(c.Get("/api/v1/delivery/orders/do-1/sync-diagnostic", Operator(session)), 200);
  EXPECT_EQ(latest["source_order_version"], 3);
  EXPECT_EQ(latest["reason_code"], "SYNC_REASON_UNAVAILABLE");
  EXPECT_TRUE(latest.contains("received_at"));
  EXPECT_TRUE(latest.contains("acknowledged_at"));
  EXPECT_FALSE(latest.contains("source_event_id"));

  Json first = Body(c.Get("/api/v1/delivery/orders/do-1/sync-diagnostics?limit=2", Operator(session)), 200);
  ASSERT_EQ(first["items"].size(), 2u);
  const std::string cursor = first["next_cursor"];
  ASSERT_FALSE(cursor.empty());
  Json second =
      Body(c.Get("/api/v1/delivery/orders/do-1/sync-diagnostics?limit=2&cursor=" + cursor, Operator(session)), 200);
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["source_order_version"], 1);
  EXPECT_EQ(second["next_cursor"], "");
  Json other = Body(c.Get("/api/v1/delivery/orders/do-2/sync-diagnostics?cursor=" + cursor, Operator(session)), 400);
  EXPECT_EQ(other["error"]["code"], "VALIDATION_FAILED");
  Body(c.Get("/api/v1/delivery/orders/do-none/sync-diagnostic", Operator(session)), 404);
  Body(c.Get("/api/v1/delivery/orders/do-none/sync-diagnostics", Operator(session)), 404);
}

class DeliveryCloudEndToEndTest : public e2e_test::BackendTest {
 protected:
  void StartWithCloud() {
    ASSERT_NO_FATAL_FAILURE(StartSeeded(seed::DeliveryCloudSiteSQL(cloud_.URL(), {delivery::app::kPermissionManage}),
                                        seed::CloudSyncConfig(cloud_.URL())));
  }
  // Waits (bounded) until the condition holds; false when it never did.
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  std::string Assignment() {
    return TextDb("SELECT COALESCE((SELECT state || ' ' || assignment_generation FROM delivery_assignment_discovery "
                  "WHERE restaurant_id = ? AND node_device_id = ?), '')",
                  {fx::kRestaurantID, fx::kNodeID});
  }

  terminal::fake_cloud_test::FakeCloud cloud_;
  exchange::sync_receiver_test::SyncReceiver& sync_ = cloud_.Sync();
};

TEST_F(DeliveryCloudEndToEndTest, DiscoversTheAssignmentAndAdvertisesTheCreateExecutor) {
  sync_.SetDeliveryAssignment(seed::AssignmentHint(1));
  ASSERT_NO_FATAL_FAILURE(StartWithCloud());
  ASSERT_TRUE(Eventually([&] { return Assignment() == "active 1"; })) << Assignment();
  ASSERT_TRUE(Eventually([&] {
    for (const Json& r : sync_.DeliveryRequests()) {
      if (r["capabilities"].value("assignment_generation", 0) == 1) return true;
    }
    return false;
  }));
  for (const Json& r : sync_.DeliveryRequests()) {
    const Json& caps = r["capabilities"];
    if (caps.value("assignment_generation", 0) != 1) continue;
    EXPECT_EQ(caps["command_schema_versions"], Json::array({1, 3}));
    EXPECT_EQ(caps["command_capabilities"], Json::array({"delivery.create.pricing"}));
    EXPECT_EQ(caps["target_node_id"], fx::kNodeID);
  }
  // The operator of the node reads the delivery routes on it.
  auto c = Client();
  const std::string session = seed::LoginOnNode(c);
  ASSERT_FALSE(session.empty());
  Body(c.Get("/api/v1/delivery/intakes", seed::OperatorHeaders(session)), 200);
}

}  // namespace norva::edgeruntime::delivery_sync_e2e_test
