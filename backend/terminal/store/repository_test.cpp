/*
 * Exercises the terminal store against a migrated database, so the table's own constraints take
 * part in the results. Each test gets a fresh fixture with a seeded site, then writes through the
 * repository and reads back. The refusals check which domain error a broken constraint turns into.
 */
#include "backend/terminal/store/repository.h"

#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::terminal::store::repository_test {

using namespace testkit;

// Unwraps the parse without a check, so pass only well-formed RFC 3339 text.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

class TerminalStoreTest : public ::testing::Test {
 protected:
  // The tests rely on the seeded node and restaurant: kNode is read back and kRestaurant is the
  // parent of new devices.
  void SetUp() override { fixture_.SeedSite(); }

  static EdgeNodeIdentity Identity(std::string hash, std::string_view at) {
    return EdgeNodeIdentity{.ID = kEdgeNodeIdentityID,
                            .NodeDeviceID = kNode,
                            .RestaurantID = kRestaurant,
                            .Status = kEdgeNodePaired,
                            .PairingCodeHash = std::move(hash),
                            .PairedAt = At(at),
                            .CreatedAt = At(at),
                            .UpdatedAt = At(at)};
  }

  // Must stay declared before repo_, whose initializer calls fixture_.db(); members are built in
  // declaration order.
  MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(TerminalStoreTest, Devices) {
  auto node = repo_.GetDevice(ctx_, kNode);
  ASSERT_TRUE(node.has_value()) << node.error().message();
  EXPECT_EQ(node->Type, "edge-node");
  EXPECT_TRUE(node->Active);
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetDevice(ctx_, "nope")), domainerror::kErrNotFound));

  Device pos{.ID = "pos-dev",
             .RestaurantID = kRestaurant,
             .DeviceCode = "POS-1",
             .Name = "Till",
             .Type = "pos",
             .Active = false,
             .RegisteredAt = At("2024-05-01T09:00:00.1Z"),
             .CreatedAt = At("2024-05-01T09:00:00Z"),
             .UpdatedAt = At("2024-05-01T09:00:00Z")};
  ASSERT_TRUE(repo_.CreateDevice(ctx_, pos));
  auto got = repo_.GetDevice(ctx_, "pos-dev").value();
  EXPECT_FALSE(got.Active);
  // The tenth of a second has to survive storage; cutting to whole seconds would give 09:00:00 and
  // fail here.
  EXPECT_EQ(got.RegisteredAt, At("2024-05-01T09:00:00.1Z"));

  // Only the ID changes, so the clash comes from the repeated code POS-1 and not from the primary
  // key.
  Device same_code = pos;
  same_code.ID = "pos-dev-2";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.CreateDevice(ctx_, same_code)), domainerror::kErrDuplicateResource));
  Device no_restaurant = pos;
  no_restaurant.ID = "pos-dev-3";
  no_restaurant.RestaurantID = "nope";
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.CreateDevice(ctx_, no_restaurant)), domainerror::kErrInvalidDomainOperation));
}

TEST_F(TerminalStoreTest, NodeIdentityUpsertKeepsCreation) {
  // Has to run before the first upsert: it shows that seeding the site leaves the node unpaired.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetEdgeNodeIdentity(ctx_)), domainerror::kErrNotFound));
  ASSERT_TRUE(repo_.UpsertEdgeNodeIdentity(ctx_, Identity("hash-1", "2024-05-01T09:00:00Z")));
  ASSERT_TRUE(repo_.UpsertEdgeNodeIdentity(ctx_, Identity("hash-2", "2024-05-02T09:00:00Z")));
  auto got = repo_.GetEdgeNodeIdentity(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->ID, "local");
  EXPECT_EQ(got->PairingCodeHash, "hash-2");
  EXPECT_EQ(got->PairedAt, At("2024-05-02T09:00:00Z"));
  // The second upsert passed 2 May as CreatedAt too, yet 1 May stays, while PairedAt and UpdatedAt
  // move to 2 May.
  EXPECT_EQ(got->CreatedAt, At("2024-05-01T09:00:00Z"));
  EXPECT_EQ(got->UpdatedAt, At("2024-05-02T09:00:00Z"));

  // The table's checks: one row "local", a pairing code hash that is not empty.
  EdgeNodeIdentity other = Identity("hash-3", "2024-05-03T09:00:00Z");
  other.ID = "remote";
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo_.UpsertEdgeNodeIdentity(ctx_, other)), domainerror::kErrInvalidDomainOperation));
  // Here the ID is the accepted one, so the empty hash alone causes the refusal.
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.UpsertEdgeNodeIdentity(ctx_, Identity("", "2024-05-03T09:00:00Z"))),
                 domainerror::kErrInvalidDomainOperation));
}

}  // namespace norva::terminal::store::repository_test
