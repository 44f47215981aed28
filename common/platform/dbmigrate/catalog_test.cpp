/*
 * Exercises LoadCatalog on small in-memory folders, from accepted catalogues and the report they
 * give to one refusal per rule, and then checks bind's placeholder rewriting and the texts and
 * codes of migration errors. Load does the wiring, so each test states only files and
 * declarations. Refusals are compared by their full message, which makes these tests depend on the
 * order of the loader's checks as well as on the checks themselves.
 */
#include "common/platform/dbmigrate/catalog.h"

#include <gtest/gtest.h>

#include <utility>

#include "common/platform/dbmigrate/internal.h"
#include "testing/refusal.h"

namespace norva::dbmigrate::catalog_test {

using Files = std::vector<std::pair<std::string, std::string>>;

// Declares kInit's usual file as raw, since that SQL has neither an Up line nor a policy line and
// would be refused without it.
const std::vector<RawMigration> kRawInit{{1, "00001_init.sql", "rollback-safe"}};
const std::string kInit = "CREATE TABLE items(id INTEGER PRIMARY KEY);\n";
const std::string kSecond = "-- +goose Up\n-- norva-pos: forward-only\nCREATE TABLE notes(id INTEGER PRIMARY KEY);\n";

// The tree only points into the strings of files, and it ends with this call. The catalogue can be
// returned because its entries own copies of names and bodies.
Result<Catalog> Load(const Files& files, const std::vector<RawMigration>& raw) {
  std::vector<embed::FileEntry> entries;
  for (const auto& [path, data] : files) entries.push_back({path.c_str(), data.data(), data.size()});
  embed::FileTree tree(entries.data(), entries.size());
  return LoadCatalog(&tree, raw);
}

TEST(LoadCatalog, RawDeclarationAndAnnotatedFileMakeAnOrderedCatalog) {
  // The files come out of order to show the sorting. README.md is dropped for its suffix, and the
  // file under sub must not be listed at all: its path would fail the name pattern and end the
  // load.
  auto catalog = Load({{"00002_notes.sql", kSecond}, {"00001_init.sql", kInit}, {"README.md", "x"}, {"sub/00003_x.sql", "y"}},
                      kRawInit);
  ASSERT_TRUE(catalog) << catalog.error().message();
  ASSERT_EQ(catalog->entries().size(), 2u);
  EXPECT_EQ(catalog->entries()[0].Name, "00001_init.sql");
  EXPECT_TRUE(catalog->entries()[0].raw);
  EXPECT_EQ(catalog->entries()[0].Policy, "rollback-safe");
  EXPECT_EQ(catalog->entries()[1].Version, 2);
  EXPECT_EQ(catalog->entries()[1].Policy, "forward-only");
  EXPECT_EQ(catalog->entries()[1].Checksum, SHA256Hex(kSecond));
  EXPECT_EQ(catalog->entries()[0].Checksum.size(), 64u);

  MigrationInfo info = catalog->Info("pos-backend");
  EXPECT_EQ(info.MigrationEngine, "goose-provider-v1");
  EXPECT_EQ(info.MarkerFormat, "norva-pos-db-migrations-v1");
  EXPECT_EQ(info.MinVersion, 1);
  EXPECT_EQ(info.MaxVersion, 2);
  // Version 1 is rollback-safe, but it is not counted; version 2 alone makes the report
  // forward-only.
  EXPECT_EQ(info.MigrationPolicy, "forward-only");
  EXPECT_EQ(catalog->source().ReadDir(), (std::vector<std::string>{"00001_init.sql", "00002_notes.sql"}));
}

TEST(LoadCatalog, OneFileCatalogReportsNoPolicy) {
  auto catalog = Load({{"00001_init.sql", kInit}}, kRawInit);
  ASSERT_TRUE(catalog);
  MigrationInfo info = catalog->Info("edge-guests");
  EXPECT_EQ(info.MigrationPolicy, "none");
  EXPECT_EQ(info.MaxVersion, 1);
  EXPECT_EQ(info.StorageID, "edge-guests");
}

// With no raw declaration, the load succeeds only if both indented CRLF lines are recognised after
// trimming.
TEST(LoadCatalog, IndentedHeaderLinesWithCarriageReturnsCount) {
  auto catalog = Load({{"00001_init.sql", "   -- +goose Up\r\n\t-- norva-pos: rollback-safe\r\nSELECT 1;\r\n"}}, {});
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_FALSE(catalog->entries()[0].raw);
}

// The two bodies differ by a single carriage return, so the hash must cover the bytes as they are,
// without normalised line ends.
TEST(LoadCatalog, OneChangedByteChangesTheChecksum) {
  auto a = Load({{"00001_init.sql", kInit}}, kRawInit);
  auto b = Load({{"00001_init.sql", "CREATE TABLE items(id INTEGER PRIMARY KEY);\r\n"}}, kRawInit);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->entries()[0].Checksum, b->entries()[0].Checksum);
}

