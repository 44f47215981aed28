// A process killed with SIGKILL in the middle of applying a package loses nothing and keeps nothing
// half-done: a child process takes a catalog snapshot through package intake into a database whose
// earlier snapshot is committed, with a page cache so small that the uncommitted writes spill into the
// write-ahead log, and kills itself inside the apply transaction once every row, the archive and the
// state hash are written; the database then opens through the runtime gate, passes the integrity
// check, still holds the earlier snapshot whole, and the same package applies again.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/catalog/store/repository.h"
#include "backend/exchange/apply/package_applier.h"
#include "backend/exchange/apply/store_repository.h"
#include "backend/exchange/packages/intake.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/store/repository.h"
#include "common/syncjson/syncjson.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/syncvectors/packages.h"
#include "testing/temp_dir.h"

namespace norva::exchange::apply::apply_crash_test {

// A catalog snapshot of the items first..last at one version.
CloudPackage CatalogPackage(std::int64_t version, int first, int last) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = first; i <= last; ++i) {
    items.push_back({{"id", "ci-" + std::to_string(i)}, {"type", "good"}, {"name", "Item " + std::to_string(i)},
                     {"sku", "SKU-" + std::to_string(i)}, {"base_unit", "pcs"}, {"active", true}});
  }
  const std::string payload = nlohmann::json{{"catalog_items", items}}.dump();
  const std::string v = std::to_string(version);
  return testkit::syncvectors::SnapshotPackage("pkg-catalog-" + v, "catalog", "node-1", "rest-1", version, "cp-" + v,
                                               payload, syncjson::StateHash(payload).value_or(""));
}

// The node's identity as package intake checks it.
class Paired final : public packages::IntakeProvisioning {
 public:
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context&) override {
    return terminal::EdgeProvisioningState{.NodeDeviceID = "node-1", .RestaurantID = "rest-1"};
  }
  Status TryCompletePairing(const Context&) override { return Ok(); }
};

// Ids for the application; with die set, the first one asked for kills the process. The application
// asks for its sync state's id after the stream's rows, its archive and its state hash are written,
// inside the transaction.
class DyingIDs final : public idgen::Generator {
 public:
  explicit DyingIDs(bool die) : die_(die) {}
  std::string NewID() override {
    if (die_) std::raise(SIGKILL);
    return next_.NewID();
  }

 private:
  bool die_;
  idgen::SequenceGenerator next_;
};

// Takes the package in on the database at path, as the sync sender does.
void TakeIn(const std::shared_ptr<sqldb::Db>& db, const CloudPackage& package, bool die) {
  auto composite = posstore::NewRepository(db, posstore::WithCatalogRepository(catalog::store::NewRepository(db)));
  auto ids = std::make_shared<DyingIDs>(die);
  auto clock = std::make_shared<clock::SystemClock>();
  auto service = NewService(shared::ServiceDeps<Repository>{
      std::make_shared<StoreRepository<posstore::Repository>>(composite), std::make_shared<sqlite::TxManager>(db), ids,
      clock});
  auto intake = packages::NewIntake(packages::Deps{
      .Repo = std::make_shared<packages::StoreIntakeRepository<posstore::Repository>>(composite),
      .Provisioning = std::make_shared<Paired>(),
      .Applier = std::make_shared<PackageApplier>(service),
      .IDs = ids,
      .Clock = clock});
  (void)intake->ApplySyncExchangeCloudPackages(Context::Background(), {package});
}

std::shared_ptr<sqldb::Db> Open(const std::string& path) {
  auto opened = sqlite::OpenWithDriver(path, nullptr);
  if (!opened) ADD_FAILURE() << opened.error().message();
  return opened ? *opened : nullptr;
}

// The child's part: never returns.
[[noreturn]] void ApplyUntilKilled(const std::string& path, const CloudPackage& package) {
  const testkit::SilencedLogger silenced;
  auto db = Open(path);
  if (!db) std::_Exit(1);
  // Every page the transaction dirties beyond a handful goes to the write-ahead log before the commit.
  if (!db->ExecContext(Context::Background(), "PRAGMA cache_size = 8")) std::_Exit(1);
  TakeIn(db, package, /*die=*/true);
  std::_Exit(2);  // the application never asked for an id
}

TEST(ApplyCrash, AKillInsideTheApplicationLeavesTheEarlierSnapshotWholeAndTheStreamAppliesAgain) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const testkit::SilencedLogger silenced;
  norva::testing::TempDir dir;
  const std::string path = dir.File("pos-edge.db");
  {
    auto db = Open(path);
    ASSERT_TRUE(db);
    testkit::Exec(*db, std::string(*migrations::Tree().Read("sqlite/00001_init.sql")));
    TakeIn(db, CatalogPackage(1, 1, 3000), /*die=*/false);
    ASSERT_EQ(testkit::Text(*db, "SELECT status || ':' || last_cloud_version FROM cloud_master_sync_state"),
              "applied:1");
    ASSERT_TRUE(db->Close());
  }
  // Version 2 keeps items 1001..3000, brings 3001..4000 and retires 1..1000.
  const CloudPackage second = CatalogPackage(2, 1001, 4000);
  EXPECT_EXIT(ApplyUntilKilled(path, second), ::testing::KilledBySignal(SIGKILL), "");
  // The uncommitted pages reached the log (the first snapshot's was folded in when it closed).
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 100'000u);

  auto db = Open(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(testkit::Text(*db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(testkit::Count(*db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  // Untouched: the first snapshot whole, its sync state and acknowledgement, nothing of the second.
  EXPECT_EQ(testkit::Text(*db, "SELECT status || ':' || last_cloud_version || ':' || checkpoint_token FROM "
                               "cloud_master_sync_state WHERE stream_name = 'catalog'"),
            "applied:1:cp-1");
  EXPECT_EQ(testkit::Count(*db, "SELECT COUNT(*) FROM catalog_items WHERE active = 1 AND cloud_version = 1 AND "
                                "cloud_deleted_at IS NULL"),
            3000);
  EXPECT_EQ(testkit::Count(*db, "SELECT COUNT(*) FROM catalog_items"), 3000);
  EXPECT_EQ(testkit::Text(*db, "SELECT group_concat(package_id) FROM edge_master_data_package_acks"), "pkg-catalog-1");

  // Started again, the same package applies whole.
  TakeIn(db, second, /*die=*/false);
  EXPECT_EQ(testkit::Text(*db, "SELECT status || ':' || last_cloud_version || ':' || checkpoint_token FROM "
                               "cloud_master_sync_state WHERE stream_name = 'catalog'"),
            "applied:2:cp-2");
  EXPECT_EQ(testkit::Count(*db, "SELECT COUNT(*) FROM catalog_items WHERE active = 1 AND cloud_version = 2"), 3000);
  EXPECT_EQ(testkit::Count(*db, "SELECT COUNT(*) FROM catalog_items WHERE active = 0 AND cloud_deleted_at IS NOT NULL "
                                "AND CAST(substr(id, 4) AS INTEGER) <= 1000"),
            1000);
  EXPECT_EQ(testkit::Count(*db, "SELECT COUNT(*) FROM edge_master_data_package_acks WHERE package_id = 'pkg-catalog-2'"),
            1);
  EXPECT_EQ(testkit::Text(*db, "PRAGMA integrity_check"), "ok");
  ASSERT_TRUE(db->Close());
}

}  // namespace norva::exchange::apply::apply_crash_test
