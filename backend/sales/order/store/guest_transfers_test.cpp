// The guest transfer's store operations on a migrated database: the transfer records, the move of a
// guest with its lines, their discounts and tickets, the close without a check and the children list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/testing/guest_site_fixture.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"

namespace norva::order::store::guest_transfers_test {

using namespace testkit;
using namespace order::store_test_seed;
using namespace order::guest_test_site;
using namespace domainerror;

// A whole second, so a test that needs a fraction adds it and knows the exact stored digits.
const Time kAt = ParseRFC3339("2024-05-01T10:00:00Z").value();

// GoogleTest builds a new fixture object for each test, so rows moved or closed in one test do not
// reach the next.
class GuestTransferStoreTest : public ::testing::Test {
 protected:
  // The children go in last because their rows name o-1 as their source order.
  void SetUp() override {
    db_.SeedSite();
    db_.Exec(std::string(kDiningSeedSQL) + kMenuSeedSQL + kOrderSeedSQL + kLinesSeedSQL);
    for (const char* child : {"o-c1", "o-c2", "o-c3"}) AddChild(child);
  }
  // The times are the bare text 't', which is enough here because the tests load only o-1, not a
  // child, through GetOrder.
  void AddChild(const std::string& id) {
    db_.Exec("INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
             "guest_count, opened_at, created_at, updated_at, purpose, source_order_id) VALUES (?, ?, 'rest-1', "
             "'node-1', 'sh-1', 'open', 'tab-1', 'T1', 1, 't', 't', 't', 'guest_settlement', 'o-1')",
             {id, "e-" + id});
  }
  // Only the command id, child and time vary between records. The snapshot has key b before a, so
  // a store that re-sorted the JSON would not give back the same text.
  GuestTransfer Transfer(std::string command_id, std::string child, Time at = kAt) {
    return GuestTransfer{.CommandID = std::move(command_id),
                         .RestaurantID = "rest-1",
                         .SourceOrderID = "o-1",
                         .ChildOrderID = std::move(child),
                         .GuestID = "g-1",
                         .PayloadHash = std::string(64, 'a'),
                         .PreviewHash = std::string(64, 'b'),
                         .SourceVersion = 3,
                         .SplitMode = kSplitProportional,
                         .SettingsRevision = 1,
                         .TaxDeltaMinor = 0,
                         .SourceClosed = true,
                         .AllocationSnapshot = RawJSON{R"({"preview":{"b":1,"a":[2]}})"},
                         .ActorEmployeeID = "emp-1",
                         .CreatedAt = at};
  }

