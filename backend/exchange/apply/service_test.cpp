// The inbound master-data service on a migrated database through the composite and the module
// stores: the header rules, one transaction per command, the archive of a replacing snapshot, the
// sync states and the acknowledgement with the local state hash, and the full-snapshot backup.

#include <gtest/gtest.h>

#include "backend/catalog/store/repository.h"
#include "backend/delivery/store/repository.h"
#include "backend/exchange/testing/master_data_fixture.h"
#include "backend/inventory/store/repository.h"
#include "backend/kitchen/store/repository.h"
#include "backend/menu/store/repository.h"
#include "backend/modifier/store/repository.h"
#include "backend/payment/store/repository.h"
#include "backend/printing/store/repository.h"
#include "backend/recipe/store/repository.h"
#include "backend/sales/pricing/store/repository.h"
#include "backend/topology/store/repository.h"
#include "backend/exchange/apply/command_json.h"
#include "backend/exchange/apply/service.h"
#include "backend/exchange/apply/store_repository.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/outbox/envelope_json.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "backend/reference/store/repository.h"
#include "common/platform/base/strings.h"
#include "testing/migrated_db.h"
#include "testing/site_repository.h"
#include "testing/syncvectors/packages.h"
#include "testing/syncvectors/vectors.h"

namespace norva::exchange::apply::service_test {

namespace vectors = testkit::syncvectors;

// The records of the shared catalog vector, as the payload carries them.
ApplyMasterDataCommand CatalogCommand(std::int64_t version = 7) {
  // The command carries its content twice: PayloadJSON as text, which the hash check reads, and
  // the record lists, which are what gets written. A test may therefore change Folders or
  // CatalogItems and still pass the hash check, while a change to PayloadJSON needs PayloadSHA256
  // reckoned again.
  ApplyMasterDataCommand c;
  c.CommandMeta.NodeDeviceID = "node-1";
  c.CommandMeta.Origin = "cloud_sync";
  c.RestaurantID = "r1";
  c.StreamName = "catalog";
  c.SyncMode = "snapshot_replace";
  c.CheckpointToken = "cp-7";
  c.CloudVersion = version;
  c.PackageID = "pkg-cat-7";
  c.PayloadJSON = std::string(vectors::kCatalogPayload);
  // Reckoned from PayloadJSON as it stands here, so it must come after the assignment above.
  c.PayloadSHA256 = shared::SHA256Hex(c.PayloadJSON);
  // One folder and the two items below make the three records that the snapshot test expects under
  // the count of "catalog". The soup names this folder by its id.
  c.Folders.push_back({.ID = "f1", .Name = "Hot", .SortOrder = 2, .Active = true});
  catalog::CatalogItem tea;
  tea.ID = "ci-2";
  tea.Type = catalog::CatalogItemType("good");
  tea.Name = "Tea";
  tea.SKU = "TEA";
  tea.BaseUnit = "pcs";
  tea.Active = true;
  catalog::CatalogItem soup;
  soup.ID = "ci-1";
  soup.Type = catalog::CatalogItemType("dish");
  soup.FolderID = "f1";
  soup.Name = "Soup";
  soup.SKU = "SOUP";
  soup.BaseUnit = "pcs";
  soup.AccountingCategory = "kitchen";
  soup.Active = true;
  soup.ValidityMode = "absolute_date";
  soup.ValidityExpiresAt = Time(std::chrono::milliseconds(1714554000500));  // 2024-05-01T09:00:00.5Z
  soup.SingleUnitPerLine = true;
  // Tests rely on this order: index 1 and the last element are the soup, ci-1. Dropping the last
  // item retires ci-1, and giving index 1 the SKU "TEA" collides with the tea written before it.
  c.CatalogItems = {tea, soup};
  return c;
}

// Wires the service to a migrated database of its own for each test, with a fixed clock and a
// backup hook the test can steer. The members are initialized in the order of declaration and the
// later ones use the earlier ones (db_, then composite_, then service_), so they must not be
// rearranged. The composite here gets just the catalog and reference stores, which is enough for
// the streams these tests write.
class ApplyServiceTest : public ::testing::Test {
 protected:
  Result<ApplyMasterDataResult> Apply(ApplyMasterDataCommand cmd) { return service_->ApplyMasterData(ctx_, cmd); }
  // Adds up the rows of four tables, so zero means that each of them is empty: no item, no folder,
  // no sync state and no acknowledgement. Other tables are not covered; a test that could write
  // restaurants has to count those itself.
  std::int64_t Rows() {
    return db_.Count(
        "SELECT (SELECT COUNT(*) FROM catalog_items) + (SELECT COUNT(*) FROM catalog_folders) + "
        "(SELECT COUNT(*) FROM cloud_master_sync_state) + (SELECT COUNT(*) FROM edge_master_data_package_acks)");
  }

