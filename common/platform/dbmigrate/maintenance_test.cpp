#include "common/platform/dbmigrate/maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/internal.h"
#include "common/platform/json/codec.h"
#include "common/platform/privatefs/testing/fake_privatefs_fixture.h"
#include "common/platform/sqlitebackup/backup.h"
#include "testing/temp_dir.h"

namespace norva::dbmigrate::maintenance_test {

namespace fs = std::filesystem;

// This script has no header lines, unlike the next one, so Load passes its policy to LoadCatalog
// separately.
const std::string kInit = "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL);\n";
const std::string kNotes =
    "-- +goose Up\n-- norva-pos: rollback-safe\nCREATE TABLE notes(id INTEGER PRIMARY KEY, item_id INTEGER REFERENCES items(id));\n";

Catalog Load(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<embed::FileEntry> entries;
  // The entries point into the caller's strings, which must stay alive until LoadCatalog has
  // returned.
  for (const auto& [path, data] : files) entries.push_back({path.c_str(), data.data(), data.size()});
  embed::FileTree tree(entries.data(), entries.size());
  return LoadCatalog(&tree, {{1, "00001_init.sql", "rollback-safe"}}).value();
}

class MaintenanceTest : public ::testing::Test {
 protected:
  MaintenanceTest() : v1_(Load({{"00001_init.sql", kInit}})), v2_(Load({{"00001_init.sql", kInit}, {"00002_notes.sql", kNotes}})) {
    db_ = sqldb::Db::Open("sqlite", SQLiteDSN(dir_.File("store.db"))).value();
    // With one connection, the checks after an operation see the connection it used, unless that
    // was discarded. An operation that kept it would leave the next query waiting.
    db_->SetMaxOpenConns(1);
  }
  ~MaintenanceTest() override { (void)db_->Close(); }

  // Requirements name just the items table, which the first script creates, so the same options
  // serve both catalogues.
  MigrationOptions Options(const Catalog* catalog) {
    MigrationOptions o;
    o.StorageID = "store";
    o.Dialect = "sqlite3";
    o.Catalog = catalog;
    SchemaRequirement items;
    items.Table = "items";
    items.Columns = {"id", "name"};
    o.Requirements = {items};
    o.DBPath = dir_.File("store.db");
    o.DriverName = "sqlite";
    o.BackupDir = dir_.File("backups");
    o.Backup = sqlitebackup::Backup;
    o.PrivateFS = &pfs_;
    return o;
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->ExecContext(Context::Background(), sql)); }
  // v starts at -1, so a failed read cannot pass for a setting of 0.
  std::int64_t Pragma(const std::string& name) {
    std::int64_t v = -1;
    EXPECT_TRUE(db_->QueryRowContext(Context::Background(), "PRAGMA " + name).Scan(v));
    return v;
  }

  // Declared first and so destroyed last: the folder outlives the database handle that has a file
  // open in it.
  norva::testing::TempDir dir_;
  privatefs::FakePrivateFS pfs_;
  Catalog v1_, v2_;
  std::shared_ptr<sqldb::Db> db_;
};

TEST_F(MaintenanceTest, InspectsAnEmptyStoreAndLeavesTheConnectionAsFound) {
  // Inspect turns foreign_keys on, so starting from 1 alone would not show a missing restore;
  // starting from 0 does.
  for (int fk : {0, 1}) {
    Exec("PRAGMA foreign_keys=" + std::to_string(fk) + "; PRAGMA query_only=OFF");
    auto state = Inspect(Context::Background(), db_.get(), Options(&v2_));
    ASSERT_TRUE(state) << state.error().message();
    // Comparing the whole text pins the field names, their order and the empty lists. The
    // checksums come from the catalogue, so an edit to a script does not break the test.
    EXPECT_EQ(json::EncodeText(*state),
              R"({"plan":{"StorageID":"store","CurrentVersion":0,"TargetVersion":2,"Adoption":false,"Pending":[{"version":1,)"
              R"("name":"00001_init.sql","checksum":")" + v2_.entries()[0].Checksum +
                  R"(","policy":"rollback-safe"},{"version":2,"name":"00002_notes.sql","checksum":")" + v2_.entries()[1].Checksum +
                  R"(","policy":"rollback-safe"}],"AppliedVersions":[]},"migration_engine":"unmarked","marker_format":"unmarked",)"
                  R"("nonempty":false,"applied":[]})");
    EXPECT_EQ(Pragma("query_only"), 0);
    EXPECT_EQ(Pragma("foreign_keys"), fk);
    Exec("CREATE TABLE scratch(x)");  // writable again
    Exec("DROP TABLE scratch");
  }
}

