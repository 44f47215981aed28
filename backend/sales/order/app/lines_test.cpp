// Adding order lines on a migrated database: a line priced from the order's frozen menu and taxes with
// its modifiers, kitchen ticket, kitchen print and event; merging into an identical line the kitchen
// has not taken; and the refusals that leave nothing behind.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/menu_context.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::order::app::lines_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace domainerror;

// The fixed clock's instant. The reopened-order test expects business_date_local "2024-05-01" in
// the write-off, so moving this to another day breaks that expectation.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();

// The kitchen prints the service asks for.
class RecordingPrinter final : public KitchenPrinter {
 public:
  // Reports success for each request and keeps the input in call order, so the queue length tells
  // how many prints the service asked for and a print failure is not exercised here.
  Status EnqueueKitchenService(const Context&, const KitchenPrintInput& input) override {
    queued.push_back(input);
    return Ok();
  }
  std::vector<KitchenPrintInput> queued;
};

// GoogleTest builds a new fixture object for each test, so database, service and counters start
// afresh per TEST_F. Loops over cases inside one test share them and have to reset rows
// themselves.
class OrderLinesTest : public ::testing::Test {
 protected:
  // The order of steps matters: the order freezes its menu when it is created, so the extra
  // catalog and menu rows go in before CreateOrder. A menu item inserted afterwards is refused as
  // not in the order's context, as "mi-new" shows in the refusals test.
  void SetUp() override {
    db_.SeedSite();
    // The leading std::string turns the whole chain into string concatenation. Tag t-hot links
    // ci-soup to section ws-hot through access_tag_id, which is what gives the soup a workshop.
    // ci-tip and ci-pass carry no tag, and single_unit_per_line is 1 for ci-pass alone.
    db_.Exec(std::string(kDiningSeedSQL) + kMenuSeedSQL + kSyncStateSeedSQL +
             // The soup is hot food of the hot kitchen; the delivery fee is a service; the ticket is sold
             // one per line.
             "INSERT INTO catalog_tags (id, name, code) VALUES ('t-hot', 'Hot', 'hot');"
             "INSERT INTO catalog_item_tags (catalog_item_id, tag_id) VALUES ('ci-soup', 't-hot');"
             "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, access_tag_id, created_at, updated_at) "
             "VALUES ('ws-hot', 'rest-1', 'Hot kitchen', 'kitchen_workshop', 't-hot', 't', 't');"
             "INSERT INTO catalog_items (id, type, name, sku, base_unit, single_unit_per_line, active, created_at, "
             "updated_at) VALUES ('ci-tip', 'service', 'Tip', 'SKU-TIP', 'pcs', 0, 1, 't', 't'),"
             "('ci-pass', 'good', 'Pass', 'SKU-PASS', 'pcs', 1, 1, 't', 't');"
             "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, active, created_at, updated_at) "
             "VALUES ('mi-tip', 'ci-tip', 'Tip', 100, 'RUB', 1, 't', 't'),"
             "('mi-pass', 'ci-pass', 'Pass', 900, 'RUB', 1, 't', 't');");
    db_.Grant({"pos.order.create", "pos.order.add_line"});
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, "epoch-p", "2024-05-01T09:00:00Z"));
    auto order = service_->CreateOrder(ctx_, Open("cmd-open"));
    ASSERT_TRUE(order) << order.error().message();
    // Add and Change put this id into the commands they build, so they are usable after this
    // point.
    order_id_ = order->ID;
  }

  static CreateOrderCommand Open(std::string command_id) {
    CreateOrderCommand cmd;
    // Assigns just the CommandMeta part of the command, taken from the test operator. It must come
    // before CommandID is set, because the assignment would overwrite the id.
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = std::move(command_id);
    cmd.TableID = "tab-1";
    cmd.GuestCount = 2;
    return cmd;
  }
  // Builds a valid add for the fixture's order. Each call takes a new command id, even if the
  // command is later refused, so two calls are two separate commands and not a repeat. The first
  // is "cmd-add-1", an id the refusals test reuses on purpose.
  AddOrderLineCommand Add(std::string menu_item_id, std::int64_t quantity,
                          std::vector<SelectedModifierCommand> modifiers = {}) {
    AddOrderLineCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = "cmd-add-" + std::to_string(++adds_);
    cmd.OrderID = order_id_;
    cmd.MenuItemID = std::move(menu_item_id);
    cmd.Quantity = quantity;
    cmd.SelectedModifiers = std::move(modifiers);
    return cmd;
  }
  // The rows a line leaves: lines, modifiers, kitchen tickets, outbox rows, queued prints.
  std::vector<std::int64_t> Rows() {
    // The positions are fixed: index 3 is the outbox, which the merge test raises by one. The
    // counts cover whole tables, so they are meant for comparing before and after. An update in
    // place does not show here, which is why tests also read quantities or the order version.
    return {db_.Count("SELECT COUNT(*) FROM order_lines"), db_.Count("SELECT COUNT(*) FROM order_line_modifiers"),
            db_.Count("SELECT COUNT(*) FROM kitchen_tickets"), db_.Count("SELECT COUNT(*) FROM pos_sync_outbox"),
            static_cast<std::int64_t>(printer_->queued.size())};
  }
  std::string LastEventType() {
    // The highest rowid is the row inserted last, so this has to be read before another command
    // writes its own event.
    return db_.Text("SELECT command_type FROM pos_sync_outbox ORDER BY rowid DESC LIMIT 1");
  }

  // Members are built in declaration order and destroyed in reverse. The repository, transaction
  // manager and service take handles from db_, so it has to stay first.
  MigratedDb db_;
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  // Shared with SetUp, which calls the repository directly to register the sync producer on the
  // same database the service writes to.
  std::shared_ptr<posstore::Repository> repo_ =
      std::make_shared<posstore::Repository>(db_.db(), OrderSiteStores(db_.db()));
  // Held by its concrete type so that tests can read queued, while the service gets the same
  // object as its KitchenPrinter.
  std::shared_ptr<RecordingPrinter> printer_ = std::make_shared<RecordingPrinter>();
  // Its initializer uses repo_, clock_ and printer_, so those must be declared above it. Sessions
  // and service share one clock, which keeps both on kNow.
  std::shared_ptr<Service> service_ = NewService(
      {repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(), clock_},
      SiteTestSessions(clock_), ServiceSettings{.Prints = printer_});
  Context ctx_ = Context::Background();
  std::string order_id_;
  // Counts the commands built by Add, not the lines stored.
  int adds_ = 0;
};

