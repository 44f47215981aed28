// Kitchen and stock end to end: the real runtime on a free port of 127.0.0.1 over a paired site with a
// menu, recipes, two warehouses, an open order with lines and a cook logged in with a PIN. Tickets are
// made through the kitchen store beside the running back-end, as order handling makes them; the cook
// moves them, reads the queue, captures stock documents and sends suggestions over HTTP.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/kitchen/testing/kitchen_seed_fixture.h"
#include "backend/kitchen/store/repository.h"
#include "backend/platform/sqlite/open.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::kitchen_e2e_test {

using nlohmann::json;

// Starts each test from the same state: a back-end on a seeded database, ticket kt-1 for rest-1,
// ticket kt-far for rest-2 and a logged-in session. Tests act through Post and Get, which send the
// session's headers, then look at the answers and at the tables directly. CreateTickets and
// ApplyFeedback go round HTTP and write through the store to the same database file.
class KitchenEndToEndTest : public e2e_test::BackendTest {
 protected:
  // The order matters: the site rows come first because the later SQL refers to rest-1 and its
  // employees, and the PIN hash has to be stored before Login. The UPDATE of employees opens with
  // its own semicolon to separate it from the GrantSQL text. wh-main is the only default
  // warehouse, which the stock tests rely on.
  void SetUp() override {
    StartSeeded(std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + testkit::kDiningSeedSQL +
                order::store_test_seed::kMenuSeedSQL + kitchen::test_seed::kRecipeSeedSQL +
                kitchen::test_seed::kKitchenSectionSQL + kitchen::test_seed::OrderSQL("o-1") +
                kitchen::test_seed::OrderLineSQL("l-1", "o-1") + kitchen::test_seed::OrderLineSQL("l-2", "o-1") +
                testkit::GrantSQL({"pos.kitchen.view", "pos.kitchen.status.change", "pos.kitchen.recipe.view",
                                   "pos.kitchen.recipe.suggest", "pos.kitchen.catalog.suggest",
                                   "pos.inventory.stock.receipt", "pos.inventory.stock.inventory_count",
                                   "pos.inventory.stock.write_off", "pos.inventory.stock.transfer",
                                   "pos.inventory.production.complete"}) +
                ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';" +
                "INSERT INTO warehouse_reference (id, restaurant_id, name, kind, is_default, active, updated_at) "
                "VALUES ('wh-main', 'rest-1', 'Main', 'main', 1, 1, 't'), ('wh-bar', 'rest-1', 'Bar', 'bar', 0, 1, "
                "'t');"
                "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
                "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');");
    // A fatal assertion inside StartSeeded returns only from StartSeeded, so SetUp has to ask for
    // it and stop here.
    ASSERT_FALSE(HasFatalFailure());
    // The tickets order handling would have made: kt-1 of l-1 here, kt-far of l-2 for another restaurant.
    kitchen::Ticket far = kitchen::test_seed::SoupTicket("kt-far", "o-1", "l-2", Time{std::chrono::hours(1)});
    // Only the restaurant differs: kt-far still points at order o-1 of rest-1. That makes it a
    // ticket the cook of rest-1 must neither see nor move.
    far.RestaurantID = "rest-2";
    // The macro is needed because an ASSERT in CreateTickets leaves just that helper, and SetUp
    // would go on to log in without its tickets.
    ASSERT_NO_FATAL_FAILURE(CreateTickets(
        {kitchen::test_seed::SoupTicket("kt-1", "o-1", "l-1", ParseRFC3339("2024-05-01T09:31:00Z").value()), far}));
    session_ = Login();
    ASSERT_FALSE(session_.empty());
  }

