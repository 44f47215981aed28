/*
 * Runs the inventory store against a migrated database and checks both what its methods return and
 * what the tables hold. Small builders supply a cloud entry, a site entry and a warehouse with
 * fixed ids and times, and each test alters just the fields its rule depends on. Raw SQL through
 * the fixture shows the stored form where the store's own reads would hide it, as with trimmed
 * texts. The stop list tables of cases clear the table before each case, while the warehouse and
 * supplier tests build on the rows of their earlier steps, so the order of those steps matters.
 */
#include "backend/inventory/store/repository.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"

namespace norva::inventory::store::repository_test {

using namespace domainerror;

// Meant for valid RFC 3339 literals, as the parse result is unwrapped without a check.
Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// No CloudDeletedAt is set, so rows stored with this are live; a test that needs a deleted one
// copies it and sets the mark. Version 5 turns up wherever an entry brings none of its own.
const MasterRecordSyncMeta kMeta{
    .CloudVersion = 5, .CloudUpdatedAt = "2024-05-01T09:00:00Z", .LastSyncedAt = "2024-05-01T09:00:01Z"};

// Carries no CloudVersion, so the upsert falls back on the meta's. It names the same restaurant
// and item as SiteEntry, which makes the two compete for one row.
StopListEntry CloudEntry(bool active, std::optional<double> quantity = std::nullopt) {
  return StopListEntry{.ID = "cloud-1",
                       .RestaurantID = "rest-1",
                       .CatalogItemID = "ci-soup",
                       .AvailableQuantity = quantity,
                       .Source = "cloud",
                       .Reason = "no beets",
                       .Active = active,
                       .UpdatedAt = At("2024-05-01T08:00:00Z")};
}

// Two hours newer than CloudEntry, but that is not why it may win: neither upsert compares times.
// Reason stays unset.
StopListEntry SiteEntry(bool active, std::optional<double> quantity = std::nullopt) {
  return StopListEntry{.ID = "site-1",
                       .RestaurantID = "rest-1",
                       .CatalogItemID = "ci-soup",
                       .AvailableQuantity = quantity,
                       .Source = kEdgeOverlaySource,
                       .Active = active,
                       .UpdatedAt = At("2024-05-01T10:00:00Z")};
}

// The parameters are the fields the default rule turns on. Name and kind are the same for each
// warehouse, so a test that needs a different sort position renames one.
WarehouseReference Warehouse(std::string id, bool is_default, bool active = true, std::string restaurant = "rest-1") {
  return WarehouseReference{.ID = std::move(id),
                            .RestaurantID = std::move(restaurant),
                            .Name = "Main store",
                            .Kind = "main",
                            .Default = is_default,
                            .Active = active,
                            .UpdatedAt = At("2024-05-01T08:00:00Z")};
}

class InventoryStoreTest : public ::testing::Test {
 protected:
  // One row of stop_lists as text: id/quantity/source/active/cloud_version/cloud_updated_at/last_synced_at.
  std::string Row() {
    // In SQL a NULL operand makes a whole || chain NULL, hence the COALESCE calls. '-' stands for
    // NULL while an empty text stays empty, so the row of a site entry ends in a slash.
    return fixture_.Text(
        "SELECT id || '/' || COALESCE(CAST(available_quantity AS TEXT), '-') || '/' || source || '/' || active || '/' "
        "|| COALESCE(CAST(cloud_version AS TEXT), '-') || '/' || COALESCE(cloud_updated_at, '-') || '/' || "
        "COALESCE(last_synced_at, '-') FROM stop_lists WHERE catalog_item_id = 'ci-soup'");
  }

