/*
 * Exercises the schema checks on SQLite. Two tests feed SQL text straight to namedSQLiteConstraint
 * and ddlTokens; the others build a small parent and child database in a temporary directory and
 * run verifySchema on it. Child() describes that database correctly, so a test can spoil one part
 * of the requirement or of the connection's state and read the outcome from
 * SchemaVerificationError.
 */
#include <gtest/gtest.h>

#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/internal.h"
#include "testing/temp_dir.h"

namespace norva::dbmigrate::schema_test {

// A name counts when an unquoted CHECK, UNIQUE, PRIMARY KEY or FOREIGN KEY follows it, in any
// letter case. REFERENCES, no clause at all, a quoted "CHECK", and text inside a string or comment
// give false.
TEST(NamedSQLiteConstraint, FindsNamesOnlyWhereTheyAreConstraints) {
  struct Case {
    const char* sql;
    const char* name;
    bool found;
  } cases[] = {
      {"CREATE TABLE t(a INT, CONSTRAINT ck_a CHECK(a>0))", "CK_A", true},
      {"CREATE TABLE t(a INT, constraint \"Ck A\" unique(a))", "ck a", true},
      {"CREATE TABLE t(a INT, CONSTRAINT `ck_b` PRIMARY KEY(a))", "ck_b", true},
      {"CREATE TABLE t(a INT, CONSTRAINT [ck_c] FOREIGN KEY(a) REFERENCES p(id))", "ck_c", true},
      {"CREATE TABLE t(a INT CONSTRAINT ck_col CHECK(a>0))", "ck_col", true},
      {"CREATE TABLE t(a INT CONSTRAINT fk_a REFERENCES p(id))", "fk_a", false},
      {"CREATE TABLE t(a TEXT DEFAULT 'CONSTRAINT ck_s CHECK', b INT)", "ck_s", false},
      {"CREATE TABLE t(a INT -- CONSTRAINT ck_l CHECK(a>0)\n)", "ck_l", false},
      {"CREATE TABLE t(a INT /* CONSTRAINT ck_m CHECK(a>0) */)", "ck_m", false},
      {"CREATE TABLE t(a INT CHECK(a IN (SELECT 1)), b INT, CONSTRAINT ck_d CHECK(b>0))", "ck_d", true},
      {"CREATE TABLE t(a INT, CONSTRAINT ck_e)", "ck_e", false},
      {"CREATE TABLE t(a INT, CONSTRAINT \"CHECK\" \"CHECK\"(a))", "CHECK", false},
  };
  for (const Case& c : cases) EXPECT_EQ(namedSQLiteConstraint(c.sql, c.name), c.found) << c.sql;
}

TEST(DDLTokens, QuotedPartsAndDoubledQuotes) {
  // The doubled quote folds into one, giving a"b. The bracketed name ends at the first ], so the
  // second comes out as a token of its own. The string literal and the trailing comment yield no
  // token.
  auto tokens = ddlTokens("\"a\"\"b\" [x]] 'skip''d' `c` (d,e);--tail");
  std::vector<std::string> texts;
  for (const auto& t : tokens) texts.push_back(t.text + (t.quoted ? "*" : ""));
  EXPECT_EQ(texts, (std::vector<std::string>{"a\"b*", "x*", "]", "c*", "(", "d", ",", "e", ")", ";"}));
}

class VerifySchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqldb::Db::Open("sqlite", SQLiteDSN(dir_.File("v.db")));
    ASSERT_TRUE(db);
    db_ = *db;
    db_->SetMaxOpenConns(1);
    ASSERT_NO_FATAL_FAILURE(Exec("PRAGMA foreign_keys=ON"));
    ASSERT_NO_FATAL_FAILURE(
        Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);"
             "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id), Code TEXT,"
             " CONSTRAINT ck_code CHECK(Code <> ''));"
             "CREATE INDEX child_code ON child(Code);"
             "CREATE UNIQUE INDEX child_parent ON child(parent_id);"
             "CREATE TRIGGER child_no_delete BEFORE DELETE ON child BEGIN SELECT RAISE(ABORT,'no'); END;"));
  }
  // ASSERT_TRUE returns from Exec alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
  // well.
  void Exec(const std::string& sql) { ASSERT_TRUE(db_->ExecContext(Context::Background(), sql)); }
  Status Verify(std::vector<SchemaRequirement> reqs, bool require_fk = true) {
    return verifySchema(Context::Background(), *db_, "sqlite3", reqs, require_fk);
  }
  static SchemaRequirement Child() {
    SchemaRequirement r;
    r.Table = "child";
    r.Columns = {"id", "parent_id", "Code"};
    r.Indexes = {"child_code"};
    r.UniqueIndexes = {"child_parent"};
    // The DDL says ck_code: constraint names match in any letter case, whereas the "column case"
    // row below shows that column names must match exactly.
    r.Constraints = {"CK_CODE"};
    r.Triggers = {"child_no_delete"};
    r.RequiredBy = "orders";
    r.MigrationFile = "00001_init.sql";
    r.RecoveryAction = "restore the snapshot";
    return r;
  }

  testing::TempDir dir_;
  std::shared_ptr<sqldb::Db> db_;
};

