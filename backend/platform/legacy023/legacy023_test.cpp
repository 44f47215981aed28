/*
 * Checks the one-time move of a legacy SQLite store onto the baseline, from the SQL tokenizer and
 * the table digests up to the full run. The end-to-end cases build a legacy database in a
 * temporary folder, pass its digests to the transition and then compare the files, the error code
 * and the number of backup snapshots. One test calls the baseline transition directly, so that it
 * can put in a rewrite that fails. The digest tests need no file: they use in-memory databases or
 * call the line writer on its own.
 */
#include "backend/platform/legacy023/legacy023.h"

#include <gtest/gtest.h>

namespace norva::legacy023::legacy023_test {

// Two schema texts count as the same when their token lists are equal, so the table pairs texts
// that must match with texts that must not.
TEST(SQLTokensTest, ComparesAsTheSchemaCheckNeeds) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // Spacing, comments, letter case and the style of identifier quotes drop out, so "Tab", [tab]
  // and tab give one token. String literals stay exact: 'x' against 'X' and 'a b' against 'a  b'
  // must differ, since a changed CHECK or DEFAULT value is a real schema change.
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
  // An unclosed comment or literal yields an empty list, dropping the tokens before it as well, so
  // a cut-off text cannot pass for its readable beginning.
  EXPECT_TRUE(sqlTokens("CREATE TABLE t(a) /* open").empty());
  EXPECT_TRUE(sqlTokens("CREATE TABLE t(a DEFAULT 'open").empty());
  EXPECT_EQ(sqlTokens("a -- to the end"), std::vector<std::string>{"a"});
  // After a bare word, two double quotes open and close an empty identifier, which is kept as an
  // empty token: five tokens here, not three.
  EXPECT_EQ(sqlTokens("x\"\"y\"\"z"), (std::vector<std::string>{"x", "", "y", "", "z"}));
  // A literal keeps its quotes, its doubled quote and its case, while a bracketed name loses the
  // brackets and is lowered. That keeps the literal 'q' apart from the identifier q.
  EXPECT_EQ(sqlTokens("'A''b' [Q]"), (std::vector<std::string>{"'A''b'", "q"}));
}

}  // namespace norva::legacy023::legacy023_test

#include <filesystem>
#include <functional>
#include <limits>
#include <memory>

#include "backend/migrations/catalog.h"
#include "backend/migrations/required_schema.h"
#include "backend/platform/legacy023/digest_line.h"
#include "common/platform/dbmigrate/errors.h"
#include "common/platform/sqlitebackup/backup.h"
#include "testing/legacy023/legacy_db_fixture.h"
#include "testing/temp_dir.h"

