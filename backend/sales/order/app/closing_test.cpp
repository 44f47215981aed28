// Reads, closing and deleting of orders on a migrated database: the hydrated order with the live
// menu's verdict on its lines, the active lists, the line commands refused on an order with an issued
// precheck, closing a fully paid order, and deleting one under a manager's PIN with its limiter.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/outbox/envelope_json.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/testing/order_commands_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::order::app::closing_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace domainerror;
using namespace test_commands;

// The fixed clock stands at this time, so closing and cancelling times can be compared exactly.
const Time kNow = ParseRFC3339("2024-05-01T10:00:00Z").value();
constexpr char kManagerPIN[] = "4321";

// Accepts every kitchen print request and stores nothing, so the print jobs a test examines are
// the ones it inserted itself.
class NoPrinter final : public KitchenPrinter {
 public:
  Status EnqueueKitchenService(const Context&, const KitchenPrintInput&) override { return Ok(); }
};

// Starts each test with a freshly migrated database, one open order on tab-1 and a service with
// manager approval. The tests send commands through the helpers and compare stored rows and outbox
// events before and after; states that would need other flows, such as payment or locking, are
// written straight into the tables.
class OrderClosingTest : public ::testing::Test {
 protected:
  // The seed rows and grants must be in place before CreateOrder, which runs as the seeded
  // operator. A fatal failure here keeps the test body from running.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(std::string(kDiningSeedSQL) + kMenuSeedSQL + kSyncStateSeedSQL + kSalesPointSeedSQL +
             kCashSessionSeedSQL +
             // The soup goes to the hot kitchen.
             "INSERT INTO catalog_tags (id, name, code) VALUES ('t-hot', 'Hot', 'hot');"
             "INSERT INTO catalog_item_tags (catalog_item_id, tag_id) VALUES ('ci-soup', 't-hot');"
             "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, access_tag_id, created_at, "
             "updated_at) VALUES ('ws-hot', 'rest-1', 'Hot kitchen', 'kitchen_workshop', 't-hot', 't', 't');"
             // The manager whose PIN approves deletes, after emp-1.
             "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
             "VALUES ('role-mgr', 'Manager', '{}', 1, 't', 't');"
             "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
             "VALUES ('emp-mgr', 'rest-1', 'role-mgr', 'Boss', '" +
             TestPINHash(kManagerPIN) + "', 1, '2024-05-01T09:00:01Z', 't');");
    // The approving permission goes to the manager's role and is left out of the operator's grants
    // below, so a delete can succeed only through the manager's PIN.
    db_.Exec(GrantSQL({"pos.order.delete"}, "role-mgr"));
    db_.Grant({"pos.order.create", "pos.order.add_line", "pos.order.view", "pos.order.close",
               "pos.order.change_quantity", "pos.order.void_line", "pos.floor.view"});
    ASSERT_TRUE(repo_->EnsureEdgeSyncProducer(ctx_, kNode, "epoch-p", "2024-05-01T09:00:00Z"));
    service_->WithManagerPins(pins_);
    auto order = service_->CreateOrder(ctx_, OpenOnTable("cmd-open"));
    ASSERT_TRUE(order) << order.error().message();
    order_id_ = order->ID;
  }

  // Numbers the command id, because the service refuses a command id it has already processed.
  // Prices come from the seeded menu: a soup is 500 and a tea 200.
  Result<OrderLine> Add(std::string menu_item_id, std::int64_t quantity) {
    return service_->AddOrderLine(
        ctx_, AddLine("cmd-add-" + std::to_string(++commands_), order_id_, std::move(menu_item_id), quantity));
  }
  // Draws on the same counter as Add, so a repeated void of one line is a new command and is
  // judged by the line's status.
  Result<OrderLine> Void(const std::string& line_id) {
    return service_->VoidOrderLine(ctx_,
                                   VoidLine("cmd-void-" + std::to_string(++commands_), order_id_, line_id, "wrong dish"));
  }
  // Only builds the command. The order id is copied at this moment, so a command built before
  // order_id_ changes still points at the earlier order.
  DeleteOpenOrderCommand Delete(std::string pin = kManagerPIN, std::string reason = "guest left") {
    DeleteOpenOrderCommand cmd;
    // Assigns the base part alone: the operator's session and devices are filled in, and the
    // delete's own fields follow.
    static_cast<shared::CommandMeta&>(cmd) = SiteTestOperator();
    cmd.CommandID = "cmd-delete-" + std::to_string(++commands_);
    cmd.OrderID = order_id_;
    cmd.ManagerPIN = std::move(pin);
    cmd.Reason = std::move(reason);
    return cmd;
  }
  // Leaves the command id blank by default, which CloseOrder replaces with a generated one.
  shared::CommandMeta Meta(std::string command_id = {}) {
    shared::CommandMeta meta = SiteTestOperator();
    meta.CommandID = std::move(command_id);
    return meta;
  }
  // The issued precheck of the order, which locks it unless the order is to stay open.
  void IssuePrecheck(std::int64_t paid, bool lock = true) {
    // The total is fixed at 700 whatever lines the order holds. The paid amount is the part that
    // decides whether a delete may cancel the precheck.
    db_.Exec("INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
             "snapshot, created_at, issued_at) VALUES ('pc-1', ?, 'issued', 700, 0, 0, 700, ?, '{}', "
             "'2024-05-01T09:50:00Z', '2024-05-01T09:50:00Z')",
             {order_id_, paid});
    if (lock) db_.Exec("UPDATE orders SET status = 'locked' WHERE id = ?", {order_id_});
  }
  // Stores the check without running a payment. The total also fills the subtotal, while the paid
  // amount is given separately because closing compares the two.
  void PayCheck(std::int64_t total, std::int64_t paid) {
    db_.Exec("INSERT INTO checks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
             "business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, updated_at) "
             "VALUES ('chk-1', ?, 'paid', ?, 0, 0, ?, ?, '2024-05-01', 't', 'cs-1', 1, '{}', 't', 't')",
             {order_id_, total, total, paid});
  }
  // The event types written after the rowid given, in order.
  std::vector<std::string> EventsAfter(std::int64_t rowid) {
    // Steps through the row ids one at a time, relying on the outbox only growing during a test:
    // with 3 before and 5 now, it reads rows 4 and 5.
    std::vector<std::string> types;
    const std::int64_t last = db_.Count("SELECT COALESCE(MAX(rowid), 0) FROM pos_sync_outbox");
    for (std::int64_t id = rowid + 1; id <= last; ++id) {
      types.push_back(db_.Text("SELECT command_type FROM pos_sync_outbox WHERE rowid = ?", {id}));
    }
    return types;
  }
  // Gives 0 for an empty outbox, so EventsAfter then starts at row 1.
  std::int64_t LastRow() { return db_.Count("SELECT COALESCE(MAX(rowid), 0) FROM pos_sync_outbox"); }
  // What a delete changes: order status, active lines, new tickets, pending jobs, audit rows, outbox rows,
  // precheck status.
  std::string State() {
    // Joins the values into one string so that a refused delete can be checked with a single
    // comparison. The last outbox row is part of it, so even one stray event shows up. A "-" at
    // the end means there is no precheck pc-1.
    return db_.Text("SELECT status FROM orders WHERE id = ?", {order_id_}) + "|" +
           std::to_string(db_.Count("SELECT COUNT(*) FROM order_lines WHERE status = 'active'")) + "|" +
           std::to_string(db_.Count("SELECT COUNT(*) FROM kitchen_tickets WHERE status = 'new'")) + "|" +
           std::to_string(db_.Count("SELECT COUNT(*) FROM print_jobs WHERE status = 'pending'")) + "|" +
           std::to_string(db_.Count("SELECT COUNT(*) FROM manager_override_audit")) + "|" +
           std::to_string(LastRow()) + "|" +
           db_.Text("SELECT COALESCE((SELECT status FROM prechecks WHERE id = 'pc-1'), '-')");
  }

  // Must stay the first member: the repository, the transaction manager and the service are built
  // from it in declaration order and destroyed in reverse, before the database.
  MigratedDb db_;
  // Shared by the service and the test sessions, so both see the same time.
  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<posstore::Repository> repo_ =
      std::make_shared<posstore::Repository>(db_.db(), OrderSiteStores(db_.db()));
  // Each test gets its own approver, because the test framework builds a new fixture for every
  // test; wrong PINs of one test do not count in another.
  std::shared_ptr<auth::app::ManagerPinApprover> pins_ = std::make_shared<auth::app::ManagerPinApprover>();
  // Built without a manual projection sink, a state the delivery test relies on for its first
  // refusal.
  std::shared_ptr<Service> service_ = NewService(
      {repo_, std::make_shared<sqlite::TxManager>(db_.db()), std::make_shared<idgen::SequenceGenerator>(), clock_},
      SiteTestSessions(clock_), ServiceSettings{.Prints = std::make_shared<NoPrinter>()});
  Context ctx_ = Context::Background();
  // The order the helpers act on. The rate limit test points it at a second order after deleting
  // the first.
  std::string order_id_;
  // A plain counter, not protected against concurrent use, so tests with threads build their
  // commands before starting them.
  int commands_ = 0;
};

