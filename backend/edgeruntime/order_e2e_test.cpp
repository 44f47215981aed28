// Orders and pricing end to end: the real runtime on a free port of 127.0.0.1 over a paired site with a
// menu of two items sharing a tax profile, master-data sync states and a waiter whose shift is open.
// The waiter opens a table order and a direct sale and puts a line on the table order (its kitchen
// ticket and print job, then the same add summed into it); further lines, a line discount and a
// surcharge are written through the stores beside the running back-end, and the order's pricing, the
// restaurant's policies and its behaviour settings are read back.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "backend/edgeruntime/e2e_test_backend.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/order/store/store_test_seed.h"
#include "backend/sales/pricing/store/repository.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::order_e2e_test {

// Starts the back-end over a seeded database for each test and offers helpers to log in, build the
// operator's headers and check a JSON answer.
class OrderEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    // The order of the pieces matters: the site seed comes first because later statements refer to
    // its rows, and the PIN update changes only employees that already exist. The grants cover the
    // actions the test performs through the API. Of the two pricing policies, 'p-staff' is active
    // and manual while 'p-old' is neither, so the policy list can show that inactive ones are left
    // out.
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
                testkit::kDiningSeedSQL + order::store_test_seed::kMenuSeedSQL +
                testkit::GrantSQL({"pos.order.create", "pos.order.add_line", "pos.order.change_quantity",
                                   "pos.order.void_line", "pos.order.view", "pos.pricing.view"}) + ";" +
                "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';" +
                order::store_test_seed::kSyncStateSeedSQL + order::store_test_seed::kSalesPointSeedSQL +
                order::store_test_seed::kCashSessionSeedSQL +
                "INSERT INTO pricing_policies (id, restaurant_id, kind, name, scope, amount_kind, value_basis_points, "
                "application_index, manual, active, created_at, updated_at) VALUES "
                "('p-staff', 'rest-1', 'discount', 'Staff', 'order', 'percentage', 1000, 2, 1, 1, "
                "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z'),"
                "('p-old', 'rest-1', 'discount', 'Old', 'order', 'percentage', 500, 1, 0, 0, "
                "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
                // The soup is cooked in the hot kitchen, whose printer takes its kitchen tickets.
                "INSERT INTO catalog_tags (id, name, code) VALUES ('t-hot', 'Hot', 'hot');"
                "INSERT INTO catalog_item_tags (catalog_item_id, tag_id) VALUES ('ci-soup', 't-hot');"
                "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, access_tag_id, created_at, "
                "updated_at) VALUES ('ws-hot', 'rest-1', 'Hot kitchen', 'kitchen_workshop', 't-hot', 't', 't');"
                "INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, cpl, origin, synced_at) "
                "VALUES ('p-hot', 'rest-1', 'Hot', 'tcp', '127.0.0.1', 9100, 48, 'edge', 't');"
                "INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, origin, created_at, "
                "updated_at) VALUES ('r-hot', 'rest-1', 'section', 'ws-hot', 'p-hot', 'edge_override', 't', 't');");
  }

  // The device and employee ids have to match the seeded rows; only the session id changes from
  // run to run, and it comes from Login.
  static httplib::Headers Operator(const std::string& session) {
    return {{"X-Node-Device-ID", "node-1"},
            {"X-Client-Device-ID", "pos-1"},
            {"X-Actor-Employee-ID", "emp-1"},
            {"X-Session-ID", session}};
  }
  // Logs in with the PIN whose hash the seed stored. An empty result means no answer arrived, so
  // the caller asserts on it before going on.
  std::string Login() {
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return nlohmann::json::parse(r->body)["session"].value("id", "");
  }
  // Checks the status and parses the body. It gives null when no response came and a discarded
  // value when the body is not JSON, instead of throwing, so callers assert is_object or is_array
  // before reading deeper.
  nlohmann::json Body(const httplib::Result& r, int status) {
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }
};