// Follows one add through the returned line, the stored rows, the print queue and the outbox, so a
// value lost between any two of these shows up here.
TEST_F(OrderLinesTest, ALineIsPricedFromTheFrozenMenuWithItsTicketPrintAndEvent) {
  // A later price of the live menu does not reach the order.
  db_.Exec("UPDATE menu_items SET price = 999 WHERE id = 'mi-soup'");
  // The big size costs 50 and bread 30, charged once per line and not per unit: 50 + 30 + 3 x 500
  // = 1580. With the live price of 999 the total would be 3077.
  auto line = service_->AddOrderLine(ctx_, Add("mi-soup", 3, {{"mg-size", "mo-big", 1}, {"mg-size", "mo-bread", 1}}));
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(line->UnitPrice, 500);
  EXPECT_EQ(line->TotalPrice, 1580);  // 80 of modifiers once, 500 x 3
  EXPECT_EQ(line->Name, "Soup");
  EXPECT_EQ(line->TaxProfileID, "tp-vat");
  EXPECT_EQ(line->Status, kLineActive);
  EXPECT_FALSE(line->OrderGuestID.empty());  // the order's guest 1
  auto taxes = nlohmann::json::parse(line->TaxSnapshotJSON.Text);
  EXPECT_EQ(taxes["profile"]["id"], "tp-vat");
  auto snapshot = nlohmann::json::parse(line->ModifierSnapshotJSON.Text);
  ASSERT_EQ(snapshot.size(), 2u);
  // The snapshot keeps the modifier's own id and line id blank, while the returned Modifiers below
  // carry the real ones. Code that needs row ids has to read Modifiers, not the snapshot.
  EXPECT_EQ(snapshot[0]["id"], "");
  EXPECT_EQ(snapshot[0]["order_line_id"], "");
  ASSERT_EQ(line->Modifiers.size(), 2u);
  EXPECT_FALSE(line->Modifiers[0].ID.empty());
  EXPECT_EQ(line->Modifiers[0].OrderLineID, line->ID);

  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_line_modifiers WHERE order_line_id = '" + line->ID + "'"), 2);
  // In SQLite, joining with || gives NULL if any part is NULL, so this one comparison also proves
  // that all four columns are filled. The routing key holds the section's name, not its id.
  EXPECT_EQ(db_.Text("SELECT status || '|' || restaurant_section_id || '|' || station_routing_key || '|' || quantity "
                     "FROM kitchen_tickets WHERE order_line_id = '" + line->ID + "'"),
            "new|ws-hot|Hot kitchen|3");
  ASSERT_EQ(printer_->queued.size(), 1u);
  EXPECT_EQ(printer_->queued[0].SectionID, "ws-hot");
  EXPECT_EQ(printer_->queued[0].RestaurantID, "rest-1");
  EXPECT_EQ(LastEventType(), "OrderLineAdded");
  // The query has no line id and relies on this test adding a single line, which leaves one
  // OrderLineAdded row.
  auto envelope = nlohmann::json::parse(
      db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderLineAdded'"));
  EXPECT_EQ(envelope["payload"]["data"]["id"], line->ID);
  EXPECT_EQ(envelope["payload"]["data"]["modifiers"].size(), 2u);
}

// Two separate reasons for no print. The tea goes first, while the timing setting is still absent,
// so its missing print comes from having no section. The soup has a section and is held back by
// the timing setting alone.
TEST_F(OrderLinesTest, NoPrintWithoutAWorkshopOrWhenPrintingWaitsForPayment) {
  auto tea = service_->AddOrderLine(ctx_, Add("mi-tea", 1));  // no tags: a ticket without section
  ASSERT_TRUE(tea) << tea.error().message();
  // coalesce turns a NULL section into an empty string, so the query returns text to compare.
  EXPECT_EQ(db_.Text("SELECT coalesce(restaurant_section_id, '') FROM kitchen_tickets WHERE order_line_id = '" +
                     tea->ID + "'"),
            "");
  // Inserted after the order was opened and still obeyed by the next add, so the timing is not
  // frozen with the order as the menu price is.
  db_.Exec("INSERT INTO restaurant_pos_behavior (restaurant_id, kitchen_print_timing) VALUES ('rest-1', "
           "'on_payment_start')");
  ASSERT_TRUE(service_->AddOrderLine(ctx_, Add("mi-soup", 1)));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM kitchen_tickets"), 2);
  EXPECT_TRUE(printer_->queued.empty());
  // A service gets no ticket at all.
  ASSERT_TRUE(service_->AddOrderLine(ctx_, Add("mi-tip", 1)));
  // Still the two tickets of the tea and the soup. The ticket is created even when its print is
  // withheld.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM kitchen_tickets"), 2);
}

// The merged line is priced anew from the summed quantity: 1 + 2 = 3 units, 50 for the size once,
// 3 x 500, together 1550. Two separate lines would come to 550 + 1050 = 1600, since each would
// carry its own modifier charge.
TEST_F(OrderLinesTest, AnIdenticalAddMergesIntoALineTheKitchenHasNotTaken) {
  const std::vector<SelectedModifierCommand> big{{"mg-size", "mo-big", 1}};
  auto first = service_->AddOrderLine(ctx_, Add("mi-soup", 1, big));
  ASSERT_TRUE(first) << first.error().message();
  const std::vector<std::int64_t> before = Rows();
  auto again = service_->AddOrderLine(ctx_, Add("mi-soup", 2, big));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->Quantity, 3);
  EXPECT_EQ(again->TotalPrice, 1550);
  EXPECT_EQ(LastEventType(), "OrderLineQuantityChanged");
  std::vector<std::int64_t> after = before;
  after[3] += 1;  // the event only: no line, modifier, ticket or print
  EXPECT_EQ(Rows(), after);
  // Count returns the single integer the query yields, here a quantity. A merge raises the
  // existing ticket in place, unlike ChangeOrderLineQuantity, which leaves the ticket's quantity
  // alone.
  EXPECT_EQ(db_.Count("SELECT quantity FROM kitchen_tickets WHERE order_line_id = '" + first->ID + "'"), 3);
}