  MigratedDb db_;
  // Members are built in declaration order, so db_ has to stand above the store that takes its
  // handle.
  std::shared_ptr<Repository> store_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

TEST_F(GuestTransferStoreTest, ARecordIsWrittenOnceAndReadBackUnchanged) {
  ASSERT_TRUE(store_->CreateGuestTransfer(ctx_, Transfer("cmd-1", "o-c1")));
  auto found = store_->FindGuestTransfer(ctx_, "cmd-1");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, Transfer("cmd-1", "o-c1"));
  // The child differs and only the command id repeats, so the clash is on the command id. The next
  // test records three transfers of the same guest without one.
  auto twice = store_->CreateGuestTransfer(ctx_, Transfer("cmd-1", "o-c2"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(Is(twice.error(), kErrDuplicateResource));
  // Source and child are both o-1 here. The store method compares nothing itself; the refusal
  // comes back from running the insert.
  GuestTransfer onto_itself = Transfer("cmd-2", "o-1");
  EXPECT_TRUE(Is(testkit::RefusalOf(store_->CreateGuestTransfer(ctx_, onto_itself)), kErrInvalidDomainOperation));
  EXPECT_TRUE(Is(testkit::RefusalOf(store_->FindGuestTransfer(ctx_, "cmd-9")), kErrNotFound));
}

// Stored times drop trailing zeros, so ".5Z" sorts after ".50001Z" as text; the children come by
// instant, equal instants by child id.
TEST_F(GuestTransferStoreTest, ChildrenComeOldestFirstByInstantThenId) {
  // The records go in as o-c3, o-c2, o-c1, so neither insertion order nor its reverse gives the
  // expected list.
  ASSERT_TRUE(store_->CreateGuestTransfer(ctx_, Transfer("cmd-3", "o-c3", kAt + std::chrono::milliseconds(500))));
  ASSERT_TRUE(store_->CreateGuestTransfer(
      ctx_, Transfer("cmd-2", "o-c2", kAt + std::chrono::milliseconds(500) + std::chrono::microseconds(10))));
  ASSERT_TRUE(store_->CreateGuestTransfer(ctx_, Transfer("cmd-1", "o-c1", kAt + std::chrono::milliseconds(500))));
  auto children = store_->ListSettlementChildOrderIDs(ctx_, "o-1");
  ASSERT_TRUE(children) << children.error().message();
  // o-c1 and o-c3 share the instant .5 and are ordered by id; o-c2 at .50001 is 10 microseconds
  // later. Sorted as text, o-c2 would come first, since '0' sorts before 'Z'.
  EXPECT_EQ(*children, (std::vector<std::string>{"o-c1", "o-c3", "o-c2"}));
  // o-c1 is a child in these records but not a source, so its own list is empty rather than an
  // error.
  EXPECT_TRUE(store_->ListSettlementChildOrderIDs(ctx_, "o-c1")->empty());
}

TEST_F(GuestTransferStoreTest, AMoveTakesEveryLineOfTheGuestWithItsDiscountsAndTickets) {
  // One discount and one ticket sit on a line of g-1 and one of each on l-3, which is not that
  // guest's, so the test sees both what moves and what stays.
  db_.Exec("INSERT INTO order_line_discounts (id, order_id, order_line_id, scope, application_index, amount_kind, "
           "amount_minor, created_at) VALUES ('d-1', 'o-1', 'l-9', 'line', 1, 'fixed', 10, 't'),"
           "('d-3', 'o-1', 'l-3', 'line', 1, 'fixed', 10, 't');"
           "INSERT INTO kitchen_tickets (id, restaurant_id, device_id, shift_id, order_id, order_line_id, table_name, "
           "menu_item_id, catalog_item_id, name, quantity, unit_code, status, created_at, updated_at) VALUES "
           "('kt-2', 'rest-1', 'node-1', 'sh-1', 'o-1', 'l-2', 'T1', 'mi-tea', 'ci-tea', 'Tea', 1, 'pcs', 'new', 't', "
           "'t'), ('kt-3', 'rest-1', 'node-1', 'sh-1', 'o-1', 'l-3', 'T1', 'mi-tea', 'ci-tea', 'Tea', 1, 'pcs', 'new', "
           "'t', 't')");
  auto moved = store_->MoveOrderGuestWithLines(ctx_, "o-1", "o-c1", "g-1", kAt);
  ASSERT_TRUE(moved) << moved.error().message();
  // l-3 is missing from the list because it belongs to another guest of o-1.
  EXPECT_EQ(moved->LineIDs, (std::vector<std::string>{"l-1", "l-2", "l-9"}));
  EXPECT_EQ(moved->KitchenTicketIDs, std::vector<std::string>{"kt-2"});
  EXPECT_EQ(db_.Text("SELECT order_id FROM order_guests WHERE id = 'g-1'"), "o-c1");
  EXPECT_EQ(db_.Text("SELECT order_id FROM order_line_discounts WHERE id = 'd-1'"), "o-c1");
  EXPECT_EQ(db_.Text("SELECT order_id FROM order_line_discounts WHERE id = 'd-3'"), "o-1");
  EXPECT_EQ(db_.Text("SELECT order_id FROM kitchen_tickets WHERE id = 'kt-3'"), "o-1");
  // The guest is no longer the source's.
  EXPECT_TRUE(Is(testkit::RefusalOf(store_->MoveOrderGuestWithLines(ctx_, "o-1", "o-c2", "g-1", kAt)), kErrNotFound));
}

TEST_F(GuestTransferStoreTest, ClosingWithoutACheckNeedsAnOpenOrderAndItsDate) {
  Order order = *store_->GetOrder(ctx_, "o-1");
  order.ClosedAt = kAt;
  order.CloseReason = std::string(kCloseReasonAllGuestsTransferred);
  order.UpdatedAt = kAt;
  // The refusal comes before any statement runs, so the order is still open for the successful
  // close that follows.
  EXPECT_TRUE(Is(testkit::RefusalOf(store_->CloseOrderWithoutCheck(ctx_, order, "")), kErrInvalidDomainOperation));
  ASSERT_TRUE(store_->CloseOrderWithoutCheck(ctx_, order, "2024-05-01"));
  // The passed object is updated along with the row; the order is not loaded again.
  EXPECT_EQ(order.Status, "closed");
  EXPECT_EQ(db_.Text("SELECT status || '/' || close_business_date_local FROM orders WHERE id = 'o-1'"),
            "closed/2024-05-01");
  // The row is now closed, so the update's status filter matches nothing and the changed count is
  // 0, not 1.
  EXPECT_TRUE(
      Is(testkit::RefusalOf(store_->CloseOrderWithoutCheck(ctx_, order, "2024-05-01")), kErrDomainInvariantViolation));
  // An order without payments counts as 0, not as a missing record.
  EXPECT_EQ(*store_->CountOrderPayments(ctx_, "o-1"), 0);
}

}  // namespace norva::order::store::guest_transfers_test
