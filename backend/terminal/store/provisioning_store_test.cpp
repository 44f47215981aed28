/*
 * Runs the provisioning row through its life against a migrated database: absent, inserted, then
 * replaced by a sparser state. It shows which values survive the replacement, how empty fields are
 * stored, and what the table refuses. The last part moves the node's device row between
 * restaurants through the same repository.
 */
#include <gtest/gtest.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/terminal/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::terminal::store::provisioning_store_test {

using namespace testkit;

// The steps build on each other: the second upsert is only an update because the first one created
// the row, and the later checks reuse its state.
TEST(ProvisioningStore, UpsertKeepsCreationAndStoresEmptyAsNull) {
  MigratedDb fixture;
  fixture.SeedSite();
  Repository repo(fixture.db());
  const Context ctx = Context::Background();
  auto at = [](std::string_view text) { return ParseRFC3339(text).value(); };

  EXPECT_TRUE(Is(testkit::RefusalOf(repo.GetEdgeProvisioningState(ctx)), domainerror::kErrNotFound));
  // The id "ignored" and the empty lifecycle state are deliberate inputs, expected back as "local"
  // and "active". The other optional fields are filled so that the second upsert has something to
  // clear.
  EdgeProvisioningState first{.ID = "ignored",
                              .NodeDeviceID = "node-x",
                              .CloudURL = "https://cloud.example",
                              .RestaurantID = "rest-1",
                              .Status = kProvisioningAssignedDownloadingSnapshot,
                              .CredentialsType = "bearer",
                              .DisplayName = "Bar",
                              .DisplayNameVersion = 4,
                              .LifecycleState = "",
                              .CredentialsToken = "tok",
                              .BootstrapVerified = true,
                              .LastError = "boom",
                              .CreatedAt = at("2024-05-01T09:00:00Z"),
                              .UpdatedAt = at("2024-05-01T09:00:00Z")};
  ASSERT_TRUE(repo.UpsertEdgeProvisioningState(ctx, first));
  auto got = repo.GetEdgeProvisioningState(ctx);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "local");
  EXPECT_EQ(got->LifecycleState, "active");
  EXPECT_EQ(got->CredentialsToken, "tok");
  EXPECT_TRUE(got->BootstrapVerified);

  // Leaves out the URL, restaurant, credentials and error, which must overwrite the stored values
  // and not preserve them. The later CreatedAt must be dropped, while the quarter second in
  // UpdatedAt must survive the round trip through the database.
  EdgeProvisioningState second{.NodeDeviceID = "node-x",
                               .Status = kProvisioningNotConfigured,
                               .LifecycleState = "suspended",
                               .CreatedAt = at("2024-06-01T09:00:00Z"),
                               .UpdatedAt = at("2024-06-01T09:00:00.25Z")};
  ASSERT_TRUE(repo.UpsertEdgeProvisioningState(ctx, second));
  got = repo.GetEdgeProvisioningState(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CreatedAt, at("2024-05-01T09:00:00Z"));
  EXPECT_EQ(got->UpdatedAt, at("2024-06-01T09:00:00.25Z"));
  EXPECT_EQ(got->CloudURL, "");
  EXPECT_EQ(got->CredentialsToken, "");
  EXPECT_EQ(got->DisplayNameVersion, 0);
  EXPECT_FALSE(got->BootstrapVerified);
  // Starts at -1, a count no query returns. The row is queried directly because
  // GetEdgeProvisioningState gives an empty string for NULL and for empty text alike, so it could
  // not tell them apart.
  std::int64_t nulls = -1;
  ASSERT_TRUE(fixture.db()
                  ->QueryRowContext(ctx,
                                    "SELECT COUNT(*) FROM edge_provisioning_state WHERE cloud_url IS NULL AND "
                                    "restaurant_id IS NULL AND credentials_token IS NULL AND last_error IS NULL",
                                    {})
                  .Scan(nulls));
  // One row meets all four conditions at once, which also shows that the second upsert updated the
  // row.
  EXPECT_EQ(nulls, 1);

  // The table's checks: a known status and a node id.
  second.Status = "waiting";
  EXPECT_TRUE(
      Is(testkit::RefusalOf(repo.UpsertEdgeProvisioningState(ctx, second)), domainerror::kErrInvalidDomainOperation));

  // The node's device row moves with a re-pairing; an unknown device is not found.
  ASSERT_TRUE(repo.UpdateDeviceRestaurant(ctx, kNode, kRestaurant, "2024-06-01T09:00:00Z"));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo.UpdateDeviceRestaurant(ctx, "nope", kRestaurant, "2024-06-01T09:00:00Z")),
                 domainerror::kErrNotFound));
}

}  // namespace norva::terminal::store::provisioning_store_test
