// The schema check a program makes with the migrations and RequiredSchema alone: this test's binary
// links the catalogue, the requirement list and the SQLite layer, and no store.
#include "backend/migrations/required_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/migrate.h"
#include "backend/platform/sqlite/open.h"
#include "common/platform/dbmigrate/errors.h"
#include "testing/temp_dir.h"

namespace norva::migrations::required_schema_test {

class RequiredSchemaCheck : public ::testing::Test {
 protected:
  std::shared_ptr<sqldb::Db> Open() { return sqlite::OpenWithDriver(dir_.File("data/pos-edge.db"), nullptr).value(); }
  Status Migrate(const std::shared_ptr<sqldb::Db>& db) {
    static const embed::FileTree folder = Tree().Sub("sqlite");
    return sqlite::MigrateFSWithPolicy(Context::Background(), db, "", folder, "", "0.2.33", RequiredSchema(), nullptr,
                                       dir_.File("data/backups"));
  }
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
};

// A fresh database migrated from the embedded catalogue holds every required table and column; once a
// required column is gone, the next run refuses the database and names what is missing.
TEST_F(RequiredSchemaCheck, MigratedDatabasePassesAndAMissingColumnIsNamed) {
  auto db = Open();
  ASSERT_TRUE(Migrate(db));
  ASSERT_TRUE(Migrate(db));  // a second run checks the same database again

  ASSERT_TRUE(db->ExecContext(ctx_, "ALTER TABLE devices DROP COLUMN name"));
  Status again = Migrate(db);
  ASSERT_FALSE(again);
  EXPECT_EQ(dbmigrate::CodeOf(again.error()), dbmigrate::kDBSchemaVerificationFailed) << again.error().message();
  const auto* detail = As<dbmigrate::SchemaVerificationError>(again.error());
  ASSERT_NE(detail, nullptr) << again.error().message();
  EXPECT_EQ(detail->Table, "devices");
  EXPECT_EQ(detail->Column, "name");
}

}  // namespace norva::migrations::required_schema_test