  testkit::MigratedDb db_;
  std::shared_ptr<posstore::Repository> composite_ = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithCatalogRepository(catalog::store::NewRepository(db_.db())),
      posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())));
  std::vector<BackupRequest> backups_;
  // Read when the hook runs, not when the service is built, so a test can let one command fail and
  // the next succeed on the same service.
  Status backup_answer_ = Ok();
  // Starts at -1, which no count can give, so a later 0 proves both that the hook ran and that it
  // found the tables empty.
  std::int64_t rows_at_backup_ = -1;
  // The fixed clock stands at 1717236000 seconds, which is 2024-06-01T10:00:00Z. That is the time
  // expected in cloud_deleted_at when a row is retired.
  std::shared_ptr<Service> service_ = NewService(
      shared::ServiceDeps<Repository>{std::make_shared<StoreRepository<posstore::Repository>>(composite_),
                                      std::make_shared<sqlite::TxManager>(db_.db()),
                                      std::make_shared<idgen::SequenceGenerator>(),
                                      std::make_shared<clock::FixedClock>(Time(std::chrono::seconds(1717236000)))},
      ServiceSettings{.BackupBeforeFullSnapshot = [this](const Context&, const BackupRequest& request) -> Status {
        // The request is recorded before the answer is given, so a refused backup is still seen in
        // backups_.
        backups_.push_back(request);
        rows_at_backup_ = Rows();
        return backup_answer_;
      }});
  Context ctx_ = Context::Background();
};

// Each case starts from a valid command and breaks it in one respect, and the exact message shows
// which rule refused it. All cases share one database, which works because a refused command
// leaves nothing behind for the next.
TEST_F(ApplyServiceTest, HeaderRulesRefuseBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(ApplyMasterDataCommand&)> change;
    std::string want;
  };
  // The sync mode must match exactly, without trimming or folding of case, unlike the payload hash
  // and the full-snapshot reason, which other tests pass with blanks and capitals. Clearing the
  // payload while the package id and the old hash stay is reported as a hash mismatch, not as a
  // missing payload.
  const Case cases[] = {
      {"no node", [](auto& c) { c.CommandMeta.NodeDeviceID = " "; },
       "invalid domain operation: node_device_id is required"},
      {"blank origin", [](auto& c) { c.CommandMeta.Origin = ""; },
       "invalid domain operation: master-data ingest origin must be cloud_sync"},
      {"edge origin", [](auto& c) { c.CommandMeta.Origin = "edge_device"; },
       "invalid domain operation: master-data ingest origin must be cloud_sync"},
      {"negative version", [](auto& c) { c.CloudVersion = -1; },
       "invalid domain operation: cloud_version must be non-negative"},
      {"payload hash of other bytes", [](auto& c) { c.PayloadSHA256 = shared::SHA256Hex("{}"); },
       "invalid domain operation: master-data package payload hash mismatch"},
      {"package id without payload", [](auto& c) { c.PayloadJSON.clear(); },
       "invalid domain operation: master-data package payload hash mismatch"},
      {"mode in capitals", [](auto& c) { c.SyncMode = "Snapshot_replace"; },
       "invalid domain operation: sync_mode must be full_snapshot, snapshot_replace or incremental"},
      {"mode with a blank", [](auto& c) { c.SyncMode = "incremental "; },
       "invalid domain operation: sync_mode must be full_snapshot, snapshot_replace or incremental"},
      {"reason outside a full snapshot", [](auto& c) { c.FullSnapshotReason = "node_role_changed"; },
       "invalid domain operation: full_snapshot_reason is allowed only for full_snapshot"},
      {"full snapshot without reason", [](auto& c) { c.SyncMode = "full_snapshot"; },
       "invalid domain operation: full_snapshot_reason must be terminal_restaurant_changed or node_role_changed"},
      {"unknown stream", [](auto& c) { c.StreamName = "menus"; },
       "invalid domain operation: unsupported master data stream \"menus\""},
      {"nothing to derive",
       [](auto& c) {
         // Without a stream name the streams are derived from the records carried, so both lists
         // have to be emptied to leave nothing to derive.
         c.StreamName.clear();
         c.Folders.clear();
         c.CatalogItems.clear();
       },
       "invalid domain operation: at least one supported master data stream is required"},
      {"full snapshot of nothing",
       [](auto& c) {
         // The stream name stays "catalog", so a stream is found and the reason is valid; what
         // refuses the command is that the stream carries zero rows.
         c.SyncMode = "full_snapshot";
         c.FullSnapshotReason = "node_role_changed";
         c.Folders.clear();
         c.CatalogItems.clear();
       },
       "invalid domain operation: full_snapshot requires at least one master row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's change does not leak into the next.
    ApplyMasterDataCommand cmd = CatalogCommand();
    c.change(cmd);
    auto applied = Apply(cmd);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.want);
    EXPECT_EQ(Rows(), 0);
    // Matters for the full-snapshot cases: they are refused before the backup hook is called, so
    // an invalid command costs no backup.
    EXPECT_TRUE(backups_.empty());
  }
}