  // Declared ahead of repo_ because members are built in order and repo_ takes its handle from
  // here.
  testkit::MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  Context ctx_ = Context::Background();
};

// Each case stores the existing entry, if there is one, through the upsert of its own side, puts
// the site entry on top and compares the whole row.
TEST_F(InventoryStoreTest, ASiteEntryTakesTheRowUnlessItLiftsAnActiveCloudStop) {
  struct Case {
    std::string name;
    std::optional<StopListEntry> existing;
    bool existing_from_cloud;
    StopListEntry site;
    std::string row;
  };
  // Reads as: no quantity, active 0, both cloud columns NULL and an empty last_synced_at.
  const std::string replaced_inactive = "site-1/-/" + std::string(kEdgeOverlaySource) + "/0/-/-/";
  // Only the first case keeps the old row, down to its id and version 5. The second shows that a
  // site stop does replace an active cloud stop and clears its cloud columns. A quantity of 0
  // prints as 0.0 because it is stored as a real number.
  const Case cases[] = {
      {"lift of an active cloud stop", CloudEntry(true), true, SiteEntry(false),
       "cloud-1/-/cloud/1/5/2024-05-01T09:00:00Z/2024-05-01T09:00:01Z"},
      {"site stop over an active cloud stop", CloudEntry(true), true, SiteEntry(true, 2.5),
       "site-1/2.5/" + std::string(kEdgeOverlaySource) + "/1/-/-/"},
      {"lift over an inactive cloud entry", CloudEntry(false), true, SiteEntry(false), replaced_inactive},
      {"lift of the site's own stop", SiteEntry(true), false, SiteEntry(false), replaced_inactive},
      {"first entry of the item", std::nullopt, false, SiteEntry(true, 0),
       "site-1/0.0/" + std::string(kEdgeOverlaySource) + "/1/-/-/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.Exec("DELETE FROM stop_lists");
    if (c.existing) {
      StopListEntry existing = *c.existing;
      // The site's earlier entry gets an id of its own, so that site-1 in the row proves the new
      // entry took it over.
      existing.ID = c.existing_from_cloud ? "cloud-1" : "site-0";
      Status s = c.existing_from_cloud ? repo_.UpsertMasterStopListEntry(ctx_, existing, kMeta)
                                       : repo_.UpsertLocalStopListEntry(ctx_, existing);
      ASSERT_TRUE(s) << s.error().message();
    }
    // Success is expected in the kept case as well: a lift that the cloud stop outlasts is not an
    // error.
    ASSERT_TRUE(repo_.UpsertLocalStopListEntry(ctx_, c.site));
    EXPECT_EQ(Row(), c.row);
    EXPECT_EQ(fixture_.Count("SELECT COUNT(*) FROM stop_lists"), 1);
  }
}

TEST_F(InventoryStoreTest, AnEntryBlocksWhenActiveLiveAndWithoutAPositiveQuantity) {
  struct Case {
    std::string name;
    std::optional<double> quantity;
    bool active;
    bool deleted;
    bool blocks;
  };
  // Half a portion is stock left, so it does not block. The last two cases have no quantity and
  // would block if it were not for the inactive flag or the deletion mark.
  const Case cases[] = {
      {"no quantity", std::nullopt, true, false, true}, {"zero", 0.0, true, false, true},
      {"below zero", -1.0, true, false, true},          {"half a portion", 0.5, true, false, false},
      {"inactive", std::nullopt, false, false, false},  {"deleted in the cloud", std::nullopt, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture_.Exec("DELETE FROM stop_lists");
    MasterRecordSyncMeta meta = kMeta;
    // The mark goes on the meta because the master upsert takes it from there and not from the
    // entry.
    if (c.deleted) meta.CloudDeletedAt = "2024-05-02T00:00:00Z";
    StopListEntry entry = CloudEntry(c.active, c.quantity);
    ASSERT_TRUE(repo_.UpsertMasterStopListEntry(ctx_, entry, meta));
    auto blocking = repo_.GetBlockingStopListEntry(ctx_, "rest-1", "ci-soup");
    ASSERT_EQ(blocking.has_value(), c.blocks);
    // A row that exists but does not block has to look the same as no row at all, and leaves no
    // entry to check further.
    if (!c.blocks) {
      EXPECT_TRUE(Is(blocking.error(), kErrNotFound)) << blocking.error().message();
      continue;
    }
    EXPECT_EQ(blocking->ID, "cloud-1");
    EXPECT_EQ(blocking->AvailableQuantity, c.quantity);
    EXPECT_EQ(blocking->CloudVersion, 5);
    EXPECT_EQ(blocking->Reason, "no beets");
    // The same item in another restaurant is not blocked.
    EXPECT_FALSE(repo_.GetBlockingStopListEntry(ctx_, "rest-2", "ci-soup"));
  }
}

TEST_F(InventoryStoreTest, CloudEntriesKeepTheirOwnVersionAndTheListShowsLiveEntriesNewestFirst) {
  StopListEntry own = CloudEntry(true);
  // The entry's 9 must win over the 5 in kMeta.
  own.CloudVersion = 9;
  ASSERT_TRUE(repo_.UpsertMasterStopListEntry(ctx_, own, kMeta));
  EXPECT_EQ(fixture_.Count("SELECT cloud_version FROM stop_lists WHERE id = 'cloud-1'"), 9);
  // Sent again under another id: the restaurant's entry of the item takes it, id included.
  StopListEntry renamed = CloudEntry(false);
  renamed.ID = "cloud-2";
  ASSERT_TRUE(repo_.UpsertMasterStopListEntry(ctx_, renamed, kMeta));
  // The renamed entry brings no version, so the stored 9 gives way to kMeta's 5.
  EXPECT_EQ(fixture_.Text("SELECT id || '/' || cloud_version FROM stop_lists"), "cloud-2/5");

  StopListEntry tea = SiteEntry(true, 1.5);
  tea.ID = "site-tea";
  tea.CatalogItemID = "ci-tea";
  tea.UpdatedAt = At("2024-05-01T08:00:00.5Z");  // after 08:00:00Z, before it as text
  ASSERT_TRUE(repo_.UpsertLocalStopListEntry(ctx_, tea));
  StopListEntry gone = CloudEntry(true);
  gone.ID = "cloud-gone";
  gone.CatalogItemID = "ci-old";
  MasterRecordSyncMeta deleted = kMeta;
  deleted.CloudDeletedAt = "2024-05-02T00:00:00Z";
  ASSERT_TRUE(repo_.UpsertMasterStopListEntry(ctx_, gone, deleted));
  StopListEntry elsewhere = SiteEntry(true);
  elsewhere.ID = "site-x";
  elsewhere.RestaurantID = "rest-2";
  ASSERT_TRUE(repo_.UpsertLocalStopListEntry(ctx_, elsewhere));

  auto entries = repo_.ListStopListEntries(ctx_, "rest-1");
  ASSERT_TRUE(entries) << entries.error().message();
  // Four rows are stored by now. The deleted ci-old and the entry of rest-2 drop out, while
  // cloud-2 stays although it is inactive.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].ID, "site-tea");
  // A site row has no cloud version and an empty sync time, which is how a reader of the list can
  // tell it from a synced one.
  EXPECT_EQ((*entries)[0].LastSyncedAt, "");
  EXPECT_FALSE((*entries)[0].CloudVersion.has_value());
  EXPECT_FALSE((*entries)[0].Reason.has_value());
  EXPECT_EQ((*entries)[1].ID, "cloud-2");
  // Fields without a value leave no key: neither available_quantity nor cloud_deleted_at appears,
  // whereas active is written even when false.
  EXPECT_EQ(json::EncodeText((*entries)[1]),
            R"({"id":"cloud-2","restaurant_id":"rest-1","catalog_item_id":"ci-soup","source":"cloud",)"
            R"("reason":"no beets","active":false,"cloud_version":5,"cloud_updated_at":"2024-05-01T09:00:00Z",)"
            R"("last_synced_at":"2024-05-01T09:00:01Z","updated_at":"2024-05-01T08:00:00Z"})");
}

TEST_F(InventoryStoreTest, ARestaurantHasOneUsableDefaultWarehouse) {
  ASSERT_TRUE(repo_.UpsertMasterWarehouseReference(ctx_, Warehouse("wh-main", true), kMeta));
  WarehouseReference own_version = Warehouse("wh-bar", false);
  own_version.Name = "Bar";
  own_version.CloudVersion = 8;
  ASSERT_TRUE(repo_.UpsertMasterWarehouseReference(ctx_, own_version, kMeta));
  // wh-bar keeps its own 8 and wh-main takes 5 from the meta. The inner query sorts so that the
  // joined text has a known order.
  EXPECT_EQ(fixture_.Text("SELECT group_concat(id || ':' || cloud_version) FROM (SELECT * FROM warehouse_reference "
                          "ORDER BY id)"),
            "wh-bar:8,wh-main:5");

  struct Case {
    std::string name;
    WarehouseReference warehouse;
    const ErrorKind* kind;  // null: stored
  };
  WarehouseReference nameless = Warehouse("wh-nameless", false);
  nameless.Name = "";
  // Each case runs with wh-main as the active default of rest-1. The two accepted ones show that
  // the limit counts active defaults only, and per restaurant. Their rows stay in the table for
  // the lookups below.
  const Case cases[] = {
      {"second default", Warehouse("wh-second", true), &kErrDuplicateResource},
      {"second default, inactive", Warehouse("wh-off", true, false), nullptr},
      {"default of another restaurant", Warehouse("wh-other", true, true, "rest-2"), nullptr},
      {"empty name", nameless, &kErrInvalidDomainOperation},
  };
  for (const Case& c : cases) {
    Status s = repo_.UpsertMasterWarehouseReference(ctx_, c.warehouse, kMeta);
    if (c.kind == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), *c.kind)) << c.name << ": " << s.error().message();
  }
  // Once the first is no longer the default, the second may be.
  ASSERT_TRUE(repo_.UpsertMasterWarehouseReference(ctx_, Warehouse("wh-main", false), kMeta));
  // Run before the line above, this would be refused like the second default in the table.
  ASSERT_TRUE(repo_.UpsertMasterWarehouseReference(ctx_, Warehouse("wh-second", true), kMeta));

  auto listed = repo_.ListWarehouseReferences(ctx_, "rest-1");
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& w : *listed) ids.push_back(w.ID);
  // wh-second leads as the default, then Bar comes before Main store by name. The inactive wh-off
  // and the wh-other of rest-2 are left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"wh-second", "wh-bar", "wh-main"}));

