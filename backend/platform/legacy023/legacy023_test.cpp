#include "backend/platform/legacy023/legacy023.h"

#include <gtest/gtest.h>

namespace norva::legacy023::legacy023_test {

TEST(SQLTokensTest, ComparesAsTheSchemaCheckNeeds) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE t (a INT)", "create   table T(\n a int )", true},
      {"CREATE TABLE t(a INT) -- note\n", "CREATE TABLE t(a INT)", true},
      {"CREATE /* c */ TABLE t(a)", "CREATE TABLE t(a)", true},
      {"CREATE TABLE \"Tab\"(a)", "CREATE TABLE tab(a)", true},
      {"CREATE TABLE [tab](`a`)", "CREATE TABLE tab(a)", true},
      {"CREATE TABLE t(a CHECK (a IN ('x')))", "CREATE TABLE t(a CHECK (a IN ('X')))", false},
      {"CREATE TABLE t(a DEFAULT 'it''s')", "CREATE TABLE t(a DEFAULT 'it''s')", true},
      {"CREATE TABLE t(a DEFAULT 'a b')", "CREATE TABLE t(a DEFAULT 'a  b')", false},
      {"CREATE TABLE t(a)\r\n", "CREATE TABLE t(a)", true},
  };
  for (const Case& c : cases) EXPECT_EQ(sqlTokens(c.a) == sqlTokens(c.b), c.equal) << c.a << " | " << c.b;
  EXPECT_TRUE(sqlTokens("CREATE TABLE t(a) /* open").empty());
  EXPECT_TRUE(sqlTokens("CREATE TABLE t(a DEFAULT 'open").empty());
  EXPECT_EQ(sqlTokens("a -- to the end"), std::vector<std::string>{"a"});
  EXPECT_EQ(sqlTokens("x\"\"y\"\"z"), (std::vector<std::string>{"x", "", "y", "", "z"}));
  EXPECT_EQ(sqlTokens("'A''b' [Q]"), (std::vector<std::string>{"'A''b'", "q"}));
}

}  // namespace norva::legacy023::legacy023_test

#include <filesystem>

#include "backend/migrations/catalog.h"
#include "backend/migrations/required_schema.h"
#include "common/platform/dbmigrate/errors.h"
#include "common/platform/sqlitebackup/backup.h"
#include "testing/legacy023/legacy_db_fixture.h"
#include "testing/temp_dir.h"

namespace norva::legacy023::legacy023_test {

namespace fs = std::filesystem;

// The error with every cause, for failure messages.
std::string Chain(const Error& e) {
  std::string out = e.message();
  for (const Error& c : e.causes()) out += " <- " + Chain(c);
  return out;
}

class TransitionTest : public ::testing::Test {
 protected:
  std::string Db() const { return dir_.File("pos-edge.db"); }
  std::string Backups() const { return dir_.File("backups"); }
  dbmigrate::MigrationOptions Owner() {
    static const Result<dbmigrate::Catalog> catalog = migrations::Catalog();
    dbmigrate::MigrationOptions o;
    o.StorageID = "pos-backend";
    o.Dialect = "sqlite3";
    o.Catalog = &*catalog;
    o.Requirements = migrations::RequiredSchema();
    o.DBPath = Db();
    o.DriverName = "sqlite";
    o.BackupDir = Backups();
    o.Backup = sqlitebackup::Backup;
    return o;
  }
  testing::LegacyDatabase Build(const std::string& extra = "", bool keep_wal = true) {
    auto built = testing::BuildLegacyDatabase(Db(), extra, keep_wal);
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    return built ? *built : testing::LegacyDatabase{};
  }
  std::size_t Snapshots() const {
    if (!fs::exists(Backups())) return 0;
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(Backups())) n += e.path().extension() == ".db";
    return n;
  }
  norva::testing::TempDir dir_;
};

TEST_F(TransitionTest, MovesTheLegacyDatabaseOntoTheBaselineOnceAndReportsItAfterwards) {
  testing::LegacyDatabase db = Build();
  auto first = legacy023::Run(Context::Background(), db.db_sha256, db.wal_sha256, Owner());
  ASSERT_TRUE(first) << Chain(first.error());
  EXPECT_FALSE(first->AlreadyApplied);
  EXPECT_EQ(first->State.MigrationEngine, "goose-provider-v1");
  EXPECT_FALSE(first->State.Plan.Pending.has_value());
  EXPECT_EQ(first->Snapshot.State.Plan.CurrentVersion, 23);
  EXPECT_EQ(Snapshots(), 1u);

  auto after = testing::Digests(Db());
  ASSERT_TRUE(after);
  auto second = legacy023::Run(Context::Background(), db.db_sha256, db.wal_sha256, Owner());
  ASSERT_TRUE(second) << Chain(second.error());
  EXPECT_TRUE(second->AlreadyApplied);
  EXPECT_EQ(second->Snapshot.SHA256, first->Snapshot.SHA256);
  EXPECT_EQ(second->Snapshot.Path, first->Snapshot.Path);
  auto again = testing::Digests(Db());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->db_sha256, after->db_sha256);
}

}  // namespace norva::legacy023::legacy023_test
