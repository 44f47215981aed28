// Provider amendments end to end on the running back-end paired with the stub cloud: a provider order
// accepted through the stub's "delivery.create" and acknowledged, then a "delivery.amend" moving its
// ready time (succeeded, the next projection revision reported), and a basket amendment the edge
// prices otherwise: it waits, the operator lists it over GET /delivery/amendments/price-approvals,
// a decision written "Approve" is refused, and the manager's PIN approves it over POST
// .../{id}/price-approval, which answers the result document (revision 2) and reports the projection
// with the provider's prices. Courier facts move the fulfilment the operator edits (ready time,
// recipient, basket while scheduled), and a payment fact settles the order at the checkout once.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/delivery/app/service.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "common/platform/json/codec.h"
#include "tests/e2e/delivery_sync_seed_fixture.h"
#include "tests/e2e/e2e_backend_fixture.h"

namespace norva::edgeruntime::delivery_provider_e2e_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace seed = delivery_sync_seed_test;
namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

const std::vector<fx::CloudLine> kBasket = {{"x1", "mi-soup", 2, true}, {"x2", "mi-tea", 1, false}};
const docs::Assignment kAssignment{fx::kRestaurantID, fx::kNodeID, 1};

class DeliveryProviderEndToEndTest : public e2e_test::BackendTest {
 protected:
  void StartWithCloud() {
    // The manager's id is a UUIDv7: the inbox records the deciding employee by it.
    ASSERT_NO_FATAL_FAILURE(StartSeeded(seed::DeliveryCloudSiteSQL(cloud_.URL(), {delivery::app::kPermissionManage}) +
                                            "UPDATE employees SET id = '0190f065-0000-7000-8000-000000000002' "
                                            "WHERE id = 'emp-mgr';",
                                        seed::CloudSyncConfig(cloud_.URL())));
  }
  // The back-end started with the cloud offering the order's creation, which it accepts and the
  // cloud acknowledges as revision 1.
  void StartWithAcceptedOrder(const std::string& order) {
    sync_.SetDeliveryAssignment(seed::AssignmentHint(1));
    sync_.OfferCommands({Create(docs::Id('c', 1), order)});
    ASSERT_NO_FATAL_FAILURE(StartWithCloud());
    ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 1); }));
  }
  // A "delivery.create" of generation 1 for the basket, priced as the node prices it.
  static std::string Create(const std::string& command, const std::string& order) {
    return docs::Text(seed::ProviderCreate(command, order, kBasket));
  }
  // An amendment over the newest acknowledged projection of the order, the payload edited from it.
  std::string Amend(const std::string& command, const std::string& order,
                    const std::function<void(docs::Doc&)>& edit) {
    const Json base = Json::parse(TextDb("SELECT projection_json FROM delivery_projections WHERE delivery_order_id = ? "
                                         "ORDER BY edge_revision DESC LIMIT 1",
                                         {order}));
    docs::Doc payload;
    payload["restaurant_id"] = fx::kRestaurantID;
    payload["fulfillment_mode"] = base["fulfillment_mode"];
    payload["ready_at"] = base["ready_at"];
    payload["basket"] = docs::Doc::parse(base["basket"].dump());
    payload["declared_price"] = docs::Doc::parse(base["price"].dump());
    payload["recipient"] = docs::Doc::parse(base["recipient"].dump());
    edit(payload);
    docs::Amendment m{.CommandID = command, .DeliveryOrderID = order,
                      .BaseProjectionID = base["projection_id"], .BaseRevision = base["edge_revision"],
                      .BaseProjectionHash = base["projection_hash"], .ExpectedVersion = 2};
    m.IssuedAt = FormatRFC3339(Now() - 1min);
    m.ExpiresAt = FormatRFC3339(Now() + 1h);
    return docs::Text(docs::AmendEnvelope(kAssignment, m, payload, fx::kIntegrationID));
  }
  std::string Inbox(const std::string& command) {
    return TextDb("SELECT COALESCE((SELECT state || ' ' || result_revision FROM delivery_command_inbox "
                  "WHERE command_id = ?), '')",
                  {command});
  }
  bool Acknowledged(const std::string& order, std::int64_t revision) {
    return CountDb("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ? AND edge_revision = ? "
                   "AND acked_at IS NOT NULL",
                   {order, std::to_string(revision)}) == 1;
  }
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  std::vector<Json> ReportedProjectionsOf(const std::string& order) {
    std::vector<Json> out;
    for (const Json& p : sync_.ReportedProjections()) {
      if (p.value("delivery_order_id", "") == order) out.push_back(p);
    }
    return out;
  }

  terminal::fake_cloud_test::FakeCloud cloud_;
  exchange::sync_receiver_test::SyncReceiver& sync_ = cloud_.Sync();
};