// Each case makes two adds of one soup with a change in between, then looks at whether the second
// returned the first line's id.
TEST_F(OrderLinesTest, WhatKeepsAnAddFromMerging) {
  struct Case {
    std::string name;
    std::vector<SelectedModifierCommand> first, second;
    std::string between;  // SQL run between the two adds, %s standing for the first line's id
    bool merges;
  };
  // Both selections cost the same, 2 x 50 = 100, yet they do not merge with each other: the
  // entries as given have to match, not their sum.
  const std::vector<SelectedModifierCommand> big2{{"mg-size", "mo-big", 2}};
  const std::vector<SelectedModifierCommand> big1x2{{"mg-size", "mo-big", 1}, {"mg-size", "mo-big", 1}};
  // The two discount cases differ in order_line_id: a discount tied to the line blocks the merge,
  // one on the whole order does not. The last case shows that guest and comment play no part in
  // the match, as the second add joins a line moved to guest g-2.
  const Case cases[] = {
      {"the same selection", big2, big2, "", true},
      {"[A x2] against [A x1, A x1]", big2, big1x2, "", false},
      {"a ticket past new", {}, {}, "UPDATE kitchen_tickets SET status = 'accepted' WHERE order_line_id = '%s'",
       false},
      {"a line discount", {}, {},
       "INSERT INTO order_line_discounts (id, order_id, order_line_id, scope, application_index, amount_kind, "
       "amount_minor, created_at) SELECT 'd-1', order_id, id, 'line', 1, 'fixed', 10, 't' FROM order_lines "
       "WHERE id = '%s'",
       false},
      {"an order discount", {}, {},
       "INSERT INTO order_line_discounts (id, order_id, scope, application_index, amount_kind, amount_minor, "
       "created_at) SELECT 'd-1', order_id, 'order', 1, 'fixed', 10, 't' FROM order_lines WHERE id = '%s'",
       true},
      {"another guest's line with a comment", {}, {},
       "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) SELECT 'g-2', order_id, 2, "
       "'t', 't' FROM order_lines WHERE id = '%s'; UPDATE order_lines SET order_guest_id = 'g-2', comment = 'x' "
       "WHERE id = '%s'",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, as all cases share one order. Rows that point at lines
    // go before the lines, and extra guests go after the lines that may point at them. Guest 1
    // stays because new lines are attached to it.
    db_.Exec("DELETE FROM kitchen_tickets; DELETE FROM order_line_discounts; DELETE FROM order_line_modifiers; "
             "DELETE FROM order_lines; DELETE FROM order_guests WHERE sequence_no > 1");
    auto first = service_->AddOrderLine(ctx_, Add("mi-soup", 1, c.first));
    ASSERT_TRUE(first) << first.error().message();
    std::string between = c.between;
    // Searches from the start after each replacement until no marker is left, because a case may
    // name the line more than once. The guest case has two markers.
    for (std::size_t at; (at = between.find("%s")) != std::string::npos;) between.replace(at, 2, first->ID);
    if (!between.empty()) db_.Exec(between);
    auto second = service_->AddOrderLine(ctx_, Add("mi-soup", 1, c.second));
    ASSERT_TRUE(second) << second.error().message();
    // Compares two booleans, so a merge that should not happen fails just as a missing one does.
    // The line count below confirms it in the table, which held no lines before this case.
    EXPECT_EQ(second->ID == first->ID, c.merges);
    EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_lines"), c.merges ? 1 : 2);
  }
}

// Two rules side by side. The single-unit flag both limits a line to quantity 1 and keeps equal
// adds apart, so two passes are two lines. The tips merge to 1 + 4 = 5 although they have no
// ticket, so a missing ticket does not block a merge the way an accepted one does.
TEST_F(OrderLinesTest, SingleUnitItemsNeverMergeAndServicesMergeWithoutTickets) {
  auto pass = service_->AddOrderLine(ctx_, Add("mi-pass", 1));
  ASSERT_TRUE(pass) << pass.error().message();
  auto second_pass = service_->AddOrderLine(ctx_, Add("mi-pass", 1));
  ASSERT_TRUE(second_pass);
  EXPECT_NE(second_pass->ID, pass->ID);
  auto two = service_->AddOrderLine(ctx_, Add("mi-pass", 2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "invalid domain operation: quantity cannot exceed 1 for single-unit-per-line item");

  auto tip = service_->AddOrderLine(ctx_, Add("mi-tip", 1));
  ASSERT_TRUE(tip);
  auto more_tip = service_->AddOrderLine(ctx_, Add("mi-tip", 4));
  ASSERT_TRUE(more_tip);
  EXPECT_EQ(more_tip->ID, tip->ID);
  EXPECT_EQ(more_tip->Quantity, 5);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM kitchen_tickets WHERE order_line_id = '" + tip->ID + "'"), 0);
}

TEST_F(OrderLinesTest, RefusalsWriteNothing) {
  // This is the add that uses up "cmd-add-1", the id repeated by a case below.
  ASSERT_TRUE(service_->AddOrderLine(ctx_, Add("mi-soup", 1)));  // a line to merge into
  // About 2.3e16, chosen so that adding it to the existing quantity of 1 still fits, while
  // multiplying by the price of 500 gives about 1.15e19, past the 64-bit limit of about 9.22e18.
  // The product overflows here and not the sum, which has its own case.
  constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max() / 400;
  struct Case {
    std::string name;
    // Alters a command that is otherwise acceptable, so the refusal comes from this change or from
    // setup_sql.
    std::function<void(AddOrderLineCommand&)> change;
    std::string setup_sql;
    const ErrorKind* kind;
    std::string message;  // empty: only the kind is checked
  };
  // Three states of a menu item give three different errors: a row added after the order was
  // opened is outside its context, an inactive row makes the sale unavailable, and a deleted row
  // is not found. A new case must be undone by the reset in the loop or stand at the end.
  const Case cases[] = {
      {"quantity 0", [](AddOrderLineCommand& c) { c.Quantity = 0; }, "", &kErrInvalidDomainOperation,
       "invalid domain operation: order_id, menu_item_id and positive quantity are required"},
      {"a blank menu item", [](AddOrderLineCommand& c) { c.MenuItemID = " "; }, "", &kErrInvalidDomainOperation,
       "invalid domain operation: order_id, menu_item_id and positive quantity are required"},
      {"another origin", [](AddOrderLineCommand& c) { c.Origin = "cloud_sync"; }, "", &kErrForbidden,
       "forbidden: manual order line mutation requires edge operator origin"},
      {"an unknown modifier group", [](AddOrderLineCommand& c) { c.SelectedModifiers = {{"mg-x", "mo-big", 1}}; },
       "", &kErrInvalidDomainOperation,
       "invalid domain operation: selected modifier group is not in order menu context"},
      {"an overflowing total", [kHuge](AddOrderLineCommand& c) { c.Quantity = kHuge; }, "",
       &kErrInvalidDomainOperation, "invalid domain operation: line total overflow"},
      // The line's quantity and the added one past the 64-bit range (a wrapped sum would be -2 and
      // price the line below zero).
      {"a merged quantity past the 64-bit range",
       [](AddOrderLineCommand& c) { c.Quantity = std::numeric_limits<std::int64_t>::max(); },
       "UPDATE order_lines SET quantity = 9223372036854775807", &kErrInvalidDomainOperation,
       "invalid domain operation: line total overflow"},
      {"an item outside the frozen menu", [](AddOrderLineCommand& c) { c.MenuItemID = "mi-new"; },
       "INSERT INTO menu_items (id, catalog_item_id, name, price, currency, active, created_at, updated_at) "
       "VALUES ('mi-new', 'ci-tea', 'New tea', 300, 'RUB', 1, 't', 't')",
       &kErrMenuItemNotInOrderContext, ""},
      {"an item switched off", [](AddOrderLineCommand&) {}, "UPDATE menu_items SET active = 0 WHERE id = 'mi-soup'",
       &kErrSaleUnavailable, "sale unavailable: menu item is excluded from current menu"},
      {"a stopped item", [](AddOrderLineCommand&) {},
       "INSERT INTO stop_lists (id, restaurant_id, catalog_item_id, source, active, updated_at) "
       "VALUES ('sl-1', 'rest-1', 'ci-soup', 'local', 1, 't')",
       &kErrSaleUnavailable, "sale unavailable: catalog item is in active stop-list"},
      {"a locked order", [](AddOrderLineCommand&) {}, "UPDATE orders SET status = 'locked'",
       &kErrDomainInvariantViolation, "domain invariant violation: cannot add line to non-open order"},
      {"an integration order", [](AddOrderLineCommand&) {},
       "INSERT INTO system_delivery_order_creations (delivery_order_id, command_id, integration_id, restaurant_id, "
       "payload_hash, order_id, created_at) SELECT 'do-1', 'c-1', 'int-1', 'rest-1', "
       "'0000000000000000000000000000000000000000000000000000000000000000', id, 't' FROM orders",
       &kErrDomainInvariantViolation,
       "domain invariant violation: external delivery order composition changes require an amendment"},
      {"without the permission", [](AddOrderLineCommand&) {},
       "UPDATE roles SET permissions_json = '{\"pos.order.create\":true}'", &kErrForbidden, ""},
      {"a repeated command id", [](AddOrderLineCommand& c) { c.CommandID = "cmd-add-1"; }, "",
       &kErrDuplicateCommand, "duplicate command: cmd-add-1"},
      // Last: it cannot be undone.
      {"an item gone from the live menu", [](AddOrderLineCommand& c) { c.MenuItemID = "mi-tea"; },
       "DELETE FROM menu_items WHERE id = 'mi-tea'", &kErrNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what earlier cases changed, including the quantity set to the 64-bit maximum and
    // the reduced permissions. The updates have no WHERE because this test has one order.
    db_.Exec("UPDATE orders SET status = 'open'; DELETE FROM system_delivery_order_creations; DELETE FROM stop_lists; "
             "UPDATE menu_items SET active = 1; UPDATE order_lines SET quantity = 1; "
             "UPDATE roles SET permissions_json = '{\"pos.order.create\":true,\"pos.order.add_line\":true}'");
    if (!c.setup_sql.empty()) db_.Exec(c.setup_sql);
    // Taken after setup_sql, so that the comparison covers the refused command and not the case's
    // own preparation.
    const std::vector<std::int64_t> before = Rows();
    // Guards what Rows cannot see: a command that updated the order without adding a row could
    // still leave a new version.
    const std::int64_t version = db_.Count("SELECT version FROM orders");
    AddOrderLineCommand cmd = Add("mi-soup", 1);
    c.change(cmd);
    auto line = service_->AddOrderLine(ctx_, cmd);
    ASSERT_FALSE(line);
    // The kind is checked in each case, also where the message is left empty.
    EXPECT_TRUE(Is(line.error(), *c.kind)) << line.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(line.error().message(), c.message);
    }
    EXPECT_EQ(Rows(), before);
    EXPECT_EQ(db_.Count("SELECT version FROM orders"), version);
  }
}

// The line changes: a line of 2 soups with the big size, changed through each command.
class OrderLineChangesTest : public OrderLinesTest {
 protected:
  // The base SetUp has to run first, since it creates the order that Add refers to. The starting
  // line costs 50 + 2 x 500 = 1050 and already has one ticket of quantity 2 and one OrderLineAdded
  // event.
  void SetUp() override {
    OrderLinesTest::SetUp();
    db_.Grant({"pos.order.create", "pos.order.add_line", "pos.order.change_quantity", "pos.order.void_line"});
    auto line = service_->AddOrderLine(ctx_, Add("mi-soup", 2, {{"mg-size", "mo-big", 1}}));
    ASSERT_TRUE(line) << line.error().message();
    line_id_ = line->ID;
  }
  // Works for any command type that has the CommandMeta base, OrderID and LineID. The metadata is
  // assigned first, as it would overwrite the new id. Fields special to a command stay at their
  // defaults until the test sets them.
  template <class Cmd>
  Cmd Change() {
    Cmd cmd;
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = "cmd-change-" + std::to_string(++changes_);
    cmd.OrderID = order_id_;
    cmd.LineID = line_id_;
    return cmd;
  }
  ChangeOrderLineQuantityCommand Quantity(std::int64_t quantity) {
    auto cmd = Change<ChangeOrderLineQuantityCommand>();
    cmd.Quantity = quantity;
    return cmd;
  }
  std::int64_t TicketQuantity() {
    return db_.Count("SELECT quantity FROM kitchen_tickets WHERE order_line_id = '" + line_id_ + "'");
  }
  // Returns the inner data object as a copy, so it outlives the parsed envelope. A key missing
  // from the envelope gives a null value here and not an exception.
  nlohmann::json LastPayload() {
    return nlohmann::json::parse(
        db_.Text("SELECT payload_json FROM pos_sync_outbox ORDER BY rowid DESC LIMIT 1"))["payload"]["data"];
  }

  std::string line_id_;
  int changes_ = 0;
};

// The new total uses the frozen price, 50 + 5 x 500 = 2550, where the live price of 999 would give
// 5045. The ticket keeps its 2.
TEST_F(OrderLineChangesTest, AQuantityChangeKeepsThePriceAndTheTicketAndOnlyARaiseMeetsTheStopList) {
  db_.Exec("UPDATE menu_items SET price = 999 WHERE id = 'mi-soup'");
  auto raised = service_->ChangeOrderLineQuantity(ctx_, Quantity(5));
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->Quantity, 5);
  EXPECT_EQ(raised->TotalPrice, 2550);  // 50 of the size once, 500 x 5
  EXPECT_EQ(LastEventType(), "OrderLineQuantityChanged");
  EXPECT_EQ(TicketQuantity(), 2);

  db_.Exec("INSERT INTO stop_lists (id, restaurant_id, catalog_item_id, source, active, updated_at) "
           "VALUES ('sl-1', 'rest-1', 'ci-soup', 'local', 1, 't')");
  // The line stands at 5, so 6 is a raise and is refused. The refusal leaves it at 5, which makes
  // the next change to 1 a reduction that passes despite the stop list: 50 + 500 = 550.
  auto refused = service_->ChangeOrderLineQuantity(ctx_, Quantity(6));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrSaleUnavailable)) << refused.error().message();
  auto lowered = service_->ChangeOrderLineQuantity(ctx_, Quantity(1));
  ASSERT_TRUE(lowered) << lowered.error().message();
  EXPECT_EQ(lowered->TotalPrice, 550);
}

