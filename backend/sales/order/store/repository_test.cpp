/*
 * Runs the order store against a migrated, seeded database and checks both what its calls return
 * and what the tables then hold. Small builders make valid orders, lines, modifiers and guests; a
 * test changes the few fields it is about, writes the record through the repository, and reads it
 * back through the repository or with plain SQL. SQL also puts in states the store would not write
 * itself, such as an unreadable time. Rows are often created out of order on purpose, so that a
 * list sorted by insertion or by the stored text would fail. The last test leaves the store aside
 * and tries the schema's version counting directly.
 */
#include "backend/sales/order/store/repository.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::order::store::repository_test {

using namespace testkit;
using namespace domainerror;

Time At(std::string_view text) { return ParseRFC3339(text).value(); }
const Time kOpened = At("2024-05-01T09:30:00Z");

// A dine-in order of the dining seed (node-1, sh-1, tab-1), open.
Order DineIn(std::string id, Time opened = kOpened) {
  // Purpose, FulfillmentMode and VisitID are left out so that CreateOrder has to fill them.
  // EdgeOrderID is built from the id because the column is unique: o-1 gets edge-o-1, and two
  // orders with different ids never clash on it by accident.
  return Order{.ID = id,
               .EdgeOrderID = "edge-" + id,
               .RestaurantID = kRestaurant,
               .DeviceID = kNode,
               .ShiftID = "sh-1",
               .Status = kOrderOpen,
               .TableID = "tab-1",
               .TableName = "T1",
               .GuestCount = 2,
               .CurrencyCode = "RUB",
               .OpenedAt = opened,
               .CreatedAt = opened,
               .UpdatedAt = opened};
}

// The guest is left out, so CreateOrderLine chooses one. The tests compare against the stored
// prices 500 and 580, so a change here must be carried into them.
OrderLine Line(std::string id, std::string order_id, Time created, std::string status = kLineActive) {
  return OrderLine{.ID = std::move(id),
                   .OrderID = std::move(order_id),
                   .MenuItemID = "mi-soup",
                   .CatalogItemID = "ci-soup",
                   .Name = "Soup",
                   .Quantity = 1,
                   .UnitPrice = 500,
                   .TotalPrice = 580,
                   .CurrencyCode = "RUB",
                   .TaxProfileID = "tp-vat",
                   .Status = std::move(status),
                   .CreatedAt = created,
                   .UpdatedAt = created};
}

// With a quantity of 1 the total equals the unit price, so one argument sets both.
LineModifier Modifier(std::string id, std::string line_id, std::string option, std::int64_t price) {
  return LineModifier{.ID = std::move(id),
                      .OrderLineID = std::move(line_id),
                      .ModifierGroupID = "mg-size",
                      .ModifierOptionID = std::move(option),
                      .Name = "opt",
                      .Quantity = 1,
                      .UnitPrice = price,
                      .TotalPrice = price};
}

// The sequence number must be unique within its order. No profile is set, so the guest counts as
// anonymous until a test names one.
OrderGuest Guest(std::string id, std::string order_id, std::int64_t sequence_no) {
  return OrderGuest{.ID = std::move(id),
                    .OrderID = std::move(order_id),
                    .SequenceNo = sequence_no,
                    .CreatedAt = kOpened,
                    .UpdatedAt = kOpened};
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// member and no rows from another test.
class OrderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(kDiningSeedSQL);
    db_.Exec(store_test_seed::kMenuSeedSQL);
  }
  // Takes a copy, so the defaults CreateOrder writes into its argument are not seen by the caller;
  // a test that checks them calls the repository itself. A failing ASSERT leaves only this helper,
  // and the test body goes on with the failure recorded.
  void Create(Order o) { ASSERT_TRUE(repo_->CreateOrder(ctx_, o)) << o.ID; }
  // Count returns the number the query selects, here the version itself and not a number of rows.
  // The id is pasted into the SQL, so it must hold no quote.
  std::int64_t Version(const std::string& id) {
    return db_.Count("SELECT version FROM orders WHERE id = '" + id + "'");
  }
  // Reduces a list to its ids, in order. A failed result gives an empty vector, but the
  // expectation has by then failed the test, so an error cannot pass for an expected empty list.
  // The message is evaluated only on failure, so error() is not asked of a good result.
  std::vector<std::string> IDs(const Result<std::vector<Order>>& orders) {
    std::vector<std::string> out;
    EXPECT_TRUE(orders) << orders.error().message();
    if (orders) {
      for (const Order& o : *orders) out.push_back(o.ID);
    }
    return out;
  }

  // Must stay above repo_: members are initialized in the order they are declared, and repo_ takes
  // its handle from db_.
  MigratedDb db_;
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  // Carries no transaction, so calls made with it run on the database handle.
  Context ctx_ = Context::Background();
};

