/*
 * Runs the catalog store against a migrated database and checks the results through its own reads
 * and, for columns those reads do not return, through direct SQL. Apply writes a package of rows
 * in one transaction, and the tests vary packages and versions to pin ordering, overwriting,
 * revival and rollback. Direct updates put rows into states the packages here do not produce, such
 * as a stamped deletion or an unreadable time.
 */
#include "backend/catalog/store/repository.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/refusal.h"
#include "testing/site.h"

namespace norva::catalog::store::repository_test {

Time At(std::string_view text) { return ParseRFC3339(text).value(); }

// Builds an active item whose name follows from its SKU, so TEA gives "Item TEA". The SKU is
// copied rather than moved, as it is read for two members. The update time is a day after the
// creation time, so a swap of the two would show in a round trip.
CatalogItem Item(std::string id, std::string type, std::string sku, std::optional<std::string> folder = {}) {
  return CatalogItem{.ID = std::move(id),
                     .Type = std::move(type),
                     .FolderID = std::move(folder),
                     .Name = "Item " + sku,
                     .SKU = sku,
                     .BaseUnit = "pcs",
                     .Active = true,
                     .CreatedAt = At("2024-05-01T08:00:00Z"),
                     .UpdatedAt = At("2024-05-02T08:00:00Z")};
}

// The rows of one package, by kind. Lists left empty write nothing, so a test names just the rows
// it needs.
struct CatalogPackage {
  std::vector<CatalogFolder> folders;
  std::vector<FolderParameter> parameters;
  std::vector<CatalogTag> tags;
  std::vector<CatalogItem> items;
  std::vector<CatalogItemTag> links;
};

class CatalogStoreTest : public ::testing::Test {
 protected:
  // The catalog stream's upserts in one immediate transaction, parents before what references them.
  Status Apply(const CatalogPackage& p, std::int64_t version, const std::string& at) {
    // CloudDeletedAt is left unset, so applying a package also clears deletion stamps on the rows
    // it carries.
    const MasterRecordSyncMeta meta{.CloudVersion = version, .CloudUpdatedAt = at, .LastSyncedAt = at};
    // The upserts must be given c, the context that carries the transaction; with ctx_ they would
    // not join it. The first failure leaves the lambda, so the remaining rows are not tried and
    // the transaction is rolled back.
    return tx_.WithinTx(ctx_, [&](const Context& c) -> Status {
      for (const CatalogFolder& f : p.folders) NORVA_TRY_VOID(repo_.UpsertMasterCatalogFolder(c, f, meta));
      for (const FolderParameter& fp : p.parameters) NORVA_TRY_VOID(repo_.UpsertMasterFolderParameter(c, fp, meta));
      for (const CatalogTag& t : p.tags) NORVA_TRY_VOID(repo_.UpsertMasterCatalogTag(c, t, meta));
      for (const CatalogItem& i : p.items) NORVA_TRY_VOID(repo_.UpsertMasterCatalogItem(c, i, meta));
      for (const CatalogItemTag& l : p.links) NORVA_TRY_VOID(repo_.UpsertMasterCatalogItemTag(c, l, meta));
      return Ok();
    });
  }

  // Declared first because the repository and the transaction manager are built from its handle,
  // and members are initialised in declaration order.
  testkit::MigratedDb fixture_;
  Repository repo_{fixture_.db()};
  sqlite::TxManager tx_{fixture_.db()};
  Context ctx_ = Context::Background();
};

TEST_F(CatalogStoreTest, PackageAppliedThroughTheStoreReadsBack) {
  CatalogItem ticket = Item("item-ticket", "service", "T-1", "f-drinks");
  ticket.QRConfirmationEnabled = true;
  ticket.SingleUnitPerLine = true;
  ticket.ValidityMode = "absolute_date";
  ticket.ValidityExpiresAt = At("2024-12-31T21:00:00Z");
  ticket.Quarantined = true;
  ticket.AccountingCategory = "tickets";
  // The root has sort order 2 and its child 1, so the listing must reverse the order in which they
  // are written. The root still has to come first here, as the child refers to it.
  const CatalogPackage package{
      .folders = {{.ID = "f-root", .Name = "Menu", .SortOrder = 2, .Active = true},
                  {.ID = "f-drinks", .ParentID = "f-root", .Name = "Drinks", .SortOrder = 1, .Active = true}},
      .parameters = {{.ID = "p-1",
                      .RestaurantID = "rest-1",
                      .FolderID = "f-drinks",
                      .ParameterKey = "vat",
                      .ValueType = "number",
                      .ValueJSON = "20"}},
      .tags = {{.ID = "tag-hot", .Name = "Hot", .Code = "HOT", .Active = true},
               {.ID = "tag-cold", .Name = "Cold", .Code = "COLD", .Active = true}},
      .items = {Item("item-tea", "dish", "TEA"), ticket},
      .links = {{"item-tea", "tag-hot"}, {"item-tea", "tag-cold"}}};
  ASSERT_TRUE(Apply(package, 3, "2024-05-03T10:00:00Z"));

  auto folders = repo_.ListCatalogFolders(ctx_);
  ASSERT_TRUE(folders.has_value()) << folders.error().message();
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[0].ID, "f-drinks");  // by sort order
  EXPECT_EQ((*folders)[0].ParentID, "f-root");
  EXPECT_EQ((*folders)[1].ParentID, std::nullopt);