// The new selection replaces the old one and is priced from the frozen options: 2 x 30 + 2 x 500 =
// 1060. With the live option price of 999 it would be 2998.
TEST_F(OrderLineChangesTest, NewModifiersArePricedFromTheFrozenMenuAndReplaceTheOldOnes) {
  db_.Exec("UPDATE modifier_options SET price_minor = 999");
  auto cmd = Change<UpdateOrderLineModifiersCommand>();
  cmd.SelectedModifiers = {{"mg-size", "mo-bread", 2}};
  auto line = service_->UpdateOrderLineModifiers(ctx_, cmd);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(line->UnitPrice, 500);
  EXPECT_EQ(line->TotalPrice, 1060);  // 30 x 2 once, 500 x 2
  ASSERT_EQ(line->Modifiers.size(), 1u);
  // Joins all modifier rows in the table, so a single entry also proves that the old mo-big row is
  // gone.
  EXPECT_EQ(db_.Text("SELECT group_concat(modifier_option_id || 'x' || quantity) FROM order_line_modifiers"),
            "mo-breadx2");
  EXPECT_EQ(nlohmann::json::parse(line->ModifierSnapshotJSON.Text)[0]["id"], "");
  EXPECT_EQ(LastEventType(), "OrderLineModifiersUpdated");

  // The selection is left empty, which means removing all modifiers and not keeping the present
  // ones. The total falls to 2 x 500 = 1000, and the snapshot becomes the JSON text null, not an
  // empty array.
  auto none = Change<UpdateOrderLineModifiersCommand>();
  auto cleared = service_->UpdateOrderLineModifiers(ctx_, none);
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_EQ(cleared->TotalPrice, 1000);
  EXPECT_EQ(cleared->ModifierSnapshotJSON.Text, "null");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_line_modifiers"), 0);
}