TEST_F(OrderStoreTest, CreateFillsDefaultsIntoTheRecordAndReadsThemBack) {
  Order o = DineIn("o-1");
  o.Version = 0;
  o.ClosedAt = kOpened;  // never stored on insert
  o.PriceListID = "  ";  // blank optional id: NULL
  ASSERT_TRUE(repo_->CreateOrder(ctx_, o));
  // CreateOrder changes the caller's record, so the defaults can be checked before anything is
  // read back.
  EXPECT_EQ(o.Purpose, kPurposeSale);
  EXPECT_EQ(o.FulfillmentMode, kFulfillmentDineIn);
  EXPECT_EQ(o.VisitID, "o-1");
  EXPECT_EQ(o.Version, 1);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE closed_at IS NULL AND price_list_id IS NULL"), 1);

  auto read = repo_->GetOrder(ctx_, "o-1");
  ASSERT_TRUE(read) << read.error().message();
  // Starts from the record after the insert, so the filled defaults are part of the comparison.
  // The two fields whose given values were not stored are then reset to what NULL reads back as.
  Order expected = o;
  expected.ClosedAt.reset();
  expected.PriceListID.clear();
  EXPECT_EQ(*read, expected);
}

TEST_F(OrderStoreTest, BlankDeviceOfADeliveryOrderIsStoredAsNullAndAMissingVisitReadsAsTheOrder) {
  Order o = DineIn("o-1");
  // A delivery order may lack a table, while a dine-in order without one is refused, so the mode
  // has to change before TableID is cleared.
  o.FulfillmentMode = kFulfillmentDelivery;
  o.DeviceID = "   ";
  o.ShiftID.clear();
  o.TableID.clear();
  Create(o);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE device_id IS NULL AND shift_id IS NULL"), 1);
  // CreateOrder fills the visit id, so only direct SQL can produce the NULL that the read replaces
  // with the order's id.
  db_.Exec("UPDATE orders SET visit_id = NULL");
  auto read = repo_->GetOrder(ctx_, "o-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->DeviceID, "");
  EXPECT_EQ(read->VisitID, "o-1");
}

TEST_F(OrderStoreTest, ErrorsComeBackAsTheSharedKinds) {
  Create(DineIn("o-1"));
  Order twin = DineIn("o-2");
  // The ids differ and only the edge id repeats, so it is the unique edge_order_id column that
  // refuses the row and not the primary key.
  twin.EdgeOrderID = "edge-o-1";
  Status duplicate = repo_->CreateOrder(ctx_, twin);
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(Is(duplicate.error(), kErrDuplicateResource));
  EXPECT_EQ(duplicate.error().message(), "duplicate resource: UNIQUE constraint failed: orders.edge_order_id");

  Order no_table = DineIn("o-3");
  no_table.TableID.clear();  // a dine-in order needs its table
  Status refused = repo_->CreateOrder(ctx_, no_table);
  ASSERT_FALSE(refused);
  // Callers can tell this refusal from a duplicate by its kind. Its text is not fixed by the test,
  // only printed on failure.
  EXPECT_TRUE(Is(refused.error(), kErrInvalidDomainOperation)) << refused.error().message();

  auto missing = repo_->GetOrder(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found");
}

TEST_F(OrderStoreTest, OrderUpdatesTestNothingAndRaiseTheVersion) {
  Create(DineIn("o-1"));
  Order closed = DineIn("nope");
  closed.Status = kOrderClosed;
  EXPECT_TRUE(repo_->UpdateOrderClosed(ctx_, closed));  // no row, no error
  // The order that does exist, o-1, was not closed in place of the missing one.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders WHERE status = 'closed'"), 0);

  // The pins alone: updated_at stays, the version goes up.
  ASSERT_TRUE(repo_->UpdateExternalCommissionPins(ctx_, "o-1", RawJSON{R"([{"order_line_id":"l","line_subtotal_minor":1,"amount_minor":1}])"}));
  // The order was created at version 1 and the update that matched no row added nothing, so the
  // pins bring it to 2.
  EXPECT_EQ(Version("o-1"), 2);
  EXPECT_EQ(db_.Text("SELECT updated_at FROM orders WHERE id = 'o-1'"), "2024-05-01T09:30:00Z");

  Order locked = DineIn("o-1");
  locked.Status = kOrderLocked;
  // The half second checks that a fraction survives being stored as text and parsed again.
  locked.UpdatedAt = At("2024-05-01T10:00:00.5Z");
  ASSERT_TRUE(repo_->UpdateOrderLocked(ctx_, locked));
  auto read = repo_->GetOrder(ctx_, "o-1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Status, kOrderLocked);
  EXPECT_EQ(read->UpdatedAt, locked.UpdatedAt);
  // The lock is the second update that reached the row: 1 on insert, 2 after the pins, 3 now. The
  // number comes from the row, not from the record passed in.
  EXPECT_EQ(read->Version, 3);
}

TEST_F(OrderStoreTest, AStoredTimeThatDoesNotParseReadsAsTheZeroTime) {
  Create(DineIn("o-1"));
  db_.Exec("UPDATE orders SET opened_at = 'yesterday'");
  auto read = repo_->GetOrder(ctx_, "o-1");
  // One unreadable time does not fail the read; the caller gets the order and has to expect a zero
  // time in it.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->OpenedAt, Time{});
}

// Stored times drop trailing zeros, so "09:30:00.5Z" sorts before "09:30:00Z" as text; the lists
// order by the instants.
TEST_F(OrderStoreTest, ActiveListsOrderByInstantsWithinOneSecond) {
  // The later order goes in first, so insertion order is wrong as well as text order, where '.'
  // comes before 'Z'.
  Create(DineIn("o-late", At("2024-05-01T09:30:00.5Z")));
  Create(DineIn("o-early", At("2024-05-01T09:30:00Z")));
  Order other_table = DineIn("o-other", At("2024-05-01T09:29:00Z"));
  // The second table is in the same section as tab-1, so its order must be missing from the lists
  // by table and present in the list by section.
  db_.Exec("INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
           "VALUES ('tab-2', 'rest-1', 'sec-1', 'T2', 2, 1, 't', 't')");
  other_table.TableID = "tab-2";
  Create(other_table);
  // Opened before all the others, so it would lead the section list if closed orders were not left
  // out.
  Order closed = DineIn("o-closed", At("2024-05-01T09:00:00Z"));
  closed.Status = kOrderClosed;
  Create(closed);

  EXPECT_EQ(IDs(repo_->ListActiveDirectOrders(ctx_, kRestaurant, kNode, "tab-1")),
            (std::vector<std::string>{"o-early", "o-late"}));
  // The latest change first.
  EXPECT_EQ(IDs(repo_->ListActiveOrdersByRestaurantAndTable(ctx_, kRestaurant, "tab-1")),
            (std::vector<std::string>{"o-late", "o-early"}));
  EXPECT_EQ(IDs(repo_->ListActiveOrdersByRestaurantAndSection(ctx_, kRestaurant, "sec-1")),
            (std::vector<std::string>{"o-other", "o-early", "o-late"}));
  // Of two active orders on the table the later instant wins. Comparing the stored text would pick
  // o-early.
  auto newest = repo_->GetActiveOrderByDeviceAndTable(ctx_, kNode, "tab-1");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->ID, "o-late");
  // A single-order lookup reports no match as an error, while the list calls return an empty list.
  auto none = repo_->GetActiveOrderByDeviceAndTable(ctx_, kNode, "tab-9");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
}

TEST_F(OrderStoreTest, FloorPlanListJoinsTheTablesSection) {
  // The plan is inserted before the section is pointed at it. An order reaches a plan only through
  // its table and that table's section.
  db_.Exec("INSERT INTO floor_plans (id, restaurant_id, name, active, created_at, updated_at) "
           "VALUES ('fp-1', 'rest-1', 'Main', 1, 't', 't');"
           "UPDATE restaurant_sections SET floor_plan_id = 'fp-1' WHERE id = 'sec-1';");
  Create(DineIn("o-1"));
  Order delivery = DineIn("o-2");
  delivery.FulfillmentMode = kFulfillmentDelivery;
  delivery.ShiftID.clear();
  delivery.TableID.clear();
  Create(delivery);  // no table: never listed by floor
  EXPECT_EQ(IDs(repo_->ListActiveOrdersByRestaurantAndFloorPlan(ctx_, kRestaurant, "fp-1")),
            (std::vector<std::string>{"o-1"}));
  // A plan that matches nothing gives an empty list and no error.
  EXPECT_EQ(IDs(repo_->ListActiveOrdersByRestaurantAndFloorPlan(ctx_, kRestaurant, "fp-2")),
            (std::vector<std::string>{}));
}

TEST_F(OrderStoreTest, ExternalPricingOrderIDsAreSaleOrdersInCreationOrderOnePage) {
  const char* pricing = R"({"source_connection_id":"c","revision":1})";
  struct Row {
    const char* id;
    const char* created;
    bool external;
  };
  // Each source of order gives a different result: inserted c, a, b; as text b, c, a, since '.25Z'
  // sorts before '.5Z' and both before 'Z'; by instant a, b, c. The plain order is the earliest
  // and would come first if orders without external pricing were not filtered out.
  for (const Row& r : {Row{"o-c", "2024-05-01T09:30:00.5Z", true}, Row{"o-a", "2024-05-01T09:30:00Z", true},
                       Row{"o-b", "2024-05-01T09:30:00.25Z", true}, Row{"o-plain", "2024-05-01T09:00:00Z", false}}) {
    Order o = DineIn(r.id, At(r.created));
    if (r.external) o.ExternalPricingJSON = RawJSON{pricing};
    Create(o);
  }
  auto all = repo_->ListExternalPricingOrderIDs(ctx_, kRestaurant, 10, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"o-a", "o-b", "o-c"}));
  // The limit comes first, then the offset: skipping one of a, b, c and taking one leaves o-b.
  auto page = repo_->ListExternalPricingOrderIDs(ctx_, kRestaurant, 1, 1);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, (std::vector<std::string>{"o-b"}));
}