// A command pushed on a local route that names a package is held to the exchange's checks: the size
// and SHA-256 of its records' canonical form (reckoned by the test tree's script, not by this code)
// and the state hash of the records. The metadata members and their order are no part of it.
TEST(PushedPackageTest, SizeAndHashesAreThoseOfTheRecordsCarried) {
  // Needs no database: the body is decoded and then verified against the size and hashes it states
  // itself.
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // empty: passes
  };
  // Cuts off the outer braces so that the records can stand beside metadata members in a new
  // object. For example {"a":1} has 7 characters, and taking 5 from position 1 leaves "a":1.
  const std::string records(vectors::kSiteCatalogPayload.substr(1, vectors::kSiteCatalogPayload.size() - 2));
  // Builds a body around the same records with the size and hashes given. The size is put in as a
  // bare number, so the argument must be digits; the hashes are put between quotes.
  auto body = [&](std::string_view size, std::string_view payload_sha, std::string_view canonical_sha) {
    return "{\"package_id\":\"pkg-7\",\"cloud_version\":7," + records + ",\"payload_size_bytes\":" +
           std::string(size) + ",\"payload_sha256\":\"" + std::string(payload_sha) + "\",\"canonical_sha256\":\"" +
           std::string(canonical_sha) + "\"}";
  };
  const std::string size = std::to_string(vectors::kSiteCatalogPushedSizeBytes);
  const std::string sha(vectors::kSiteCatalogPushedSHA256);
  const std::string state(vectors::kSiteCatalogStateHash);
  const std::string mismatch = "invalid domain operation: immutable package payload hash mismatch";
  const std::string size_mismatch = "invalid domain operation: immutable package payload size mismatch";
  // The two hashes are checked separately but share one message, so the case with a right payload
  // hash and a wrong canonical hash also expects the mismatch text. A body cannot contain its own
  // hash, so the "as sent" case hashes a body whose payload hash is blank. The size cases carry
  // correct hashes, which shows that the size is checked in its own right, and a missing size is
  // answered like a wrong one.
  const Case cases[] = {
      {"its real size and hashes", body(size, sha, state), ""},
      {"hashes in upper case within blanks", body(size, " " + ToUpperASCII(sha) + " ", ToUpperASCII(state)), ""},
      {"metadata first, white space between",
       "{ \"payload_sha256\" : \"" + sha + "\", \"canonical_sha256\":\"" + state + "\", \"package_id\":\"pkg-7\", " +
           "\"payload_size_bytes\":" + size + ", " + records + " }",
       ""},
      {"the hash of the empty string", body(size, vectors::Sha256Hex(""), state), mismatch},
      {"the hash of the body as sent", body(size, vectors::Sha256Hex(body(size, "", state)), state), mismatch},
      {"the hash of the records as written", body(size, vectors::Sha256Hex(vectors::kSiteCatalogPayload), state), mismatch},
      {"the canonical hash of nothing", body(size, sha, vectors::kEmptyStateHash), mismatch},
      {"size one byte short", body(std::to_string(vectors::kSiteCatalogPushedSizeBytes - 1), sha, state), size_mismatch},
      {"size one byte long", body(std::to_string(vectors::kSiteCatalogPushedSizeBytes + 1), sha, state), size_mismatch},
      {"no size", "{\"package_id\":\"pkg-7\"," + records + ",\"payload_sha256\":\"" + sha +
                      "\",\"canonical_sha256\":\"" + state + "\"}",
       size_mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cmd = DecodeApplyMasterDataCommand(c.body);
    ASSERT_TRUE(cmd) << cmd.error().message();
    // Takes both the raw body and the decoded command, and fills the command's PayloadJSON when
    // the package passes.
    Status verified = VerifyPushedPackage(c.body, *cmd);
    if (!c.want.empty()) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), c.want);
      // A refused package leaves PayloadJSON unfilled, so the caller is not handed a payload that
      // failed its check.
      EXPECT_TRUE(cmd->PayloadJSON.empty());
      continue;
    }
    ASSERT_TRUE(verified) << verified.error().message();
    // The application's own check sees the same payload.
    EXPECT_EQ(vectors::Sha256Hex(cmd->PayloadJSON), sha);
    // The filled text has the size of the records' canonical form, not of the body, so the
    // metadata and the white space sent around the records are not in it.
    EXPECT_EQ(static_cast<long>(cmd->PayloadJSON.size()), vectors::kSiteCatalogPushedSizeBytes);
  }

  // A command that names no package is not a package: nothing to check, nothing filled.
  auto plain = DecodeApplyMasterDataCommand(vectors::kSiteCatalogPayload);
  // The payload is decoded here without a package id, a size or hashes. It would fail as a
  // package, so passing shows that the checks depend on the package id being there.
  ASSERT_TRUE(plain);
  EXPECT_TRUE(VerifyPushedPackage(vectors::kSiteCatalogPayload, *plain));
  EXPECT_TRUE(plain->PayloadJSON.empty());
}