// Course and comment are written to the line and its ticket alike. Surrounding spaces are trimmed,
// so " 2 " is stored as "2", and a value of spaces alone becomes NULL and not an empty string.
TEST_F(OrderLineChangesTest, DetailsFollowOnTheTicketAndBlanksClearThem) {
  auto cmd = Change<UpdateOrderLineDetailsCommand>();
  cmd.Course = " 2 ";
  cmd.Comment = "no onion";
  auto line = service_->UpdateOrderLineDetails(ctx_, cmd);
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_EQ(line->Course, "2");
  EXPECT_EQ(db_.Text("SELECT course || '|' || comment FROM kitchen_tickets"), "2|no onion");
  EXPECT_EQ(LastEventType(), "OrderLineDetailsUpdated");
  auto blank = Change<UpdateOrderLineDetailsCommand>();
  blank.Course = "  ";
  blank.Comment = "less salt";
  ASSERT_TRUE(service_->UpdateOrderLineDetails(ctx_, blank));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_lines WHERE course IS NULL AND comment = 'less salt'"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM kitchen_tickets WHERE course IS NULL AND comment = 'less salt'"), 1);
}

TEST_F(OrderLineChangesTest, AVoidTakesTheLineOffOnceAndLeavesTheTicket) {
  auto voided = service_->VoidOrderLine(ctx_, Change<VoidOrderLineCommand>());
  ASSERT_TRUE(voided) << voided.error().message();
  EXPECT_EQ(voided->Status, kLineVoided);
  EXPECT_EQ(LastEventType(), "OrderLineVoided");
  // The void event nests the line under "line", whereas the add event has the line's fields
  // directly in data. The reason key is left out when no reason was given.
  const nlohmann::json payload = LastPayload();
  EXPECT_EQ(payload["line"]["id"], line_id_);
  EXPECT_FALSE(payload.contains("reason"));
  EXPECT_EQ(TicketQuantity(), 2);
  // Carries a new command id, so the refusal comes from the line's status and not from the
  // duplicate check.
  auto again = service_->VoidOrderLine(ctx_, Change<VoidOrderLineCommand>());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "domain invariant violation: cannot void non-active order line");
}