TEST_F(OrderStoreTest, GuestsListBySequenceAndProfileUpdatesNeedTheGuestOfTheOrder) {
  Create(DineIn("o-1"));
  Create(DineIn("o-2", At("2024-05-01T09:31:00Z")));
  // Number 2 is added before number 1, so only sorting by sequence number puts g-1 first.
  ASSERT_TRUE(repo_->CreateOrderGuest(ctx_, Guest("g-2", "o-1", 2)));
  ASSERT_TRUE(repo_->CreateOrderGuest(ctx_, Guest("g-1", "o-1", 1)));
  // The id is new, so the clash is on number 1 within o-1.
  Status same_number = repo_->CreateOrderGuest(ctx_, Guest("g-x", "o-1", 1));
  ASSERT_FALSE(same_number);
  EXPECT_TRUE(Is(same_number.error(), kErrDuplicateResource));

  auto guests = repo_->ListOrderGuests(ctx_, "o-1");
  ASSERT_TRUE(guests);
  ASSERT_EQ(guests->size(), 2u);
  EXPECT_EQ((*guests)[0].ID, "g-1");
  EXPECT_TRUE((*guests)[0].Anonymous());

  OrderGuest named = Guest("g-2", "o-1", 2);
  named.GuestProfileID = "profile-1";
  named.DisplayLabel = "Anna";
  named.UpdatedAt = At("2024-05-01T10:00:00Z");
  ASSERT_TRUE(repo_->UpdateOrderGuestProfile(ctx_, named));
  auto read = repo_->GetOrderGuest(ctx_, "g-2");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, named);
  EXPECT_FALSE(read->Anonymous());

  OrderGuest elsewhere = named;
  elsewhere.OrderID = "o-2";  // the guest is not one of o-2's
  // The update matches the guest id and the order id together. Unlike the order updates above,
  // matching no row is an error here.
  Status moved = repo_->UpdateOrderGuestProfile(ctx_, elsewhere);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), kErrNotFound));
}