TEST_F(ApplyServiceTest, ASnapshotPackageIsWrittenArchivedAndAcknowledgedWithTheLocalHash) {
  // The payload does not name this folder, and its version 5 is older than the command's 7. It
  // stands for a row left by an earlier snapshot that the replacing one must retire.
  db_.Exec("INSERT INTO catalog_folders (id, name, active, cloud_version) VALUES ('f-old', 'Gone', 1, 5)");
  ApplyMasterDataCommand cmd = CatalogCommand();
  cmd.PayloadSHA256 = "  " + ToUpperASCII(cmd.PayloadSHA256);  // blanks and case do not matter
  auto applied = Apply(cmd);
  ASSERT_TRUE(applied) << applied.error().message();
  // One folder and two items. Retiring f-old is not counted, since the count is of records carried
  // and not of rows touched.
  EXPECT_EQ(applied->Counts.at("catalog"), 3);
  EXPECT_EQ(applied->AppliedStreams, std::vector<std::string>{"catalog"});

  // The folder the snapshot no longer carries is retired; the hash then describes exactly the payload.
  EXPECT_EQ(db_.Count("SELECT active FROM catalog_folders WHERE id = 'f-old'"), 0);
  auto state = composite_->GetMasterDataSyncState(ctx_, "node-1", "catalog");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, "applied");
  EXPECT_EQ(state->LastCloudVersion, 7);
  EXPECT_EQ(state->CheckpointToken.value_or(""), "cp-7");
  auto acks = composite_->ListPendingMasterDataPackageACKs(ctx_, "node-1");
  ASSERT_TRUE(acks);
  // Stops the test here if the list is empty, because the lines below index its first element.
  ASSERT_EQ(acks->size(), 1u);
  EXPECT_EQ((*acks)[0].PackageID, "pkg-cat-7");
  EXPECT_EQ((*acks)[0].CanonicalStateSHA256, vectors::kCatalogStateHash);
  // The acknowledgement holds the hash in the form SHA256Hex gives, not with the blanks and
  // capitals the command was sent with.
  EXPECT_EQ((*acks)[0].PayloadSHA256, shared::SHA256Hex(vectors::kCatalogPayload));
  EXPECT_EQ((*acks)[0].CanonicalVersion, "json-c14n-v1");

  // A later snapshot without a row retires it; a re-send of a retired row revives it.
  ApplyMasterDataCommand later = CatalogCommand(8);
  later.PackageID = "pkg-cat-8";
  // Drops the soup, ci-1. PayloadJSON still lists it and still matches its hash, so the package
  // passes, and the rows follow the record list.
  later.CatalogItems.pop_back();
  ASSERT_TRUE(Apply(later));
  // COALESCE is needed because joining text with NULL gives NULL in SQLite; a row that is not
  // retired would otherwise yield no readable text. A retired row reads as 0, a bar and the
  // clock's time.
  EXPECT_EQ(db_.Text("SELECT active || '|' || COALESCE(cloud_deleted_at, '-') FROM catalog_items WHERE id = 'ci-1'"),
            "0|2024-06-01T10:00:00Z");
  // Carries both items again under a higher version. The revived row must be active and also lose
  // its deletion time, hence the expected "1|-".
  ApplyMasterDataCommand again = CatalogCommand(9);
  again.PackageID = "pkg-cat-9";
  ASSERT_TRUE(Apply(again));
  EXPECT_EQ(db_.Text("SELECT active || '|' || COALESCE(cloud_deleted_at, '-') FROM catalog_items WHERE id = 'ci-1'"),
            "1|-");
}