TEST_F(MaintenanceTest, InspectsAMigratedStoreWithNothingPending) {
  ASSERT_TRUE(Migrate(Context::Background(), db_.get(), Options(&v1_)));
  auto state = Inspect(Context::Background(), db_.get(), Options(&v1_));
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->Plan.Pending.has_value());
  EXPECT_EQ(state->MigrationEngine, kMigrationEngine);
  EXPECT_EQ(state->MarkerFormat, kMarkerFormat);
  ASSERT_EQ(state->Applied.size(), 1u);
  EXPECT_EQ(state->Plan.AppliedVersions, std::vector<std::int64_t>{1});

  MigrationOptions bad = Options(&v1_);
  // The option check refuses this dialect before a connection is taken, so the message says
  // version 0 although the store stands at 1.
  bad.Dialect = "mysql";
  auto refused = Inspect(Context::Background(), db_.get(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "DB_MIGRATION_CONFIG_INVALID: storage=store version=0");
}

TEST_F(MaintenanceTest, SnapshotRefusesWhenTheVolumeIsTooSmallAndWritesNothing) {
  ASSERT_TRUE(Migrate(Context::Background(), db_.get(), Options(&v1_)));
  // Page size times page count is the size of the database, and the snapshot needs that plus 16
  // MiB. With three pages of 4096 bytes this is 12,288 + 16,777,216 = 16,789,504 bytes: one byte
  // less is refused, exactly that much is enough.
  const auto pages = static_cast<std::uint64_t>(Pragma("page_size") * Pragma("page_count"));
  pfs_.SetAvailableBytes(pages + 16 * 1024 * 1024 - 1);
  auto refused = SQLiteSnapshot(Context::Background(), db_.get(), Options(&v1_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), kDBMigrationBackupFailed);
  // is_empty throws for a missing path, so this also expects the refused run to have left the
  // folder in place.
  EXPECT_TRUE(fs::is_empty(dir_.File("backups")));

  pfs_.SetAvailableBytes(pages + 16 * 1024 * 1024);
  auto taken = SQLiteSnapshot(Context::Background(), db_.get(), Options(&v1_));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(taken->SizeBytes, static_cast<std::int64_t>(fs::file_size(taken->Path)));
  EXPECT_EQ(taken->State.Plan.CurrentVersion, 1);
}

TEST_F(MaintenanceTest, HashingStopsWhenTheContextEnds) {
  const std::string path = dir_.File("blob");
  // 3,145,728 bytes are three times the hash's read size, so the read loop has to go round more
  // than once.
  norva::testing::WriteFile(path, std::string(3 << 20, 'x'));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // The file exists and can be opened; the refusal comes from the context check ahead of the first
  // read.
  EXPECT_FALSE(maintenanceHashFile(ctx, path));
  auto whole = maintenanceHashFile(Context::Background(), path);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size, 3 << 20);
  EXPECT_EQ(whole->sha256, SHA256Hex(std::string(3 << 20, 'x')));
}

