// The composite's state hash and snapshot archive of the master-data streams, on a migrated database.
// The expected hashes are the shared sync vectors, reckoned from the equivalent cloud payloads by the
// test tree's own script, so the local projection must describe the rows as the cloud's package did.

#include <gtest/gtest.h>

#include "backend/pos/store/repository.h"
#include "backend/reference/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/syncvectors/vectors.h"

namespace norva::posstore::masterdata_state_operations_test {

namespace vectors = testkit::syncvectors;

// Seeds tables with raw SQL, asks the repository for a stream's hash or archives against a
// snapshot version, then checks the digest or reads the rows back. Each test gets its own migrated
// database and a repository over it, so nothing carries over between tests. Archiving treats a row
// as missing from the snapshot when its cloud version is below the version given, and for
// warehouses also when it is NULL. The hash and the archive are tied together by one test: a row
// the archive retires must no longer count in the hash.
class MasterDataStateTest : public ::testing::Test {
 protected:
  // A function that returns a value cannot use ASSERT, so a failure is recorded with EXPECT and
  // the caller carries on with an empty string.
  std::string Hash(std::string_view stream, std::string_view restaurant = "r1") {
    auto hash = repo_->MasterDataStateSHA256(ctx_, stream, restaurant);
    EXPECT_TRUE(hash) << stream << ": " << (hash ? "" : hash.error().message());
    return hash.value_or("");
  }
  // ASSERT here leaves only this helper; the calling test still runs its later checks. The fixed
  // time is the one RetiredRowsLeaveTheHash reads back from the retired row.
  void Archive(std::string_view stream, std::int64_t version, std::string_view restaurant = "r1") {
    auto done = repo_->ArchiveMissingMasterData(ctx_, stream, restaurant, version, "2024-06-01T10:00:00Z");
    ASSERT_TRUE(done) << done.error().message();
  }
  // All three rows get the same cloud version. The default 7 equals the snapshot version
  // RetiredRowsLeaveTheHash archives with, which is why these rows survive there.
  void SeedCatalog(std::int64_t version = 7) {
    db_.Exec(
        "INSERT INTO catalog_folders (id, name, sort_order, active, cloud_version, cloud_updated_at) "
        "VALUES ('f1', 'Hot', 2, 1, ?, '2024-05-01T00:00:00Z')",
        {version});
    // Tea first in the table, Soup first in the payload: row order must not matter.
    db_.Exec(
        "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at, cloud_version) "
        "VALUES ('ci-2', 'good', 'Tea', 'TEA', 'pcs', 1, '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z', ?)",
        {version});
    // The soup fills the optional columns the tea leaves out (folder, accounting category,
    // validity, single unit), so one hash covers both set and absent values. The vector is fixed,
    // so a change to a hashed value here breaks the comparison.
    db_.Exec(
        "INSERT INTO catalog_items (id, type, folder_id, name, sku, base_unit, accounting_category, active, "
        "created_at, updated_at, cloud_version, validity_mode, validity_expires_at, single_unit_per_line) "
        "VALUES ('ci-1', 'dish', 'f1', 'Soup', 'SOUP', 'pcs', 'kitchen', 1, '2024-05-02T00:00:00Z', "
        "'2024-05-02T00:00:00Z', ?, 'absolute_date', '2024-05-01T09:00:00.5Z', 1)",
        {version});
  }