  EXPECT_EQ(repo_.GetDefaultWarehouseReference(ctx_, "rest-1").value().ID, "wh-second");
  EXPECT_EQ(repo_.GetWarehouseReference(ctx_, "rest-1", "wh-bar").value().Name, "Bar");
  // wh-other is stored and active, but under rest-2, so asking for it from rest-1 has to fail as
  // if it did not exist.
  auto foreign = repo_.GetWarehouseReference(ctx_, "rest-1", "wh-other");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), kErrNotFound));
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetWarehouseReference(ctx_, "rest-1", "wh-off")), kErrNotFound));

  // A default that is inactive or deleted is no default.
  ASSERT_TRUE(repo_.UpsertMasterWarehouseReference(ctx_, Warehouse("wh-second", true, false), kMeta));
  MasterRecordSyncMeta deleted = kMeta;
  deleted.CloudDeletedAt = "2024-05-02T00:00:00Z";
  // Accepted as default again because wh-second has just become inactive. Three rows of rest-1 now
  // carry the default flag, wh-off and wh-second inactive and wh-main deleted, so the lookup has
  // none to return.
  ASSERT_TRUE(repo_.UpsertMasterWarehouseReference(ctx_, Warehouse("wh-main", true), deleted));
  auto none = repo_.GetDefaultWarehouseReference(ctx_, "rest-1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
}

