// Orders and pricing end to end: the real runtime on a free port of 127.0.0.1 over a paired site with a
// menu of two items sharing a tax profile, master-data sync states and a waiter whose shift is open.
// The waiter opens a table order and a direct sale and puts a line on the table order (its kitchen
// ticket and print job, then the same add summed into it); further lines, a line discount and a
// surcharge are written through the stores beside the running back-end, and the order's pricing, the
// restaurant's policies and its behaviour settings are read back.

#include <poll.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/pricing/store/repository.h"
#include "testing/pin_hash.h"
#include "testing/raw_http.h"
#include "testing/site.h"

namespace norva::edgeruntime::order_e2e_test {

class OrderEndToEndTest : public e2e_test::BackendTest {
 protected:
  void SetUp() override {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL +
                testkit::kDiningSeedSQL + order::store_test_seed::kMenuSeedSQL +
                testkit::GrantSQL({"pos.order.create", "pos.order.add_line", "pos.order.change_quantity",
                                   "pos.order.void_line", "pos.order.view", "pos.pricing.view",
                                   "pos.order.close", "pos.floor.view", "pos.order.menu_refresh"}) + ";" +
                "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';" +
                // The manager whose PIN approves deleting an order.
                "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
                "VALUES ('role-mgr', 'Manager', '{}', 1, 't', 't');" +
                testkit::GrantSQL({"pos.order.delete"}, "role-mgr") + ";" +
                "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
                "VALUES ('emp-mgr', 'rest-1', 'role-mgr', 'Boss', '" + testkit::TestPINHash("1357") +
                "', 1, '2024-05-01T09:00:01Z', 't');" +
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
  EXPECT_EQ(order["table_name"], "T1");
  EXPECT_EQ(order["menu_revision"], 12);
  EXPECT_EQ(order["pricing_revision"], 4);
  ASSERT_EQ(order["guests"].size(), 1u);
  EXPECT_EQ(order["guests"][0]["sequence_no"], 1);
  EXPECT_EQ(order["menu_context_json"]["items"].size(), 2u);
  EXPECT_EQ(order["tax_context_json"]["profiles"].size(), 1u);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM orders WHERE id = ?", {order_id}), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_guests WHERE order_id = ?", {order_id}), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderCreated' AND aggregate_id = ? "
                    "AND producer_sequence > 0",
                    {order_id}),
            1);

  // A second order on the table is refused; a direct sale opens on the sales point's default table.
  auto second = c.Post("/api/v1/orders", Operator(session), R"({"table_id":"tab-1","guest_count":1})",
                       "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409) << second->body;
  EXPECT_EQ(second->get_header_value("X-Error-Code"), "OPEN_ORDER_ALREADY_EXISTS");
  nlohmann::json direct = Body(c.Post("/api/v1/orders", Operator(session), R"({"guest_count":1})", "application/json"),
                               201);
  EXPECT_EQ(direct["table_id"], "tab-bar");
  auto delivery = c.Post("/api/v1/orders", Operator(session), R"({"guest_count":1,"fulfillment_mode":"delivery"})",
                         "application/json");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->status, 400) << delivery->body;

  // A line of the soup with a modifier on the direct sale goes to the hot kitchen's ticket and
  // printer; the same add sums into it.
  const std::string direct_id = direct["id"];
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
  EXPECT_EQ(merged["id"], line_id);
  EXPECT_EQ(merged["quantity"], 3);
  EXPECT_EQ(CountDb("SELECT quantity FROM kitchen_tickets WHERE order_line_id = ?", {line_id}), 3);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM kitchen_tickets"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs"), 1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderLineQuantityChanged'"), 1);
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
  EXPECT_EQ(changed["total_price"], 550);
  nlohmann::json detailed = Body(
      c.Patch(line_path + "/details", Operator(session), R"({"course":"1","comment":"hot"})", "application/json"), 200);
  EXPECT_EQ(detailed["comment"], "hot");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM kitchen_tickets WHERE quantity = 3 AND comment = 'hot'"), 1);
  nlohmann::json voided = Body(c.Post(line_path + "/void", Operator(session), "", "application/json"), 200);
  EXPECT_EQ(voided["status"], "voided");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderLineVoided'"), 1);
  auto again = c.Post(line_path + "/void", Operator(session), "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409) << again->body;


  // Lines, a line discount and a surcharge written through the stores beside the running back-end.
  {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    auto orders = order::store::NewRepository(*db);
    auto prices = pricing::store::NewRepository(*db);
    const Context ctx = Context::Background();
    const Time at = ParseRFC3339("2024-05-01T10:00:00Z").value();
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
    ASSERT_TRUE(prices->CreateOrderDiscount(
        ctx, pricing::OrderDiscount{.ID = "d-1", .OrderID = order_id, .OrderLineID = "l-1", .Scope = "line",
                                    .ApplicationIndex = 1, .AmountKind = "fixed", .AmountMinor = 100,
                                    .CreatedAt = at}));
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
  EXPECT_EQ(pricing["grand_total_minor"], 968);
  ASSERT_EQ(pricing["lines"].size(), 2u);
  EXPECT_EQ(pricing["lines"][0]["order_line_id"], "l-1");
  EXPECT_EQ(pricing["lines"][0]["discount_total_minor"], 100);
  ASSERT_EQ(pricing["discounts"].size(), 1u);
  ASSERT_EQ(pricing["surcharges"].size(), 1u);
  EXPECT_EQ(pricing["taxes"].size(), 2u);

  auto unknown = c.Get("/api/v1/orders/nope/pricing", Operator(session));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;

  nlohmann::json policies = Body(c.Get("/api/v1/pricing/policies", Operator(session)), 200);
  ASSERT_TRUE(policies.is_array());
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["id"], "p-staff");
  EXPECT_EQ(policies[0]["manual"], true);

  // The restaurant has no behaviour row: the defaults.
  nlohmann::json behavior = Body(c.Get("/api/v1/orders/behavior", Operator(session)), 200);
  EXPECT_EQ(behavior["restaurant_id"], "rest-1");
  EXPECT_EQ(behavior["max_open_orders"], 3);
  EXPECT_EQ(behavior["allow_multiple_orders_per_table"], false);
  EXPECT_EQ(behavior["kitchen_print_timing"], "on_add");

  auto anonymous = c.Get("/api/v1/pricing/policies");
  ASSERT_TRUE(anonymous);
  EXPECT_NE(anonymous->status, 200) << anonymous->body;
}