// ---- reads

TEST_F(OrderClosingTest, TheReadMarksExcludedLinesAndTotalsTheActiveOnes) {
  // Two soups at 500 make 1000. The three teas would add 600 but are voided before the read.
  auto soup = Add("mi-soup", 2);
  auto tea = Add("mi-tea", 3);
  ASSERT_TRUE(soup && tea);
  ASSERT_TRUE(Void(tea->ID));
  db_.Exec("UPDATE menu_items SET active = 0 WHERE id = 'mi-soup'");
  db_.Exec("UPDATE menu_items SET active = 0 WHERE id = 'mi-tea'");  // voided: never marked

  auto order = service_->GetOrderAsOperator(ctx_, order_id_, Meta());
  ASSERT_TRUE(order) << order.error().message();
  ASSERT_EQ(order->Lines.size(), 2u);
  EXPECT_EQ(order->Lines[0].ProblemCode, kProblemExcludedItem);
  EXPECT_EQ(order->Lines[1].Status, kLineVoided);
  EXPECT_EQ(order->Lines[1].ProblemCode, "");
  EXPECT_EQ(order->Subtotal, 1000);  // the soups; the voided teas do not count
  EXPECT_EQ(order->Total, order->Subtotal);
  EXPECT_EQ(order->GuestTransferAllowed, false);
  EXPECT_FALSE(order->Check);
  EXPECT_FALSE(order->PaymentDraftState);
  EXPECT_EQ(order->Guests.size(), 1u);

  // Active and available again: no mark; any other runtime status, or an item gone from the menu, marks.
  db_.Exec("UPDATE menu_items SET active = 1 WHERE id = 'mi-soup'");
  // Hydrates without an operator session, so the rest of the test exercises the menu verdict
  // alone.
  auto sold = service_->HydrateOrder(ctx_, order_id_);
  ASSERT_TRUE(sold) << sold.error().message();
  EXPECT_EQ(sold->Lines[0].ProblemCode, "");
  // The first statement hides the item and the second removes it. Foreign keys are switched off
  // for the removal because the order line still refers to the item.
  for (const std::string sql : {"UPDATE menu_items SET runtime_status = 'hidden' WHERE id = 'mi-soup'",
                                "PRAGMA foreign_keys = OFF; DELETE FROM menu_item_modifier_groups; "
                                "DELETE FROM menu_items WHERE id = 'mi-soup'; PRAGMA foreign_keys = ON"}) {
    db_.Exec(sql);
    auto again = service_->HydrateOrder(ctx_, order_id_);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Lines[0].ProblemCode, kProblemExcludedItem) << sql;
  }
}