TEST_F(OrderEndToEndTest, AWaiterOpensOrdersAndReadsTheirPricing) {
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto c = Client();

  auto created = c.Post("/api/v1/orders", Operator(session),
                        R"({"command_id":"cmd-order-1","table_id":"tab-1","table_name":"x","guest_count":2})",
                        "application/json");
  nlohmann::json order = Body(created, 201);
  ASSERT_TRUE(order.is_object());
  const std::string order_id = order["id"];
  EXPECT_EQ(order["version"], 1);
  EXPECT_EQ(order["status"], "open");
  // The request sent "x" as the table name, so this shows that the stored name of the table is
  // used and the client's text is ignored.
  EXPECT_EQ(order["table_name"], "T1");
  // The request carries no revisions; the back-end fills them in when it opens the order.
  EXPECT_EQ(order["menu_revision"], 12);
  EXPECT_EQ(order["pricing_revision"], 4);
  // Although guest_count is 2, the order starts with one guest record, numbered 1.
  ASSERT_EQ(order["guests"].size(), 1u);
  EXPECT_EQ(order["guests"][0]["sequence_no"], 1);
  EXPECT_EQ(order["menu_context_json"]["items"].size(), 2u);
  EXPECT_EQ(order["tax_context_json"]["profiles"].size(), 1u);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders WHERE id = ?", {order_id}), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_guests WHERE order_id = ?", {order_id}), 1);
  // The order's event has to be queued for synchronisation with a sequence number already given to
  // it.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderCreated' AND aggregate_id = ? "
                    "AND producer_sequence > 0",
                    {order_id}),
            1);

  // A second order on the table is refused; a direct sale opens on the sales point's default table.
  auto second = c.Post("/api/v1/orders", Operator(session), R"({"table_id":"tab-1","guest_count":1})",
                       "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409) << second->body;
  // The error code travels in a header, so a client can tell this conflict from other 409 answers.
  EXPECT_EQ(second->get_header_value("X-Error-Code"), "OPEN_ORDER_ALREADY_EXISTS");
  nlohmann::json direct = Body(c.Post("/api/v1/orders", Operator(session), R"({"guest_count":1})", "application/json"),
                               201);
  // The request named no table, so this id was chosen by the back-end.
  EXPECT_EQ(direct["table_id"], "tab-bar");
  // Differs from the accepted direct sale only in its fulfillment mode, so the refusal comes from
  // that field.
  auto delivery = c.Post("/api/v1/orders", Operator(session), R"({"guest_count":1,"fulfillment_mode":"delivery"})",
                         "application/json");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->status, 400) << delivery->body;

  // A line of the soup with a modifier on the direct sale goes to the hot kitchen's ticket and
  // printer; the same add sums into it.
  const std::string direct_id = direct["id"];
  // A fragment rather than a whole object: each request puts its own fields before it and adds the
  // closing brace after it.
  const std::string big = R"("selected_modifiers":[{"modifier_group_id":"mg-size","modifier_option_id":"mo-big",)"
                          R"("quantity":1}])";
  auto added = c.Post("/api/v1/orders/" + direct_id + "/lines", Operator(session),
                      R"({"command_id":"cmd-line-1","menu_item_id":"mi-soup","quantity":1,)" + big + "}",
                      "application/json");
  nlohmann::json line = Body(added, 201);
  ASSERT_TRUE(line.is_object());
  const std::string line_id = line["id"];
  EXPECT_EQ(line["order_id"], direct_id);
  EXPECT_EQ(line["total_price"], 550);
  EXPECT_EQ(line["modifiers"].size(), 1u);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_line_modifiers WHERE order_line_id = ?", {line_id}), 1);
  // The request does not name a section. The ticket gets to 'ws-hot' through the seeded tag
  // 't-hot', which both the soup and that section carry.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM kitchen_tickets WHERE order_line_id = ? AND status = 'new' AND "
                    "restaurant_section_id = 'ws-hot'",
                    {line_id}),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'kitchen_service' AND status = 'pending'"),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderLineAdded'"), 1);
  nlohmann::json merged = Body(c.Post("/api/v1/orders/" + direct_id + "/lines", Operator(session),
                                      R"({"menu_item_id":"mi-soup","quantity":2,)" + big + "}", "application/json"),
                               201);
  // Same item and same modifiers, so no second line appears: the answer is still 201 but carries
  // the first line's id, with 1 + 2 = 3 as its quantity.
  EXPECT_EQ(merged["id"], line_id);
  EXPECT_EQ(merged["quantity"], 3);
  // CountDb gives back the first value of the query, here the ticket's quantity instead of a row
  // count.
  EXPECT_EQ(CountDb("SELECT quantity FROM kitchen_tickets WHERE order_line_id = ?", {line_id}), 3);
  // The existing ticket is updated in place and nothing more is printed. The outbox gets a
  // quantity change, not a second OrderLineAdded.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM kitchen_tickets"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderLineQuantityChanged'"), 1);
  // Zero is refused outright and is not taken as a request to remove the line.
  auto zero = c.Post("/api/v1/orders/" + direct_id + "/lines", Operator(session),
                     R"({"menu_item_id":"mi-soup","quantity":0})", "application/json");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->status, 400) << zero->body;

  // Its quantity and details change, then it is voided; the ticket keeps its quantity and takes the
  // details.
  const std::string line_path = "/api/v1/orders/" + direct_id + "/lines/" + line_id;
  nlohmann::json changed =
      Body(c.Patch(line_path, Operator(session), R"({"quantity":1})", "application/json"), 200);
  EXPECT_EQ(changed["quantity"], 1);
  // With the quantity down from 3 to 1, the total is again the 550 that a single soup with this
  // modifier cost at the start.
  EXPECT_EQ(changed["total_price"], 550);
  nlohmann::json detailed = Body(
      c.Patch(line_path + "/details", Operator(session), R"({"course":"1","comment":"hot"})", "application/json"), 200);
  EXPECT_EQ(detailed["comment"], "hot");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM kitchen_tickets WHERE quantity = 3 AND comment = 'hot'"), 1);
  nlohmann::json voided = Body(c.Post(line_path + "/void", Operator(session), "", "application/json"), 200);
  EXPECT_EQ(voided["status"], "voided");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderLineVoided'"), 1);
  // Voiding is not repeatable: a second attempt on the same line is a conflict, not a quiet
  // success.
  auto again = c.Post(line_path + "/void", Operator(session), "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << again->body;


  // Lines, a line discount and a surcharge written through the stores beside the running back-end.
  {
    // A second connection to the database file the running back-end uses. The block ends before
    // pricing is requested, so the rows are written and this connection is closed by then.
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    auto orders = order::store::NewRepository(*db);
    auto prices = pricing::store::NewRepository(*db);
    const Context ctx = Context::Background();
    const Time at = ParseRFC3339("2024-05-01T10:00:00Z").value();
    // Gives line totals of 1 × 500 = 500 for the soup and 2 × 200 = 400 for the tea. These lines
    // go to the table order, not to the direct sale used above.
    for (auto [id, item, catalog, quantity, price] :
         {std::tuple{"l-1", "mi-soup", "ci-soup", 1, 500}, std::tuple{"l-2", "mi-tea", "ci-tea", 2, 200}}) {
      order::OrderLine line{.ID = id,
                            .OrderID = order_id,
                            .MenuItemID = item,
                            .CatalogItemID = catalog,
                            .Name = item,
                            .Quantity = quantity,
                            .UnitPrice = price,
                            .TotalPrice = quantity * price,
                            .CurrencyCode = "RUB",
                            .TaxProfileID = "tp-vat",
                            .Status = order::kLineActive,
                            .CreatedAt = at,
                            .UpdatedAt = at};
      ASSERT_TRUE(orders->CreateOrderLine(ctx, line));
    }
    // A fixed 100 off line 'l-1' alone, with application index 1, so that it is applied ahead of
    // the surcharge.
    ASSERT_TRUE(prices->CreateOrderDiscount(
        ctx, pricing::OrderDiscount{.ID = "d-1", .OrderID = order_id, .OrderLineID = "l-1", .Scope = "line",
                                    .ApplicationIndex = 1, .AmountKind = "fixed", .AmountMinor = 100,
                                    .CreatedAt = at}));
    // 1000 basis points are 10 %. Index 2 puts the surcharge after the discount: it is worked out
    // on 900 - 100 = 800 and gives 80, where the undiscounted subtotal would have given 90.
    ASSERT_TRUE(prices->CreateOrderSurcharge(
        ctx, pricing::OrderSurcharge{.ID = "s-1", .OrderID = order_id, .Kind = "service_charge",
                                     .ApplicationIndex = 2, .AmountKind = "percentage", .ValueBasisPoints = 1000,
                                     .CreatedAt = at}));
    (void)(*db)->Close();
  }

  // 500 + 400 = 900; 100 off the soup; 10 % service on 800; 10 % tax on 880.
  nlohmann::json pricing = Body(c.Get("/api/v1/orders/" + order_id + "/pricing", Operator(session)), 200);
  ASSERT_TRUE(pricing.is_object());
  EXPECT_EQ(pricing["currency_code"], "RUB");
  EXPECT_EQ(pricing["subtotal_minor"], 900);
  EXPECT_EQ(pricing["discount_total_minor"], 100);
  EXPECT_EQ(pricing["surcharge_total_minor"], 80);
  EXPECT_EQ(pricing["tax_total_minor"], 88);
  // The parts add up as 900 - 100 + 80 + 88 = 968. The tax of 88 is taken on 880, so the service
  // charge is taxed as well.
  EXPECT_EQ(pricing["grand_total_minor"], 968);
  ASSERT_EQ(pricing["lines"].size(), 2u);
  EXPECT_EQ(pricing["lines"][0]["order_line_id"], "l-1");
  // The discount is reported on the line it was given to as well as in the order's totals.
  EXPECT_EQ(pricing["lines"][0]["discount_total_minor"], 100);
  ASSERT_EQ(pricing["discounts"].size(), 1u);
  ASSERT_EQ(pricing["surcharges"].size(), 1u);
  // Two tax entries are expected even though both lines share one tax profile.
  EXPECT_EQ(pricing["taxes"].size(), 2u);

  // An order that does not exist must be reported as missing, not priced as an empty one with zero
  // totals.
  auto unknown = c.Get("/api/v1/orders/nope/pricing", Operator(session));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;

  nlohmann::json policies = Body(c.Get("/api/v1/pricing/policies", Operator(session)), 200);
  ASSERT_TRUE(policies.is_array());
  // Two policies were seeded, but 'p-old' is inactive and must not be listed.
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["id"], "p-staff");
  EXPECT_EQ(policies[0]["manual"], true);

  // The restaurant has no behaviour row: the defaults.
  nlohmann::json behavior = Body(c.Get("/api/v1/orders/behavior", Operator(session)), 200);
  EXPECT_EQ(behavior["restaurant_id"], "rest-1");
  EXPECT_EQ(behavior["max_open_orders"], 3);
  // Agrees with the 409 given above to the second order on 'tab-1'.
  EXPECT_EQ(behavior["allow_multiple_orders_per_table"], false);
  // Agrees with the kitchen print job that was already pending right after the soup was added.
  EXPECT_EQ(behavior["kitchen_print_timing"], "on_add");

  // Sent without the operator's headers. The test requires only that the list is not given out and
  // leaves the exact refusal status open.
  auto anonymous = c.Get("/api/v1/pricing/policies");
  ASSERT_TRUE(anonymous);
  EXPECT_NE(anonymous->status, 200) << anonymous->body;
}

}  // namespace norva::edgeruntime::order_e2e_test
