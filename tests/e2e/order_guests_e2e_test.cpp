// Discounts, surcharges, order guests and the guest transfer end to end: the real runtime on a free
// port of 127.0.0.1 over a paired site with a menu of two items. A waiter opens an order with two
// lines, applies a policy discount, a typed-in line discount and a surcharge, removes the policy
// discount, seats guest 2 and gives them the tea, previews and executes guest 2's transfer into a
// settlement order, repeats it (replayed), and finally transfers guest 1, which closes the source.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/sales/order/testing/guest_site_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::order_guests_e2e_test {

class OrderGuestsEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + testkit::kDiningSeedSQL +
                order::store_test_seed::kMenuSeedSQL + order::store_test_seed::kSyncStateSeedSQL +
                order::guest_test_site::kPoliciesSeedSQL +
                testkit::GrantSQL({"pos.order.create", "pos.order.add_line", "pos.order.view",
                                   "pos.pricing.discount.apply", "pos.pricing.discount.remove",
                                   "pos.pricing.surcharge.apply", "pos.guests.transfer"}) +
                ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';");
  }

  std::int64_t Events(const std::string& type) {
    return CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = ?", {type});
  }
};

TEST_F(OrderGuestsEndToEndTest, PricesGuestsAndOneGuestsSplitOffBill) {
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto c = Client();
  const auto headers = Operator(session);
  nlohmann::json order = Body(c.Post("/api/v1/orders", headers, R"({"table_id":"tab-1","guest_count":2})",
                                     "application/json"),
                              201);
  ASSERT_TRUE(order.is_object());
  const std::string id = order["id"];
  const std::string base = "/api/v1/orders/" + id;
  nlohmann::json soup =
      Body(c.Post(base + "/lines", headers, R"({"menu_item_id":"mi-soup","quantity":1})", "application/json"), 201);
  nlohmann::json tea =
      Body(c.Post(base + "/lines", headers, R"({"menu_item_id":"mi-tea","quantity":1})", "application/json"), 201);
  ASSERT_TRUE(soup.is_object() && tea.is_object());
  const std::string tea_id = tea["id"];

  // A policy discount, a typed-in line discount and a surcharge.
  nlohmann::json policy = Body(c.Post(base + "/discounts", headers, R"({"pricing_policy_id":"pp-order"})",
                                      "application/json"),
                               201);
  EXPECT_EQ(policy["value_basis_points"], 1000);
  nlohmann::json typed = Body(c.Post(base + "/discounts", headers,
                                     R"({"order_id":"elsewhere","scope":"line","order_line_id":")" + tea_id +
                                         R"(","amount_kind":"fixed","amount_minor":20,"application_index":5})",
                                     "application/json"),
                              201);
  EXPECT_EQ(typed["order_id"], id);  // the path's order
  nlohmann::json surcharge = Body(c.Post(base + "/surcharges", headers,
                                         R"({"amount_kind":"percentage","value_basis_points":500,"application_index":4})",
                                         "application/json"),
                                  201);
  EXPECT_EQ(surcharge["kind"], "service_charge");
  EXPECT_EQ(Events("OrderDiscountApplied"), 2);
  EXPECT_EQ(Events("OrderSurchargeApplied"), 1);
  // A body with an unknown key is refused; no body removes the discount and answers the pricing.
  auto bad = c.Delete(base + "/discounts/" + policy["id"].get<std::string>(), headers, R"({"x":1})",
                      "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400) << bad->body;
  nlohmann::json pricing = Body(c.Delete(base + "/discounts/" + policy["id"].get<std::string>(), headers), 200);
  EXPECT_EQ(pricing["discount_total_minor"], 20);
  EXPECT_EQ(Events("OrderDiscountRemoved"), 1);

  // Guest 2 gets the tea; a guest naming a profile needs the guests plugin.
  nlohmann::json guest = Body(c.Post(base + "/guests", headers, R"({"display_label":" Anna "})", "application/json"),
                              201);
  EXPECT_EQ(guest["sequence_no"], 2);
  EXPECT_EQ(guest["display_label"], "Anna");
  const std::string guest_id = guest["id"];
  auto profiled = c.Post(base + "/guests", headers, R"({"guest_profile_id":"p-1"})", "application/json");
  ASSERT_TRUE(profiled);
  EXPECT_EQ(profiled->status, 503);
  EXPECT_EQ(profiled->get_header_value("X-Error-Code"), "GUESTS_UNAVAILABLE");
  nlohmann::json assigned = Body(c.Post(base + "/lines/" + tea_id + "/guest", headers,
                                        R"({"order_guest_id":")" + guest_id + R"("})", "application/json"),
                                 200);
  EXPECT_EQ(assigned["order_guest_id"], guest_id);
  EXPECT_EQ(Events("OrderGuestAdded"), 1);
  EXPECT_EQ(Events("OrderLineGuestAssigned"), 1);

  // The preview's version and hash execute the transfer.
  nlohmann::json preview = Body(c.Get(base + "/guests/" + guest_id + "/transfer-preview", headers), 200);
  ASSERT_TRUE(preview.is_object());
  EXPECT_EQ(preview["line_ids"], nlohmann::json::array({tea_id}));
  EXPECT_FALSE(preview["source_will_close"].get<bool>());
  const std::string execute = R"({"command_id":"cmd-transfer-2","expected_version":)" +
                              std::to_string(preview["source_version"].get<std::int64_t>()) +
                              R"(,"preview_hash":")" + preview["preview_hash"].get<std::string>() + R"("})";
  nlohmann::json result =
      Body(c.Post(base + "/guests/" + guest_id + "/transfer", headers, execute, "application/json"), 201);
  ASSERT_TRUE(result.is_object());
  EXPECT_FALSE(result["replayed"].get<bool>());
  const nlohmann::json& child = result["child_order"];
  const std::string child_id = child["id"];
  EXPECT_EQ(child["purpose"], "guest_settlement");
  EXPECT_EQ(child["source_order_id"], id);
  EXPECT_EQ(child["guests"][0]["id"], guest_id);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_lines WHERE order_id = ? AND id = ?", {child_id, tea_id}), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_line_discounts WHERE order_id = ? AND id = ?",
                    {child_id, typed["id"].get<std::string>()}),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM kitchen_tickets WHERE order_id = ? AND order_line_id = ?", {child_id, tea_id}),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_surcharges WHERE order_id = ? AND pinned_allocations_json LIKE ?",
                    {id, "%" + soup["id"].get<std::string>() + "%"}),
            1);  // the source's surcharge is re-pinned to its remaining line
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_guest_transfers WHERE command_id = 'cmd-transfer-2' AND "
                    "child_order_id = ?",
                    {child_id}),
            1);
  EXPECT_EQ(Events("OrderCreated"), 2);
  EXPECT_EQ(Events("OrderGuestTransferred"), 1);

  // The same POST again: 200, replayed, no new outbox row.
  const std::int64_t outbox = CountDb("SELECT COUNT(*) FROM pos_sync_outbox");
  nlohmann::json replay =
      Body(c.Post(base + "/guests/" + guest_id + "/transfer", headers, execute, "application/json"), 200);
  EXPECT_TRUE(replay["replayed"].get<bool>());
  EXPECT_EQ(replay["child_order"]["id"], child_id);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox"), outbox);

  // Guest 1 leaves with the soup, the last guest: the source closes.
  const std::string first = order["guests"][0]["id"];
  nlohmann::json last = Body(c.Get(base + "/guests/" + first + "/transfer-preview", headers), 200);
  EXPECT_TRUE(last["source_will_close"].get<bool>());
  nlohmann::json closed = Body(c.Post(base + "/guests/" + first + "/transfer", headers,
                                      R"({"command_id":"cmd-transfer-1","expected_version":)" +
                                          std::to_string(last["source_version"].get<std::int64_t>()) +
                                          R"(,"preview_hash":")" + last["preview_hash"].get<std::string>() + R"("})",
                                      "application/json"),
                               201);
  EXPECT_EQ(closed["source_order"]["status"], "closed");
  EXPECT_EQ(closed["source_order"]["close_reason"], "all_guests_transferred");
  EXPECT_EQ(Events("OrderClosed"), 1);
}

}  // namespace norva::edgeruntime::order_guests_e2e_test