// Each line alone holds the largest 64-bit signed value, which is valid, so only adding the second
// one overflows. The read must fail rather than return a wrapped, negative subtotal.
TEST_F(OrderClosingTest, AnOverflowingSubtotalIsRefused) {
  ASSERT_TRUE(Add("mi-soup", 1));
  ASSERT_TRUE(Add("mi-tea", 1));
  db_.Exec("UPDATE order_lines SET total_price = 9223372036854775807");
  auto order = service_->HydrateOrder(ctx_, order_id_);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().message(), "invalid domain operation: line total overflow");
}

// Reads the same order twice: first with a check attached, then after the order has been moved to
// a restaurant the operator does not belong to.
TEST_F(OrderClosingTest, TheReadCarriesTheCheckAndAnswersOnlyTheOperatorsRestaurant) {
  PayCheck(500, 500);
  auto order = service_->GetOrderAsOperator(ctx_, order_id_, Meta());
  ASSERT_TRUE(order) << order.error().message();
  ASSERT_TRUE(order->Check);
  EXPECT_EQ(order->Check->ID, "chk-1");
  // The encoded form is checked as well: the check appears under its own key, while an absent
  // draft state leaves its key out instead of writing null.
  auto json = nlohmann::json::parse(json::EncodeText(*order));
  EXPECT_EQ(json["check"]["id"], "chk-1");
  EXPECT_FALSE(json.contains("payment_draft_state"));

  // Moves the order and not the operator, so the session stays valid and the restaurant comparison
  // alone refuses the read.
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
           "UPDATE orders SET restaurant_id = 'rest-2'");
  auto other = service_->GetOrderAsOperator(ctx_, order_id_, Meta());
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), kErrForbidden));
  EXPECT_EQ(other.error().message(), "forbidden: order is outside operator restaurant");
}

// Covers three ways of listing active orders, each with its own rule for what an unsuitable
// section, place or session answers: a refusal for sections, an empty list for the sales point.
TEST_F(OrderClosingTest, TheActiveListsByFloorPlanSectionAndSalesPoint) {
  ASSERT_TRUE(Add("mi-tea", 1));

  auto by_section = service_->ListActiveOrdersBySectionAsOperator(ctx_, "sec-1", Meta());
  ASSERT_TRUE(by_section) << by_section.error().message();
  ASSERT_EQ(by_section->size(), 1u);
  // The lists return hydrated orders too, with lines and totals: one tea gives 200.
  EXPECT_EQ((*by_section)[0].Lines.size(), 1u);
  EXPECT_EQ((*by_section)[0].Subtotal, 200);

  // Only an active, non-default hall section of the operator's restaurant may be listed.
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
           "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, is_default, is_active, created_at, "
           "updated_at) VALUES ('sec-default', 'rest-1', 'Default', 'hall_section', 1, 1, 't', 't'),"
           "('sec-off', 'rest-1', 'Closed', 'hall_section', 0, 0, 't', 't'),"
           "('sec-door', 'rest-1', 'Door', 'entrance', 0, 1, 't', 't'),"
           "('sec-far', 'rest-2', 'Far', 'hall_section', 0, 1, 't', 't');");
  // The first four sections each break one condition: default, inactive, wrong mode, other
  // restaurant. The last two are a kitchen workshop and an unknown id. All get the same bare
  // answer, so the caller cannot tell a foreign section from one that does not exist.
  for (const char* section : {"sec-default", "sec-off", "sec-door", "sec-far", "ws-hot", "sec-none"}) {
    auto refused = service_->ListActiveOrdersBySectionAsOperator(ctx_, section, Meta());
    ASSERT_FALSE(refused) << section;
    EXPECT_EQ(refused.error().message(), "forbidden") << section;
  }
  auto blank = service_->ListActiveOrdersBySectionAsOperator(ctx_, "  ", Meta());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid domain operation: floor_plan_id is required");

  // The section list also needs "pos.floor.view"; the floor-plan list does not.
  db_.Grant({"pos.order.view"});
  // The grant above replaces the earlier set rather than adding to it, which is how the operator
  // loses the floor permission.
  auto no_floor = service_->ListActiveOrdersBySectionAsOperator(ctx_, "sec-1", Meta());
  ASSERT_FALSE(no_floor);
  EXPECT_TRUE(Is(no_floor.error(), kErrForbidden));
  // An unknown floor plan is no error for this list, unlike an unknown section above.
  EXPECT_TRUE(service_->ListActiveOrdersByFloorPlanAsOperator(ctx_, "fp-none", Meta()));

  // The sales point's list holds the device's orders on its default table; none without a cash session.
  auto sales_point = service_->ListActiveOrdersForCurrentSalesPointAsOperator(ctx_, Meta());
  ASSERT_TRUE(sales_point) << sales_point.error().message();
  EXPECT_TRUE(sales_point->empty());  // the order sits on tab-1, not on the bar's table
  // Only the table changes, so the order appearing in the list shows that the default table is
  // what selects it.
  db_.Exec("UPDATE orders SET table_id = 'tab-bar'");
  sales_point = service_->ListActiveOrdersForCurrentSalesPointAsOperator(ctx_, Meta());
  ASSERT_TRUE(sales_point);
  EXPECT_EQ(sales_point->size(), 1u);
  // A missing cash session must answer with an empty list, not with an error.
  db_.Exec("DELETE FROM cash_sessions");
  sales_point = service_->ListActiveOrdersForCurrentSalesPointAsOperator(ctx_, Meta());
  ASSERT_TRUE(sales_point) << sales_point.error().message();
  EXPECT_TRUE(sales_point->empty());
}