TEST_F(DeliveryProviderEndToEndTest, AmendmentsAreAppliedOrWaitForTheManagersPrice) {
  const std::string order = docs::Id('d', 1);
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(order));

  // The ready time moved by the provider: succeeded, revision 2 reported and acknowledged.
  const std::string a1 = docs::Id('a', 1);
  const std::string ready = FormatRFC3339(Now() + 3h);
  sync_.OfferCommands({Amend(a1, order, [&](docs::Doc& p) { p["ready_at"] = ready; })});
  ASSERT_TRUE(Eventually([&] { return Inbox(a1) == "result_acked 1"; })) << Inbox(a1);
  ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 2); }));
  Json result = Json::parse(TextDb("SELECT result_json FROM delivery_command_results WHERE command_id = ?", {a1}));
  EXPECT_EQ(result["state"], "succeeded");
  EXPECT_EQ(result["status_version"], 3);
  std::vector<Json> reported = ReportedProjectionsOf(order);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1]["ready_at"], ready);
  EXPECT_EQ(reported[1]["cause_command_id"], a1);

  // Three teas at a lower price than the node's: the amendment waits for a decision.
  const std::string a2 = docs::Id('a', 2);
  sync_.OfferCommands({Amend(a2, order, [](docs::Doc& p) {
    p["basket"]["lines"][1]["quantity"] = 3;
    docs::Doc& price = p["declared_price"];
    docs::Doc& tea = price["lines"][1];
    tea["quantity"] = 3;
    tea["unit_price_minor"] = 150;
    tea["subtotal_minor"] = 450;
    const std::int64_t subtotal = price["subtotal_minor"].get<std::int64_t>() - 200 + 450;
    price["subtotal_minor"] = subtotal;
    price["tax_minor"] = subtotal / 10;
    price["total_minor"] = subtotal + subtotal / 10;
  })});
  ASSERT_TRUE(Eventually([&] { return Inbox(a2) == "result_acked 1"; })) << Inbox(a2);
  EXPECT_EQ(Json::parse(TextDb("SELECT result_json FROM delivery_command_results WHERE command_id = ?", {a2}))["state"],
            "awaiting_action");

  auto c = Client();
  const std::string session = seed::LoginOnNode(c);
  ASSERT_FALSE(session.empty());
  Json listed = Body(c.Get("/api/v1/delivery/amendments/price-approvals?limit=500", seed::OperatorHeaders(session)), 200);
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["command_id"], a2);
  EXPECT_EQ(listed[0]["comparison"]["hash"], listed[0]["comparison_hash"]);
  const std::string hash = listed[0]["comparison_hash"];
  const auto decide = [&](const std::string& decision) {
    Json body = {{"comparison_hash", hash}, {"decision", decision}, {"reason", "provider promotion"},
                 {"manager_pin", fx::kManagerPIN}};
    return c.Post("/api/v1/delivery/amendments/" + a2 + "/price-approval", seed::OperatorHeaders(session),
                  body.dump(), "application/json");
  };
  Json capital = Body(decide("Approve"), 400);
  EXPECT_EQ(capital["error"]["code"], "VALIDATION_FAILED");
  Json decided = Body(decide("approve"), 200);
  EXPECT_EQ(decided["command_id"], a2);
  EXPECT_EQ(decided["result_revision"], 2);
  EXPECT_EQ(decided["state"], "succeeded");
  // The same decision again answers the same document; the other one is refused.
  EXPECT_EQ(Body(decide("approve"), 200), decided);
  Json flipped = Body(decide("reject"), 409);
  EXPECT_EQ(flipped["error"]["code"], "IDEMPOTENCY_CONFLICT");
  EXPECT_EQ(CountDb("SELECT unit_price FROM order_lines WHERE status = 'active' AND menu_item_id = 'mi-tea'"), 150);
  ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 3); }));
  reported = ReportedProjectionsOf(order);
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[2]["basket"]["lines"][1]["quantity"], 3);
  EXPECT_EQ(reported[2]["cause_command_id"], a2);
  Body(c.Get("/api/v1/delivery/amendments/price-approvals", seed::OperatorHeaders(session)), 200);
}