TEST_F(OrderEndToEndTest, AWaiterReadsOrdersDeletesOneUnderAManagersPINAndClosesAPaidOne) {
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto c = Client();
  const auto post = [&](const std::string& path, const std::string& body) {
    return c.Post("/api/v1" + path, Operator(session), body, "application/json");
  };
  nlohmann::json table = Body(post("/orders", R"({"table_id":"tab-1","guest_count":2})"), 201);
  nlohmann::json direct = Body(post("/orders", R"({"guest_count":1})"), 201);
  ASSERT_TRUE(table.is_object() && direct.is_object());
  const std::string table_id = table["id"];
  const std::string direct_id = direct["id"];
  nlohmann::json soup = Body(post("/orders/" + table_id + "/lines", R"({"menu_item_id":"mi-soup","quantity":2})"), 201);
  nlohmann::json tea = Body(post("/orders/" + table_id + "/lines", R"({"menu_item_id":"mi-tea","quantity":1})"), 201);
  ASSERT_TRUE(soup.is_object() && tea.is_object());
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'kitchen_service' AND status = 'pending'"),
            1);  // the soup's ticket has the hot kitchen's section and printer

  // The tea leaves the menu: the read marks its line, and the order still totals both lines.
  ExecDb("UPDATE menu_items SET active = 0 WHERE id = 'mi-tea'");
  nlohmann::json read = Body(c.Get("/api/v1/orders/" + table_id, Operator(session)), 200);
  ASSERT_EQ(read["lines"].size(), 2u);
  EXPECT_FALSE(read["lines"][0].contains("problem_code"));
  EXPECT_EQ(read["lines"][1]["problem_code"], "excluded_item");
  EXPECT_EQ(read["subtotal"], 1200);
  EXPECT_EQ(read["guest_transfer_allowed"], false);
  nlohmann::json current = Body(c.Get("/api/v1/orders/current?table_id=tab-1", Operator(session)), 200);
  EXPECT_EQ(current["id"], table_id);
  nlohmann::json by_section = Body(c.Get("/api/v1/orders/active?section_id=sec-1", Operator(session)), 200);
  ASSERT_EQ(by_section.size(), 2u);  // the table order and the direct sale on the bar's table
  nlohmann::json by_sales_point = Body(c.Get("/api/v1/orders/active", Operator(session)), 200);
  ASSERT_EQ(by_sales_point.size(), 1u);
  EXPECT_EQ(by_sales_point[0]["id"], direct_id);
  auto both = c.Get("/api/v1/orders/active?section_id=sec-1&floor_plan_id=fp-1", Operator(session));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 400) << both->body;

  // Deleting needs a reason and a manager's PIN; the waiter's own PIN does not approve it.
  auto no_reason = post("/orders/" + table_id + "/delete", R"({"manager_pin":"1357"})");
  ASSERT_TRUE(no_reason);
  EXPECT_EQ(no_reason->status, 400) << no_reason->body;
  auto waiter_pin = post("/orders/" + table_id + "/delete", R"({"manager_pin":"4821","reason":"left"})");
  ASSERT_TRUE(waiter_pin);
  EXPECT_EQ(waiter_pin->status, 403) << waiter_pin->body;
  const std::int64_t mark = CountDb("SELECT MAX(rowid) FROM pos_sync_outbox");
  nlohmann::json deleted =
      Body(post("/orders/" + table_id + "/delete", R"({"manager_pin":"1357","reason":"guest left"})"), 200);
  EXPECT_EQ(deleted["status"], "cancelled");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM order_lines WHERE order_id = ? AND status = 'voided'", {table_id}), 2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM kitchen_tickets WHERE order_id = ? AND status = 'cancelled'", {table_id}),
            2);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM print_jobs WHERE document_type = 'kitchen_service' AND status = 'cancelled'"),
            1);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM manager_override_audit WHERE order_id = ? AND manager_employee_id = "
                    "'emp-mgr' AND action = 'order_delete'",
                    {table_id}),
            1);
  EXPECT_EQ(TextDb("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox "
                   "WHERE rowid > ? ORDER BY rowid)",
                   {std::to_string(mark)}),
            "OrderLineVoided,OrderLineVoided,OrderCancelled");

  // Ten wrong PINs from one terminal's address are answered 429: the waiter's own PIN above was the
  // first (the approval since cleared the device's count, not the address's), so the ninth here is
  // the tenth, and the next is refused too.
  for (int i = 1; i <= 10; ++i) {
    auto wrong = post("/orders/" + direct_id + "/delete", R"({"manager_pin":"0000","reason":"test"})");
    ASSERT_TRUE(wrong);
    ASSERT_EQ(wrong->status, i < 9 ? 403 : 429) << i << " " << wrong->body;
    if (i >= 9) {
      EXPECT_EQ(wrong->get_header_value("X-Error-Code"), "RATE_LIMITED");
    }
  }

  // The direct sale closes once a fully paid check is there.
  ExecDb("UPDATE menu_items SET active = 1 WHERE id = 'mi-tea'");
  ASSERT_TRUE(Body(post("/orders/" + direct_id + "/lines", R"({"menu_item_id":"mi-tea","quantity":1})"), 201)
                  .is_object());
  auto unpaid = post("/orders/" + direct_id + "/close", "");
  ASSERT_TRUE(unpaid);
  EXPECT_EQ(unpaid->status, 409) << unpaid->body;
  ExecDb("INSERT INTO checks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
         "business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, updated_at) "
         "VALUES ('chk-1', '" + direct_id + "', 'paid', 200, 0, 20, 220, 220, '2024-05-01', 't', 'cs-1', 1, '{}', "
         "'t', 't')");
  nlohmann::json closed = Body(post("/orders/" + direct_id + "/close", "not json"), 200);
  EXPECT_EQ(closed["status"], "closed");
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderClosed' AND aggregate_id = ?",
                    {direct_id}),
            1);
  nlohmann::json with_check = Body(c.Get("/api/v1/orders/" + direct_id, Operator(session)), 200);
  EXPECT_EQ(with_check["check"]["id"], "chk-1");

  // The menu refresh needs a body, and this restaurant does not allow it.
  auto no_body = post("/orders/" + direct_id + "/menu-refresh/dry-run", "");
  ASSERT_TRUE(no_body);
  EXPECT_EQ(no_body->status, 400) << no_body->body;
  auto disabled = post("/orders/" + direct_id + "/menu-refresh/apply", "{}");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(disabled->status, 409) << disabled->body;
  EXPECT_EQ(disabled->get_header_value("X-Error-Code"), "ORDER_MENU_REFRESH_DISABLED");
}