// Looks an order up by device and table. A table without a current order answers not found, and a
// blank table id is refused as an invalid request.
TEST_F(OrderClosingTest, TheTableReadGivesTheDevicesCurrentOrder) {
  auto current = service_->GetCurrentOrderByTableAsOperator(ctx_, "tab-1", Meta());
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(current->ID, order_id_);
  EXPECT_EQ(current->GuestTransferAllowed, false);
  auto none = service_->GetCurrentOrderByTableAsOperator(ctx_, "tab-bar", Meta());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
  auto blank = service_->GetCurrentOrderByTable(ctx_, "node-1", " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid domain operation: device_id and table_id are required");
}

// ---- editability

TEST_F(OrderClosingTest, LineCommandsAreRefusedWhereTheOrderIsNotEditable) {
  // This tea line serves every case: since each void is refused, it is still active when the next
  // case starts.
  auto line = Add("mi-tea", 1);
  ASSERT_TRUE(line);
  // Each case puts the order into one uneditable state and takes it back with undo, so that one
  // state cannot cause the refusal expected of the next.
  struct Case {
    const char* name;
    std::string setup;
    std::string undo;
    const char* add_refusal;   // empty: the add passes
    const char* void_refusal;
  };
  // Adding and voiding are checked separately because their rules differ. On an order of another
  // device, adding a line is accepted while voiding one is refused.
  const std::vector<Case> cases{
      {"locked", "UPDATE orders SET status = 'locked'", "UPDATE orders SET status = 'open'",
       "domain invariant violation: cannot add line to non-open order",
       "domain invariant violation: cannot change non-open order"},
      {"issued precheck on an open order",
       "INSERT INTO prechecks (id, order_id, status, subtotal, discount_total, tax_total, total, snapshot, "
       "created_at, issued_at) VALUES ('pc-x', '" + order_id_ + "', 'issued', 1, 0, 0, 1, '{}', 't', 't')",
       "DELETE FROM prechecks", "domain invariant violation: cannot change order with active precheck",
       "domain invariant violation: cannot change order with active precheck"},
      {"another device",
       "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, "
       "updated_at) VALUES ('node-2', 'rest-1', 'E2', 'E2', 'edge-node', 1, 't', 't', 't');"
       "UPDATE orders SET device_id = 'node-2'",
       "UPDATE orders SET device_id = 'node-1'", "",
       "domain invariant violation: order device does not match command device"},
      {"settlement order",
       std::string(kOrderSeedSQL) + "UPDATE orders SET purpose = 'guest_settlement', source_order_id = 'o-1' "
                                    "WHERE id = '" + order_id_ + "'",
       "UPDATE orders SET purpose = 'sale', source_order_id = NULL; DELETE FROM order_guests WHERE id = 'g-1'; "
       "DELETE FROM orders WHERE id = 'o-1'",
       "domain invariant violation: guest settlement order cannot receive new lines",
       "domain invariant violation: cannot change guest settlement order lines"},
      {"integration order",
       "INSERT INTO system_delivery_order_creations (delivery_order_id, command_id, integration_id, "
       "restaurant_id, payload_hash, order_id, created_at) VALUES ('do-1', 'c-1', 'i-1', 'rest-1', '" +
           std::string(64, 'a') + "', '" + order_id_ + "', 't')",
       "DELETE FROM system_delivery_order_creations",
       "domain invariant violation: external delivery order composition changes require an amendment",
       "domain invariant violation: external delivery order composition changes require an amendment"},
  };
  for (const Case& c : cases) {
    db_.Exec(c.setup);
    const std::int64_t before = LastRow();
    // Adds a soup while the order holds a tea, so an accepted add creates a line of its own that
    // can be removed again without touching the tea.
    auto added = Add("mi-soup", 1);
    if (*c.add_refusal == '\0') {
      EXPECT_TRUE(added) << c.name;
      // The ticket and the modifiers refer to the new line, so they go first; the line itself is
      // deleted at the end of the case.
      if (added) db_.Exec("DELETE FROM kitchen_tickets WHERE order_line_id = ?; DELETE FROM order_line_modifiers "
                          "WHERE order_line_id = ?", {added->ID, added->ID});
    } else {
      ASSERT_FALSE(added) << c.name;
      EXPECT_EQ(added.error().message(), c.add_refusal) << c.name;
      // The unchanged outbox shows that a refused add left no event behind.
      EXPECT_EQ(LastRow(), before) << c.name;
    }
    auto voided = Void(line->ID);
    ASSERT_FALSE(voided) << c.name;
    EXPECT_EQ(voided.error().message(), c.void_refusal) << c.name;
    db_.Exec(c.undo);
    if (added) db_.Exec("DELETE FROM order_lines WHERE id = ?", {added->ID});
  }
  // A voided line takes no further change.
  ASSERT_TRUE(Void(line->ID));
  // Sent under a new command id, so the refusal comes from the line's status and not from the
  // guard against repeated commands.
  auto again = Void(line->ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "domain invariant violation: cannot void non-active order line");
}