TEST_F(ApplyServiceTest, APackageOfTwoStreamsChangesNothing) {
  ApplyMasterDataCommand cmd = CatalogCommand();
  // With no name the streams come from the records, and the restaurant added below makes them two.
  // The package id is kept, which is what makes two streams an error here.
  cmd.StreamName.clear();
  reference::Restaurant r;
  r.ID = "r1";
  r.Name = "One";
  r.Timezone = "UTC";
  r.Currency = "USD";
  r.Active = true;
  cmd.Restaurants.push_back(r);
  auto applied = Apply(cmd);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "invalid domain operation: immutable package must contain exactly one stream");
  EXPECT_EQ(Rows(), 0);
  // Rows() does not look at restaurants, so the second stream's table is counted on its own.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM restaurants"), 0);
}

TEST_F(ApplyServiceTest, TheFullSnapshotBackupRunsBeforeTheWritesAndItsFailureChangesNothing) {
  ApplyMasterDataCommand cmd = CatalogCommand();
  // Makes this a plain command, so the rule of one stream per package and the acknowledgement play
  // no part in the test.
  cmd.PackageID.clear();
  cmd.SyncMode = "full_snapshot";
  // Blanks and capitals are accepted here, and the hook is expected to receive the cleaned form
  // "node_role_changed".
  cmd.FullSnapshotReason = "  NODE_ROLE_CHANGED ";
  backup_answer_ = Fail(Error::New("disk full"));
  auto applied = Apply(cmd);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "master-data ingest: backup before full_snapshot: disk full");
  // The hook ran once although the command failed, and the error returned is the hook's own
  // message behind a prefix that names the step.
  ASSERT_EQ(backups_.size(), 1u);
  EXPECT_EQ(backups_[0].FullSnapshotReason, "node_role_changed");
  EXPECT_EQ(backups_[0].CloudVersion, 7);
  EXPECT_EQ(Rows(), 0);

  // The same command is sent again to the same service. It can succeed because the failed attempt
  // stored nothing.
  backup_answer_ = Ok();
  ASSERT_TRUE(Apply(cmd));
  EXPECT_EQ(rows_at_backup_, 0);  // taken before anything of the command was written
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM catalog_items"), 2);
  // A full snapshot never archives.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM catalog_items WHERE cloud_deleted_at IS NOT NULL"), 0);
}

TEST_F(ApplyServiceTest, AStreamWhoseRecordFailsInsideTheTransactionRollsBackItsEarlierWrites) {
  // The payload check passes (the item is valid); the store refuses the second item's duplicate SKU.
  ApplyMasterDataCommand cmd = CatalogCommand();
  cmd.PackageID.clear();
  // Both items now have the SKU "TEA". Each is valid alone, so the clash only shows up when the
  // second one is stored, after the first has been written.
  cmd.CatalogItems[1].SKU = "TEA";
  auto applied = Apply(cmd);
  ASSERT_FALSE(applied);
  // The count includes the sync states, so it also shows that the failed stream was not recorded
  // as applied.
  EXPECT_EQ(Rows(), 0);
}