  // Opens a second connection to the file the running back-end uses, so the tickets are visible to
  // it at once. It returns void because the ASSERT macros return without a value. The first ticket
  // that fails ends the loop and is named by its ID.
  void CreateTickets(const std::vector<kitchen::Ticket>& tickets) {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    auto store = kitchen::store::NewRepository(*db);
    for (const kitchen::Ticket& t : tickets) ASSERT_TRUE(store->CreateKitchenTicket(ctx_, t)) << t.ID;
  }
  // Plays the answer to a recipe proposal of rest-1: approved by "boss" with the comment "fine"
  // and version 3, which the recipe view later shows as cloud_version. It returns the status
  // instead of asserting, so the calling test decides what a failure means.
  Status ApplyFeedback(const std::string& suggestion_id) {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    if (!db) return Fail(db.error());
    return kitchen::store::NewRepository(*db)->ApplyKitchenProposalFeedback(
        ctx_, "recipe", "rest-1", suggestion_id, "approved", "approved", "fine", "boss", 3, "2024-05-02T00:00:00Z",
        "2024-05-02T00:00:00Z");
  }
  // Builds the headers on each call from the current session_, so it is of use only after SetUp
  // has logged in. The device and employee ids must match those the session was opened with.
  httplib::Headers Operator() const {
    return {{"X-Node-Device-ID", "node-1"},
            {"X-Client-Device-ID", "pos-1"},
            {"X-Actor-Employee-ID", "emp-1"},
            {"X-Session-ID", session_}};
  }
  // Checks the status and returns the parsed body. It uses EXPECT because ASSERT cannot be used in
  // a function that returns a value. Without a response the result is JSON null, and a body that
  // is not JSON gives a discarded value instead of an exception, so the caller's own checks fail
  // next.
  json Post(const std::string& path, const std::string& body, int status) {
    auto r = Client().Post("/api/v1" + path, Operator(), body, "application/json");
    EXPECT_TRUE(r) << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << " " << body << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // Same contract as Post, with 200 as the usual status; refusals pass theirs, as in the call with
  // limit=-1 and 400.
  json Get(const std::string& path, int status = 200) {
    auto r = Client().Get("/api/v1" + path, Operator());
    EXPECT_TRUE(r) << path;
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << path << ": " << r->body;
    return json::parse(r->body, nullptr, false);
  }
  // Rows the kitchen and stock commands write.
  std::int64_t Written() {
    // One sum over three tables, meant to be compared before and after a step. Session starts are
    // left out because logging in writes to the outbox too. A served ticket, for example, adds one
    // event and two outbox rows, so the sum grows by 3.
    return CountDb("SELECT (SELECT COUNT(*) FROM kitchen_ticket_events) + (SELECT COUNT(*) FROM kitchen_proposals) + "
                   "(SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type <> 'AuthSessionStarted')");
  }

  // Filled by SetUp from Login and read by Operator; empty until then.
  std::string session_;
};

// Takes one ticket through two full rounds with a recall between them, then checks the traces each
// round left behind.
TEST_F(KitchenEndToEndTest, ATicketRunsToServedTwiceAndTheQueueFollows) {
  // Looks at the first order only, which is enough since kt-1 is the one ticket of this
  // restaurant. "-" stands for an empty or absent list, so it can be told from every real status.
  auto queue_status = [&](const std::string& query = "") -> std::string {
    json q = Get("/kitchen/order-queue" + query);
    if (!q["orders"].is_array() || q["orders"].empty()) return "-";
    return q["orders"][0]["kitchen_order_status"];
  };
  // A ticket nobody has touched has the status "new", but the queue calls its order "queued".
  EXPECT_EQ(queue_status(), "queued");
  // Each pair is an action and the queue status expected right after it. Serving takes the order
  // out of the unfiltered queue, hence "-", and recall brings it back as "mixed", not as "queued".
  const std::pair<const char*, const char*> road[] = {{"accept", "accepted"}, {"start", "in_progress"},
                                                      {"ready", "ready"},     {"serve", "-"},
                                                      {"recall", "mixed"},    {"start", "in_progress"},
                                                      {"ready", "ready"},     {"serve", "-"}};
  // Numbers the commands c-1 to c-8 in the order of the road. The checks below depend on it: c-4
  // and c-8 are the two serves and c-6 is the second start.
  int step = 0;
  for (auto [action, queued] : road) {
    json ticket = Post("/kitchen/tickets/kt-1/" + std::string(action),
                       R"({"command_id":"c-)" + std::to_string(++step) + R"("})", 200);
    EXPECT_EQ(queue_status(), queued) << action;
    // After a serve the queue shows only that the order is gone, so the ticket in the answer has
    // to prove it was served.
    if (std::string(action) == "serve") {
      EXPECT_EQ(ticket["status"], "served");
    }
  }
  // The served order is still there for a caller who asks for that status.
  EXPECT_EQ(queue_status("?status=served"), "served");
  // Eight actions leave eight events, recall included. The outbox gets the same eight status
  // changes, and the two serves add an ItemServed each, ten rows in all.
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM kitchen_ticket_events WHERE ticket_id = 'kt-1'"), 8);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'KitchenTicketStatusChanged'"), 8);
  EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'ItemServed'"), 2);
  // Finds the ItemServed row by its command id and steps down to payload.data, where the fields of
  // the event are.
  auto served = [&](const std::string& command) {
    return json::parse(TextDb("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'ItemServed' AND "
                              "command_id = ?",
                              {command}))["payload"]["data"];
  };
  const json first = served("c-4");
  const json second = served("c-8");
  // A serve after a recall does not erase the earlier one. The first has sequence 1 and no
  // reference at all; the second has sequence 2 and names the first event as the one it
  // supersedes.
  EXPECT_EQ(first["serve_sequence"], 1);
  EXPECT_FALSE(first.contains("supersedes_served_event_id"));
  EXPECT_EQ(first["quantity"], "1.000");
  EXPECT_EQ(second["serve_sequence"], 2);
  EXPECT_EQ(second["supersedes_served_event_id"], first["served_event_id"]);

  // A repeated command id answers the ticket and writes nothing.
  const std::int64_t written = Written();
  // c-6 was the second start and led to "in_progress" at the time. Its repeat is answered with the
  // ticket as it stands now, "served", and does not start it again.
  json again = Post("/kitchen/tickets/kt-1/start", R"({"command_id":"c-6"})", 200);
  EXPECT_EQ(again["status"], "served");
  EXPECT_EQ(Written(), written);

  // The list of tickets; an empty one is null.
  json tickets = Get("/kitchen/tickets?status=served&station=hot");
  ASSERT_TRUE(tickets.is_array());
  // Only kt-1 counts: kt-far is of another restaurant and was never served.
  EXPECT_EQ(tickets.size(), 1u);
  // A ticket without a section leaves the key out; it is not sent as null or as an empty string.
  EXPECT_FALSE(tickets[0].contains("restaurant_section_id"));
  // "hold" is a known status that no ticket has, so the answer is 200 with null. "cooking" below
  // is not a status and gets 400, so a typing error cannot pass for an empty list.
  EXPECT_TRUE(Get("/kitchen/tickets?status=hold").is_null());
  Get("/kitchen/tickets?limit=-1", 400);
  Get("/kitchen/tickets?status=cooking", 400);
}