  auto got = repo_.GetCatalogItem(ctx_, "item-ticket");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->FolderID, "f-drinks");
  EXPECT_TRUE(got->QRConfirmationEnabled && got->SingleUnitPerLine && got->Quarantined && got->Active);
  EXPECT_EQ(got->ValidityExpiresAt, ticket.ValidityExpiresAt);
  EXPECT_EQ(got->AccountingCategory, "tickets");

  auto tags = repo_.ListCatalogItemTagIDs(ctx_, "item-tea");
  ASSERT_TRUE(tags.has_value());
  // The query sets no order, so the ids are sorted before the comparison.
  std::sort(tags->begin(), tags->end());
  EXPECT_EQ(*tags, (std::vector<std::string>{"tag-cold", "tag-hot"}));
  EXPECT_TRUE(repo_.ListCatalogItemTagIDs(ctx_, "item-ticket")->empty());

  // An item without folder or accounting category writes neither member.
  const std::string tea = json::EncodeText(repo_.GetCatalogItem(ctx_, "item-tea").value());
  EXPECT_EQ(tea.find("folder_id"), std::string::npos) << tea;
  EXPECT_EQ(tea.find("accounting_category"), std::string::npos) << tea;

  // Archived items stay readable; a link stamped as deleted drops out of the tag ids.
  ASSERT_NO_FATAL_FAILURE(
      fixture_.Exec("UPDATE catalog_items SET active = 0, cloud_deleted_at = 'x' WHERE id = 'item-ticket';"
                    "UPDATE catalog_item_tags SET cloud_deleted_at = 'x' WHERE tag_id = 'tag-cold'"));
  // Unlike a link, an item is not hidden from reads by its deletion stamp. The 'x' is enough for
  // the link because its query tests for NULL and not for a date.
  EXPECT_FALSE(repo_.GetCatalogItem(ctx_, "item-ticket")->Active);
  EXPECT_EQ(repo_.ListCatalogItems(ctx_)->size(), 2u);
  EXPECT_EQ(repo_.ListCatalogItemTagIDs(ctx_, "item-tea").value(), std::vector<std::string>{"tag-hot"});

  // Re-sending the package revives what it carries.
  ASSERT_TRUE(Apply(package, 4, "2024-05-04T10:00:00Z"));
  // The package carries active as true and no deletion stamp, and both overwrite what the SQL set.
  EXPECT_TRUE(repo_.GetCatalogItem(ctx_, "item-ticket")->Active);
  EXPECT_EQ(repo_.ListCatalogItemTagIDs(ctx_, "item-tea")->size(), 2u);
}