TEST_F(OrderStoreTest, SystemCreationsAreFoundByEitherIdEarliestFirst) {
  Create(DineIn("o-1"));
  Create(DineIn("o-2", At("2024-05-01T09:31:00Z")));
  const std::string hash(64, 'a');
  // Inserted first although created half a second after the other, so neither insertion order nor
  // text order finds the earliest.
  SystemOrderCreation later{.DeliveryOrderID = "d-1",
                            .CommandID = "cmd-1",
                            .IntegrationID = "int",
                            .RestaurantID = kRestaurant,
                            .PayloadHash = hash,
                            .OrderID = "o-1",
                            .CreatedAt = At("2024-05-01T09:30:00.5Z"),
                            .Schedule = RawJSON{R"({"ready_at":"2024-05-01T10:00:00Z"})"}};
  SystemOrderCreation earlier{.DeliveryOrderID = "d-2",
                              .CommandID = "cmd-2",
                              .IntegrationID = "int",
                              .RestaurantID = kRestaurant,
                              .PayloadHash = hash,
                              .OrderID = "o-2",
                              .CreatedAt = At("2024-05-01T09:30:00Z")};
  ASSERT_TRUE(repo_->CreateSystemOrderCreation(ctx_, later));
  ASSERT_TRUE(repo_->CreateSystemOrderCreation(ctx_, earlier));

  // The two ids point at different rows, cmd-1 at the creation for o-1 and d-2 at the one for o-2.
  // Both match, and the earlier instant, 09:30:00 against 09:30:00.5, decides for o-2.
  auto found = repo_->FindSystemOrderCreation(ctx_, "cmd-1", "d-2");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->OrderID, "o-2");
  // Without a command id, the delivery id is enough to find the row.
  auto by_delivery = repo_->FindSystemOrderCreation(ctx_, "", "d-1");
  ASSERT_TRUE(by_delivery);
  EXPECT_EQ(*by_delivery, later);

  auto is_system = repo_->IsSystemDeliveryOrder(ctx_, "o-1");
  ASSERT_TRUE(is_system);
  EXPECT_TRUE(*is_system);
  // An order with no creation row gives false and not a not-found error, even when the order
  // itself does not exist.
  EXPECT_FALSE(*repo_->IsSystemDeliveryOrder(ctx_, "o-3"));

  // A schedule that is not JSON is refused before anything is written, and a stored one that no
  // longer decodes fails the read.
  SystemOrderCreation broken = earlier;
  // Fresh delivery and command ids, so that these two do not repeat those of the stored rows.
  broken.DeliveryOrderID = "d-3";
  broken.CommandID = "cmd-3";
  broken.Schedule = RawJSON{"{not json"};
  EXPECT_FALSE(repo_->CreateSystemOrderCreation(ctx_, broken));
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM system_delivery_order_creations"), 2);
  // Written by SQL because the store refuses such text. The same lookup of d-1 succeeded above, so
  // the damaged schedule is what fails it now.
  db_.Exec("UPDATE system_delivery_order_creations SET schedule_snapshot_json = '{' WHERE delivery_order_id = 'd-1'");
  EXPECT_FALSE(repo_->FindSystemOrderCreation(ctx_, "", "d-1"));
}

