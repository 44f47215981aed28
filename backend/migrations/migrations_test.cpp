/*
 * Checks the embedded migrations in two ways. The catalogue tests compare names, policies and the
 * schema the files produce, running the SQL directly on an in-memory database. The startup tests
 * run the real migration routine on a database file in a temporary directory, then run it again
 * with the same files or with a changed baseline. A new migration file changes the counts expected
 * here, and one that does more than add indexes fails the schema comparison.
 */
#include "backend/migrations/catalog.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/sqlite/migrate.h"
#include "backend/platform/sqlite/open.h"
#include "backend/migrations/required_schema.h"
#include "common/platform/dbmigrate/errors.h"
#include "testing/temp_dir.h"

namespace norva::migrations::migrations_test {

// These tables appear in the requirement list but not in the baseline file, so they are taken out
// before the two are compared.
const std::set<std::string> kBookkeeping = {"goose_db_version", "db_migration_checksums", "db_runtime_versions"};

// Loads the catalogue twice and expects equal contents. The position in the list counts: index 0
// is version 1, and so on up to index 4 for version 5.
TEST(BackendCatalog, AccessorIsStableAndNeedsNoDatabase) {
  auto first = Catalog();
  auto second = Catalog();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value());
  auto info = first->Info("pos-backend");
  ASSERT_EQ(info.Migrations.size(), 5u);
  EXPECT_EQ(info.Migrations[0].Name, "00001_init.sql");
  EXPECT_EQ(info.Migrations[0].Policy, "rollback-safe");
  EXPECT_EQ(info.Migrations[1].Name, "00002_read_indexes.sql");
  EXPECT_EQ(info.Migrations[1].Policy, "rollback-safe");
  EXPECT_EQ(info.Migrations[2].Name, "00003_outbox_waiting_index.sql");
  EXPECT_EQ(info.Migrations[2].Policy, "rollback-safe");
  EXPECT_EQ(info.Migrations[3].Name, "00004_event_log_aggregate_order_index.sql");
  EXPECT_EQ(info.Migrations[3].Policy, "rollback-safe");
  EXPECT_EQ(info.Migrations[4].Name, "00005_outbox_aggregate_status_index.sql");
  EXPECT_EQ(info.Migrations[4].Policy, "rollback-safe");
  EXPECT_EQ(info.MigrationPolicy, "rollback-safe");
  EXPECT_EQ(info.Migrations, second->Info("pos-backend").Migrations);
}