TEST_F(OrderLineChangesTest, AVoidOnAReopenedOrderWritesTheGoodsOff) {
  // These two columns make the order count as reopened. It refers to itself, so no second order
  // row is needed, and op-1 has to come back in the write-off event.
  db_.Exec("UPDATE orders SET reversed_from_order_id = id, reversal_operation_id = 'op-1'");
  auto no_reason = service_->VoidOrderLine(ctx_, Change<VoidOrderLineCommand>());
  ASSERT_FALSE(no_reason);
  EXPECT_EQ(no_reason.error().message(),
            "invalid domain operation: reason is required when voiding a reopened order line");
  auto cmd = Change<VoidOrderLineCommand>();
  cmd.Reason = " spilled ";
  // With a reason given, the next requirement shows: a default warehouse. The line must still be
  // active after this refusal, as the same line is voided below.
  auto no_warehouse = service_->VoidOrderLine(ctx_, cmd);
  ASSERT_FALSE(no_warehouse);
  EXPECT_EQ(no_warehouse.error().message(),
            "domain invariant violation: default warehouse is required for reopened order write-off");
  EXPECT_EQ(db_.Text("SELECT status FROM order_lines"), "active");

  db_.Exec("INSERT INTO warehouse_reference (id, restaurant_id, name, kind, is_default, active, updated_at) "
           "VALUES ('wh-1', 'rest-1', 'Main', 'main', 1, 1, 't')");
  // A separate id, so the outbox query below picks out just the events of this successful attempt.
  cmd.CommandID = "cmd-void-reopened";
  auto voided = service_->VoidOrderLine(ctx_, cmd);
  ASSERT_TRUE(voided) << voided.error().message();
  // One command leaves two events, the void first and the write-off second. The inner query fixes
  // that order, and LastPayload relies on it to read the write-off.
  EXPECT_EQ(db_.Text("SELECT group_concat(command_type, ',') FROM (SELECT command_type FROM pos_sync_outbox "
                     "WHERE command_id = 'cmd-void-reopened' ORDER BY rowid)"),
            "OrderLineVoided,ReopenedOrderLineWrittenOff");
  const nlohmann::json write_off = LastPayload();
  // The quantity is sent as a string, not a number. The reason arrives trimmed, from " spilled "
  // to "spilled", and the business date follows from kNow.
  EXPECT_EQ(write_off["quantity"], "2");
  EXPECT_EQ(write_off["unit_code"], "pcs");
  EXPECT_EQ(write_off["warehouse_id"], "wh-1");
  EXPECT_EQ(write_off["reason"], "spilled");
  EXPECT_EQ(write_off["reason_code"], "reopened_order_line_void");
  EXPECT_EQ(write_off["business_date_local"], "2024-05-01");
  EXPECT_EQ(write_off["reversal_operation_id"], "op-1");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE aggregate_type = 'OrderLineWriteOff' AND "
                      "aggregate_id = '" + line_id_ + "'"),
            1);
}