TEST_F(OrderStoreTest, StatementsJoinTheTransactionOfTheContext) {
  auto tx = std::make_shared<sqlite::TxManager>(db_.db());
  Status rolled_back = tx->WithinTx(ctx_, [&](const Context& tx_ctx) -> Status {
    Order o = DineIn("o-1");
    // Must use tx_ctx: with the outer ctx_ the insert would run outside this transaction and the
    // error returned below would not undo it.
    NORVA_TRY_VOID(repo_->CreateOrder(tx_ctx, o));
    auto seen = repo_->GetOrder(tx_ctx, "o-1");
    // EXPECT and not ASSERT, because a fatal assertion returns void and would not compile in a
    // lambda that returns Status.
    EXPECT_TRUE(seen);
    // Returning an error is what makes WithinTx roll back, after the row was already visible
    // inside the transaction.
    return Fail(kErrDomainInvariantViolation, "undo");
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM orders"), 0);
}

TEST_F(OrderStoreTest, ANewLineTakesTheLowestNumberedGuestOrNone) {
  Create(DineIn("o-1"));
  Create(DineIn("o-2", At("2024-05-01T09:31:00Z")));
  ASSERT_TRUE(repo_->CreateOrderGuest(ctx_, Guest("g-2", "o-1", 2)));
  ASSERT_TRUE(repo_->CreateOrderGuest(ctx_, Guest("g-1", "o-1", 1)));
  OrderLine line = Line("l-1", "o-1", kOpened);
  // Spaces count as no guest. The store then picks number 1, g-1, although g-2 was added first,
  // and writes the choice into the caller's record.
  line.OrderGuestID = "  ";
  ASSERT_TRUE(repo_->CreateOrderLine(ctx_, line));
  EXPECT_EQ(line.OrderGuestID, "g-1");
  OrderLine no_guest = Line("l-2", "o-2", kOpened);
  ASSERT_TRUE(repo_->CreateOrderLine(ctx_, no_guest));
  EXPECT_EQ(no_guest.OrderGuestID, "");
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM order_lines WHERE id = 'l-2' AND order_guest_id IS NULL"), 1);

  // A guest of another order is refused by the schema, with its own text.
  OrderLine foreign = Line("l-3", "o-2", kOpened);
  // A guest the caller names is not replaced by a fitting one; the row goes to the schema as
  // given.
  foreign.OrderGuestID = "g-1";
  Status refused = repo_->CreateOrderLine(ctx_, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "order_lines.order_guest_id must belong to the same order");
  // An empty guest id is written as it is, not as NULL, and refused the same way.
  Status emptied = repo_->UpdateOrderLineGuest(ctx_, "l-1", "", At("2024-05-01T10:00:00Z"));
  ASSERT_FALSE(emptied);
  EXPECT_EQ(emptied.error().message(), "order_lines.order_guest_id must belong to the same order");
  // The guest is valid, so the missing line alone causes the error.
  Status missing = repo_->UpdateOrderLineGuest(ctx_, "l-9", "g-1", At("2024-05-01T10:00:00Z"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotFound));
}

// Lines come in the instants' order, insertion order within one instant, voided ones included;
// "09:30:00.5Z" is written before "09:30:00Z" and sorts before it as text.
TEST_F(OrderStoreTest, LinesListInCreationOrderWithTheirModifiers) {
  Create(DineIn("o-1"));
  OrderLine late = Line("l-late", "o-1", At("2024-05-01T09:30:00.5Z"), kLineVoided);
  OrderLine first = Line("l-first", "o-1", At("2024-05-01T09:30:00Z"));
  OrderLine second = Line("l-second", "o-1", At("2024-05-01T09:30:00Z"));
  // Goes through pointers because CreateOrderLine may change the record, and second is compared
  // with the stored line later. Second goes in before first at the same instant, so the expected
  // order shows that insertion breaks the tie; sorting by id would put l-first ahead.
  for (OrderLine* l : {&late, &second, &first}) ASSERT_TRUE(repo_->CreateOrderLine(ctx_, *l));
  // Added in reverse, so m-1 coming first shows that modifiers are sorted by id.
  ASSERT_TRUE(repo_->CreateOrderLineModifier(ctx_, Modifier("m-2", "l-second", "mo-bread", 30)));
  ASSERT_TRUE(repo_->CreateOrderLineModifier(ctx_, Modifier("m-1", "l-second", "mo-big", 50)));

  auto lines = repo_->ListOrderLines(ctx_, "o-1");
  ASSERT_TRUE(lines) << lines.error().message();
  std::vector<std::string> ids;
  for (const OrderLine& l : *lines) ids.push_back(l.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"l-second", "l-first", "l-late"}));
  ASSERT_EQ((*lines)[0].Modifiers.size(), 2u);
  EXPECT_EQ((*lines)[0].Modifiers[0].ID, "m-1");

  auto one = repo_->GetOrderLine(ctx_, "l-second");
  ASSERT_TRUE(one);
  // The list and the single read fetch modifiers by separate paths, which must agree.
  EXPECT_EQ(one->Modifiers, (*lines)[0].Modifiers);
  // The modifiers were stored by their own calls and are not in this record, so they are copied in
  // before the whole lines are compared.
  second.Modifiers = one->Modifiers;
  EXPECT_EQ(*one, second);
}

