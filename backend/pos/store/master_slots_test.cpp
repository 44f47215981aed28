// The composite's reference, topology, catalog and staff master-data slots over the real stores.
#include <gtest/gtest.h>

#include "backend/catalog/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/pos/store/repository.h"
#include "backend/reference/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/topology/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::posstore::master_slots_test {

using namespace testkit;

// Checks how the composite repository passes master-data calls on to the store fitted in each
// slot. The first test fits no module store and expects a refusal that names the empty slot. The
// second fits four stores over one database handle, writes records through the composite and reads
// them back through it, so a call routed to the wrong store would show up as a missing or wrong
// value.
TEST(CompositeMasterSlots, EmptySlotsAnswerNotConfigured) {
  MigratedDb fixture;
  auto repo = NewRepository(fixture.db());
  const Context ctx = Context::Background();
  auto profile = repo->GetCurrencyProfile(ctx, "RUB");
  ASSERT_FALSE(profile.has_value());
  EXPECT_EQ(profile.error().message(), "reference repository is not configured");
  // An empty slot must not look like a missing currency, or callers that handle kErrNotFound as an
  // ordinary answer would hide a wiring mistake.
  EXPECT_FALSE(Is(profile.error(), domainerror::kErrNotFound));
  EXPECT_EQ(testkit::RefusalOf(repo->ListTables(ctx, kRestaurant, "")).message(),
            "topology repository is not configured");
  EXPECT_EQ(testkit::RefusalOf(repo->GetCatalogItem(ctx, "x")).message(), "catalog repository is not configured");
  // Empty records will do, since the refusal is expected before their contents matter.
  EXPECT_EQ(testkit::RefusalOf(repo->UpsertMasterRole(ctx, {}, {})).message(), "staff repository is not configured");
}

TEST(CompositeMasterSlots, OperationsReachTheirOwnStores) {
  MigratedDb fixture;
  fixture.SeedSite();
  const Context ctx = Context::Background();
  auto repo = NewRepository(fixture.db(), WithReferenceRepository(reference::store::NewRepository(fixture.db())),
                            WithTopologyRepository(topology::store::NewRepository(fixture.db())),
                            WithCatalogRepository(catalog::store::NewRepository(fixture.db())),
                            WithStaffRepository(staff::store::NewRepository(fixture.db())));

  ASSERT_TRUE(repo->ReplaceMasterCurrencyProfiles(
      ctx, {{.NumericCode = 643, .AlphaCode = "RUB", .MinorUnitDigits = 2, .DisplayName = "Ruble", .Symbol = "₽"}},
      "2024-05-03T10:00:00Z"));
  // This assignment compiles only while Repository derives publicly from CurrencyReader, so it
  // also checks that the composite can be handed to code that wants just the narrow interface.
  reference::CurrencyReader* reader = repo.get();
  // The profile was stored as "RUB"; asking for "rub" checks that the lookup ignores letter case.
  auto profile = reader->GetCurrencyProfile(ctx, "rub");
  // There are two layers to test before the double dereference below: the outer one says whether
  // the call succeeded, the inner one whether a profile was found.
  ASSERT_TRUE(profile.has_value() && profile->has_value());
  EXPECT_EQ((*profile)->Symbol, "₽");
  EXPECT_EQ(repo->GetPOSBehaviorSettings(ctx, kRestaurant)->MaxOpenOrders, 3);
  EXPECT_EQ(repo->ListRestaurants(ctx)->size(), 1u);

  const topology::MasterRecordSyncMeta floor_meta{.CloudVersion = 2, .LastSyncedAt = "2024-05-03T10:00:00Z"};
  ASSERT_TRUE(repo->UpsertMasterRestaurantSection(ctx,
                                                  {.ID = "sec-1",
                                                   .RestaurantID = kRestaurant,
                                                   .Name = "Hall",
                                                   .Mode = "hall_section",
                                                   .IsActive = true,
                                                   .Version = 1},
                                                  floor_meta));
  // The writes run parent first: this table names section sec-1, and the sales point below names
  // t-1 as its default table.
  ASSERT_TRUE(repo->UpsertMasterTable(
      ctx, {.ID = "t-1", .RestaurantID = kRestaurant, .SectionID = "sec-1", .Name = "1", .Active = true}, floor_meta));
  ASSERT_TRUE(repo->UpsertMasterSalesPoint(ctx,
                                           {.ID = "sp-1",
                                            .RestaurantID = kRestaurant,
                                            .Name = "Bar",
                                            .AnalyticsTag = "bar",
                                            .DefaultTableID = "t-1",
                                            .IsActive = true},
                                           floor_meta));
  EXPECT_EQ(repo->GetSalesPoint(ctx, "sp-1")->DefaultTableID, "t-1");
  EXPECT_EQ(repo->ListTables(ctx, kRestaurant, "")->size(), 1u);

  ASSERT_TRUE(repo->UpsertMasterCatalogItem(
      ctx, {.ID = "item-1", .Type = "dish", .Name = "Tea", .SKU = "TEA", .BaseUnit = "pcs", .Active = true}, {}));
  EXPECT_EQ(repo->GetCatalogItem(ctx, "item-1")->Name, "Tea");

  // The empty list names no employee to keep, so the seeded one is switched off. Its row stays
  // readable, with Active false.
  ASSERT_TRUE(repo->DeactivateMissingMasterEmployees(ctx, kRestaurant, {}, "2024-05-03T10:00:00Z"));
  EXPECT_FALSE(repo->GetEmployee(ctx, kEmployee)->Active);
}

}  // namespace norva::posstore::master_slots_test