// A client whose connections leave from the given loopback address: another device on the LAN.
httplib::Client ClientFrom(int port, const std::string& address) {
  httplib::Client c("127.0.0.1", port);
  c.set_interface(address);
  c.set_read_timeout(60, 0);
  return c;
}

// A waiter who opens a new session under an invented client device id for every few guesses of the
// manager's PIN gets, from its address, no more checks than the login's budget; the right PIN from
// that address is refused too once the budget is used, and a terminal on another address is not held
// back by any of it.
TEST_F(OrderEndToEndTest, ManagerPinGuessesFromOneAddressStayWithinItsBudgetWhateverSessionsItOpens) {
  auto c = Client();
  nlohmann::json order = Body(c.Post("/api/v1/orders", Operator(Login()), R"({"table_id":"tab-1","guest_count":2})",
                                     "application/json"),
                              201);
  ASSERT_TRUE(order.is_object());
  const std::string order_id = order["id"];
  // The waiter's own PIN logs it in from the address, as often as it likes: no login fails.
  auto session_from = [&](const std::string& address, const std::string& client) {
    auto r = ClientFrom(port_, address)
                 .Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", client}},
                       R"({"pin":"4821"})", "application/json");
    EXPECT_TRUE(r && r->status == 201) << client << " " << (r ? r->body : httplib::to_string(r.error()));
    const std::string id = r && r->status == 201 ? nlohmann::json::parse(r->body)["session"].value("id", "") : "";
    return httplib::Headers{{"X-Node-Device-ID", "node-1"},
                            {"X-Client-Device-ID", client},
                            {"X-Actor-Employee-ID", "emp-1"},
                            {"X-Session-ID", id}};
  };
  auto delete_from = [&](const std::string& address, const httplib::Headers& session, const std::string& pin) {
    const std::string body = R"({"manager_pin":")" + pin + R"(","reason":"guest left"})";
    auto r = ClientFrom(port_, address).Post("/api/v1/orders/" + order_id + "/delete", session, body, "application/json");
    // A burst of connections can be dropped before the server reads them; such a request was never
    // served, so it is sent again.
    for (int retry = 0; !r && retry < 3; ++retry) {
      r = ClientFrom(port_, address).Post("/api/v1/orders/" + order_id + "/delete", session, body, "application/json");
    }
    return r ? r->status : 0;
  };

  constexpr int kSessions = 10, kGuessesEach = 3;
  std::vector<httplib::Headers> sessions;
  for (int i = 0; i < kSessions; ++i) sessions.push_back(session_from("127.0.0.2", "invented-" + std::to_string(i)));
  const httplib::Headers late = session_from("127.0.0.2", "invented-late");
  std::vector<int> answers(kSessions * kGuessesEach);
  std::vector<std::thread> guessers;
  for (int i = 0; i < kSessions * kGuessesEach; ++i) {
    guessers.emplace_back([&, i] { answers[i] = delete_from("127.0.0.2", sessions[i / kGuessesEach], "0000"); });
  }
  for (std::thread& t : guessers) t.join();
  int checked = 0, limited = 0;
  for (int status : answers) {
    EXPECT_TRUE(status == 403 || status == 429) << status;
    checked += status == 403;
    limited += status == 429;
  }
  // Nine wrong PINs answer 403; the tenth uses the budget up and answers 429, as does every later one.
  EXPECT_LE(checked, 9);
  EXPECT_GE(checked, 1);
  EXPECT_GE(limited, kSessions * kGuessesEach - 9);
  EXPECT_EQ(delete_from("127.0.0.2", late, "1357"), 429) << "the right PIN from the address whose budget is used";
  EXPECT_EQ(TextDb("SELECT status FROM orders WHERE id = ?", {order_id}), "open");

  // Another terminal, on another address, is approved at once.
  EXPECT_EQ(delete_from("127.0.0.3", session_from("127.0.0.3", "pos-7"), "1357"), 200);
  EXPECT_EQ(TextDb("SELECT status FROM orders WHERE id = ?", {order_id}), "cancelled");
}