// Shows which parts of a ticket request decide what happens, using a body that contradicts its
// route.
TEST_F(KitchenEndToEndTest, TheRouteNamesTheTicketAndTheAction) {
  // The path's ticket and the route's action win over the body's; a body is required, {} is enough.
  json started = Post("/kitchen/tickets/kt-1/accept", R"({"ticket_id":"kt-far","action":"serve"})", 200);
  // Had the body counted, the request would have been a serve of kt-far, which belongs to another
  // restaurant.
  EXPECT_EQ(started["id"], "kt-1");
  EXPECT_EQ(started["status"], "accepted");
  auto none = Client().Post("/api/v1/kitchen/tickets/kt-1/start", Operator(), "", "application/json");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400) << none->body;
  // Moving a ticket works without a command_id, unlike stock documents and suggestions, which are
  // refused when it is blank.
  json blank = Post("/kitchen/tickets/kt-1/start", "{}", 200);
  EXPECT_EQ(blank["status"], "in_progress");
}

// Sends five kinds of stock document twice each, then reads the stored receipt to see how its
// values were normalized.
TEST_F(KitchenEndToEndTest, EachStockDocumentWritesOneEventAndAResendIsReplayed) {
  // Several values are written unusually on purpose: blanks around the quantity, a fraction of
  // .500, an offset of +03:00 and no warehouse. The amounts agree: 2.50 pieces at 100 make 250.
  const std::string receipt =
      R"({"command_id":"s-1","supplier_name_snapshot":"Farm","document_date":"2024-04-30",)"
      R"("received_at":"2024-05-01T12:30:00.500+03:00","business_date_local":"2024-05-01","currency":"RUB",)"
      R"("items":[{"line_id":"rl","catalog_item_id":"ci-tea","quantity":" 2.50 ","unit_code":"pcs",)"
      R"("unit_cost_minor":100,"line_total_minor":250}]})";
  // Every document has a command id of its own, s-1 to s-5, so a replay can come only from sending
  // the same one again.
  const std::pair<std::string, std::string> documents[] = {
      {"/kitchen/stock-receipts", receipt},
      {"/kitchen/inventory-counts",
       R"({"command_id":"s-2","counted_at":"2024-05-01T21:00:00Z","business_date_local":"2024-05-01",)"
       R"("items":[{"catalog_item_id":"ci-tea","counted_quantity":"12","unit_code":"pcs"}]})"},
      {"/kitchen/stock-write-offs",
       R"({"command_id":"s-3","written_off_at":"2024-05-01T10:00:00Z","business_date_local":"2024-05-01",)"
       R"("reason":"spilt","items":[{"catalog_item_id":"ci-stock","quantity":"0.5","unit_code":"l"}]})"},
      {"/inventory/transfers",
       R"({"command_id":"s-4","destination_warehouse_id":"wh-bar","transferred_at":"2024-05-01T10:00:00Z",)"
       R"("business_date_local":"2024-05-01","items":[{"catalog_item_id":"ci-salt","quantity":"5","unit_code":"g"}]})"},
      {"/kitchen/productions",
       R"({"command_id":"s-5","semi_finished_catalog_item_id":"ci-stock","quantity":"10","unit_code":"l",)"
       R"("completed_at":"2024-05-01T10:00:00Z","business_date_local":"2024-05-01"})"},
  };
  // Runs parallel to documents: the type at index i belongs to the document at index i, so both
  // must change together.
  const char* types[] = {"StockReceiptCaptured", "InventoryCountCaptured", "StockWriteOffCaptured",
                         "StockTransferCaptured", "ProductionCompleted"};
  for (int i = 0; i < 5; ++i) {
    json first = Post(documents[i].first, documents[i].second, 201);
    EXPECT_EQ(first["event_type"], types[i]);
    // No document names the warehouse it works on, so the default one is filled in. The transfer
    // gives only its destination, wh-bar, and still leaves from wh-main.
    EXPECT_EQ(first["warehouse_id"], "wh-main");
    EXPECT_EQ(first["replayed"], false);
    // The resend gets 201 as well; only the replayed flag and the unchanged id tell it from a new
    // document. The count below proves that two posts left one outbox row.
    json again = Post(documents[i].first, documents[i].second, 201);
    EXPECT_EQ(again["replayed"], true);
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(CountDb("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = ?", {types[i]}), 1) << types[i];
  }
  // Parsing and dumping puts the keys in alphabetical order, which is what lets the checks below
  // match runs of neighbouring fields.
  const std::string data = json::parse(TextDb("SELECT payload_json FROM pos_sync_outbox WHERE command_type = "
                                              "'StockReceiptCaptured'"))["payload"]["data"]
                               .dump();
  // The quantity loses its blanks but keeps its last zero, " 2.50 " becoming "2.50". The line
  // takes its currency from the head of the receipt, and ids and names that were not sent are
  // stored as empty strings.
  EXPECT_NE(data.find(R"("items":[{"catalog_item_id":"ci-tea","catalog_suggestion_id":"","currency":"RUB",)"
                      R"("line_id":"rl","line_total_minor":250,"name_snapshot":"","quantity":"2.50",)"),
            std::string::npos)
      << data;
  // The fraction is shortened from .500 to .5, while the offset stays as sent and is not turned
  // into UTC.
  EXPECT_NE(data.find(R"("received_at":"2024-05-01T12:30:00.5+03:00")"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("supplier_id":"","supplier_name_snapshot":"Farm","warehouse_id":"wh-main"})"),
            std::string::npos)
      << data;
}