TEST_F(CatalogStoreTest, UpsertsOverwriteWithoutVersionGuardAndKeepCreatedAt) {
  CatalogItem tea = Item("item-tea", "dish", "TEA");
  ASSERT_TRUE(Apply({.items = {tea}}, 9, "2024-05-03T10:00:00Z"));
  tea.Name = "Green tea";
  // This later creation time must be ignored, while the new name in the same upsert must be taken.
  tea.CreatedAt = At("2030-01-01T00:00:00Z");
  ASSERT_TRUE(Apply({.items = {tea}}, 2, "2024-05-04T10:00:00Z"));
  auto got = repo_.GetCatalogItem(ctx_, "item-tea");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "Green tea");
  EXPECT_EQ(got->CreatedAt, At("2024-05-01T08:00:00Z"));
  std::int64_t version = 0;
  ASSERT_TRUE(fixture_.db()->QueryRowContext(ctx_, "SELECT cloud_version FROM catalog_items").Scan(version));
  EXPECT_EQ(version, 2);

  // A second upsert of a link changes only its sync columns.
  ASSERT_TRUE(Apply(
      {.tags = {{.ID = "tag-hot", .Name = "Hot", .Code = "HOT", .Active = true}}, .links = {{"item-tea", "tag-hot"}}},
      3, "2024-05-05T10:00:00Z"));
  ASSERT_NO_FATAL_FAILURE(fixture_.Exec("UPDATE catalog_item_tags SET cloud_deleted_at = 'x'"));
  ASSERT_TRUE(Apply({.links = {{"item-tea", "tag-hot"}}}, 4, "2024-05-06T10:00:00Z"));
  // The count shows that no second link row was added. MAX skips NULL and gives NULL when nothing
  // else is there, so an absent result means the stamp was cleared.
  std::int64_t links = 0, link_version = 0;
  std::optional<std::string> deleted;
  ASSERT_TRUE(
      fixture_.db()
          ->QueryRowContext(ctx_, "SELECT COUNT(*), MAX(cloud_version), MAX(cloud_deleted_at) FROM catalog_item_tags")
          .Scan(links, link_version, deleted));
  EXPECT_EQ(links, 1);
  EXPECT_EQ(link_version, 4);
  EXPECT_EQ(deleted, std::nullopt);

  // A stored creation time that does not parse reads as the zero time.
  ASSERT_NO_FATAL_FAILURE(fixture_.Exec("UPDATE catalog_items SET created_at = 'not a time'"));
  EXPECT_EQ(repo_.GetCatalogItem(ctx_, "item-tea")->CreatedAt, Time{});
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetCatalogItem(ctx_, "item-none")), domainerror::kErrNotFound));
}

// Runs packages that each break one constraint on top of a small valid base, and checks the error
// kind and that the item added to the package is absent afterwards.
TEST_F(CatalogStoreTest, ConstraintFailuresMapToKindsAndRollTheStreamBack) {
  ASSERT_TRUE(Apply({.folders = {{.ID = "f-root", .Name = "Menu", .Active = true}},
                     .tags = {{.ID = "tag-hot", .Name = "Hot", .Code = "HOT", .Active = true}},
                     .items = {Item("item-tea", "dish", "TEA")}},
                    1, "t1"));
  struct Case {
    const char* name;
    CatalogPackage package;
    const ErrorKind& kind;
  };
  // The cases lean on the base rows so that a single constraint fails: the JSON case uses the
  // stored f-root, and the link case the stored tag-hot.
  const Case cases[] = {
      {"sku held by another item", {.items = {Item("item-x", "good", "TEA")}}, domainerror::kErrDuplicateResource},
      {"tag code held by another tag",
       {.tags = {{.ID = "tag-x", .Name = "X", .Code = "HOT"}}},
       domainerror::kErrDuplicateResource},
      {"kind outside the four", {.items = {Item("item-x", "drink", "X")}}, domainerror::kErrInvalidDomainOperation},
      {"parent folder not stored",
       {.folders = {{.ID = "f-x", .ParentID = "f-none", .Name = "X", .Active = true}}},
       domainerror::kErrInvalidDomainOperation},
      {"parameter of a folder not stored",
       {.parameters = {{.ID = "p-x",
                        .RestaurantID = "r",
                        .FolderID = "f-none",
                        .ParameterKey = "k",
                        .ValueType = "t",
                        .ValueJSON = "1"}}},
       domainerror::kErrInvalidDomainOperation},
      {"value that is not JSON",
       {.parameters = {{.ID = "p-x",
                        .RestaurantID = "r",
                        .FolderID = "f-root",
                        .ParameterKey = "k",
                        .ValueType = "t",
                        .ValueJSON = "{oops"}}},
       domainerror::kErrInvalidDomainOperation},
      {"link to an item not stored", {.links = {{"item-none", "tag-hot"}}}, domainerror::kErrInvalidDomainOperation},
  };
  for (const Case& c : cases) {
    // Each failing package also carries a valid new item first: the transaction drops it again.
    CatalogPackage package = c.package;
    package.items.insert(package.items.begin(), Item("item-new", "good", "NEW"));
    Status s = Apply(package, 2, "t2");
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), c.kind)) << c.name << ": " << s.error().message();
    EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetCatalogItem(ctx_, "item-new")), domainerror::kErrNotFound)) << c.name;
  }
  // Called without a transaction and with a free id and code, so the version of -1 is the cause of
  // the refusal.
  Status negative = repo_.UpsertMasterCatalogTag(ctx_, {.ID = "tag-n", .Name = "N", .Code = "N"}, {.CloudVersion = -1});
  ASSERT_FALSE(negative);
  EXPECT_TRUE(Is(negative.error(), domainerror::kErrInvalidDomainOperation));
}

