// Delivery orders end to end: between the migrating run and the serving run the test builds the
// services over the same database file and, in one transaction, creates an integration's delivery
// order (two lines at approved prices, the marketplace snapshot, the restaurant's delivery fee) and
// opens a pickup order; the serving run then shows both over HTTP. The same creation replays, and a
// process killed inside the creating transaction leaves nothing of it behind.

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/outbox/outbox_writer.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/delivery_order_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::delivery_orders_e2e_test {

using namespace order::app::delivery_fixture;
using Json = nlohmann::json;

// The services as the runtime builds them, over the database file, without a runtime.
struct Composition {
  explicit Composition(const std::string& path) {
    auto opened = sqlite::OpenWithDriver(path, nullptr);
    if (!opened) return;
    db = *opened;
    auto repo = std::make_shared<posstore::Repository>(db, order::app::OrderSiteStores(db));
    tx = std::make_shared<sqlite::TxManager>(db);
    deps = composition::Build(repo, tx, std::make_shared<idgen::UUIDGenerator>(),
                              std::make_shared<clock::SystemClock>(), {});
  }
  ~Composition() {
    if (db) (void)db->Close();
  }
  std::shared_ptr<sqldb::Db> db;
  std::shared_ptr<sqlite::TxManager> tx;
  std::shared_ptr<composition::Deps> deps;
};

// A ready time an hour from now, in UTC (the schedule admits every hour of every day).
std::string ReadyInAnHour() {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                       std::chrono::hours(1));
}

class DeliveryOrdersEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The migrating run, then the seed; the serving run is the test's to start.
  void SetUp() override {
    testing::WriteFile(ConfigPath(),
                       R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() + "\"}");
    options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Stop();
    ASSERT_NO_FATAL_FAILURE(ExecDb(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
                                   order::store_test_seed::kMenuSeedSQL + order::store_test_seed::kSyncStateSeedSQL +
                                   kIntegrationMenuSQL + kDeliveryFeeSQL +
                                   // Marketplace prices include their taxes.
                                   "UPDATE tax_rules SET mode = 'inclusive';" +
                                   testkit::GrantSQL({"pos.order.view", "pos.pricing.view"}) + ";" +
                                   "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';"));
  }

  std::int64_t Rows(const std::string& table) { return CountDb("SELECT COUNT(*) FROM " + table); }
};

TEST_F(DeliveryOrdersEndToEndTest, IntegrationAndPickupOrdersServedOverHTTP) {
  const order::app::CreateSystemDeliveryOrderCommand cmd = DeliveryOrder("cmd-do-1", "do-1", ReadyInAnHour());
  std::string delivery_id, pickup_id;
  {
    Composition built(DbPath());
    ASSERT_TRUE(built.deps);
    const Context ctx = Context::Background();
    Status both = built.tx->WithinTx(ctx, [&](const Context& c) -> Status {
      NORVA_TRY(order::app::SystemDeliveryOrderResult created, built.deps->Orders->CreateSystemDeliveryOrder(c, cmd));
      delivery_id = created.Order.ID;
      NORVA_TRY(order::Order pickup,
                built.deps->Orders->OpenFulfillmentOrder(
                    c, {.Meta = {.CommandID = "cmd-pickup", .NodeDeviceID = "node-1"},
                        .RestaurantID = "rest-1",
                        .Mode = "pickup"}));
      pickup_id = pickup.ID;
      return Ok();
    });
    ASSERT_TRUE(both) << both.error().message();

    // The same command again replays: no second order, record or event.
    auto again = built.deps->Orders->CreateSystemDeliveryOrder(ctx, cmd);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->Replayed);
    EXPECT_EQ(again->Order.ID, delivery_id);
  }
  EXPECT_EQ(Rows("orders"), 2);
  EXPECT_EQ(Rows("system_delivery_order_creations"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE aggregate_id = ?", {delivery_id}), 3);

  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto c = Client();

  Json order = Body(c.Get("/api/v1/orders/" + delivery_id, Operator(session)), 200);
  EXPECT_EQ(order["fulfillment_mode"], "delivery");
  ASSERT_EQ(order["lines"].size(), 2u);
  EXPECT_EQ(order["lines"][0]["unit_price"], 450);
  EXPECT_EQ(order["lines"][0]["total_price"], 960);
  EXPECT_EQ(order["lines"][1]["unit_price"], 180);
  ASSERT_EQ(order["guests"].size(), 1u);
  EXPECT_EQ(order["guests"][0]["sequence_no"], 1);
  EXPECT_EQ(order["lines"][1]["order_guest_id"], order["guests"][0]["id"]);

  Json pricing = Body(c.Get("/api/v1/orders/" + delivery_id + "/pricing", Operator(session)), 200);
  EXPECT_EQ(pricing["composition"], "included_in_price");
  EXPECT_GT(pricing.value("provider_commission_total_minor", 0), 0);
  bool fee = false;
  for (const Json& f : pricing["named_fees"]) {
    if (f.value("source_kind", "") == "delivery_auto") {
      fee = true;
      EXPECT_EQ(f["source_id"], "do-1");
    }
  }
  EXPECT_TRUE(fee) << pricing.dump();

  Json pickup = Body(c.Get("/api/v1/orders/" + pickup_id, Operator(session)), 200);
  EXPECT_EQ(pickup["fulfillment_mode"], "pickup");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_surcharges WHERE order_id = ?", {pickup_id}), 0);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_surcharges WHERE order_id = ? AND source_kind = 'delivery_auto' "
                    "AND source_id = 'do-1'",
                    {delivery_id}),
            1);

  // "OrderCreated", then one "OrderLineAdded" per line, in producer order.
  EXPECT_EQ(TextDb("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox "
                   "WHERE aggregate_id = ? ORDER BY producer_sequence)",
                   {delivery_id}),
            "OrderCreated,OrderLineAdded,OrderLineAdded");
}

// The child's part: the creation runs to its end inside the transaction, and the process dies before
// the commit.
[[noreturn]] void CreateAndDieInsideTheTransaction(const std::string& path) {
  Composition built(path);
  if (!built.deps) std::_Exit(1);
  const Context ctx = Context::Background();
  (void)built.tx->WithinTx(ctx, [&](const Context& c) -> Status {
    auto created =
        built.deps->Orders->CreateSystemDeliveryOrder(shared::WithTrialWrite(c), DeliveryOrder("cmd-k", "do-k", ReadyInAnHour()));
    if (created) std::raise(SIGKILL);
    std::_Exit(1);
  });
  std::_Exit(2);
}

TEST_F(DeliveryOrdersEndToEndTest, AKilledCreationLeavesNothing) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(CreateAndDieInsideTheTransaction(DbPath()), ::testing::KilledBySignal(SIGKILL), "");
  EXPECT_EQ(Rows("orders"), 0);
  EXPECT_EQ(Rows("order_lines"), 0);
  EXPECT_EQ(Rows("system_delivery_order_creations"), 0);
  EXPECT_EQ(Rows("pos_sync_outbox"), 0);
  EXPECT_EQ(Rows("local_event_log"), 0);
  // The file opens through the runtime again and serves.
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(TextDb("PRAGMA integrity_check"), "ok");
}

}  // namespace norva::edgeruntime::delivery_orders_e2e_test