// Follows one suggestion from creation to approval and compares two views of it: the list of
// proposals and the recipe itself.
TEST_F(KitchenEndToEndTest, ASuggestionIsListedAndInTheRecipeViewUntilApprovalHidesItFromTheList) {
  json made = Post("/kitchen/recipe-suggestions",
                   R"({"command_id":"r-1","owner_catalog_item_id":"ci-soup","action":"change_quantity",)"
                   R"("changes":[{"line_id":"rl-1","action":"change_quantity","quantity":"3"}],"reason":"more"})",
                   201);
  const std::string id = made["id"];
  // The request names only the dish; the recipe version it applies to is found by the back-end.
  EXPECT_EQ(made["recipe_version_id"], "rv-soup");
  EXPECT_EQ(made["payload"]["changes"][0]["quantity"], "3");
  // The action "x" and the empty reason do not matter here: the known command id alone decides,
  // and the first result is answered again.
  EXPECT_EQ(Post("/kitchen/recipe-suggestions", R"({"command_id":"r-1","action":"x","reason":""})", 201)["replayed"],
            true);
  json listed = Get("/kitchen/proposals");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], id);
  json view = Get("/kitchen/catalog/items/ci-soup/recipe");
  EXPECT_EQ(view["recipe_version"]["id"], "rv-soup");
  // Still the two ingredients of the recipe, since a suggestion is shown beside it and changes
  // nothing in it.
  EXPECT_EQ(view["ingredients"].size(), 2u);
  ASSERT_EQ(view["proposals"].size(), 1u);

  ASSERT_TRUE(ApplyFeedback(id));
  // Without a filter an approved proposal is no longer listed, and the empty result is an array,
  // unlike the null of the ticket list.
  EXPECT_EQ(Get("/kitchen/proposals"), json::array());
  EXPECT_EQ(Get("/kitchen/proposals?status=approved").size(), 1u);
  json after = Get("/kitchen/catalog/items/ci-soup/recipe");
  // The recipe view goes on showing the proposal, now with the status and the version 3 that
  // ApplyFeedback stored.
  ASSERT_EQ(after["proposals"].size(), 1u);
  EXPECT_EQ(after["proposals"][0]["status"], "approved");
  EXPECT_EQ(after["proposals"][0]["cloud_version"], 3);
  json missing = Get("/kitchen/catalog/items/ci-tea/recipe", 404);
  EXPECT_EQ(missing["error"]["code"], "KITCHEN_RECIPE_NOT_FOUND");
}