TEST_F(VerifySchemaTest, PassesWhenEveryObjectIsPresent) {
  SchemaRequirement blank;
  // Spaces alone count as blank. No table has a column called nothing, so the call passes only if
  // this requirement is skipped.
  blank.Table = "  ";
  blank.Columns = {"nothing"};
  EXPECT_TRUE(Verify({Child(), blank}));
}

TEST_F(VerifySchemaTest, NamesTheFirstMissingObject) {
  // The "index of another table" row clears the columns and unique indexes so that child_code is
  // the first thing parent lacks. Its constraint and trigger are missing there too, so indexes
  // must be checked before both.
  struct Case {
    const char* name;
    std::function<void(SchemaRequirement&)> change;
    std::string object_type;
    std::string SchemaVerificationError::*field;
    std::string value;
  } cases[] = {
      {"table", [](SchemaRequirement& r) { r.Table = "absent"; }, "table", &SchemaVerificationError::Table, "absent"},
      {"column case", [](SchemaRequirement& r) { r.Columns = {"code"}; }, "column", &SchemaVerificationError::Column, "code"},
      {"non-unique index listed as unique", [](SchemaRequirement& r) { r.UniqueIndexes.push_back("child_code"); }, "index",
       &SchemaVerificationError::Index, "child_code"},
      {"index of another table", [](SchemaRequirement& r) { r.Table = "parent"; r.Columns = {}; r.UniqueIndexes = {}; }, "index",
       &SchemaVerificationError::Index, "child_code"},
      {"trigger", [](SchemaRequirement& r) { r.Triggers = {"absent_trigger"}; }, "trigger", &SchemaVerificationError::Trigger,
       "absent_trigger"},
      {"constraint", [](SchemaRequirement& r) { r.Constraints = {"ck_other"}; }, "constraint", &SchemaVerificationError::Constraint,
       "ck_other"},
  };
  for (const Case& c : cases) {
    SchemaRequirement r = Child();
    c.change(r);
    Status s = Verify({r});
    ASSERT_FALSE(s) << c.name;
    const auto* detail = As<SchemaVerificationError>(s.error());
    ASSERT_NE(detail, nullptr) << c.name;
    EXPECT_EQ(detail->ObjectType, c.object_type) << c.name;
    EXPECT_EQ((*detail).*(c.field), c.value) << c.name;
    EXPECT_EQ(detail->RequiredBy, "orders");
    EXPECT_EQ(detail->RecoveryAction, "restore the snapshot");
    // The message carries only the type and the table, as in "column table=child"; the missing
    // object's own name is found in the detail field.
    EXPECT_EQ(s.error().message(), "DB_SCHEMA_VERIFICATION_FAILED: " + c.object_type + " table=" + r.Table) << c.name;
  }
}

TEST_F(VerifySchemaTest, IndexListedOnlyAsIndexNeedNotBeUnique) {
  SchemaRequirement r = Child();
  // child_parent is unique, which satisfies a plain Indexes entry; the reverse, child_code under
  // UniqueIndexes, fails above.
  r.Indexes.push_back("child_parent");
  EXPECT_TRUE(Verify({r}));
}

TEST_F(VerifySchemaTest, ForeignKeysOffFailWhenEnforcementIsRequired) {
  ASSERT_NO_FATAL_FAILURE(Exec("PRAGMA foreign_keys=OFF"));
  Status s = Verify({Child()});
  ASSERT_FALSE(s);
  const auto* detail = As<SchemaVerificationError>(s.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->ObjectType, "foreign_key");
  EXPECT_EQ(detail->RequiredBy, "foreign key enforcement");
  EXPECT_TRUE(detail->Table.empty());
  EXPECT_TRUE(Verify({Child()}, false));
}

TEST_F(VerifySchemaTest, AnOrphanRowFailsDataIntegrity) {
  // Parent 42 does not exist, so the insert needs enforcement off. Switching it on again does not
  // recheck stored rows; verifySchema must find the orphan itself, even with no requirements.
  ASSERT_NO_FATAL_FAILURE(Exec("PRAGMA foreign_keys=OFF"));
  ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO child(id,parent_id,Code) VALUES(1,42,'x')"));
  ASSERT_NO_FATAL_FAILURE(Exec("PRAGMA foreign_keys=ON"));
  Status s = Verify({});
  ASSERT_FALSE(s);
  const auto* detail = As<SchemaVerificationError>(s.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->RequiredBy, "data integrity");
  // The rows of the check are closed: the one connection is free again.
  EXPECT_TRUE(db_->ExecContext(Context::Background(), "SELECT 1"));
}

}  // namespace norva::dbmigrate::schema_test