TEST_F(DeliveryProviderEndToEndTest, CourierFactsMoveTheFulfilmentAndOperatorsEditIt) {
  const std::string order = docs::Id('d', 1);
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(order));
  auto c = Client();
  const std::string session = seed::LoginOnNode(c);
  ASSERT_FALSE(session.empty());
  const std::string fulfillment = TextDb("SELECT id FROM fulfillments WHERE delivery_order_id = ?", {order});
  const auto version = [&] { return CountDb("SELECT version FROM fulfillments WHERE id = ?", {fulfillment}); };
  const auto act = [&](const std::string& command, const std::string& action) {
    Json body = {{"command_id", command}, {"action", action}, {"expected_version", version()}};
    return c.Post("/api/v1/delivery/fulfillments/" + fulfillment + "/actions", seed::OperatorHeaders(session),
                  body.dump(), "application/json");
  };

  // The ready time over HTTP, replayed by its instant in another offset.
  const Time at = Now() + 3h;
  Json ready = {{"command_id", "op-ready-1"}, {"expected_version", version()}, {"ready_at", FormatRFC3339(at)}};
  Json moved = Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/ready-at", seed::OperatorHeaders(session),
                          ready.dump(), "application/json"),
                    200);
  EXPECT_EQ(moved["replayed"], false);
  ready["ready_at"] = FormatOffsetTime(OffsetTime{.UTC = at, .OffsetSeconds = 3 * 3600});
  Json replayed = Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/ready-at",
                             seed::OperatorHeaders(session), ready.dump(), "application/json"),
                       200);
  EXPECT_EQ(replayed["replayed"], true);
  ready["ready_at"] = FormatRFC3339(at + 1h);
  EXPECT_EQ(Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/ready-at", seed::OperatorHeaders(session),
                       ready.dump(), "application/json"),
                 409)["error"]["code"],
            "IDEMPOTENCY_CONFLICT");
  ready["command_id"] = "op-ready-2";
  ready["expected_version"] = 1;
  EXPECT_EQ(Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/ready-at", seed::OperatorHeaders(session),
                       ready.dump(), "application/json"),
                 409)["error"]["code"],
            "VERSION_CONFLICT");
  // The basket read and a command id of 161 bytes.
  Json basket = Body(c.Get("/api/v1/delivery/fulfillments/" + fulfillment + "/basket", seed::OperatorHeaders(session)), 200);
  EXPECT_EQ(basket["revision"], 2);
  Json change = {{"command_id", std::string(161, 'b')}, {"expected_version", version()}, {"expected_revision", 2},
                 {"lines", Json::array({{{"menu_item_id", "mi-tea"}, {"quantity", 1}, {"modifiers", Json::array()}}})}};
  Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/basket", seed::OperatorHeaders(session), change.dump(),
             "application/json"),
       400);

  // The recipient and, while the order is scheduled, the basket at local prices: each the next revision.
  Json recipient = {{"command_id", "op-recipient-1"}, {"expected_version", version()},
                    {"recipient", Json::parse(basket["fulfillment"]["recipient"].dump())}};
  recipient["recipient"]["display_name"] = "Борис";
  Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/recipient", seed::OperatorHeaders(session),
             recipient.dump(), "application/json"),
       200);
  ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 3); }));
  EXPECT_EQ(ReportedProjectionsOf(order).back()["recipient"]["display_name"], "Борис");
  Json lines = Json::array();
  for (const Json& line : basket["basket"]["lines"]) {
    lines.push_back({{"external_line_id", line["external_line_id"]}, {"menu_item_id", line["menu_item_id"]},
                     {"quantity", line["quantity"].get<int>() + 1}, {"modifiers", line["modifiers"]}});
  }
  change = {{"command_id", "op-basket-1"}, {"expected_version", version()}, {"expected_revision", 3}, {"lines", lines}};
  Json rebasketed = Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/basket", seed::OperatorHeaders(session),
                               change.dump(), "application/json"),
                         200);
  EXPECT_EQ(rebasketed["replayed"], false);
  EXPECT_EQ(Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/basket", seed::OperatorHeaders(session),
                       change.dump(), "application/json"),
                 200)["replayed"],
            true);
  ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 4); }));
  EXPECT_EQ(ReportedProjectionsOf(order).back()["basket"]["lines"][1]["quantity"], 2);

  // A pick-up while the order is preparing waits; after mark_ready the next pass hands it over.
  Body(act("op-release", "release"), 200);
  ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 5); }));
  // Released, its basket is the kitchen's: a change is refused as made against a state that moved on.
  change["command_id"] = "op-basket-2";
  change["expected_version"] = version();
  change["expected_revision"] = 5;
  Json late = Body(c.Put("/api/v1/delivery/fulfillments/" + fulfillment + "/basket", seed::OperatorHeaders(session),
                         change.dump(), "application/json"),
                   409);
  EXPECT_EQ(late["error"]["code"], "VERSION_CONFLICT") << late.dump();
  const std::string f1 = docs::Id('f', 1);
  const auto fact = [&](const std::string& command, const std::string& kind, int event) {
    docs::CourierFact f{.CommandID = command, .DeliveryOrderID = order, .ExternalOrderID = "ext-" + order,
                        .Kind = kind, .EventID = "ev-" + std::to_string(event)};
    f.IssuedAt = FormatRFC3339(Now() - 1min);
    f.ExpiresAt = FormatRFC3339(Now() + 1h);
    f.OccurredAt = FormatRFC3339(Now());
    return docs::Text(docs::FulfillmentFactEnvelope(kAssignment, f, fx::kIntegrationID));
  };
  sync_.OfferCommands({fact(f1, "picked_up", 1)});
  ASSERT_TRUE(Eventually([&] { return Inbox(f1) == "result_acked 1"; })) << Inbox(f1);
  EXPECT_EQ(Json::parse(TextDb("SELECT result_json FROM delivery_command_results WHERE command_id = ?", {f1}))["state"],
            "awaiting_action");
  Body(act("op-ready", "mark_ready"), 200);
  ASSERT_TRUE(Eventually([&] { return Inbox(f1) == "result_acked 2"; })) << Inbox(f1);
  Json applied = Json::parse(TextDb("SELECT result_json FROM delivery_command_results WHERE command_id = ? AND "
                                    "result_revision = 2",
                                    {f1}));
  EXPECT_EQ(applied["state"], "succeeded");
  EXPECT_EQ(TextDb("SELECT state FROM fulfillments WHERE id = ?", {fulfillment}), "handed_over");
  EXPECT_EQ(TextDb("SELECT disposition FROM delivery_external_fulfillment_facts WHERE command_id = ?", {f1}), "applied");
  Json projection = Json::parse(TextDb("SELECT projection_json FROM delivery_projections WHERE delivery_order_id = ? "
                                       "ORDER BY edge_revision DESC LIMIT 1",
                                       {order}));
  EXPECT_EQ(projection["courier_state"], "picked_up");
  EXPECT_EQ(projection["fulfillment_state"], "handed_over");

  // Delivered completes it; the operator sees both facts on the order.
  const std::string f2 = docs::Id('f', 2);
  sync_.OfferCommands({fact(f2, "delivered", 2)});
  ASSERT_TRUE(Eventually([&] { return Inbox(f2) == "result_acked 1"; })) << Inbox(f2);
  EXPECT_EQ(TextDb("SELECT state FROM fulfillments WHERE id = ?", {fulfillment}), "completed");
  const std::string order_id = TextDb("SELECT order_id FROM fulfillments WHERE id = ?", {fulfillment});
  Json view = Body(c.Get("/api/v1/orders/" + order_id + "/fulfillment", seed::OperatorHeaders(session)), 200);
  EXPECT_EQ(view["external_facts"].size(), 2u);
}

