// The composite forwards the manager override audit to the staff store, or refuses without one.

#include <gtest/gtest.h>

#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::posstore::manager_override_operations_test {

// Sends one audit record through two repositories: first one built on a null handle with no staff
// store, then one wired to a real staff store over a seeded database. Both calls must fail, and
// the error text tells which layer gave the answer.
TEST(CompositeManagerOverrideAudit, ForwardsToTheStaffStore) {
  const staff::ManagerOverrideAudit audit{.ID = "mo-1",
                                          .CommandID = "cmd-1",
                                          .RestaurantID = "rest-1",
                                          .DeviceID = "node-1",
                                          .NodeDeviceID = "node-1",
                                          .OrderID = "o-9",
                                          .ManagerEmployeeID = "emp-1",
                                          .Action = "order_delete",
                                          .Reason = "guest left"};
  const Context ctx = Context::Background();
  // The null handle is enough here, because the refusal is expected from the empty staff slot
  // before a statement runs.
  auto empty = NewRepository(nullptr)->CreateManagerOverrideAudit(ctx, audit);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "staff repository is not configured");

  testkit::MigratedDb fixture;
  fixture.SeedSite();
  auto repo = NewRepository(fixture.db(), WithStaffRepository(staff::store::NewRepository(fixture.db())));
  // The store's own answer: the order o-9 does not exist.
  auto refused = repo->CreateManagerOverrideAudit(ctx, audit);
  ASSERT_FALSE(refused);
  // Foreign key errors come from SQLite itself, so finding this text shows that the call got
  // through the slot and reached the insert.
  EXPECT_NE(refused.error().message().find("FOREIGN KEY"), std::string::npos) << refused.error().message();
}

}  // namespace norva::posstore::manager_override_operations_test