// Each case should stop at the check its message names. The white-space file is declared properly,
// yet it fails as empty because that check comes first. In the absent-file case 00001_a.sql is
// valid by itself, so the load runs to the end of the loop before the unmatched declaration is
// noticed.
TEST(LoadCatalog, RefusesFilesThatBreakTheRules) {
  struct Case {
    const char* name;
    Files files;
    std::vector<RawMigration> raw;
    std::string message;
  } cases[] = {
      {"undeclared raw file", {{"00001_init.sql", kInit}}, {}, "missing Up or policy: 00001_init.sql"},
      {"short number", {{"1_init.sql", kSecond}}, {}, "migration filename must be NNNNN_name.sql: 1_init.sql"},
      {"hyphen", {{"00001-init.sql", kSecond}}, {}, "migration filename must be NNNNN_name.sql: 00001-init.sql"},
      {"two policy lines naming the same policy",
       {{"00001_a.sql", "-- +goose Up\n-- norva-pos: forward-only\n-- norva-pos: forward-only\nSELECT 1;"}},
       {},
       "duplicate migration policy"},
      {"unknown policy word", {{"00001_a.sql", "-- +goose Up\n-- norva-pos: sometimes\nSELECT 1;"}}, {}, "missing Up or policy: 00001_a.sql"},
      {"no up mark", {{"00001_a.sql", "-- norva-pos: forward-only\nSELECT 1;"}}, {}, "missing Up or policy: 00001_a.sql"},
      {"gap", {{"00001_init.sql", kInit}, {"00003_c.sql", kSecond}}, kRawInit, "migration versions must be unique and continuous from 1"},
      {"duplicate version", {{"00001_init.sql", kInit}, {"00001_b.sql", kSecond}}, kRawInit,
       "migration versions must be unique and continuous from 1"},
      {"white space only", {{"00001_init.sql", " \n\t"}}, kRawInit, "empty migration"},
      {"declared file absent", {{"00001_a.sql", kSecond}}, {{2, "00002_b.sql", "rollback-safe"}}, "raw migration is absent"},
      {"bad declaration", {{"00001_init.sql", kInit}}, {{0, "00001_init.sql", "rollback-safe"}}, "invalid raw migration"},
      {"duplicate declaration", {{"00001_init.sql", kInit}}, {kRawInit[0], kRawInit[0]}, "duplicate raw migration"},
      {"nothing", {{"README.md", "x"}}, {}, "empty migration catalog"},
  };
  for (const Case& c : cases) {
    auto catalog = Load(c.files, c.raw);
    ASSERT_FALSE(catalog) << c.name;
    EXPECT_EQ(catalog.error().message(), c.message) << c.name;
  }
  // The null source is refused before the declarations are looked at.
  EXPECT_EQ(testkit::RefusalOf(LoadCatalog(nullptr, {})).message(), "migration source is required");
}

// Postgres placeholders are numbered from $1 in order of appearance; for sqlite3 the text must
// come back unchanged.
TEST(Bind, RewritesPlaceholdersOnlyForPostgres) {
  std::string sql = "INSERT INTO t(a,b,c) VALUES(?,?,?)";
  EXPECT_EQ(dbmigrate::bind("postgres", sql), "INSERT INTO t(a,b,c) VALUES($1,$2,$3)");
  EXPECT_EQ(dbmigrate::bind("sqlite3", sql), sql);
}

TEST(ErrorText, NeverCarriesTheCause) {
  norva::Error err = failure(kDBMigrationFailed, "pos-backend", 1, norva::Error::New("disk I/O error"));
  // The cause, "disk I/O error", must not show in the message; only code, storage id and version
  // do.
  EXPECT_EQ(err.message(), "DB_MIGRATION_FAILED: storage=pos-backend version=1");
  norva::Error lost = failure(kDBMigrationAdoptionFailed, "pos-backend", 1, NewError(kDBMigrationLockLost, "", 0));
  // A lost lock keeps its own code when wrapped as an adoption failure, so a caller can still tell
  // it apart.
  EXPECT_EQ(CodeOf(lost), kDBMigrationLockLost);
  EXPECT_EQ(NewError(kDBMigrationLockFailed, "pos-backend", 0).message(), "DB_MIGRATION_LOCK_FAILED: storage=pos-backend version=0");
}

}  // namespace norva::dbmigrate::catalog_test