TEST_F(OrderStoreTest, IntegrationPricesChangeOnlyOnAnActiveLineAndItsOwnModifiers) {
  Create(DineIn("o-1"));
  OrderLine active = Line("l-1", "o-1", kOpened);
  OrderLine voided = Line("l-2", "o-1", kOpened, kLineVoided);
  ASSERT_TRUE(repo_->CreateOrderLine(ctx_, active));
  ASSERT_TRUE(repo_->CreateOrderLine(ctx_, voided));
  ASSERT_TRUE(repo_->CreateOrderLineModifier(ctx_, Modifier("m-1", "l-1", "mo-big", 50)));
  ASSERT_TRUE(repo_->CreateOrderLineModifier(ctx_, Modifier("m-2", "l-2", "mo-big", 50)));

  voided.UnitPrice = 1;
  Status on_voided = repo_->UpdateSystemDeliveryLinePrice(ctx_, voided);
  ASSERT_FALSE(on_voided);
  EXPECT_TRUE(Is(on_voided.error(), kErrDomainInvariantViolation));
  // The refused call left the stored 500 alone; the 1 exists only in the record.
  EXPECT_EQ(db_.Count("SELECT unit_price FROM order_lines WHERE id = 'l-2'"), 500);

  active.UnitPrice = 450;
  active.TotalPrice = 490;
  // The record claims l-1, but the stored m-2 belongs to l-2. The store goes by the stored owner
  // and refuses.
  active.Modifiers = {Modifier("m-2", "l-1", "mo-big", 40)};  // a modifier of another line
  Status foreign = repo_->UpdateSystemDeliveryLinePrice(ctx_, active);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), kErrDomainInvariantViolation));
  active.Modifiers = {Modifier("m-1", "l-1", "mo-big", 40)};
  // One call writes both levels: the modifier's total goes from 50 to 40 and the line's from 580
  // to 490.
  ASSERT_TRUE(repo_->UpdateSystemDeliveryLinePrice(ctx_, active));
  EXPECT_EQ(db_.Count("SELECT total_price FROM order_line_modifiers WHERE id = 'm-1'"), 40);
  EXPECT_EQ(db_.Count("SELECT total_price FROM order_lines WHERE id = 'l-1'"), 490);
}