// Runs requests that must each fail for a reason of their own, then checks once that none of them
// left a row.
TEST_F(KitchenEndToEndTest, RefusalsWriteNothing) {
  // This receipt must succeed, and before the count is taken: it uses up the command id "used" for
  // the last case.
  Post("/kitchen/stock-receipts",
       R"({"command_id":"used","supplier_name_snapshot":"Farm","document_date":"2024-04-30",)"
       R"("received_at":"2024-05-01T12:30:00Z","business_date_local":"2024-05-01","currency":"RUB",)"
       R"("items":[{"catalog_item_id":"ci-tea","quantity":"1","unit_code":"pcs","unit_cost_minor":1,)"
       R"("line_total_minor":1}]})",
       201);
  const std::int64_t written = Written();
  const std::string receipt_head =
      R"("supplier_name_snapshot":"Farm","document_date":"2024-04-30","received_at":"2024-05-01T12:30:00Z",)"
      R"("business_date_local":"2024-05-01","currency":"RUB")";
  // Puts a complete receipt together from a command id and one line, so a case can vary one of
  // them and keep the rest.
  auto receipt = [&](const std::string& command, const std::string& line) {
    return "{\"command_id\":\"" + command + "\"," + receipt_head + ",\"items\":[" + line + "]}";
  };
  // The cases for a total of 0 and for the quantity "1,5" repeat this line with just that one
  // value changed.
  const std::string good_line = R"({"catalog_item_id":"ci-tea","quantity":"1","unit_code":"pcs","line_total_minor":1})";
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    // Empty where the status alone is checked.
    const char* code;
  };
  // Command ids x-1 to x-8 differ so that no case is taken for a repeat of another. The unknown
  // key is inserted at position 1, right after the opening brace. The last case sends "used" with
  // a count instead of a receipt: the same type would be a replay, another type is a conflict.
  const Case cases[] = {
      {"transition not allowed", "/kitchen/tickets/kt-1/serve", "{}", 409, ""},
      {"another restaurant's ticket", "/kitchen/tickets/kt-far/accept", "{}", 403, ""},
      {"unknown body key", "/kitchen/stock-receipts", receipt("x-1", good_line).insert(1, R"("colour":"red",)"), 400,
       ""},
      {"blank command id of a document", "/kitchen/stock-receipts", receipt("", good_line), 400, ""},
      {"blank command id of a suggestion", "/kitchen/catalog-suggestions",
       R"({"action":"create","kind":"dish","name":"Pie","base_unit":"pcs","reason":"x"})", 400, ""},
      {"line_total_minor 0", "/kitchen/stock-receipts",
       receipt("x-2", R"({"catalog_item_id":"ci-tea","quantity":"1","unit_code":"pcs","line_total_minor":0})"), 400,
       "KITCHEN_RECEIPT_LINE_TOTAL_REQUIRED"},
      {"quantity 1,5", "/kitchen/stock-receipts",
       receipt("x-3", R"({"catalog_item_id":"ci-tea","quantity":"1,5","unit_code":"pcs","line_total_minor":1})"), 400,
       ""},
      {"date 2024-02-30", "/kitchen/inventory-counts",
       R"({"command_id":"x-4","counted_at":"2024-05-01T21:00:00Z","business_date_local":"2024-02-30",)"
       R"("items":[{"catalog_item_id":"ci-tea","counted_quantity":"1","unit_code":"pcs"}]})",
       400, ""},
      {"equal transfer warehouses", "/inventory/transfers",
       R"({"command_id":"x-5","warehouse_id":"wh-bar","destination_warehouse_id":"wh-bar",)"
       R"("transferred_at":"2024-05-01T10:00:00Z","business_date_local":"2024-05-01",)"
       R"("items":[{"catalog_item_id":"ci-salt","quantity":"5","unit_code":"g"}]})",
       400, ""},
      {"production of a dish", "/kitchen/productions",
       R"({"command_id":"x-6","semi_finished_catalog_item_id":"ci-soup","quantity":"1","unit_code":"pcs",)"
       R"("completed_at":"2024-05-01T10:00:00Z","business_date_local":"2024-05-01"})",
       400, ""},
      {"delta 121", "/kitchen/recipe-suggestions",
       R"({"command_id":"x-7","owner_catalog_item_id":"ci-soup","action":"change_prep_time",)"
       R"("prep_time_delta_minutes":121,"reason":"slow"})",
       400, "KITCHEN_RECIPE_SUGGESTION_LIMIT_EXCEEDED"},
      {"kind with a blank", "/kitchen/catalog-suggestions",
       R"({"command_id":"x-8","action":"create","kind":" dish","name":"Pie","base_unit":"pcs","reason":"x"})", 400,
       ""},
      {"command id of another type", "/kitchen/inventory-counts",
       R"({"command_id":"used","counted_at":"2024-05-01T21:00:00Z","business_date_local":"2024-05-01",)"
       R"("items":[{"catalog_item_id":"ci-tea","counted_quantity":"1","unit_code":"pcs"}]})",
       409, "DUPLICATE_COMMAND"},
  };
  for (const Case& c : cases) {
    json error = Post(c.path, c.body, c.status);
    if (*c.code != '\0') {
      EXPECT_EQ(error["error"]["code"], c.code) << c.name << ": " << error.dump();
    }
  }
  // Compared once after the loop, so a difference shows that some case wrote but not which one.
  EXPECT_EQ(Written(), written);
  // The sum does not cover the ticket row itself, so the refused accept is checked here on its
  // own.
  EXPECT_EQ(TextDb("SELECT status FROM kitchen_tickets WHERE id = 'kt-far'"), "new");
}

}  // namespace norva::edgeruntime::kitchen_e2e_test