namespace norva::legacy023::legacy023_test {

namespace fs = std::filesystem;

// The error with every cause, for failure messages.
std::string Chain(const Error& e) {
  // Goes down the causes depth first, so nested causes follow their parent in the joined text.
  std::string out = e.message();
  for (const Error& c : e.causes()) out += " <- " + Chain(c);
  return out;
}

// Database and backup paths both derive from dir_, so replacing the folder changes both at once. A
// test that loops over cases has to call Fresh before Build, or the cases would share a database
// and their snapshots would add up.
class TransitionTest : public ::testing::Test {
 public:
  std::string Db() const { return dir_->File("pos-edge.db"); }
  std::string Backups() const { return dir_->File("backups"); }
  // A new empty folder for the next case.
  void Fresh() { dir_ = std::make_unique<norva::testing::TempDir>(); }
  dbmigrate::MigrationOptions Owner() {
    // The options take a pointer to the catalogue, so it is static: a plain local would be gone
    // once this method returns.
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
  // A failed build is recorded without ending the test, and the caller goes on with default
  // digests. The extra SQL runs as part of the build, so the returned digests are meant to
  // describe the altered database.
  testing::LegacyDatabase Build(const std::string& extra = "", bool keep_wal = true) {
    auto built = testing::BuildLegacyDatabase(Db(), extra, keep_wal);
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    return built ? *built : testing::LegacyDatabase{};
  }
  std::size_t Snapshots() const {
    // Iterating over an absent folder would throw. A run refused before its backup may not have
    // created the folder, and that counts as zero.
    if (!fs::exists(Backups())) return 0;
    std::size_t n = 0;
    // The comparison adds 1 for a .db file and 0 for anything else, so companion files in the
    // folder are not counted.
    for (const auto& e : fs::directory_iterator(Backups())) n += e.path().extension() == ".db";
    return n;
  }
  std::unique_ptr<norva::testing::TempDir> dir_ = std::make_unique<norva::testing::TempDir>();
};

TEST_F(TransitionTest, MovesTheLegacyDatabaseOntoTheBaselineOnceAndReportsItAfterwards) {
  testing::LegacyDatabase db = Build();
  auto first = legacy023::Run(Context::Background(), db.db_sha256, db.wal_sha256, Owner());
  ASSERT_TRUE(first) << Chain(first.error());
  EXPECT_FALSE(first->AlreadyApplied);
  EXPECT_EQ(first->State.MigrationEngine, "goose-provider-v1");
  // The store is moved onto version 1, the baseline; the catalogue's later files wait for the next
  // start-up's migration.
  EXPECT_EQ(first->State.Plan.CurrentVersion, 1);
  ASSERT_TRUE(first->State.Plan.Pending.has_value());
  EXPECT_FALSE(first->State.Plan.Pending->empty());
  // The snapshot carries the state from before the move, hence 23 here against 1 for the store
  // itself.
  EXPECT_EQ(first->Snapshot.State.Plan.CurrentVersion, 23);
  EXPECT_EQ(Snapshots(), 1u);

  auto after = testing::Digests(Db());
  ASSERT_TRUE(after);
  // The digests are still those taken before the move. A repeated call with the same arguments has
  // to report the finished transition and the first snapshot instead of refusing or making a
  // second one.
  auto second = legacy023::Run(Context::Background(), db.db_sha256, db.wal_sha256, Owner());
  ASSERT_TRUE(second) << Chain(second.error());
  EXPECT_TRUE(second->AlreadyApplied);
  EXPECT_EQ(second->Snapshot.SHA256, first->Snapshot.SHA256);
  EXPECT_EQ(second->Snapshot.Path, first->Snapshot.Path);
  auto again = testing::Digests(Db());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->db_sha256, after->db_sha256);
}

TEST_F(TransitionTest, RefusalsLeaveTheFilesAsTheyWere) {
  // Sixty-four lower-case hex digits have the form of a SHA-256, so these cases fail on the
  // comparison and not on the format.
  const std::string other_sha = std::string(64, 'a');
  struct Case {
    std::string name;
    std::string extra_sql;
    bool keep_wal;
    std::function<void(TransitionTest&, testing::LegacyDatabase&)> prepare;
    std::string_view code;
    // Shows how far the run got: 0 when it was refused before the backup, 1 when the backup was
    // taken and the refusal came after it.
    std::size_t snapshots;
  };
  const std::vector<Case> cases = {
      {"file digest differs", "", true, [&](TransitionTest&, testing::LegacyDatabase& d) { d.db_sha256 = other_sha; },
       dbmigrate::kDevDatabaseIncompatible, 0},
      {"WAL digest differs", "", true, [&](TransitionTest&, testing::LegacyDatabase& d) { d.wal_sha256 = other_sha; },
       dbmigrate::kDevDatabaseIncompatible, 0},
      {"WAL absent without the empty digest", "", false,
       [&](TransitionTest&, testing::LegacyDatabase& d) { d.wal_sha256 = other_sha; }, dbmigrate::kDevDatabaseIncompatible, 0},
      {"upper-case digest", "", true,
       [&](TransitionTest&, testing::LegacyDatabase& d) {
         // The value is the same and only its spelling changes, so this pins that digests must be
         // given in lower case. The cast is needed because toupper is undefined for a negative
         // char.
         for (char& c : d.db_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       dbmigrate::kDevDatabaseIncompatible, 0},
      {"non-empty rollback journal", "", true,
       [&](TransitionTest& t, testing::LegacyDatabase&) { norva::testing::WriteFile(t.Db() + "-journal", "x"); },
       dbmigrate::kDevDatabaseIncompatible, 0},
      {"another node", "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, updated_at) "
       "VALUES ('0190a9e2-7c1d-7b3e-9f20-000000000000', 'rest-1', 'EDGE-2', 'Edge', 'edge-node', 1, 't', 't', 't');"
       "UPDATE edge_node_identity SET node_device_id='0190a9e2-7c1d-7b3e-9f20-000000000000'", true, nullptr, dbmigrate::kDevDatabaseIncompatible, 0},
      {"another cloud", "UPDATE edge_provisioning_state SET cloud_url='https://elsewhere.test/edge'", true, nullptr,
       dbmigrate::kDevDatabaseIncompatible, 0},
      {"one open order",
       "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, table_id, status, table_name, guest_count, "
       "opened_at, created_at, updated_at) SELECT 'ord-2', 'e-ord-2', restaurant_id, device_id, shift_id, table_id, 'open', "
       "table_name, 1, 't', 't', 't' FROM orders WHERE id='ord-1'",
       true, nullptr, dbmigrate::kDBMigrationAdoptionFailed, 1},
      {"a row in halls", "INSERT INTO halls (id, restaurant_id, name, active, created_at, updated_at) VALUES ('h-1', 'rest-1', 'Hall', 1, 't', 't')",
       true, nullptr, dbmigrate::kDBMigrationAdoptionFailed, 1},
      {"a dangling reference", "PRAGMA foreign_keys=OFF; UPDATE employees SET role_id='role-gone'", true, nullptr,
       dbmigrate::kDBSchemaVerificationFailed, 0},
      {"an extra schema object", "CREATE INDEX extra_tables_name ON tables(name)", true, nullptr,
       dbmigrate::kDBMigrationAdoptionFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    testing::LegacyDatabase db = Build(c.extra_sql, c.keep_wal);
    if (c.prepare) c.prepare(*this, db);
    // Taken after prepare, so that the comparison below covers what the run did and not what the
    // case set up.
    auto before = testing::Digests(Db());
    ASSERT_TRUE(before);
    auto run = legacy023::Run(Context::Background(), db.db_sha256, db.wal_sha256, Owner());
    ASSERT_FALSE(run);
    EXPECT_EQ(dbmigrate::CodeOf(run.error()), c.code) << Chain(run.error());
    auto after = testing::Digests(Db());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->db_sha256, before->db_sha256);
    EXPECT_EQ(after->wal_sha256, before->wal_sha256);
    EXPECT_EQ(Snapshots(), c.snapshots);
  }
}

TEST_F(TransitionTest, AbsentWALNeedsTheEmptyDigestAndThenProceeds) {
  testing::LegacyDatabase db = Build("", false);
  // This is the SHA-256 of zero bytes: an absent WAL is declared with the digest of empty content,
  // not with an empty string.
  ASSERT_EQ(db.wal_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto run = legacy023::Run(Context::Background(), db.db_sha256, db.wal_sha256, Owner());
  ASSERT_TRUE(run) << Chain(run.error());
  EXPECT_FALSE(run->AlreadyApplied);
}

// Calls the baseline transition itself with a substitute rewrite, so the operator's file digests
// play no part until the real run at the end.
TEST_F(TransitionTest, FailingOrDanglingRewritesRollBackAndKeepTheSnapshot) {
  struct Case {
    std::string name;
    dbmigrate::TransitionApplyFunc apply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the rewrite fails", [](const Context&, sqldb::Runner&) -> Status { return Fail(Error::New("rewrite refused")); },
       "DB_MIGRATION_ADOPTION_FAILED: storage=pos-backend version=1"},
      {"the rewrite leaves a dangling reference",
       [](const Context& ctx, sqldb::Runner& tx) -> Status {
         // The expected code is that of schema verification, not of a failed rewrite: the update
         // itself must succeed and the dangling role be found by the check that follows.
         NORVA_TRY_VOID(tx.ExecContext(ctx, "UPDATE employees SET role_id='role-gone'"));
         return Ok();
       },
       "DB_SCHEMA_VERIFICATION_FAILED: storage=pos-backend version=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Build();
    auto p = decodeProfile(embeddedProfile());
    ASSERT_TRUE(p);
    auto source = sourceOptions(Owner(), *p);
    ASSERT_TRUE(source);
    auto db = sqldb::Db::Open("sqlite", "file:" + Db());
    ASSERT_TRUE(db);
    (*db)->SetMaxOpenConns(1);
    // SQLite keeps this setting per connection. With the pool held to one connection, the query
    // after the failed run reads the same connection that the transition used.
    ASSERT_TRUE((*db)->ExecContext(Context::Background(), "PRAGMA foreign_keys=ON"));
    auto before = testing::Digests(Db());
    auto run = dbmigrate::TransitionSQLiteBaseline(Context::Background(), db->get(), "orin-vale-pos-legacy023-v1", c.apply,
                                                   *source, Owner());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), c.error) << Chain(run.error());
    // Both start at a value the checks reject, so a scan that writes nothing cannot look like a
    // pass.
    std::int64_t fk = 0, goose = -1;
    EXPECT_TRUE((*db)->QueryRowContext(Context::Background(), "PRAGMA foreign_keys").Scan(fk));
    EXPECT_EQ(fk, 1) << "foreign keys are on again";
    EXPECT_TRUE((*db)->QueryRowContext(Context::Background(),
                                       "SELECT count(*) FROM sqlite_schema WHERE name='goose_db_version'").Scan(goose));
    // The version table of the new engine must be absent, which shows that the rollback took the
    // bookkeeping back along with the rows.
    EXPECT_EQ(goose, 0);
    // Read while the connection is still open, as before was, because closing the last connection
    // can checkpoint the WAL and change both files.
    auto after = testing::Digests(Db());
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->db_sha256, before->db_sha256);
    EXPECT_EQ(after->wal_sha256, before->wal_sha256);
    (void)(*db)->Close();
    EXPECT_EQ(Snapshots(), 1u);
    // The lease is free: the real transition runs now (on the files as the close left them).
    auto now = testing::Digests(Db());
    // Fresh digests are needed, since those from Build may no longer match after the close.
    ASSERT_TRUE(now);
    auto real = legacy023::Run(Context::Background(), now->db_sha256, now->wal_sha256, Owner());
    EXPECT_TRUE(real) << Chain(real.error());
  }
}

TEST(TableDigestTest, FollowsValuesAndTheirTypes) {
  auto mem = sqldb::Db::Open("sqlite", ":memory:");
  ASSERT_TRUE(mem);
  (*mem)->SetMaxOpenConns(1);
  const Context ctx = Context::Background();
  // The columns have no declared type, so SQLite stores the values as given: integer, real, blob,
  // text and NULL all reach the digest. The second name holds a double quote, which fails if the
  // digest's query does not escape it.
  ASSERT_TRUE((*mem)->ExecContext(ctx, "CREATE TABLE t(a, \"b\"\"q\"); INSERT INTO t VALUES (1, 'x'), (2.5, NULL), (x'00ff', 'y')"));
  auto digest_of = [&] {
    auto d = tableDigest(ctx, **mem, "t", {"a", "b\"q"});
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? *d : digest{};
  };
  digest first = digest_of();
  EXPECT_EQ(first.Rows, 3);
  EXPECT_EQ(digest_of(), first);
  ASSERT_TRUE((*mem)->ExecContext(ctx, "UPDATE t SET a='1' WHERE a=1"));  // the same text, another type
  digest retyped = digest_of();
  EXPECT_EQ(retyped.Rows, 3);
  EXPECT_NE(retyped.SHA256, first.SHA256);
  // Puts the integer 1 back first, so the remaining difference from the first digest is 'z' in
  // place of 'y'.
  ASSERT_TRUE((*mem)->ExecContext(ctx, "UPDATE t SET a=1 WHERE a='1'; UPDATE t SET \"b\"\"q\"='z' WHERE \"b\"\"q\"='y'"));
  EXPECT_NE(digest_of().SHA256, first.SHA256);
  // A missing table is an error, not a digest of zero rows that could compare equal to another
  // one.
  EXPECT_FALSE(tableDigest(ctx, **mem, "missing", {"a"}));
}

// An infinite real has no JSON number: the digest names the table and the column instead of hashing
// a line that is no JSON (or one that another value would give too).
TEST(TableDigestTest, RefusesARealThatIsNotFinite) {
  struct Case {
    const char* insert;
    const char* message;
  };
  // 9e999 is beyond the range of a double, so SQLite reads it as infinity. The bad value sits in a
  // different column in each case, which shows that the message names the right one.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (9e999, 1)", "table digest of t: column a holds a real that is not finite (inf)"},
      {"INSERT INTO t VALUES (1, -9e999)", "table digest of t: column b\"q holds a real that is not finite (-inf)"},
  };
  for (const Case& c : cases) {
    auto mem = sqldb::Db::Open("sqlite", ":memory:");
    ASSERT_TRUE(mem);
    (*mem)->SetMaxOpenConns(1);
    const Context ctx = Context::Background();
    ASSERT_TRUE((*mem)->ExecContext(ctx, std::string("CREATE TABLE t(a REAL, \"b\"\"q\" REAL); ") + c.insert));
    auto d = tableDigest(ctx, **mem, "t", {"a", "b\"q"});
    ASSERT_FALSE(d) << c.insert;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

TEST(DigestLineTest, WritesEachStorageClassAsJSON) {
  const std::vector<std::string> columns = {"n", "i", "r", "t", "b"};
  const std::vector<DigestValue> values = {std::monostate{}, std::int64_t{-7}, 2.5, std::string("a\"<\xff"),
                                           std::vector<std::uint8_t>{0x00, 0xff}};
  // The old content must be gone from the result: the writer replaces the line and does not append
  // to it.
  std::string line = "left over";
  ASSERT_TRUE(WriteDigestLine(columns, values, line));
  EXPECT_EQ(line, "[null,-7,2.5,\"a\\\"\\u003c\xef\xbf\xbd\",\"AP8=\"]\n");
  // NaN is tested here because SQLite turns it into NULL on storing, so a table could not deliver
  // it.
  for (double odd : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // A good integer comes first, so the error has to name r and not simply the first column.
    const std::vector<DigestValue> real = {std::int64_t{1}, odd};
    Status written = WriteDigestLine(std::vector<std::string>{"i", "r"}, real, line);
    ASSERT_FALSE(written) << odd;
    EXPECT_NE(written.error().message().find("column r holds a real that is not finite"), std::string::npos);
  }
}

}  // namespace norva::legacy023::legacy023_test