// ---- the manual projection of delivery and pickup orders

class RecordingSink final : public ManualOrderProjectionSink {
 public:
  // Keeps a copy of the order as it was handed over, so later changes cannot alter what the test
  // compares. It reports success, which lets the line command go through.
  Status RecordManualChange(const Context&, const Order& order, Time at, const shared::CommandMeta& meta) override {
    recorded.push_back({order, at, meta.CommandID});
    return Ok();
  }
  struct Recorded {
    Order order;
    Time at;
    std::string command_id;
  };
  std::vector<Recorded> recorded;
};

// Sends the same kind of line change twice, without and with a sink. The projection belongs to the
// command: if it cannot be told, the line is not stored either.
TEST_F(OrderClosingTest, ADeliveryOrdersLineChangeIsProjectedAsTheHydratedOrder) {
  // Copies the fixture's order row, with its menu and tax documents, into a second order that
  // differs in its ids, its empty table name and its delivery mode.
  db_.Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, status, table_name, fulfillment_mode, "
           "guest_count, opened_at, created_at, updated_at, currency_code, menu_context_json, tax_context_json) "
           "SELECT 'o-del', 'e-del', restaurant_id, device_id, 'open', '', 'delivery', 1, opened_at, created_at, "
           "updated_at, currency_code, menu_context_json, tax_context_json FROM orders WHERE id = ?",
           {order_id_});
  // Without a sink the change is refused and leaves nothing behind.
  const std::int64_t before = LastRow();
  auto refused = service_->AddOrderLine(ctx_, AddLine("cmd-del-1", "o-del", "mi-soup", 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "domain invariant violation: manual delivery projection is unavailable");
  EXPECT_EQ(LastRow(), before);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_lines WHERE order_id = 'o-del'"), 0);

  auto sink = std::make_shared<RecordingSink>();
  service_->WithManualOrderProjectionSink(sink);
  auto line = service_->AddOrderLine(ctx_, AddLine("cmd-del-2", "o-del", "mi-soup", 1));
  ASSERT_TRUE(line) << line.error().message();
  ASSERT_EQ(sink->recorded.size(), 1u);
  EXPECT_EQ(sink->recorded[0].order.ID, "o-del");
  ASSERT_EQ(sink->recorded[0].order.Lines.size(), 1u);  // hydrated, with the new line
  EXPECT_EQ(sink->recorded[0].order.Subtotal, 500);
  EXPECT_EQ(sink->recorded[0].at, kNow);
  EXPECT_EQ(sink->recorded[0].command_id, "cmd-del-2");
  // The same soup on the table order does get a kitchen ticket; on the manual delivery order,
  // adding the line creates none.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM kitchen_tickets WHERE order_id = 'o-del'"), 0);
}

// ---- closing

TEST_F(OrderClosingTest, AFullyPaidOpenOrderClosesWithItsEvent) {
  // One tea costs 200, the amount the check below shows as both due and paid.
  ASSERT_TRUE(Add("mi-tea", 1));
  PayCheck(200, 200);
  const std::int64_t before = LastRow();
  auto closed = service_->CloseOrder(ctx_, Meta(), order_id_);  // a blank command id gets one
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Status, kOrderClosed);
  EXPECT_EQ(closed->ClosedAt, kNow);
  EXPECT_EQ(db_.Text("SELECT status FROM orders WHERE id = ?", {order_id_}), "closed");
  // Closing writes exactly one event, even though the order has a line and a check.
  EXPECT_EQ(EventsAfter(before), std::vector<std::string>{"OrderClosed"});
  // The blank command id was replaced before the event was written, so the stored event must carry
  // a generated one.
  EXPECT_NE(db_.Text("SELECT COALESCE(command_id, '') FROM pos_sync_outbox WHERE command_type = 'OrderClosed'"), "");
  // The order sits two levels down in the stored envelope, under payload and data.
  auto payload = nlohmann::json::parse(
      db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderClosed'"))["payload"]["data"];
  EXPECT_EQ(payload["status"], "closed");
  // A small menu: the event carries the frozen documents as the order holds them.
  EXPECT_EQ(payload["menu_context_json"],
            nlohmann::json::parse(db_.Text("SELECT menu_context_json FROM orders WHERE id = ?", {order_id_})));
  EXPECT_EQ(payload["tax_context_json"],
            nlohmann::json::parse(db_.Text("SELECT tax_context_json FROM orders WHERE id = ?", {order_id_})));
  EXPECT_FALSE(payload.contains("lines"));

  // The blank id gets a new value on each call, so the second close passes the command guard and
  // is stopped by the closed status.
  auto twice = service_->CloseOrder(ctx_, Meta(), order_id_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "domain invariant violation: order is not open");
}