// Every stream of a command holding all 17 goes through the composite and its module stores.
TEST_F(ApplyServiceTest, EveryStreamReachesItsStore) {
  // Kept in a variable because two places need the same object: the composite, for the modifier
  // records, and the menu store, which reads modifiers through it.
  auto modifiers = modifier::store::NewRepository(db_.db());
  // The fixture's composite lacks the module stores that the other streams need, so this test
  // builds its own on the fixture's database and leaves service_ unused.
  auto composite = testkit::NewSiteTestRepository(
      db_.db(), posstore::WithCatalogRepository(catalog::store::NewRepository(db_.db())),
      posstore::WithReferenceRepository(reference::store::NewRepository(db_.db())),
      posstore::WithTopologyRepository(topology::store::NewRepository(db_.db())),
      posstore::WithModifierRepository(modifiers),
      posstore::WithMenuRepository(menu::store::NewRepository(db_.db(), menu::store::ModifierReaderOf(modifiers))),
      posstore::WithRecipeRepository(recipe::store::NewRepository(db_.db())),
      posstore::WithInventoryRepository(inventory::store::NewRepository(db_.db())),
      posstore::WithKitchenRepository(kitchen::store::NewRepository(db_.db())),
      posstore::WithPricingRepository(pricing::store::NewRepository(db_.db())),
      posstore::WithDeliveryRepository(delivery::store::NewRepository(db_.db())),
      posstore::WithPaymentRepository(payment::store::NewRepository(db_.db())),
      posstore::WithPrintRepository(printing::store::NewRepository(db_.db(), std::make_shared<sqlite::TxManager>(db_.db()))));
  // No settings are passed, so this service has no backup hook.
  auto service = NewService(shared::ServiceDeps<Repository>{std::make_shared<StoreRepository<posstore::Repository>>(composite),
                                                           std::make_shared<sqlite::TxManager>(db_.db()),
                                                           std::make_shared<idgen::SequenceGenerator>(),
                                                           std::make_shared<clock::FixedClock>(Time(std::chrono::seconds(1717236000)))});
  ApplyMasterDataCommand all = inbound::master_data_fixture::ValidCommand();
  all.CommandMeta.NodeDeviceID = "node-1";
  all.CommandMeta.Origin = "cloud_sync";
  // In an order that writes what a record refers to first (menu items name their tax profile, recipes
  // their catalog items).
  for (const char* stream : {"currencies", "restaurants", "devices", "staff", "floor", "restaurant_sections",
                             "sales_points", "catalog", "pricing_policy", "menu", "recipes", "inventory_reference",
                             "proposal_feedback", "suppliers", "receipt_templates", "printers", "payment_methods"}) {
    // A copy holding the records of all streams; the stream name alone decides which of them this
    // run applies.
    ApplyMasterDataCommand cmd = all;
    cmd.StreamName = stream;
    // A catalog command would write the menu items' links, whose items come with the menu stream.
    if (cmd.StreamName == "catalog") cmd.MenuItemModifierGroups.clear();
    auto applied = service->ApplyMasterData(ctx_, cmd);
    // Does not stop the loop, so one run reports each stream that fails. The error is read only on
    // failure, since a successful result has none.
    EXPECT_TRUE(applied) << stream << ": " << (applied ? "" : applied.error().message());
  }
  // One sync state is kept per stream, so 17 applied rows mean that no stream was skipped. On a
  // mismatch the message lists the streams that did leave a state.
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM cloud_master_sync_state WHERE status = 'applied'"), 17)
      << db_.Text("SELECT group_concat(stream_name) FROM cloud_master_sync_state");
  EXPECT_EQ(db_.Text("SELECT dish_catalog_item_id || ':' || status FROM recipe_versions"), "ci-soup:active");
  EXPECT_EQ(db_.Text("SELECT catalog_item_id FROM recipe_lines WHERE recipe_version_id = 'rv-soup'"), "ci-beet");
  // Both reviews are kept by kind, the cloud's status as sent.
  EXPECT_EQ(db_.Text("SELECT group_concat(kind || ':' || suggestion_id || ':' || status, ' ') FROM "
                     "(SELECT * FROM proposal_feedback_state ORDER BY kind)"),
            "catalog:sug-1:approved recipe:sug-2:pending");
}

}  // namespace norva::exchange::apply::service_test