// The provider's payment of the whole order, offered by the cloud, settles it at the checkout: the
// result succeeds and the next revision reads "paid"; the same provider transaction under another
// command is told as already applied and moves nothing.
TEST_F(DeliveryProviderEndToEndTest, APaymentFactSettlesTheOrderOnce) {
  const std::string order = docs::Id('d', 1);
  ASSERT_NO_FATAL_FAILURE(StartWithAcceptedOrder(order));
  const Json base = Json::parse(TextDb("SELECT projection_json FROM delivery_projections WHERE delivery_order_id = ? "
                                       "AND edge_revision = 1",
                                       {order}));
  // Both commands carry the same fact: one transaction, one time (another time would be another fact
  // under the same transaction id, an identity conflict).
  const Time at = Now();
  const auto payment = [&](const std::string& command) {
    docs::PaymentFact f{.CommandID = command, .DeliveryOrderID = order, .TransactionID = "txn-1"};
    f.Basket = base["basket"].dump();
    f.Price = base["price"].dump();
    f.Amount = base["price"]["total_minor"].get<std::int64_t>();
    f.IssuedAt = FormatRFC3339(at - 1min);
    f.ExpiresAt = FormatRFC3339(at + 1h);
    f.OccurredAt = FormatRFC3339(at - 30s);
    return docs::Text(docs::PaymentFactEnvelope(kAssignment, f, fx::kIntegrationID));
  };
  const auto result = [&](const std::string& command) {
    return Json::parse(TextDb("SELECT result_json FROM delivery_command_results WHERE command_id = ? "
                              "ORDER BY result_revision DESC LIMIT 1",
                              {command}));
  };

  const std::string p1 = docs::Id('p', 1);
  sync_.OfferCommands({payment(p1)});
  ASSERT_TRUE(Eventually([&] { return Inbox(p1) == "result_acked 1"; })) << Inbox(p1);
  EXPECT_EQ(result(p1)["state"], "succeeded") << result(p1).dump();
  ASSERT_TRUE(Eventually([&] { return Acknowledged(order, 2); }));
  std::vector<Json> reported = ReportedProjectionsOf(order);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[1]["financial_state"], "paid");
  EXPECT_EQ(reported[1]["cause_command_id"], p1);
  const std::string order_id = TextDb("SELECT order_id FROM fulfillments WHERE delivery_order_id = ?", {order});
  const std::string settled = TextDb("SELECT group_concat(status) FROM checks WHERE order_id = ?", {order_id});
  EXPECT_EQ(settled, "paid") << "the payment closed the check";
  const std::int64_t payments = CountDb("SELECT COUNT(*) FROM payments");

  const std::string p2 = docs::Id('p', 2);
  sync_.OfferCommands({payment(p2)});
  ASSERT_TRUE(Eventually([&] { return Inbox(p2) == "result_acked 1"; })) << Inbox(p2);
  EXPECT_EQ(result(p2)["error"]["code"], "DELIVERY_FINANCIAL_ALREADY_APPLIED") << result(p2).dump();
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM payments"), payments);
  EXPECT_EQ(TextDb("SELECT group_concat(status) FROM checks WHERE order_id = ?", {order_id}), settled);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM delivery_projections WHERE delivery_order_id = ?", {order}), 2);
}

}  // namespace norva::edgeruntime::delivery_provider_e2e_test