TEST_F(InventoryStoreTest, SuppliersAreReplacedPerRestaurant) {
  auto supplier = [](std::string id, std::string name, std::string restaurant = "rest-1") {
    return SupplierRef{.ID = std::move(id),
                       .RestaurantID = std::move(restaurant),
                       .Name = std::move(name),
                       .Enabled = true,
                       .CloudVersion = 3,
                       .CreatedAt = At("2024-05-01T08:00:00Z"),
                       .UpdatedAt = At("2024-05-01T08:00:00Z")};
  };
  SupplierRef farm = supplier("s-farm", "Farm", "rest-9");  // stored under the restaurant given
  // Two kinds of loose text: blank notes must turn into NULL, while a phone with outer spaces must
  // be stored untouched.
  farm.Notes = "   ";
  farm.ContactPhone = " +7 900 ";
  SupplierRef bakery = supplier("s-bakery", "Bakery");
  bakery.Enabled = false;
  ASSERT_TRUE(repo_.ReplaceMasterSuppliers(ctx_, "rest-1", {farm, bakery}, "2024-05-01T09:00:00Z"));
  ASSERT_TRUE(repo_.ReplaceMasterSuppliers(ctx_, "rest-2", {supplier("s-other", "Other", "rest-2")}, ""));
  // Checked in SQL because ListSuppliers trims its texts and turns NULL into an empty string,
  // which would hide both results.
  EXPECT_EQ(fixture_.Count("SELECT COUNT(*) FROM suppliers WHERE id = 's-farm' AND restaurant_id = 'rest-1' AND "
                           "notes IS NULL AND contact_phone = ' +7 900 '"),
            1);

  auto listed = repo_.ListSuppliers(ctx_, "rest-1");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  // Sorted by name, so Bakery precedes Farm although it was inserted second; being disabled does
  // not remove it.
  EXPECT_EQ((*listed)[0].ID, "s-bakery");
  EXPECT_FALSE((*listed)[0].Enabled);
  // The phone comes back trimmed, the empty texts leave no key, and the restaurant is rest-1, not
  // the rest-9 the supplier was built with.
  EXPECT_EQ(json::EncodeText((*listed)[1]),
            R"({"id":"s-farm","restaurant_id":"rest-1","name":"Farm","contact_phone":"+7 900","enabled":true,)"
            R"("cloud_version":3,"synced_at":"2024-05-01T09:00:00Z","created_at":"2024-05-01T08:00:00Z",)"
            R"("updated_at":"2024-05-01T08:00:00Z"})");
  auto other = repo_.ListSuppliers(ctx_, "rest-2");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_FALSE((*other)[0].SyncedAt.has_value());  // stored as an empty text

  // An id another restaurant holds is a duplicate; an empty list empties this restaurant alone.
  Status taken = repo_.ReplaceMasterSuppliers(ctx_, "rest-1", {supplier("s-other", "Twin")}, "");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), kErrDuplicateResource)) << taken.error().message();
  ASSERT_TRUE(repo_.ReplaceMasterSuppliers(ctx_, "rest-1", {}, ""));
  EXPECT_TRUE(repo_.ListSuppliers(ctx_, "rest-1").value().empty());
  EXPECT_EQ(repo_.ListSuppliers(ctx_, "rest-2").value().size(), 1u);
}

}  // namespace norva::inventory::store::repository_test