// The baseline file and the requirement list describe the same tables: every table the file makes
// is required (but edge_master_data_package_acks), and every required table is the file's or the
// runner's own.
TEST(BackendCatalog, BaselineTablesMatchTheRequirementList) {
  auto db = sqldb::Db::Open("sqlite", "file::memory:").value();
  // A plain in-memory SQLite database belongs to its connection. With a second connection, the
  // query below could meet an empty database without the tables just made.
  db->SetMaxOpenConns(1);
  Context ctx = Context::Background();
  ASSERT_TRUE(db->ExecContext(ctx, std::string(*Tree().Read("sqlite/00001_init.sql"))));
  std::set<std::string> file_tables;
  auto rows = db->QueryContext(ctx, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  ASSERT_TRUE(rows.has_value());
  while (rows->Next()) {
    std::string name;
    ASSERT_TRUE(rows->Scan(name));
    file_tables.insert(name);
  }
  // Gives the handle's one connection back.
  rows->Close();
  std::set<std::string> required;
  for (const auto& r : migrations::RequiredSchema()) {
    // A table named by several requirements counts once, as the set drops repeats.
    if (!kBookkeeping.contains(r.Table)) required.insert(r.Table);
  }
  file_tables.erase("edge_master_data_package_acks");
  EXPECT_EQ(file_tables, required);
}

// The files after the baseline add indexes and nothing else: every table, column, trigger and view
// stays as the baseline makes it, so no answer of the store can change.
TEST(BackendCatalog, LaterFilesOnlyAddIndexes) {
  auto db = sqldb::Db::Open("sqlite", "file::memory:").value();
  db->SetMaxOpenConns(1);
  Context ctx = Context::Background();
  // Returns the type, name and SQL text of everything but indexes, so a changed column or trigger
  // body shows and not just a new name. The coalesce keeps a row without SQL text from turning
  // into NULL as a whole.
  auto schema = [&] {
    std::set<std::string> out;
    auto rows = db->QueryContext(ctx, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
                                      "WHERE type <> 'index'");
    EXPECT_TRUE(rows.has_value());
    while (rows->Next()) {
      std::string line;
      EXPECT_TRUE(rows->Scan(line));
      out.insert(line);
    }
    // Must come before the next ExecContext, which needs the same single connection.
    rows->Close();
    return out;
  };
  const std::vector<std::string> files = Tree().List("sqlite");
  ASSERT_GE(files.size(), 2u);
  // The loop below starts at index 1 and relies on the baseline being first; otherwise it would be
  // applied twice and a later file left out.
  ASSERT_EQ(files[0], "00001_init.sql");
  ASSERT_TRUE(db->ExecContext(ctx, std::string(*Tree().Read("sqlite/00001_init.sql"))));
  const std::set<std::string> baseline = schema();
  for (std::size_t i = 1; i < files.size(); ++i) {
    auto applied = db->ExecContext(ctx, std::string(*Tree().Read("sqlite/" + files[i])));
    ASSERT_TRUE(applied.has_value()) << files[i] << ": " << applied.error().message();
  }
  EXPECT_EQ(schema(), baseline);
}

// Each test gets its own directory for the database and the backups, so runs share no files.
class StartupMigrationTest : public ::testing::Test {
 protected:
  std::shared_ptr<sqldb::Db> Open() { return sqlite::OpenWithDriver(dir_.File("data/pos-edge.db"), nullptr).value(); }
  Status Migrate(const std::shared_ptr<sqldb::Db>& db, const embed::FileTree& folder) {
    return sqlite::MigrateFSWithPolicy(Context::Background(), db, "", folder, "", "0.2.33", migrations::RequiredSchema(),
                                       nullptr, dir_.File("data/backups"));
  }
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(StartupMigrationTest, FreshStoreGetsTheBaselineAndASecondRunChangesNothing) {
  auto db = Open();
  static const embed::FileTree folder = Tree().Sub("sqlite");
  ASSERT_TRUE(Migrate(db, folder));
  std::int64_t rows = 0, max_version = 0;
  ASSERT_TRUE(db->QueryRowContext(ctx_, "SELECT count(*), max(version_id) FROM goose_db_version").Scan(rows, max_version));
  // Five files give six rows because the table also holds a starting row for version 0.
  EXPECT_EQ(rows, 6);  // versions 0 to 5
  EXPECT_EQ(max_version, 5);
  std::string updated_at;
  ASSERT_TRUE(db->QueryRowContext(ctx_, "SELECT updated_at FROM db_runtime_versions").Scan(updated_at));

  // The second run finds every version applied. An unchanged updated_at shows that it did not even
  // rewrite the runtime version row.
  ASSERT_TRUE(Migrate(db, folder));
  std::string again;
  ASSERT_TRUE(db->QueryRowContext(ctx_, "SELECT updated_at FROM db_runtime_versions").Scan(again));
  EXPECT_EQ(again, updated_at);
}

TEST_F(StartupMigrationTest, ChangedBaselineIsRefused) {
  auto db = Open();
  static const embed::FileTree folder = Tree().Sub("sqlite");
  ASSERT_TRUE(Migrate(db, folder));
  std::string changed(*folder.Read("00001_init.sql"));
  // Replaces the last byte by a space, or by a tab if it already was a space. The bytes thus
  // differ in every case while the length stays the same, so a check of the size alone would not
  // notice.
  changed.back() = changed.back() == ' ' ? '\t' : ' ';
  // The file entry is given the address of these bytes and not a copy, so they have to outlive the
  // tree built from it.
  static std::string keep;
  keep = changed;
  // The later files stay as they are: only the baseline differs from what the database recorded.
  std::vector<embed::FileEntry> entries = {{"00001_init.sql", keep.data(), keep.size()}};
  static std::vector<std::string> later;
  later.clear();
  // The names are collected completely before their c_str() pointers are taken in the next loop.
  // Taking them while the vector still grows would leave pointers to strings that have since
  // moved.
  for (const std::string& name : folder.List("")) {
    if (name != "00001_init.sql") later.push_back(name);
  }
  for (const std::string& name : later) {
    std::string_view bytes = *folder.Read(name);
    entries.push_back({name.c_str(), bytes.data(), bytes.size()});
  }
  embed::FileTree altered(entries.data(), entries.size());
  Status s = Migrate(db, altered);
  ASSERT_FALSE(s.has_value());
  // The refusal must be the checksum error in particular; another failure, such as a missing later
  // file, would not prove the point.
  EXPECT_EQ(dbmigrate::CodeOf(s.error()), dbmigrate::kDBMigrationChecksumMismatch) << s.error().message();
}

}  // namespace norva::migrations::migrations_test