// The gzip stream's bytes, or "<not gzip>" when it does not inflate whole.
std::string Gunzip(const std::string& compressed) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "<not gzip>";
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<not gzip>";
}

TEST_F(OrderEndToEndTest, TheActiveOrderListIsTheSameJSONCompressedForAClientThatAcceptsGzip) {
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  auto c = Client();
  c.set_decompress(false);  // the test inflates the answer itself
  const auto post = [&](const std::string& path, const std::string& body) {
    return c.Post("/api/v1" + path, Operator(session), body, "application/json");
  };
  nlohmann::json table = Body(post("/orders", R"({"table_id":"tab-1","guest_count":2})"), 201);
  nlohmann::json direct = Body(post("/orders", R"({"guest_count":1})"), 201);
  ASSERT_TRUE(table.is_object() && direct.is_object());
  // Lines apart by their modifiers, so the list's answer passes the size compression starts at.
  const std::string option = R"({"modifier_group_id":"mg-size","modifier_option_id":")";
  for (const std::string& modifiers :
       {std::string(), option + R"(mo-big","quantity":1})", option + R"(mo-bread","quantity":1})",
        option + R"(mo-big","quantity":1},)" + option + R"(mo-bread","quantity":1})"}) {
    ASSERT_TRUE(Body(post("/orders/" + std::string(table["id"]) + "/lines",
                          R"({"menu_item_id":"mi-soup","quantity":1,"selected_modifiers":[)" + modifiers + "]}"),
                     201)
                    .is_object());
  }
  ASSERT_TRUE(Body(post("/orders/" + std::string(table["id"]) + "/lines", R"({"menu_item_id":"mi-tea","quantity":1})"),
                   201)
                  .is_object());
  const auto list = [&](const std::string& accept_encoding) {
    httplib::Headers headers = Operator(session);
    if (!accept_encoding.empty()) headers.emplace("Accept-Encoding", accept_encoding);
    return c.Get("/api/v1/orders/active?section_id=sec-1", headers);
  };

  auto plain = list("");
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->status, 200) << plain->body;
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");
  ASSERT_GT(plain->body.size(), 4096u);
  nlohmann::json orders = nlohmann::json::parse(plain->body, nullptr, false);
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_EQ(orders[0]["id"], table["id"]);  // opened first
  EXPECT_EQ(orders[0]["lines"].size(), 5u);

  // Accepted in any of its spellings: the same bytes, compressed; refused with q=0: as they are.
  for (const char* accepted : {"gzip", "br, gzip;q=0.5", "GZIP", "*"}) {
    auto zipped = list(accepted);
    ASSERT_TRUE(zipped);
    ASSERT_EQ(zipped->status, 200) << accepted;
    EXPECT_EQ(zipped->get_header_value("Content-Encoding"), "gzip") << accepted;
    EXPECT_EQ(zipped->get_header_value("Vary"), "Accept-Encoding") << accepted;
    EXPECT_LT(zipped->body.size(), plain->body.size() / 2) << accepted;
    EXPECT_EQ(Gunzip(zipped->body), plain->body) << accepted;
  }
  // The library under the server never compresses on its own (brotli for "br", gzip again).
  for (const char* refused : {"gzip;q=0", "br", "identity", "*;q=0", "gzip;q=0.000, *", "br;q=1, gzip;q=0"}) {
    auto as_is = list(refused);
    ASSERT_TRUE(as_is);
    EXPECT_FALSE(as_is->has_header("Content-Encoding")) << refused;
    EXPECT_EQ(as_is->body, plain->body) << refused;
  }

  // A small answer goes out as it is, whatever the client accepts.
  httplib::Headers small = Operator(session);
  small.emplace("Accept-Encoding", "gzip");
  auto one = c.Get("/api/v1/orders/" + std::string(direct["id"]), small);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200);
  ASSERT_LT(one->body.size(), 4096u);
  EXPECT_FALSE(one->has_header("Content-Encoding"));
  EXPECT_EQ(nlohmann::json::parse(one->body, nullptr, false)["id"], direct["id"]);
}