// The version counts every change of the order and of its lines, guests, discounts and surcharges.
TEST_F(OrderStoreTest, VersionTriggers) {
  // The last two numbers are how much the SQL must add to each order's version, not the versions
  // themselves.
  struct Case {
    std::string name;
    std::string sql;  // on orders o-a and o-b (version 1) with lines l-1, l-2, l-3 of o-a
    std::int64_t a_added;
    std::int64_t b_added;
  };
  // The count goes by rows written, not by values changed: setting a status to itself adds 1, and
  // one statement voiding three lines adds 3. An update that writes the version itself gets no
  // extra step, so plus 6 stays 6 and does not become 7. A line or guest that moves counts once
  // for the order it leaves and once for the one it joins. Modifiers alone add nothing, so a
  // change to them has to show in the version some other way, if it must show at all.
  const Case cases[] = {
      {"an update writing the same values", "UPDATE orders SET status = status WHERE id = 'o-a'", 1, 0},
      {"an update writing a version keeps it", "UPDATE orders SET version = version + 6 WHERE id = 'o-a'", 6, 0},
      {"a line moved from A to B", "UPDATE order_lines SET order_id = 'o-b' WHERE id = 'l-1'", 1, 1},
      {"three lines in one update", "UPDATE order_lines SET status = 'voided' WHERE order_id = 'o-a'", 3, 0},
      {"a line inserted",
       "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
       "total_price, status, created_at, updated_at) VALUES ('l-9', 'o-b', 'mi-tea', 'ci-tea', 'Tea', 1, 1, 1, "
       "'active', 't', 't')",
       0, 1},
      {"a line deleted", "DELETE FROM order_lines WHERE id = 'l-2'", 1, 0},
      {"replaced modifiers",
       "DELETE FROM order_line_modifiers WHERE order_line_id = 'l-1';"
       "INSERT INTO order_line_modifiers (id, order_line_id, modifier_group_id, modifier_option_id, name, quantity, "
       "unit_price, total_price) VALUES ('m-9', 'l-1', 'mg-size', 'mo-bread', 'Bread', 1, 30, 30)",
       0, 0},
      {"a guest added", "INSERT INTO order_guests (id, order_id, sequence_no, created_at, updated_at) "
                        "VALUES ('g-9', 'o-b', 2, 't', 't')",
       0, 1},
      {"a guest moved", "UPDATE order_guests SET order_id = 'o-b', sequence_no = 5 WHERE id = 'g-a'", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Children go before their parents, so no delete leaves a row pointing at a missing one.
    db_.Exec("DELETE FROM order_line_modifiers; DELETE FROM order_lines; DELETE FROM order_guests; "
             "DELETE FROM orders;");
    Create(DineIn("o-a"));
    Create(DineIn("o-b", At("2024-05-01T09:31:00Z")));
    ASSERT_TRUE(repo_->CreateOrderGuest(ctx_, Guest("g-a", "o-a", 1)));
    for (const char* id : {"l-1", "l-2", "l-3"}) {
      OrderLine l = Line(id, "o-a", kOpened);
      l.OrderGuestID = "";
      ASSERT_TRUE(repo_->CreateOrderLine(ctx_, l));
    }
    // Gives the replaced-modifiers case a row to delete.
    ASSERT_TRUE(repo_->ReplaceOrderLineModifiers(ctx_, "l-1", {Modifier("m-1", "l-1", "mo-big", 50)}));
    // Each line was given g-a on insert, the only guest of o-a. A line keeping it could not move
    // to o-b, since a line's guest must belong to the line's order.
    db_.Exec("UPDATE order_lines SET order_guest_id = NULL");  // lines may move without their guest
    // Taken after the setup, which raises the version of o-a by its own guest and line inserts.
    // Only the differences from here on are compared.
    const std::int64_t a = Version("o-a"), b = Version("o-b");
    db_.Exec(c.sql);
    EXPECT_EQ(Version("o-a") - a, c.a_added);
    EXPECT_EQ(Version("o-b") - b, c.b_added);
  }
}

}  // namespace norva::order::store::repository_test