// The cases build on one another and must keep their order. The second adds a check paid 199 of
// 200, the third raises it to 200 and locks the order, and the fourth opens the order again and
// moves it to another restaurant.
TEST_F(OrderClosingTest, CloseRefusals) {
  struct Case {
    const char* name;
    std::string setup;
    const char* refusal;
  };
  const std::vector<Case> cases{
      {"without check", "", "domain invariant violation: cannot close order without check"},
      {"one unit short",
       "INSERT INTO checks (id, order_id, status, subtotal, discount_total, tax_total, total, paid_total, "
       "business_date_local, closed_at, cash_session_id, cash_shift_sequence, snapshot, created_at, updated_at) "
       "VALUES ('chk-1', '" + order_id_ + "', 'paid', 200, 0, 0, 200, 199, '2024-05-01', 't', 'cs-1', 1, '{}', "
       "'t', 't')",
       "domain invariant violation: cannot close order without full payment"},
      {"locked, even when paid", "UPDATE checks SET paid_total = 200; UPDATE orders SET status = 'locked'",
       "domain invariant violation: order is not open"},
      {"another restaurant",
       "UPDATE orders SET status = 'open';"
       "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
       "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't'); UPDATE orders SET restaurant_id = 'rest-2'",
       "forbidden: order is outside operator restaurant"},
  };
  for (const Case& c : cases) {
    if (!c.setup.empty()) db_.Exec(c.setup);
    const std::int64_t before = LastRow();
    // Every case has its own command id, so no refusal can come from the guard against repeated
    // commands.
    auto closed = service_->CloseOrder(ctx_, Meta(std::string("cmd-close-") + c.name), order_id_);
    ASSERT_FALSE(closed) << c.name;
    EXPECT_EQ(closed.error().message(), c.refusal) << c.name;
    EXPECT_EQ(LastRow(), before) << c.name;
    // Compares with "closed" and not with "open", because one case leaves the order locked.
    EXPECT_NE(db_.Text("SELECT status FROM orders WHERE id = ?", {order_id_}), "closed") << c.name;
  }
  auto blank = service_->CloseOrder(ctx_, Meta(), " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "invalid domain operation: order_id is required");
}

// ---- deleting

TEST_F(OrderClosingTest, ADeleteVoidsLinesCancelsTicketsAndPrintsAndAuditsOnce) {
  // Four adds leave two lines, since the second tea and the second soup join the lines already
  // there. This is why two voids are expected below, not four.
  auto soup = Add("mi-soup", 2);
  auto tea = Add("mi-tea", 1);
  auto gone = Add("mi-tea", 1);  // merges into the tea line
  ASSERT_TRUE(soup && tea && gone);
  auto extra = Add("mi-soup", 1);
  ASSERT_TRUE(extra);
  const std::string soup_ticket = db_.Text("SELECT id FROM kitchen_tickets WHERE order_line_id = ?", {soup->ID});
  const std::string tea_ticket = db_.Text("SELECT id FROM kitchen_tickets WHERE order_line_id = ?", {tea->ID});
  // The tea's ticket was served: it stays served, and its print job stays as it is.
  db_.Exec("UPDATE kitchen_tickets SET status = 'served' WHERE id = ?", {tea_ticket});
  // Both jobs start as pending and differ only in their ticket, so the outcome depends on whether
  // that ticket was cancelled.
  db_.Exec("INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, source_id, status, created_at, "
           "updated_at) VALUES ('pj-soup', 'rest-1', 'kitchen_service', 'kitchen_ticket', ?, 'pending', 't', 't'),"
           "('pj-tea', 'rest-1', 'kitchen_service', 'kitchen_ticket', ?, 'pending', 't', 't')",
           {soup_ticket, tea_ticket});
  const std::int64_t before = LastRow();

  auto deleted = service_->DeleteOpenOrder(ctx_, Delete("  4321  "));  // blanks around the PIN are trimmed
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->Status, kOrderCancelled);
  EXPECT_EQ(deleted->CancelledAt, kNow);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_lines WHERE status = 'voided'"), 2);
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_tickets WHERE id = ?", {soup_ticket}), "cancelled");
  EXPECT_EQ(db_.Text("SELECT status FROM kitchen_tickets WHERE id = ?", {tea_ticket}), "served");
  EXPECT_EQ(db_.Text("SELECT status FROM print_jobs WHERE id = 'pj-soup'"), "cancelled");
  EXPECT_EQ(db_.Text("SELECT status FROM print_jobs WHERE id = 'pj-tea'"), "pending");
  // One event per line and then the order's own. There is no write-off event, because this order
  // was not reopened from a reversed one.
  EXPECT_EQ(EventsAfter(before), (std::vector<std::string>{"OrderLineVoided", "OrderLineVoided", "OrderCancelled"}));
  // The audit keeps the approving manager apart from the acting operator, and the precheck is null
  // because the order was never locked.
  EXPECT_EQ(db_.Text("SELECT manager_employee_id || '|' || action || '|' || reason || '|' || "
                     "COALESCE(precheck_id, 'null') || '|' || actor_employee_id || '|' || client_device_id "
                     "FROM manager_override_audit"),
            "emp-mgr|order_delete|guest left|null|emp-1|pos-1");
  auto cancelled = nlohmann::json::parse(
      db_.Text("SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderCancelled'"))["payload"]["data"];
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["menu_context_json"],
            nlohmann::json::parse(db_.Text("SELECT menu_context_json FROM orders WHERE id = ?", {order_id_})));
  auto voided = nlohmann::json::parse(db_.Text(
      "SELECT payload_json FROM pos_sync_outbox WHERE command_type = 'OrderLineVoided' ORDER BY rowid LIMIT 1"));
  EXPECT_EQ(voided["payload"]["data"]["id"], soup->ID);  // the line itself, in line order
}