// Covers the plain insert: the round trip, the stored columns, refusals and its part in a
// transaction. No folder is stored here, yet f-drinks is accepted, so the insert does not check
// that an item's folder exists.
TEST_F(CatalogStoreTest, CreateCatalogItemInsertsTheItemColumnsAndNoSyncMetadata) {
  CatalogItem ticket = Item("item-ticket", "service", "T-1", "f-drinks");
  ticket.AccountingCategory = "tickets";
  ticket.QRConfirmationEnabled = true;
  ticket.SingleUnitPerLine = true;
  ticket.ValidityMode = "absolute_date";
  ticket.ValidityExpiresAt = At("2024-12-31T21:00:00.5Z");
  ticket.Quarantined = true;
  // 11:00 at offset +03:00 with .120 seconds is stored as 08:00:00.12Z, converted to UTC and
  // without the trailing zero.
  ticket.CreatedAt = At("2024-05-01T11:00:00.120+03:00");
  ASSERT_TRUE(repo_.CreateCatalogItem(ctx_, ticket));
  CatalogItem plain = Item("item-tea", "dish", "TEA");
  plain.Active = false;
  ASSERT_TRUE(repo_.CreateCatalogItem(ctx_, plain));

  // Every field reads back as written.
  for (const CatalogItem& item : {ticket, plain}) {
    auto got = repo_.GetCatalogItem(ctx_, item.ID);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(json::EncodeText(*got), json::EncodeText(item));
  }
  std::string created_at;
  std::optional<std::string> folder, cloud_updated, cloud_deleted, last_synced;
  // Starts at -1 so that the 0 expected below must come from the row.
  std::int64_t version = -1;
  ASSERT_TRUE(fixture_.db()
                  ->QueryRowContext(ctx_,
                                    "SELECT created_at, folder_id, cloud_version, cloud_updated_at, cloud_deleted_at, "
                                    "last_synced_at FROM catalog_items WHERE id = 'item-ticket'")
                  .Scan(created_at, folder, version, cloud_updated, cloud_deleted, last_synced));
  EXPECT_EQ(created_at, "2024-05-01T08:00:00.12Z");
  EXPECT_EQ(folder, "f-drinks");
  EXPECT_EQ(version, 0);
  EXPECT_EQ(cloud_updated, std::nullopt);
  EXPECT_EQ(cloud_deleted, std::nullopt);
  EXPECT_EQ(last_synced, std::nullopt);
  // The variable still holds f-drinks from the query above, so this also shows that scanning NULL
  // clears it.
  ASSERT_TRUE(fixture_.db()
                  ->QueryRowContext(ctx_, "SELECT folder_id FROM catalog_items WHERE id = 'item-tea'")
                  .Scan(folder));
  EXPECT_EQ(folder, std::nullopt);

  // Refusals come back as the shared kinds and write nothing.
  struct Case {
    const char* name;
    CatalogItem item;
    const ErrorKind& kind;
  };
  // The first case has a free SKU and the second a free id, so each clash is tested on its own.
  const Case cases[] = {
      {"id held by another item", Item("item-tea", "good", "OTHER"), domainerror::kErrDuplicateResource},
      {"sku held by another item", Item("item-x", "good", "TEA"), domainerror::kErrDuplicateResource},
      {"kind outside the four", Item("item-x", "drink", "X"), domainerror::kErrInvalidDomainOperation},
  };
  for (const Case& c : cases) {
    Status s = repo_.CreateCatalogItem(ctx_, c.item);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), c.kind)) << c.name << ": " << s.error().message();
  }
  // Two rows and the old SKU show that the refused inserts neither added an item nor replaced
  // item-tea.
  EXPECT_EQ(repo_.ListCatalogItems(ctx_)->size(), 2u);
  EXPECT_EQ(repo_.GetCatalogItem(ctx_, "item-tea")->SKU, "TEA");

  // The insert joins the transaction of the context: a failed unit of work takes it back.
  Status rolled_back = tx_.WithinTx(ctx_, [&](const Context& c) -> Status {
    // This insert succeeds, and item-dup then clashes with its SKU NEW, which is already visible
    // inside the same transaction. The returned error makes WithinTx undo the first insert as
    // well.
    NORVA_TRY_VOID(repo_.CreateCatalogItem(c, Item("item-new", "good", "NEW")));
    return repo_.CreateCatalogItem(c, Item("item-dup", "good", "NEW"));
  });
  ASSERT_FALSE(rolled_back);
  EXPECT_TRUE(Is(testkit::RefusalOf(repo_.GetCatalogItem(ctx_, "item-new")), domainerror::kErrNotFound));
}

}  // namespace norva::catalog::store::repository_test