  // Members are built in declaration order: the repository takes its handle from db_, so db_ must
  // stay above it, and is then also destroyed after it.
  testkit::MigratedDb db_;
  std::shared_ptr<Repository> repo_ = NewRepository(db_.db());
  Context ctx_ = Context::Background();
};

TEST_F(MasterDataStateTest, LocalRowsHashLikeThePayloadThatCarriedThem) {
  SeedCatalog();
  db_.Exec(
      "INSERT INTO warehouse_reference (id, restaurant_id, name, kind, is_default, active, cloud_version, updated_at) "
      "VALUES ('w1', 'r1', 'Main', 'store', 1, 1, 4, '2024-05-01T00:00:00Z')");
  // The stop list belongs to the same inventory_reference stream as the warehouse above, and names
  // ci-1, which SeedCatalog has already inserted.
  db_.Exec(
      "INSERT INTO stop_lists (id, restaurant_id, catalog_item_id, available_quantity, source, active, cloud_version, "
      "updated_at) VALUES ('s1', 'r1', 'ci-1', 2.5, 'cloud', 1, 4, '2024-05-01T00:00:00Z')");
  // Only p1 meets both conditions. p2 shares its restaurant but not its origin, p3 its origin but
  // not its restaurant, so dropping either filter would change the hash.
  db_.Exec(
      "INSERT INTO receipt_printers (id, restaurant_id, name, type, cpl, origin, cloud_version, synced_at) VALUES "
      "('p1', 'r1', 'Bar', 'usb', 48, 'cloud', 3, '2024-05-01T00:00:00Z'), "
      "('p2', 'r1', 'Edge', 'usb', 48, 'edge', 0, '2024-05-01T00:00:00Z'), "
      "('p3', 'r2', 'Other', 'usb', 48, 'cloud', 3, '2024-05-01T00:00:00Z')");

  struct Case {
    const char* stream;
    const char* restaurant;
    std::string_view want;
  };
  // Hashing only reads, so all the cases can share one set of rows. receipt_templates expects the
  // empty projection because nothing was seeded for it.
  const Case cases[] = {
      {"catalog", "r1", vectors::kCatalogStateHash},
      // Exact decimals (REAL 2.5), 0/1 flags, restaurant filter.
      {"inventory_reference", "r1", vectors::kInventoryStateHash},
      // The trimmed restaurant id selects the same rows.
      {"inventory_reference", "  r1 ", vectors::kInventoryStateHash},
      // Edge printers and other restaurants' printers are left out; the cloud version is "version".
      {"printers", "r1", vectors::kPrintersStateHash},
      // Nothing of another restaurant, and unknown streams: the empty projection.
      {"inventory_reference", "r9", vectors::kEmptyStateHash},
      {"no_such_stream", "r1", vectors::kEmptyStateHash},
      {"receipt_templates", "r1", vectors::kEmptyStateHash},
  };
  for (const Case& c : cases) EXPECT_EQ(Hash(c.stream, c.restaurant), c.want) << c.stream << " " << c.restaurant;
}

TEST_F(MasterDataStateTest, RetiredRowsLeaveTheHash) {
  SeedCatalog();
  // The baseline holds only rows at version 7; the hash has to come back to exactly this value
  // once the extra folder is retired.
  const std::string full = Hash("catalog");
  db_.Exec(
      "INSERT INTO catalog_folders (id, name, active, cloud_version) VALUES ('f-old', 'Gone', 1, 5)");
  // Proves that the active folder does count. Without this check the final equality would also
  // pass if the hash ignored the folder from the start.
  EXPECT_NE(Hash("catalog"), full);
  // With snapshot version 7 the folder at 5 is older and is retired, while the seeded rows at 7
  // are not below it and stay.
  Archive("catalog", 7);
  EXPECT_EQ(Hash("catalog"), full);
  // The row is kept and marked, not deleted. In SQL a NULL operand makes the whole concatenation
  // NULL, so a match also shows that both timestamps were written.
  EXPECT_EQ(db_.Text("SELECT active || '|' || cloud_deleted_at || '|' || last_synced_at FROM catalog_folders "
                     "WHERE id = 'f-old'"),
            "0|2024-06-01T10:00:00Z|2024-06-01T10:00:00Z");
}

// A catalog snapshot retires the rows of its own restaurant only: the restaurant's folder parameters
// and modifier rows by their column, the node-wide folders, tags, items and tag links only when the
// node serves that restaurant (or has none recorded yet).
TEST_F(MasterDataStateTest, CatalogArchiveRetiresOnlyTheNamedRestaurantsRows) {
  const std::string kPairedRest1 =
      "INSERT INTO edge_provisioning_state (id, node_device_id, restaurant_id, status, created_at, updated_at) "
      "VALUES ('local', 'node-1', 'rest-1', 'paired', 't', 't')";
  // A provisioning row that has not learnt its restaurant yet: it names none, and is no other one.
  const std::string kProvisionedUnnamed =
      "INSERT INTO edge_provisioning_state (id, node_device_id, restaurant_id, status, created_at, updated_at) "
      "VALUES ('local', 'node-1', NULL, 'pending_admin_approval', 't', 't')";
  // The node's restaurant can be recorded in two places, the paired site and the provisioning row;
  // the cases set either, both or neither. An empty provision string means no such row is
  // inserted.
  struct Case {
    const char* name;
    bool site;              // the paired site of the test tree (node-1 of rest-1)
    std::string provision;  // the node's provisioning state
    const char* restaurant;
    std::int64_t version;
    const char* folder_parameters;  // left, by id
    const char* modifier_groups;    // id:active
    bool node_wide_retired;
  };
  // Seeded rows are at version 6, except mg-r1-7 at 7. Snapshot 7 for rest-1 therefore retires
  // mg-r1-6 and keeps mg-r1-7. Snapshot 8 for rest-2 is newer than both rest-1 groups, so only the
  // restaurant filter can be what keeps them active.
  const Case cases[] = {
      {"nothing recorded, this restaurant", false, "", "rest-1", 7, "fp-r2", "mg-r1-6:0,mg-r1-7:1,mg-r2:1", true},
      {"provisioned for this restaurant", false, kPairedRest1, " rest-1 ", 7, "fp-r2", "mg-r1-6:0,mg-r1-7:1,mg-r2:1",
       true},
      {"provisioned for another restaurant", false, kPairedRest1, "rest-2", 8, "fp-r1", "mg-r1-6:1,mg-r1-7:1,mg-r2:0",
       false},
      {"paired with another restaurant", true, "", "rest-2", 8, "fp-r1", "mg-r1-6:1,mg-r1-7:1,mg-r2:0", false},
      {"no restaurant named on a provisioned node", false, kPairedRest1, "", 8, "fp-r1,fp-r2",
       "mg-r1-6:1,mg-r1-7:1,mg-r2:1", false},
      {"paired with this restaurant", true, "", "rest-1", 7, "fp-r2", "mg-r1-6:0,mg-r1-7:1,mg-r2:1", true},
      {"paired with this restaurant, provisioning naming none", true, kProvisionedUnnamed, "rest-1", 7, "fp-r2",
       "mg-r1-6:0,mg-r1-7:1,mg-r2:1", true},
      {"provisioning naming none, nothing paired", false, kProvisionedUnnamed, "rest-1", 7, "fp-r2",
       "mg-r1-6:0,mg-r1-7:1,mg-r2:1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Archiving changes the rows and each case needs a different node state, so every case builds
    // its own database and leaves the fixture's db_ alone.
    testkit::MigratedDb db;
    if (c.site) db.SeedPairedSite();
    if (!c.provision.empty()) db.Exec(c.provision);
    // One row of each node-wide kind, plus parameters and modifier groups for two restaurants, so
    // a single call shows both what is retired and what is spared.
    db.Exec(
        "INSERT INTO catalog_folders (id, name, active, cloud_version) VALUES ('f1', 'Hot', 1, 6);"
        "INSERT INTO catalog_items (id, type, folder_id, name, sku, base_unit, active, created_at, updated_at, "
        "cloud_version) VALUES ('ci-1', 'dish', 'f1', 'Soup', 'SOUP', 'pcs', 1, 't', 't', 6);"
        "INSERT INTO catalog_tags (id, name, code, active, cloud_version) VALUES ('t1', 'Vegan', 'vegan', 1, 6);"
        "INSERT INTO catalog_item_tags (catalog_item_id, tag_id, cloud_version) VALUES ('ci-1', 't1', 6);"
        "INSERT INTO catalog_folder_parameters (id, restaurant_id, folder_id, parameter_key, value_type, value_json, "
        "cloud_version) VALUES ('fp-r1', 'rest-1', 'f1', 'k', 'string', '\"v\"', 6), "
        "('fp-r2', 'rest-2', 'f1', 'k2', 'string', '\"v\"', 6);"
        "INSERT INTO modifier_groups (id, restaurant_id, name, active, cloud_version) VALUES "
        "('mg-r1-6', 'rest-1', 'Sauce', 1, 6), ('mg-r1-7', 'rest-1', 'Size', 1, 7), ('mg-r2', 'rest-2', 'Side', 1, 6)");
    auto repo = NewRepository(db.db());
    auto done = repo->ArchiveMissingMasterData(ctx_, "catalog", c.restaurant, c.version, "2024-06-01T10:00:00Z");
    ASSERT_TRUE(done) << done.error().message();
    // Folder parameters are removed outright, so the check lists the ids still present. The inner
    // query fixes the order in which they are joined.
    EXPECT_EQ(db.Text("SELECT COALESCE(group_concat(id, ','), '') FROM (SELECT id FROM catalog_folder_parameters "
                      "ORDER BY id)"),
              c.folder_parameters);
    // Modifier groups stay in the table with active set to 0, so the flag is compared along with
    // the id.
    EXPECT_EQ(db.Text("SELECT group_concat(id || ':' || active, ',') FROM (SELECT id, active FROM modifier_groups "
                      "ORDER BY id)"),
              c.modifier_groups);
    // Each node-wide table holds exactly one row, so the count is 1 when it was kept and 0 when
    // retired. Tag links must be gone altogether, while the others are counted by their active
    // flag.
    const std::int64_t kept = c.node_wide_retired ? 0 : 1;
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM catalog_item_tags"), kept);
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM catalog_items WHERE active = 1 AND cloud_deleted_at IS NULL"), kept);
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM catalog_tags WHERE active = 1"), kept);
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM catalog_folders WHERE active = 1"), kept);
  }
}

TEST_F(MasterDataStateTest, InventoryArchiveRetiresEdgeEntriesAndTheDefaultFlag) {
  // The edge warehouse holds the default flag and has no cloud version. w-other is in the same
  // state under r2, so its survival can only come from the restaurant filter.
  db_.Exec(
      "INSERT INTO warehouse_reference (id, restaurant_id, name, kind, is_default, active, cloud_version, updated_at) "
      "VALUES ('w-edge', 'r1', 'Edge', 'store', 1, 1, NULL, '2024-05-01T00:00:00Z'), "
      "('w-cloud', 'r1', 'Main', 'store', 0, 1, 4, '2024-05-01T00:00:00Z'), "
      "('w-other', 'r2', 'Other', 'store', 1, 1, NULL, '2024-05-01T00:00:00Z')");
  Archive("inventory_reference", 4);
  // The two digits are active and is_default. w-edge drops from 11 to 00, w-cloud at version 4 is
  // not older than snapshot 4 and stays 10, and w-other keeps 11.
  EXPECT_EQ(db_.Text("SELECT group_concat(id || ':' || active || is_default, ',') FROM (SELECT * FROM "
                     "warehouse_reference ORDER BY id)"),
            "w-cloud:10,w-edge:00,w-other:11");
}

TEST_F(MasterDataStateTest, PricingArchiveRetiresOnlyTheRestaurantsPolicies) {
  db_.Exec(
      "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) VALUES "
      "('r1', 'One', 'UTC', 'USD', 1, '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z'), "
      "('r2', 'Two', 'UTC', 'USD', 1, '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z')");
  db_.Exec(
      "INSERT INTO tax_profiles (id, name, active, created_at, updated_at, cloud_version) VALUES "
      "('tp1', 'VAT', 1, '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z', 2)");
  db_.Exec(
      "INSERT INTO pricing_policies (id, restaurant_id, kind, name, scope, amount_kind, application_index, active, "
      "created_at, updated_at, cloud_version) VALUES "
      "('pp1', 'r1', 'discount', 'A', 'order', 'fixed', 1, 1, '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z', 2), "
      "('pp2', 'r2', 'discount', 'B', 'order', 'fixed', 1, 1, '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z', 2)");
  // Snapshot 3 is newer than the version 2 of both policies and the tax profile, so pp2 is spared
  // for its restaurant and not for its version. The padded id must still match r1.
  auto done = repo_->ArchiveMissingMasterData(ctx_, "pricing_policy", " r1 ", 3, "2024-06-01T10:00:00Z");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(db_.Text("SELECT group_concat(id || ':' || active, ',') FROM (SELECT * FROM pricing_policies ORDER BY id)"),
            "pp1:0,pp2:1");
  // Count returns the selected number, here the flag itself and not a number of rows. The tax
  // profile is seeded without a restaurant, yet the r1 snapshot retires it too.
  EXPECT_EQ(db_.Count("SELECT active FROM tax_profiles WHERE id = 'tp1'"), 0);
}

TEST_F(MasterDataStateTest, ReplacingStreamsArchiveNothing) {
  db_.Exec(
      "INSERT INTO receipt_printers (id, restaurant_id, name, type, cpl, origin, cloud_version, synced_at) VALUES "
      "('p1', 'r1', 'Bar', 'usb', 48, 'cloud', 3, '2024-05-01T00:00:00Z')");
  // Version 9 is above the printer's 3, so an archive that acted on printers would retire it. The
  // unknown stream x must also succeed without doing anything.
  for (const char* stream : {"currencies", "printers", "receipt_templates", "payment_methods", "suppliers", "x"}) {
    Archive(stream, 9);
  }
  EXPECT_EQ(db_.Count("SELECT is_active FROM receipt_printers WHERE id = 'p1'"), 1);
}

// The fixture's repository is built without any module store, so these streams must fail with an
// error naming the store instead of answering with an empty hash.
TEST_F(MasterDataStateTest, ModuleStreamsNeedTheirStore) {
  struct Case {
    const char* stream;
    const char* message;
  };
  // Several streams share one store: restaurants and currencies need the reference repository, and
  // floor, sales_points and restaurant_sections the topology one.
  const Case cases[] = {
      {"restaurants", "reference repository is not configured"},
      {"currencies", "reference repository is not configured"},
      {"devices", "terminal repository is not configured"},
      {"staff", "staff repository is not configured"},
      {"menu", "menu repository is not configured"},
      {"recipes", "recipe repository is not configured"},
      {"floor", "topology repository is not configured"},
      {"sales_points", "topology repository is not configured"},
      {"restaurant_sections", "topology repository is not configured"},
  };
  for (const Case& c : cases) {
    auto hash = repo_->MasterDataStateSHA256(ctx_, c.stream, "r1");
    // ASSERT, because the error may be read only from a result that holds one.
    ASSERT_FALSE(hash) << c.stream;
    EXPECT_EQ(hash.error().message(), c.message) << c.stream;
    // ReplacingStreamsArchiveNothing shows that this call succeeds on the same kind of repository
    // without a reference store, so there is no error to compare.
    if (std::string_view(c.stream) == "currencies") continue;  // the currencies replace, never archive
    auto archived = repo_->ArchiveMissingMasterData(ctx_, c.stream, "r1", 1, "2024-06-01T10:00:00Z");
    ASSERT_FALSE(archived) << c.stream;
    EXPECT_EQ(archived.error().message(), c.message) << c.stream;
  }
}

TEST_F(MasterDataStateTest, ModuleStreamsAnswerWithTheStoresHash) {
  // The composite and the direct call share this one store object and database, so any difference
  // between the hashes would come from the composite.
  auto reference_store = reference::store::NewRepository(db_.db());
  auto repo = NewRepository(db_.db(), WithReferenceRepository(reference_store));
  db_.Exec(
      "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at, cloud_version) VALUES "
      "('r1', 'One', 'UTC', 'USD', 1, '2024-05-01T00:00:00Z', '2024-05-01T00:00:00Z', 2)");
  auto via_composite = repo->MasterDataStateSHA256(ctx_, "restaurants", "r1");
  auto via_store = reference_store->MasterRestaurantStateSHA256(ctx_, "r1");
  ASSERT_TRUE(via_composite && via_store);
  EXPECT_EQ(*via_composite, *via_store);
  // Two hashes of nothing would also be equal; this shows that the seeded restaurant really was
  // counted.
  EXPECT_NE(*via_composite, vectors::kEmptyStateHash);
}

}  // namespace norva::posstore::masterdata_state_operations_test