TEST_F(OrderClosingTest, ALockedOrderCancelsItsPrecheckFirstAndAPaidOneRefuses) {
  ASSERT_TRUE(Add("mi-tea", 1));
  // With 100 of 700 paid, the precheck cannot be cancelled, and so the whole delete is refused
  // although the PIN is right.
  IssuePrecheck(/*paid=*/100);
  const std::string before = State();
  auto paid = service_->DeleteOpenOrder(ctx_, Delete());
  ASSERT_FALSE(paid);
  EXPECT_EQ(paid.error().message(), "domain invariant violation: cannot cancel paid precheck");
  // The order must still be locked, its line active and the precheck issued, with no audit row and
  // no event.
  EXPECT_EQ(State(), before);

  db_.Exec("UPDATE prechecks SET paid_total = 0");
  const std::int64_t rows = LastRow();
  auto deleted = service_->DeleteOpenOrder(ctx_, Delete());
  ASSERT_TRUE(deleted) << deleted.error().message();
  // The precheck's event comes before the voided line, in the order in which the delete makes its
  // changes.
  EXPECT_EQ(EventsAfter(rows), (std::vector<std::string>{"PrecheckCancelled", "OrderLineVoided", "OrderCancelled"}));
  // The cancelled precheck names the approving manager, not the operator, and takes over the
  // reason given for the delete.
  EXPECT_EQ(db_.Text("SELECT status || '|' || cancelled_by_employee_id || '|' || cancellation_reason "
                     "FROM prechecks WHERE id = 'pc-1'"),
            "cancelled|emp-mgr|guest left");
  EXPECT_EQ(db_.NullableText("SELECT precheck_id FROM manager_override_audit"), "<null>");  // none, even so
}

TEST_F(OrderClosingTest, ReopenedOrdersWriteOffEachVoidedLine) {
  ASSERT_TRUE(Add("mi-soup", 1));
  ASSERT_TRUE(Add("mi-tea", 2));
  db_.Exec("INSERT INTO warehouse_reference (id, restaurant_id, name, kind, is_default, active, updated_at) "
           "VALUES ('wh-1', 'rest-1', 'Main', 'store', 1, 1, 't')");
  // Adds o-1 as the closed order that the fixture's order was reopened from. The purpose stays an
  // ordinary sale, so the delete is allowed, unlike the compensation reopen in the refusal test.
  db_.Exec(std::string(kOrderSeedSQL) + "UPDATE orders SET status = 'closed' WHERE id = 'o-1';"
           "UPDATE orders SET reversed_from_order_id = 'o-1', reversal_operation_id = 'op-1' WHERE id = '" +
           order_id_ + "'");
  const std::int64_t before = LastRow();
  auto deleted = service_->DeleteOpenOrder(ctx_, Delete());
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Each void is followed at once by its write-off. The count goes by line and not by quantity:
  // the two teas share one line and give one pair.
  EXPECT_EQ(EventsAfter(before),
            (std::vector<std::string>{"OrderLineVoided", "ReopenedOrderLineWrittenOff", "OrderLineVoided",
                                      "ReopenedOrderLineWrittenOff", "OrderCancelled"}));
}

TEST_F(OrderClosingTest, DeleteRefusalsLeaveEverythingAsItWas) {
  ASSERT_TRUE(Add("mi-soup", 1));
  // Three employees with PINs of their own, each failing for one reason: a role without the
  // permission, an inactive record, another restaurant.
  db_.Exec("INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
           "VALUES ('rest-2', 'Other', 'UTC', 'RUB', 1, 't', 't');"
           "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
           "VALUES ('role-waiter', 'Waiter', '{}', 1, 't', 't');"
           "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) VALUES "
           "('emp-waiter', 'rest-1', 'role-waiter', 'W', '" + TestPINHash("1111") + "', 1, 't', 't'),"
           "('emp-gone', 'rest-1', 'role-mgr', 'G', '" + TestPINHash("2222") + "', 0, 't', 't'),"
           "('emp-far', 'rest-2', 'role-mgr', 'F', '" + TestPINHash("3333") + "', 1, 't', 't');");
  struct Case {
    const char* name;
    DeleteOpenOrderCommand cmd;
    const char* refusal;
  };
  // The first two commands are refused before the PIN is tried at all. The other three count as
  // wrong PINs, which is still below the limit, so each gets the plain refusal.
  const std::vector<Case> cases{
      {"no reason", Delete(kManagerPIN, " "), "invalid domain operation: order_id, manager_pin and reason are required"},
      {"no PIN", Delete(" "), "invalid domain operation: order_id, manager_pin and reason are required"},
      {"PIN of a role without pos.order.delete", Delete("1111"),
       "forbidden: manager override permission is required"},
      {"PIN of an inactive employee", Delete("2222"), "forbidden: manager override permission is required"},
      {"PIN of another restaurant's manager", Delete("3333"), "forbidden: manager override permission is required"},
  };
  const std::string before = State();
  for (const Case& c : cases) {
    auto deleted = service_->DeleteOpenOrder(ctx_, c.cmd);
    ASSERT_FALSE(deleted) << c.name;
    EXPECT_EQ(deleted.error().message(), c.refusal) << c.name;
    // Checked after each case rather than once at the end, so a change is blamed on the command
    // that made it.
    EXPECT_EQ(State(), before) << c.name;
  }
  // Closed and cancelled orders, and settlement orders, are not deleted.
  db_.Exec("UPDATE orders SET status = 'closed' WHERE id = ?", {order_id_});
  auto closed = service_->DeleteOpenOrder(ctx_, Delete());
  ASSERT_FALSE(closed);
  // Looks for the telling part of a long message instead of the full text.
  EXPECT_NE(closed.error().message().find("applies only to an open or locked order"), std::string::npos);
  // The order is set back to open, so its status would allow the delete and the purpose alone
  // refuses it. The order o-1 is added because the reversal fields refer to it.
  db_.Exec(std::string(kOrderSeedSQL) + "UPDATE orders SET status = 'closed' WHERE id = 'o-1';"
           "UPDATE orders SET status = 'open', purpose = 'compensation_reopen', reversed_from_order_id = 'o-1', "
           "reversal_operation_id = 'op-1' WHERE id = '" + order_id_ + "'");
  auto settlement = service_->DeleteOpenOrder(ctx_, Delete());
  ASSERT_FALSE(settlement);
  EXPECT_EQ(settlement.error().message(), "domain invariant violation: guest settlement order cannot be deleted");
}