// Uses the quantity change to probe the checks on order and line. The case with o-1 pairs this
// line with another order that is itself open and on the same device, so it gets past the order
// checks and fails on the line's owner.
TEST_F(OrderLineChangesTest, LineChangesNeedAnActiveLineOfAnOpenOrderOfTheDevice) {
  struct Case {
    std::string name;
    std::string setup_sql;
    std::function<void(ChangeOrderLineQuantityCommand&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"a blank line id", "", [](ChangeOrderLineQuantityCommand& c) { c.LineID = " "; },
       "invalid domain operation: order_id, line_id and positive quantity are required"},
      {"quantity 0", "", [](ChangeOrderLineQuantityCommand& c) { c.Quantity = 0; },
       "invalid domain operation: order_id, line_id and positive quantity are required"},
      {"an overflowing total", "",
       [](ChangeOrderLineQuantityCommand& c) { c.Quantity = std::numeric_limits<std::int64_t>::max() / 100; },
       "invalid domain operation: line total overflow"},
      {"another device's order", "UPDATE orders SET device_id = NULL, fulfillment_mode = 'pickup', "
       "shift_id = NULL, table_id = NULL WHERE id <> 'o-1'", [](ChangeOrderLineQuantityCommand&) {},
       "domain invariant violation: order device does not match command device"},
      {"a locked order", "UPDATE orders SET status = 'locked' WHERE id <> 'o-1'",
       [](ChangeOrderLineQuantityCommand&) {},
       "domain invariant violation: cannot change non-open order"},
      {"a line of another order", "", [](ChangeOrderLineQuantityCommand& c) { c.OrderID = "o-1"; },
       "domain invariant violation: order line does not belong to order"},
      {"a voided line", "UPDATE order_lines SET status = 'voided'", [](ChangeOrderLineQuantityCommand&) {},
       "domain invariant violation: cannot change non-active order line"},
      {"an unknown line", "", [](ChangeOrderLineQuantityCommand& c) { c.LineID = "l-9"; }, "not found"},
  };
  // o-1, another open order of the device.
  db_.Exec(std::string(kSalesPointSeedSQL) + "UPDATE orders SET table_id = 'tab-bar'; " + kOrderSeedSQL +
           "UPDATE orders SET table_id = 'tab-1' WHERE id = '" + order_id_ + "'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores all columns the cases touch, on this order alone, so that o-1 keeps its seeded
    // state.
    db_.Exec("UPDATE order_lines SET status = 'active'; "
             "UPDATE orders SET status = 'open', device_id = 'node-1', fulfillment_mode = 'dine_in', "
             "shift_id = 'sh-1', table_id = 'tab-1' WHERE id = '" + order_id_ + "'");
    if (!c.setup_sql.empty()) db_.Exec(c.setup_sql);
    const std::vector<std::int64_t> before = Rows();
    // Raising 2 to 3 would be accepted as it stands, so the refusal is due to the case's own
    // change or SQL.
    ChangeOrderLineQuantityCommand cmd = Quantity(3);
    c.change(cmd);
    auto line = service_->ChangeOrderLineQuantity(ctx_, cmd);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().message(), c.message);
    EXPECT_EQ(Rows(), before);
    // Rows counts rows and would miss a changed quantity, so the line's 2 is read directly.
    EXPECT_EQ(db_.Count("SELECT quantity FROM order_lines WHERE id = '" + line_id_ + "'"), 2);
  }
}

}  // namespace norva::order::app::lines_test
