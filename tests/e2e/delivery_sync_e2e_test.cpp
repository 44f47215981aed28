// Delivery sync diagnostics end to end: the running back-end shows the cloud's diagnostics stored in
// its database over GET /delivery/orders/{id}/sync-diagnostic and .../sync-diagnostics, pages them
// with a cursor, refuses another order's cursor and answers 404 for an order without any.

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/delivery/app/service.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::delivery_sync_e2e_test {

using Json = nlohmann::json;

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

}  // namespace norva::edgeruntime::delivery_sync_e2e_test