TEST_F(OrderClosingTest, AnApproverWhoseRoleIsMissingIsSkipped) {
  ASSERT_TRUE(Add("mi-soup", 1));
  // An older employee with the same PIN whose role row is gone comes first in the search.
  db_.Exec("PRAGMA foreign_keys = OFF;"
           "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
           "VALUES ('emp-stale', 'rest-1', 'role-gone', 'S', '" + TestPINHash(kManagerPIN) +
           "', 1, '2024-05-01T08:00:00Z', 't');"
           "PRAGMA foreign_keys = ON;");
  // Both employees match the PIN. If the missing role ended the search, the delete would fail
  // although a valid manager comes next.
  auto deleted = service_->DeleteOpenOrder(ctx_, Delete());
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(db_.Text("SELECT manager_employee_id FROM manager_override_audit"), "emp-mgr");
}

TEST_F(OrderClosingTest, TenWrongPINsAreRateLimitedAndAnApprovalResets) {
  ASSERT_TRUE(Add("mi-soup", 1));
  // Nine failures stay one short of the limit, so each one is still an ordinary refusal.
  for (int i = 0; i < 9; ++i) {
    auto wrong = service_->DeleteOpenOrder(ctx_, Delete("0000"));
    ASSERT_FALSE(wrong);
    ASSERT_TRUE(Is(wrong.error(), kErrForbidden)) << i << " " << wrong.error().message();
  }
  // An approval forgets the device's nine failures.
  ASSERT_TRUE(service_->DeleteOpenOrder(ctx_, Delete()));
  // The first order is cancelled by now, so its table can take a new one. The helpers must be
  // pointed at it before the next deletes are built.
  auto next = service_->CreateOrder(ctx_, OpenOnTable("cmd-open-2"));
  ASSERT_TRUE(next) << next.error().message();
  order_id_ = next->ID;
  // Without the reset these would be failures ten to eighteen, and the very first would already be
  // answered as too many requests.
  for (int i = 0; i < 9; ++i) {
    auto wrong = service_->DeleteOpenOrder(ctx_, Delete("0000"));
    ASSERT_FALSE(wrong);
    ASSERT_TRUE(Is(wrong.error(), kErrForbidden)) << i << " " << wrong.error().message();
  }
  // The tenth failure in a row is itself answered with the limit and not with the plain refusal.
  auto tenth = service_->DeleteOpenOrder(ctx_, Delete("0000"));
  ASSERT_FALSE(tenth);
  EXPECT_TRUE(Is(tenth.error(), kErrTooManyRequests)) << tenth.error().message();
  // Locked out: even the right PIN waits, and nothing is deleted.
  auto locked_out = service_->DeleteOpenOrder(ctx_, Delete());
  ASSERT_FALSE(locked_out);
  EXPECT_TRUE(Is(locked_out.error(), kErrTooManyRequests)) << locked_out.error().message();
  EXPECT_EQ(db_.Text("SELECT status FROM orders WHERE id = ?", {order_id_}), "open");
}

// Four threads hold the right PIN and four a wrong one, all under different command ids. The
// command guard therefore cannot pick the winner; the order's status read inside the transaction
// has to.
TEST_F(OrderClosingTest, ParallelDeletesOfOneOrderCancelItOnce) {
  ASSERT_TRUE(Add("mi-soup", 1));
  constexpr int kThreads = 8;
  std::atomic<int> deleted{0};
  std::vector<std::thread> threads;
  std::vector<DeleteOpenOrderCommand> commands;
  // Built on the main thread, because the helper's counter is not made for concurrent use. The
  // four wrong PINs stay below the limit.
  for (int i = 0; i < kThreads; ++i) commands.push_back(Delete(i % 2 == 0 ? kManagerPIN : "0000"));
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (service_->DeleteOpenOrder(ctx_, commands[i])) ++deleted;
    });
  }
  // All threads must have finished before the counter and the tables are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(deleted.load(), 1);
  // One audit row and one event show that the losing deletes kept none of their writes, beyond
  // merely reporting failure.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM manager_override_audit"), 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM pos_sync_outbox WHERE command_type = 'OrderCancelled'"), 1);
}

// Fourteen wrong PINs arrive at once, more than the limit allows. If attempts were counted only
// after the PIN had been checked, several could pass before the count caught up.
TEST_F(OrderClosingTest, ParallelWrongPINsCannotOutrunTheLimit) {
  ASSERT_TRUE(Add("mi-soup", 1));
  constexpr int kThreads = 14;
  std::atomic<int> refused{0};
  std::atomic<int> limited{0};
  std::vector<DeleteOpenOrderCommand> commands;
  for (int i = 0; i < kThreads; ++i) commands.push_back(Delete("0000"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto wrong = service_->DeleteOpenOrder(ctx_, commands[i]);
      // Sorts each answer into one of two counters; anything else, such as a database error or a
      // success, lands in neither.
      if (!wrong && Is(wrong.error(), kErrTooManyRequests)) ++limited;
      else if (!wrong && Is(wrong.error(), kErrForbidden)) ++refused;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(refused.load(), 10);
  // The sum reaches fourteen only if every thread got one of the two expected answers, so an
  // unexpected error makes this fail.
  EXPECT_EQ(refused.load() + limited.load(), kThreads);
  EXPECT_EQ(db_.Text("SELECT status FROM orders WHERE id = ?", {order_id_}), "open");
}

}  // namespace norva::order::app::closing_test