// The operator UI's stream names every event the node commits while three waiters add lines at once:
// each poll reads on from the last row it named, so events committed between its reads are named in
// that poll or the next, never skipped. A snapshot (a poll that found more than it names at once)
// stands for every event up to its revision.
TEST_F(OrderEndToEndTest, TheUIStreamNamesEveryEventCommittedWhileItPolls) {
  using namespace std::chrono_literals;
  const std::string session = Login();
  ASSERT_FALSE(session.empty());
  httplib::Client c = Client();
  std::vector<std::string> orders;
  for (const char* body : {R"({"table_id":"tab-1","guest_count":2})", R"({"guest_count":1})", R"({"guest_count":1})"}) {
    nlohmann::json order = Body(c.Post("/api/v1/orders", Operator(session), body, "application/json"), 201);
    ASSERT_TRUE(order.is_object());
    orders.push_back(order["id"]);
  }

  const int fd = norva::testing::DialLoopback(port_);
  ASSERT_GE(fd, 0);
  std::string head = "GET /api/v1/ui/events HTTP/1.1\r\nHost: node\r\n";
  for (const auto& [name, value] : Operator(session)) head += name + ": " + value + "\r\n";
  ASSERT_TRUE(norva::testing::SendAll(fd, head + "\r\n"));
  std::mutex mu;
  std::string received;
  ASSERT_TRUE(norva::testing::ReadUntilContains(fd, ":snapshot", 10s, received)) << "the stream's first event";
  // Where the stream began: the events up to its first snapshot are not its to name.
  const std::int64_t started = CountDb("SELECT COALESCE(MAX(rowid), 0) FROM local_event_log");
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    char buf[16384];
    while (reading) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::lock_guard lock(mu);
      received.append(buf, static_cast<std::size_t>(n));
    }
  });

  constexpr int kLinesEach = 100;
  std::vector<std::thread> waiters;
  std::atomic<int> added{0};
  for (const std::string& order : orders) {
    waiters.emplace_back([&, order] {
      httplib::Client waiter = Client();
      for (int i = 0; i < kLinesEach; ++i) {
        auto r = waiter.Post("/api/v1/orders/" + order + "/lines", Operator(session),
                             i % 2 == 0 ? R"({"menu_item_id":"mi-soup","quantity":1})"
                                        : R"({"menu_item_id":"mi-tea","quantity":1})",
                             "application/json");
        if (r && r->status == 201) ++added;
        std::this_thread::sleep_for(50ms);  // a waiter's pace: fewer events a poll than it names at once
      }
    });
  }
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(added.load(), kLinesEach * static_cast<int>(orders.size()));

  // Every event the node wrote, by its row and id; then the stream is read until it named the last
  // (or a snapshot past it), the bound only ending a stream that stalls.
  const std::string last_id = TextDb("SELECT id FROM local_event_log ORDER BY rowid DESC LIMIT 1");
  const std::int64_t last_row = CountDb("SELECT MAX(rowid) FROM local_event_log");
  std::set<std::string> named;
  std::int64_t snapshot = 0;
  auto take_frames = [&] {
    std::lock_guard lock(mu);
    std::size_t at = 0;
    for (std::size_t end; (end = received.find("\n\n", at)) != std::string::npos; at = end + 2) {
      const std::string frame = received.substr(at, end - at);
      const auto data = frame.find("data: ");
      if (data == std::string::npos) continue;
      const nlohmann::json event = nlohmann::json::parse(frame.substr(data + 6), nullptr, false);
      if (!event.is_object()) continue;
      const std::string id = event.value("id", "");
      if (event.value("type", "") == "pos.snapshot.required") {
        snapshot = std::max<std::int64_t>(snapshot, event.value("revision", std::int64_t{0}));
      } else {
        named.insert(id.substr(0, id.find(':')));
      }
    }
    received.erase(0, at);
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    take_frames();
    if (named.contains(last_id) || snapshot >= last_row || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(100ms);
  }
  reading = false;
  reader.join();
  ::close(fd);

  nlohmann::json ids = nlohmann::json::array();
  for (const std::string& id : named) ids.push_back(id);
  const std::int64_t written = CountDb("SELECT COUNT(*) FROM local_event_log WHERE rowid > CAST(? AS INTEGER)", {std::to_string(started)});
  const std::int64_t missed =
      CountDb("SELECT COUNT(*) FROM local_event_log WHERE rowid > MAX(CAST(?1 AS INTEGER), CAST(?2 AS INTEGER)) AND id NOT IN (SELECT value FROM json_each(?3))",
              {std::to_string(started), std::to_string(snapshot), ids.dump()});
  EXPECT_GE(written, 3 * kLinesEach) << "every line add writes its event";
  EXPECT_EQ(missed, 0) << "of " << written << " events (" << named.size() << " named, the last snapshot at row "
                       << snapshot << ", the stream from row " << started << ")";
}

}  // namespace norva::edgeruntime::order_e2e_test