TEST_F(MaintenanceTest, TransitionRefusesMalformedRequestsBeforeTakingTheLease) {
  // A source with two files and a target with one entry are the base for the cases. A case alters
  // the id or one field, so a refusal points to a single rule.
  MigrationOptions source = Options(&v2_);
  LegacyPolicy policy;
  policy.StorageID = "store";
  for (const entry& e : v2_.entries()) policy.Migrations.push_back({e.Version, e.file, e.file, e.Checksum, e.Policy});
  policy.Lineages = {{"lineage", {1, 2}, {}}};
  source.Legacy = policy;
  MigrationOptions target = Options(&v1_);
  auto apply = [](const Context&, sqldb::Runner&) { return Ok(); };
  struct Case {
    std::string name;
    std::string id;
    // Null in the cases that vary just the id.
    std::function<void(MigrationOptions&, MigrationOptions&)> change;
  };
  const std::vector<Case> cases = {
      {"two characters", "ab", nullptr},
      {"upper case", "Abc-1", nullptr},
      {"starts with a digit", "1abc", nullptr},
      {"target without a catalogue", "good-id", [&](MigrationOptions&, MigrationOptions& t) { t.Catalog = nullptr; }},
      {"target with a legacy policy", "good-id", [&](MigrationOptions&, MigrationOptions& t) { t.Legacy = policy; }},
      {"source without a policy", "good-id", [&](MigrationOptions& s, MigrationOptions&) { s.Legacy.reset(); }},
      {"another path", "good-id", [&](MigrationOptions& s, MigrationOptions&) { s.DBPath += "x"; }},
      {"no requirements", "good-id", [&](MigrationOptions&, MigrationOptions& t) { t.Requirements.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies, so that one case's change does not carry over into the next.
    MigrationOptions s = source, t = target;
    if (c.change) c.change(s, t);
    auto refused = TransitionSQLiteBaseline(Context::Background(), db_.get(), c.id, apply, s, t);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "DB_MIGRATION_CONFIG_INVALID: storage=store version=0");
  }
  // The lock database beside the store would be a trace of the lease having been asked for.
  EXPECT_FALSE(fs::exists(dir_.File("store.db.migration-lock.db")));
}

TEST_F(MaintenanceTest, ReceiptTableIsImmutableAndForeignKeyCheckFindsDanglingRows) {
  baselineTransitionReceipt receipt;
  receipt.SchemaVersion = 1;
  receipt.StorageID = "store";
  receipt.TransitionID = "store-move-1";
  ASSERT_TRUE(saveBaselineTransition(Context::Background(), *db_, receipt));
  // Raw SQL goes around the C++ functions, so the refusal has to come from the table itself.
  for (const char* sql : {"UPDATE db_migration_baseline_transitions SET transition_id='x'", "DELETE FROM db_migration_baseline_transitions"}) {
    auto r = db_->ExecContext(Context::Background(), sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().message().find("baseline transition receipt is immutable"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(saveBaselineTransition(Context::Background(), *db_, receipt)) << "the table is never made twice";

  receipt.TransitionID = std::string(140000, 'x');
  MigrationOptions o = Options(&v1_);
  // A fresh in-memory store, so the receipt table made above cannot be what causes the refusal;
  // the id of 140,000 characters is.
  auto other = sqldb::Db::Open("sqlite", ":memory:").value();
  auto too_long = saveBaselineTransition(Context::Background(), *other, receipt);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "DB_MIGRATION_METADATA_INVALID: storage=store version=1");

  Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(p INTEGER REFERENCES parent(id));");
  EXPECT_TRUE(foreignKeyCheck(Context::Background(), *db_));
  // With enforcement off, SQLite accepts a child row whose parent 7 does not exist, and
  // foreignKeyCheck has to find it afterwards.
  Exec("PRAGMA foreign_keys=OFF; INSERT INTO child VALUES (7)");
  auto dangling = foreignKeyCheck(Context::Background(), *db_);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "foreign key check failed");
}

}  // namespace norva::dbmigrate::maintenance_test
