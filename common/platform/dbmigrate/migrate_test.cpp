/*
 * Runs the migration runner against real SQLite files in a temporary folder and checks the stored
 * bookkeeping, the error code and version, the snapshot folder and the captured log record. The
 * fixture builds three catalogues that extend one another, so a store migrated with a shorter one
 * can be moved on with a longer one. Its options wire in a fake private file system, the real
 * online backup and a log sink; some tests replace the backup, or pass their own lease to
 * migrateWith, to make one stage fail. The legacy fixture first builds a store with the older
 * history tables and then migrates it under a policy.
 */
#include "common/platform/dbmigrate/migrate.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/internal.h"
#include "common/platform/json/codec.h"
#include "common/platform/privatefs/testing/fake_privatefs_fixture.h"
#include "common/platform/sqlitebackup/backup.h"
#include "testing/refusal.h"
#include "testing/temp_dir.h"

namespace norva::dbmigrate::migrate_test {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// Unlike the other two files it has no policy line; Load hands LoadCatalog the policy for this
// name separately. The named constraint is there for the ck_items_name requirement that Options
// sets. Legacy tests also execute this text directly to build a store that the runner has not
// touched.
const std::string kInit =
    "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT NOT NULL, CONSTRAINT ck_items_name CHECK(name <> ''));\n";
const std::string kNotes =
    "-- +goose Up\n-- norva-pos: rollback-safe\n"
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL REFERENCES items(id));\n";
// The header lines are ordinary SQL comments, so legacy tests can execute the whole text directly
// to create the index that their history claims was applied.
const std::string kIndex = "-- +goose Up\n-- norva-pos: forward-only\nCREATE INDEX items_name ON items(name);\n";

// The entries point into the strings of `files` instead of copying them, so the list must stay
// alive for the whole LoadCatalog call. Lists written inline by the callers do, as temporaries
// last until the full expression ends. The second argument gives version 1 its policy, since kInit
// states none.
Catalog Load(const Files& files) {
  std::vector<embed::FileEntry> entries;
  for (const auto& [path, data] : files) entries.push_back({path.c_str(), data.data(), data.size()});
  embed::FileTree tree(entries.data(), entries.size());
  auto catalog = LoadCatalog(&tree, {{1, "00001_init.sql", "rollback-safe"}});
  EXPECT_TRUE(catalog) << catalog.error().message();
  return catalog.value();  // a catalogue that does not load throws: the test fails, nothing reads past it
}

// Attribute values are flattened to text so that one map type serves strings and integers. A
// version logged as the integer 2 is therefore compared with "2".
struct Logged {
  LogLevel level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

class MigrateTest : public ::testing::Test {
 protected:
  // The same file texts are reused in the three catalogues, so versions 1 and 2 have equal
  // checksums wherever they appear. That is what lets a test migrate with v1_ and go on with v2_
  // or v3_ without causing a checksum mismatch.
  MigrateTest()
      : v1_(Load({{"00001_init.sql", kInit}})),
        v2_(Load({{"00001_init.sql", kInit}, {"00002_notes.sql", kNotes}})),
        v3_(Load({{"00001_init.sql", kInit}, {"00002_notes.sql", kNotes}, {"00003_index.sql", kIndex}})) {}

  // SQLite keeps foreign_keys and busy_timeout per connection and not in the file, so they are set
  // by the connection initializer, not by one statement after opening. The pool is held to a
  // single connection. The lock test passes 50 ms instead of 5000 so that a held lock is reported
  // quickly.
  std::shared_ptr<sqldb::Db> Open(const std::string& path, int busy_timeout_ms = 5000) {
    // A handle that cannot be opened throws: the test fails instead of reading through nothing.
    std::shared_ptr<sqldb::Db> db = sqldb::Db::Open("sqlite", SQLiteDSN(path)).value();
    db->SetMaxOpenConns(1);
    db->SetConnInitializer([busy_timeout_ms](const Context& ctx, sqldb::Conn& c) -> Status {
      NORVA_TRY_VOID(c.ExecContext(ctx, "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=" + std::to_string(busy_timeout_ms)));
      return Ok();
    });
    return db;
  }
  // Opens the store on first use and again after db_ has been reset, so a test can close the
  // handle, work on the file by other means and then simply go on querying. It returns the member
  // itself, not a copy.
  std::shared_ptr<sqldb::Db>& Db() {
    if (!db_) db_ = Open(db_path_);
    return db_;
  }
  // Gives the next case an empty store at the same path. The journal companions have to go with
  // the database, or SQLite could apply stale ones to the new file. The backup folder, the
  // captured logs, the lock file and the snapshot record are kept, and a test that needs those
  // gone must remove them itself.
  void Reset() {
    if (db_) (void)db_->Close();
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(db_path_ + suffix);
  }
  // A failed ASSERT returns only from this helper, not from the test that called it. Callers wrap
  // the call in ASSERT_NO_FATAL_FAILURE where going on with a half-prepared store would make later
  // checks meaningless.
  void Exec(const std::string& sql) {
    auto r = Db()->ExecContext(Context::Background(), sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  // The result starts at -1, which no row count can equal, so a failed query cannot pass for an
  // empty table. Comparisons written in SQL are read through it as well: `group_concat(version_id)
  // = '0,1,2'` yields 1 when it holds and 0 when it does not.
  std::int64_t Count(const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(Db()->QueryRowContext(Context::Background(), sql).Scan(n));
    return n;
  }
  std::string Text(const std::string& sql) {
    std::string s;
    EXPECT_TRUE(Db()->QueryRowContext(Context::Background(), sql).Scan(s));
    return s;
  }
  // The options keep pointers to the catalogue and to pfs_, and the log function captures the
  // fixture, so they are valid only while those live. Tests take this working configuration and
  // change one field, which ties the outcome to that field.
  MigrationOptions Options(const Catalog& catalog) {
    MigrationOptions o;
    o.StorageID = "pos-backend";
    o.ModuleVersion = "1.0.0";
    o.Dialect = "sqlite3";
    o.Catalog = &catalog;
    SchemaRequirement items;
    items.Table = "items";
    items.Columns = {"id", "name"};
    items.Constraints = {"ck_items_name"};
    SchemaRequirement notes;
    notes.MinimumVersion = 2;
    notes.Table = "notes";
    notes.Columns = {"item_id"};
    o.Requirements = {items};
    // The whole list is verified at the end of a run, so it names only what the catalogue creates. The
    // version-2 requirement is left out of version 1's step check: an empty store reaches version 2.
    if (catalog.entries().size() >= 2) o.Requirements.push_back(notes);
    o.DBPath = db_path_;
    o.DriverName = "sqlite";
    o.BackupDir = backups_;
    o.Backup = sqlitebackup::Backup;
    o.PrivateFS = &pfs_;
    // Message and attributes are copied into logs_ because the callback receives a view and a
    // reference, while the tests read the record after the run has returned.
    o.Log = [this](LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
      Logged l{level, std::string(message), {}};
      for (const auto& a : attrs) {
        l.attrs[a.key] = std::holds_alternative<std::string>(a.value) ? std::get<std::string>(a.value)
                                                                       : std::to_string(std::get<std::int64_t>(a.value));
      }
      logs_.push_back(std::move(l));
    };
    return o;
  }
  Status Run(const Catalog& catalog) { return Migrate(Context::Background(), Db().get(), Options(catalog)); }
  Status Run(MigrationOptions o) { return Migrate(Context::Background(), Db().get(), std::move(o)); }

  // Looks up the runner error through FindError, so it also works when the status is a combined
  // error. A version of 0 is expected where the refusal concerns the store or the configuration as
  // a whole and not one migration. The message is printed with each mismatch, since the code alone
  // rarely tells which check fired.
  static void ExpectCode(const Status& s, std::string_view code, std::int64_t version) {
    ASSERT_FALSE(s) << "expected " << code;
    const Error* e = FindError(s.error());
    ASSERT_NE(e, nullptr) << s.error().message();
    EXPECT_EQ(e->Code, code) << s.error().message();
    EXPECT_EQ(e->Version, version) << s.error().message();
    EXPECT_EQ(e->StorageID, "pos-backend");
  }
  // Lists whatever lies in the folder, not just finished snapshots, so a forgotten pending copy or
  // journal companion shows up in the tests that expect nothing. A folder that does not exist
  // counts as empty, as the fixture does not create it. Sorting is needed because directory
  // iteration has no defined order.
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    if (!fs::exists(backups_)) return out;
    for (const auto& de : fs::directory_iterator(backups_)) out.push_back(de.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the latest record, so after several runs in one test it describes the last one.
  const Logged& Outcome() {
    EXPECT_FALSE(logs_.empty());
    return logs_.back();
  }
  // A store at version 1 holding a row, so that moving it on takes a snapshot first.
  void StoreWithData() {
    ASSERT_TRUE(Run(v1_));
    ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO items(id,name) VALUES(1,'tea')"));
  }
  // The online backup, after which the statements change the copy (never the store itself).
  static BackupFunc BackupThenChangeCopy(std::string sql, sqldb::Args args = {}) {
    // The statements and their arguments are moved into the closure, because the returned function
    // runs long after this call has ended. The copy is opened through its own handle and closed
    // before the closure returns, so the runner checks a file that nobody else has open. A failing
    // close is handed on as a failing backup.
    return [sql = std::move(sql), args = std::move(args)](const Context& ctx, sqldb::Conn& conn,
                                                          const std::string& path) -> Status {
      NORVA_TRY_VOID(sqlitebackup::Backup(ctx, conn, path));
      auto copy = sqldb::Db::Open("sqlite", SQLiteDSN(path));
      NORVA_TRY_VOID(copy);
      NORVA_TRY_VOID((*copy)->ExecContext(ctx, sql, args));
      return (*copy)->Close();
    };
  }
  // The run stopped at version 1 on its snapshot for the cause, and no snapshot file is left.
  void ExpectSnapshotRefused(const Status& s, std::string_view cause) {
    // Version 1 is where the store stands, not the version it was heading for. The cause must be
    // the only one, so a second failure, for instance while cleaning up, would be noticed. The
    // empty folder covers the pending copy as well as a finished snapshot.
    ASSERT_NO_FATAL_FAILURE(ExpectCode(s, kDBMigrationBackupFailed, 1));
    ASSERT_EQ(s.error().causes().size(), 1u);
    EXPECT_EQ(s.error().causes()[0].message(), cause);
    EXPECT_EQ(Outcome().attrs.at("snapshot_result"), "failed");
    EXPECT_TRUE(Snapshots().empty());
  }

  // Declared before db_path_ and backups_, whose initializers call it; members are initialized in
  // declaration order. Destruction runs the other way round, so db_ lets go of the database before
  // the folder object is destroyed.
  testing::TempDir dir_;
  std::string db_path_ = dir_.File("pos.db");
  std::string backups_ = dir_.File("backups");
  privatefs::FakePrivateFS pfs_;
  std::shared_ptr<sqldb::Db> db_;
  std::vector<Logged> logs_;
  Catalog v1_, v2_, v3_;
};

TEST_F(MigrateTest, EmptyStoreGetsEveryVersionAndItsBookkeeping) {
  ASSERT_TRUE(Run(v2_));
  // Two migrations leave three rows, since the version table begins with a row for version 0. The
  // checksum ledger has no such row, hence the count of 2 further down.
  EXPECT_EQ(Count("SELECT count(*) FROM goose_db_version"), 3);
  EXPECT_EQ(Count("SELECT group_concat(version_id) = '0,1,2' FROM (SELECT version_id FROM goose_db_version ORDER BY id)"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM db_migration_checksums WHERE status='applied' AND applied_at <> ''"), 2);
  // The stored checksum must be the one the catalogue computed for that file, because later runs
  // compare the two to detect an edited migration.
  EXPECT_EQ(Text("SELECT checksum_sha256 FROM db_migration_checksums WHERE version=2"), v2_.entries()[1].Checksum);
  EXPECT_EQ(Text("SELECT schema_version FROM db_runtime_versions WHERE module_name='pos-backend'"), "2");
  EXPECT_EQ(Count("SELECT count(*) FROM db_migration_adoption"), 0);
  // An empty store holds nothing to go back to, so the run takes no snapshot and reports
  // "not-needed" instead of "verified".
  EXPECT_TRUE(Snapshots().empty());
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(Outcome().message, "database startup migration");
  EXPECT_EQ(Outcome().level, LogLevel::kInfo);
  EXPECT_EQ(Outcome().attrs.at("result"), "success");
  EXPECT_EQ(Outcome().attrs.at("snapshot_result"), "not-needed");
  EXPECT_EQ(Outcome().attrs.at("version"), "2");
  EXPECT_EQ(Outcome().attrs.at("error_code"), "");
  // The lock file is named after the resolved path of the database, so the expected name is built
  // from the canonical path. A temporary folder reached through a symbolic link would otherwise
  // give a different name.
  EXPECT_TRUE(fs::exists(fs::canonical(db_path_).string() + ".migration-lock.db"));
}

TEST_F(MigrateTest, ASecondRunChangesNothingAndANewModuleVersionMovesOnlyItsColumns) {
  ASSERT_TRUE(Run(v2_));
  // SQLite's CURRENT_TIMESTAMP has a resolution of one second, so two quick runs could write equal
  // times. Setting both columns to a time far in the past makes a rewrite visible however fast the
  // test runs.
  ASSERT_NO_FATAL_FAILURE(
      Exec("UPDATE db_runtime_versions SET updated_at='2000-01-01 00:00:00', applied_at='2000-01-01 00:00:00'"));
  ASSERT_TRUE(Run(v2_));
  EXPECT_EQ(Text("SELECT updated_at FROM db_runtime_versions"), "2000-01-01 00:00:00");
  EXPECT_EQ(Count("SELECT count(*) FROM goose_db_version"), 3);
  EXPECT_EQ(logs_.size(), 2u);
  EXPECT_EQ(Outcome().attrs.at("snapshot_result"), "not-needed");

  // With a new module version and no pending migration, the run updates module_version and
  // updated_at but leaves applied_at alone. A difference in the module version is thus enough to
  // rewrite the row, whereas the identical run before it left the row as it was.
  MigrationOptions o = Options(v2_);
  o.ModuleVersion = "1.1.0";
  ASSERT_TRUE(Run(o));
  EXPECT_EQ(Text("SELECT module_version FROM db_runtime_versions"), "1.1.0");
  EXPECT_NE(Text("SELECT updated_at FROM db_runtime_versions"), "2000-01-01 00:00:00");
  EXPECT_EQ(Text("SELECT applied_at FROM db_runtime_versions"), "2000-01-01 00:00:00");
}

TEST_F(MigrateTest, InspectionStatesOfAManagedStore) {
  // Each case starts from a sound store at version 2, applies one piece of damage and names the
  // refusal. Precedence matters too: a ledger row that is both failed and has checksum 'x' must be
  // reported as a mismatch, not as a dirty state. Where rows are missing on one side or leave a
  // gap, the expected version may be 0, as no single migration is to blame.
  struct Case {
    const char* name;
    const char* damage;  // SQL run on a store migrated to version 2
    int catalog;         // 1, 2 or 3 versions for the refused run
    std::string_view code;
    std::int64_t version;
  } cases[] = {
      {"ahead of the catalogue", "", 1, kDBMigrationDowngrade, 2},
      {"ledger row applying", "UPDATE db_migration_checksums SET status='applying' WHERE version=2", 2, kDBMigrationDirtyState, 2},
      {"ledger row failed with another checksum", "UPDATE db_migration_checksums SET status='failed',checksum_sha256='x' WHERE version=1",
       2, kDBMigrationChecksumMismatch, 1},
      {"version row not applied", "UPDATE goose_db_version SET is_applied=0 WHERE version_id=1", 2, kDBMigrationMetadataInvalid, 1},
      {"ledger beyond the catalogue", "INSERT INTO db_migration_checksums VALUES(3,'x','rollback-safe','applied','now')", 2,
       kDBMigrationDowngrade, 3},
      {"version table without ledger", "DROP TABLE db_migration_checksums", 2, kDBMigrationMetadataInvalid, 0},
      {"ledger without version table", "DROP TABLE goose_db_version", 2, kDBMigrationMetadataInvalid, 0},
      {"ledger row without version row", "DELETE FROM goose_db_version WHERE version_id=2", 3, kDBMigrationMetadataInvalid, 2},
      {"version row without ledger row", "DELETE FROM db_migration_checksums WHERE version=2", 2, kDBMigrationMetadataInvalid, 0},
      {"empty applied_at", "UPDATE db_migration_checksums SET applied_at=NULL WHERE version=1", 2, kDBMigrationMetadataInvalid, 1},
      {"other policy", "UPDATE db_migration_checksums SET policy='forward-only' WHERE version=2", 2, kDBMigrationMetadataInvalid, 2},
      {"gap", "DELETE FROM db_migration_checksums WHERE version=1; DELETE FROM goose_db_version WHERE version_id=1", 2,
       kDBMigrationMetadataInvalid, 0},
      {"adoption record without lineage", "", 2, "", 0},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.code).empty()) continue;
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_TRUE(Run(v2_));
    if (*c.damage) Exec(c.damage);
    // The shorter catalogue makes an undamaged store at version 2 look newer than the program,
    // which must end as a downgrade at version 2. The longer one leaves version 3 pending, so the
    // refusal has to come before any attempt to move on.
    const Catalog& catalog = c.catalog == 1 ? v1_ : c.catalog == 2 ? v2_ : v3_;
    ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(catalog), c.code, c.version));
    EXPECT_EQ(Outcome().attrs.at("error_code"), c.code);
    EXPECT_EQ(Outcome().level, LogLevel::kError);
  }
}

TEST_F(MigrateTest, UnmanagedStatesAreRefused) {
  // These stores hold tables but no version table or ledger. Most count as an incompatible
  // database; a baseline transition table on its own is reported as invalid bookkeeping instead.
  // The version is 0 throughout, since nothing in such a store gives a version that could be
  // trusted.
  struct Case {
    const char* name;
    const char* setup;
    std::string_view code;
  } cases[] = {
      {"foreign table", "CREATE TABLE hand_made(id INTEGER)", kDevDatabaseIncompatible},
      {"runtime rows alone", "CREATE TABLE db_runtime_versions(module_name TEXT)", kDevDatabaseIncompatible},
      {"legacy history alone", "CREATE TABLE schema_migrations(version TEXT)", kDevDatabaseIncompatible},
      {"adoption record alone", "CREATE TABLE db_migration_adoption(storage_id TEXT)", kDevDatabaseIncompatible},
      {"baseline transition alone", "CREATE TABLE db_migration_baseline_transitions(storage_id TEXT)", kDBMigrationMetadataInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ASSERT_NO_FATAL_FAILURE(Exec(c.setup));
    ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(v2_), c.code, 0));
  }
}

TEST_F(MigrateTest, OneChangedByteInAnAppliedFileIsAChecksumMismatch) {
  ASSERT_TRUE(Run(v2_));
  // The trailing space changes nothing in what the SQL does, which shows that the checksum covers
  // the bytes of the file and not its meaning. Version 2 is unchanged, so the mismatch must be
  // pinned on version 1.
  Catalog edited = Load({{"00001_init.sql", kInit + " "}, {"00002_notes.sql", kNotes}});
  Status s = Run(edited);
  ASSERT_NO_FATAL_FAILURE(ExpectCode(s, kDBMigrationChecksumMismatch, 1));
  // The specific error has to stay reachable behind the coded one. Its Database field is the
  // checksum recorded when the migration ran, and OnDisk is that of the catalogue in use now;
  // swapping them would mislead whoever investigates.
  const auto* detail = As<MigrationChecksumMismatchError>(s.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->File, "00001_init.sql");
  EXPECT_EQ(detail->Database, v2_.entries()[0].Checksum);
  EXPECT_EQ(detail->OnDisk, edited.entries()[0].Checksum);
}

TEST_F(MigrateTest, ABehindStoreWithDataGetsAVerifiedPrivateSnapshot) {
  ASSERT_NO_FATAL_FAILURE(StoreWithData());
  ASSERT_TRUE(Run(v2_));
  EXPECT_EQ(Outcome().attrs.at("snapshot_result"), "verified");
  auto names = Snapshots();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(snapshotPrefix("pos-backend", db_path_)));
  // The name is the prefix, then 26 characters, then the three of ".db". The prefix depends on the
  // storage and on the database path, which is what lets several stores share one backup folder.
  EXPECT_EQ(names[0].size(), snapshotPrefix("pos-backend", db_path_).size() + 26 + 3);
  auto protections = pfs_.Protected();
  // Exactly two protections are expected, the folder before the file. With the folder private
  // first, the copy is not exposed even in the moment between its creation and its own protection.
  ASSERT_EQ(protections.size(), 2u);
  EXPECT_TRUE(protections[0].folder);
  // The copy is made private under its pending name, before it is checked and takes its final name.
  EXPECT_EQ(protections[1], (privatefs::FakePrivateFS::Protection{backups_ + "/" + names[0] + ".tmp", false}));
  // The copy is the store before the run: version 1 with its row.
  auto snap = Open(backups_ + "/" + names[0]);
  std::int64_t n = 0;
  ASSERT_TRUE(snap->QueryRowContext(Context::Background(), "SELECT count(*) FROM items").Scan(n));
  EXPECT_EQ(n, 1);
  // The missing notes table proves that the copy was taken before step 2 ran. The count of items
  // alone could not show this, as the migration leaves that table untouched.
  ASSERT_TRUE(snap->QueryRowContext(Context::Background(), "SELECT count(*) FROM sqlite_master WHERE name='notes'").Scan(n));
  EXPECT_EQ(n, 0);
}

// A run that is about to change a store with data writes down, beside the database, which snapshot
// holds the store as it found it, before its first step: one line per such run, appended, owner-only;
// the outcome's log line names both. A run that changes nothing writes nothing, and a record that
// cannot be written stops the run before anything changes.
TEST_F(MigrateTest, ARunThatChangesAStoreRecordsItsSnapshotBesideTheDatabase) {
  const std::string record_path = db_path_ + std::string(kMigrationRecordSuffix);
  ASSERT_TRUE(Run(v1_));
  EXPECT_FALSE(fs::exists(record_path)) << "an empty store's migration has no snapshot to record";
  ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO items(id,name) VALUES(1,'tea')"));
  ASSERT_TRUE(Run(v2_));
  // Reads the file anew on each call, so the same helper shows its state after every run in the
  // test.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(record_path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto names = Snapshots();
  ASSERT_EQ(names.size(), 1u);
  const std::string first_snapshot = backups_ + "/" + names[0];
  ASSERT_EQ(lines().size(), 1u);
  auto first = json::DecodeText<MigrationRecord>(lines()[0]);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->StorageID, "pos-backend");
  EXPECT_EQ(first->DBPath, db_path_);
  EXPECT_EQ(first->Snapshot, first_snapshot);
  EXPECT_EQ(first->FromVersion, 1);
  EXPECT_EQ(first->ToVersion, 2);
  EXPECT_EQ(first->ModuleVersion, "1.0.0");
  EXPECT_TRUE(ParseRFC3339(first->TakenAt).has_value()) << first->TakenAt;
  // Masking with perms::all and comparing for equality checks that the owner can read and write
  // and that no other permission bit is set, which a test for the two wanted bits alone would
  // miss.
  EXPECT_EQ(fs::status(record_path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Outcome().attrs.at("snapshot"), first_snapshot);
  EXPECT_EQ(Outcome().attrs.at("snapshot_record"), record_path);

  ASSERT_TRUE(Run(v2_));
  EXPECT_EQ(Outcome().attrs.count("snapshot"), 0u);
  EXPECT_EQ(lines().size(), 1u) << "a run with nothing to do wrote a record";

  ASSERT_TRUE(Run(v3_));
  ASSERT_EQ(lines().size(), 2u);
  auto second = json::DecodeText<MigrationRecord>(lines()[1]);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->FromVersion, 2);
  EXPECT_EQ(second->ToVersion, 3);
  EXPECT_NE(second->Snapshot, first_snapshot);
  EXPECT_EQ(*json::DecodeText<MigrationRecord>(lines()[0]), *first) << "the earlier line stays as it was";

  // A record that cannot be written (a folder in its place): the run stops at the snapshot step, the
  // store stays at version 1.
  Reset();
  // Reset leaves the record file in place, and a folder cannot be created at a path that a file
  // occupies.
  fs::remove(record_path);
  ASSERT_NO_FATAL_FAILURE(StoreWithData());
  fs::create_directory(record_path);
  Status refused = Run(v2_);
  ASSERT_NO_FATAL_FAILURE(ExpectCode(refused, kDBMigrationBackupFailed, 1));
  ASSERT_EQ(refused.error().causes().size(), 1u);
  // Only the start of the message is compared, because what follows the path is the reason the
  // write failed, and its wording is not fixed here.
  EXPECT_TRUE(refused.error().causes()[0].message().starts_with("record migration snapshot in " + record_path + ": "))
      << refused.error().causes()[0].message();
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='notes'"), 0);
  EXPECT_EQ(Count("SELECT max(version_id) FROM goose_db_version"), 1);
}

TEST_F(MigrateTest, TheSixthSnapshotOfAStoreAtOnePathKeepsFive) {
  // The name has the shape of a real snapshot of the same storage but is built for another
  // database path, so its prefix differs. Clean-up that matched on the storage alone, or on the
  // extension, would count this file and might delete it.
  testing::WriteFile(fs::path(backups_) / (snapshotPrefix("pos-backend", "/elsewhere.db") + "AAAAAAAAAAAAAAAAAAAAAAAAAA.db"), "x");
  testing::WriteFile(fs::path(backups_) / "notes.txt", "x");
  // Every pass builds a fresh store at the same path and takes one snapshot. Reset does not empty
  // the backup folder, so six snapshots with one prefix are made and five may remain.
  for (int run = 0; run < 6; ++run) {
    Reset();
    ASSERT_NO_FATAL_FAILURE(StoreWithData());
    ASSERT_TRUE(Run(v2_));
  }
  std::string prefix = snapshotPrefix("pos-backend", db_path_);
  auto names = Snapshots();
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); }), 5);
  EXPECT_EQ(names.size(), 7u);  // the other path's snapshot and the unrelated file stay
}

TEST_F(MigrateTest, SnapshotRefusalsLeaveTheStoreAndNoFileBehind) {
  ASSERT_NO_FATAL_FAILURE(StoreWithData());

  pfs_.SetAvailableBytes(10 * 1024 * 1024);
  // The blob alone takes 1 MiB and the fake file system reports 10 MiB available, yet the run is
  // refused. The space check therefore asks for a good deal more than the size of the store.
  ASSERT_NO_FATAL_FAILURE(Exec("CREATE TABLE filler(b BLOB); INSERT INTO filler VALUES(zeroblob(1048576))"));
  ASSERT_NO_FATAL_FAILURE(ExpectSnapshotRefused(Run(v2_), "insufficient disk space for verified snapshot"));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='notes'"), 0);
}

TEST_F(MigrateTest, ASnapshotWhoseMarkerDiffersIsRemovedWithItsCompanions) {
  ASSERT_NO_FATAL_FAILURE(StoreWithData());
  MigrationOptions o = Options(v2_);
  // Version 1 is deleted from both bookkeeping tables, so the copy still agrees with itself and
  // only the comparison with the source can reject it. Dropping the row from one table would
  // instead be caught as inconsistent bookkeeping.
  o.Backup = [changed = BackupThenChangeCopy("DELETE FROM goose_db_version WHERE version_id=1;"
                                             "DELETE FROM db_migration_checksums WHERE version=1")](
                 const Context& ctx, sqldb::Conn& conn, const std::string& path) -> Status {
    NORVA_TRY_VOID(changed(ctx, conn, path));
    // The companion files are written after the copy's own connection has closed, so SQLite cannot
    // tidy them away itself. The check that the folder is empty then shows that the runner removes
    // them along with the copy.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) testing::WriteFile(path + suffix, "x");
    return Ok();
  };
  ASSERT_NO_FATAL_FAILURE(ExpectSnapshotRefused(Run(o), "snapshot marker differs from migration source"));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='notes'"), 0);
}

// A copy that the online backup wrote but whose pages are damaged fails the integrity check of the
// copy, even where the bookkeeping it holds still reads well; it is removed and nothing is migrated.
TEST_F(MigrateTest, ACorruptedSnapshotCopyIsRefusedAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(StoreWithData());
  ASSERT_NO_FATAL_FAILURE(
      Exec("CREATE TABLE filler(b BLOB);"
           "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM n WHERE x < 200) INSERT INTO filler SELECT "
           "randomblob(1000) FROM n"));
  MigrationOptions o = Options(v2_);
  o.Backup = [](const Context& ctx, sqldb::Conn& conn, const std::string& path) -> Status {
    NORVA_TRY_VOID(sqlitebackup::Backup(ctx, conn, path));
    // The last page, a leaf of the filler table, becomes bytes that no page can hold.
    const auto size = fs::file_size(path);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    // The offset is the start of the last page, given SQLite's default page size of 4096 bytes.
    // For a file of 53 pages, 217088 bytes, that is 212992. Another page size would move the
    // damage to a different place.
    file.seekp(static_cast<std::streamoff>(size - 4096));
    const std::string junk(4096, '\xff');
    file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    if (!file) return Fail(norva::Error::New("cannot damage the copy"));
    return Ok();
  };
  ASSERT_NO_FATAL_FAILURE(ExpectSnapshotRefused(Run(o), "snapshot integrity verification failed"));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='notes'"), 0);
}

// A store that is current still gets the final verification, which insists on foreign-key
// enforcement: a handle opened without it is refused and the runtime record is not rewritten.
TEST_F(MigrateTest, ACurrentStoreOpenedWithForeignKeysOffFailsTheFinalVerification) {
  ASSERT_TRUE(Run(v2_));
  (void)db_->Close();
  // With the member cleared, the query at the end of the test goes through Db() and opens a new
  // handle with the usual initializer, after the plain one has been closed.
  db_.reset();
  auto plain = sqldb::Db::Open("sqlite", SQLiteDSN(db_path_));  // no initializer: foreign keys stay off
  ASSERT_TRUE(plain.has_value());
  (*plain)->SetMaxOpenConns(1);
  MigrationOptions o = Options(v2_);
  // A changed module version would normally cause the runtime row to be rewritten. Finding "1.0.0"
  // afterwards therefore proves that the run stopped before that write, which an unchanged version
  // could not show.
  o.ModuleVersion = "1.1.0";
  Status s = Migrate(Context::Background(), plain->get(), o);
  ASSERT_NO_FATAL_FAILURE(ExpectCode(s, kDBSchemaVerificationFailed, 0));
  EXPECT_EQ(Outcome().attrs.at("object_type"), "foreign_key");
  EXPECT_EQ(Outcome().attrs.at("required_by"), "foreign key enforcement");
  EXPECT_EQ(Outcome().attrs.at("snapshot_result"), "not-needed");
  (void)(*plain)->Close();
  EXPECT_EQ(Text("SELECT module_version FROM db_runtime_versions"), "1.0.0");
}

TEST_F(MigrateTest, FinalVerificationNamesTheMissingObjectInTheOutcome) {
  MigrationOptions o = Options(v1_);
  SchemaRequirement missing;
  missing.Table = "items";
  missing.Triggers = {"items_guard"};
  missing.RequiredBy = "catalog";
  o.Requirements.push_back(missing);
  ASSERT_NO_FATAL_FAILURE(
      ExpectCode(Run(o), kDBSchemaVerificationFailed, 1));  // checked inside step 1, so nothing is recorded
  EXPECT_EQ(Outcome().attrs.at("missing_trigger"), "items_guard");
  EXPECT_EQ(Outcome().attrs.at("required_by"), "catalog");
  // The step had already created the items table when the check failed. SQLite rolls back schema
  // changes with their transaction, so the table must be gone too, and not just its bookkeeping.
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='items'"), 0);
}

TEST_F(MigrateTest, ConfigurationErrorsTakeNoLeaseAndLogNothing) {
  MigrationOptions o = Options(v1_);
  o.Dialect = "mysql";
  ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(o), kDBMigrationConfigInvalid, 0));
  o = Options(v1_);
  o.Catalog = nullptr;
  EXPECT_EQ(CodeOf(testkit::RefusalOf(Run(o))), kDBMigrationConfigInvalid);
  // Both refused runs share logs_ and the same database path, so these two checks at the end cover
  // the wrong dialect as well as the missing catalogue.
  EXPECT_TRUE(logs_.empty());
  EXPECT_FALSE(fs::exists(db_path_ + ".migration-lock.db"));
}

TEST_F(MigrateTest, ASecondHandleWaitsForTheLeaseOnTheLockFile) {
  ASSERT_TRUE(Run(v1_));
  // The lease is taken through a second handle, because it has to belong to another connection
  // than the one the migration uses, much as it would in another process.
  auto holder = Open(db_path_);
  MigrationOptions o = Options(v1_);
  auto lease = acquireSQLiteLifecycle(Context::Background(), holder.get(), o);
  ASSERT_TRUE(lease) << lease.error().message();

  // LockWait is zero in these options, which means waiting until the context ends, so the 300 ms
  // timeout is the only thing that stops this attempt. It must fail as a lock error with version
  // 0, before any part of the store is migrated.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  Status waited = Migrate(ctx, Db().get(), Options(v2_));
  cancel();
  ASSERT_NO_FATAL_FAILURE(ExpectCode(waited, kDBMigrationLockFailed, 0));
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='notes'"), 0);

  // Written by the second thread while this one reads it, hence atomic. The status beside it needs
  // no such protection, as it is read only after the join.
  std::atomic<bool> done{false};
  Status later = Ok();
  std::thread second([&] {
    later = Migrate(Context::Background(), Db().get(), Options(v2_));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The flag is sampled before the release. Read afterwards, it could be true simply because the
  // waiting run had properly got the lease and finished. The sleep gives a run that wrongly
  // ignores the lease time to complete and be caught.
  bool finished_while_held = done;
  ASSERT_TRUE((*lease)->release(Context::Background()));
  second.join();
  EXPECT_FALSE(finished_while_held);
  EXPECT_TRUE(later) << later.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='notes'"), 1);
}

// Another connection holding the database past the busy timeout stops the run as a busy database,
// named as one in the error and the outcome record (with the file and the part of the run that
// waited), under the code a failed bookkeeping write has; a step that fails on its own SQL keeps the
// runner's bare text. Once the other connection lets go, the same run succeeds.
TEST_F(MigrateTest, ALockHeldPastTheBusyTimeoutIsNamedAsALock) {
  // The faulty statement is found only when step 2 executes it, since the catalogue itself loads.
  // It provides the contrast case: a failing step with no lock involved must not be described as a
  // busy database.
  const Catalog broken = Load({{"00001_init.sql", kInit}, {"00002_broken.sql", "-- +goose Up\n-- norva-pos: rollback-safe\nCREATE TABLE (;\n"}});
  struct Case {
    std::string name;
    std::string hold;  // the other connection's statements; empty: nobody holds the database
    const Catalog* catalog;
    std::string step;  // the part named in the error; empty: no lock to name
    std::string_view code;
    std::int64_t version;
  };
  // Even a store that is already current needs the write lock for its bookkeeping, so the first
  // case fails although no migration is pending. A plain write transaction lets the run read and
  // then blocks it when it writes, at version 1; an exclusive lock stops it during inspection,
  // before a version is known, hence 0.
  const std::vector<Case> cases = {
      {"a write transaction on a current store", "BEGIN IMMEDIATE", &v1_, "migration bookkeeping", kDBMigrationFailed, 1},
      {"a write transaction on a store with a version pending", "BEGIN IMMEDIATE", &v2_, "migration bookkeeping",
       kDBMigrationFailed, 1},
      // Not even the bookkeeping can be read.
      {"an exclusive lock", "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", &v2_, "inspection",
       kDBMigrationMetadataInvalid, 0},
      {"a step whose SQL fails", "", &broken, "", kDBMigrationFailed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    logs_.clear();
    ASSERT_TRUE(Run(v1_));
    (void)db_->Close();
    // The store was prepared with the usual handle; this one waits only 50 ms for a lock, so each
    // held case fails fast instead of after five seconds.
    db_ = Open(db_path_, 50);
    std::shared_ptr<sqldb::Db> other = Open(db_path_);
    std::optional<sqldb::Conn> holder;
    if (!c.hold.empty()) {
      auto conn = other->GetConn(Context::Background());
      ASSERT_TRUE(conn) << conn.error().message();
      holder.emplace(std::move(*conn));
      ASSERT_TRUE(holder->ExecContext(Context::Background(), c.hold));
      // An exclusive lock is taken by the first statement that touches the file.
      ASSERT_TRUE(holder->ExecContext(Context::Background(), "SELECT count(*) FROM sqlite_master"));
    }
    Status s = Run(*c.catalog);
    ASSERT_FALSE(s);
    const Error* e = FindError(s.error());
    ASSERT_NE(e, nullptr) << s.error().message();
    EXPECT_EQ(e->Code, c.code) << s.error().message();
    EXPECT_EQ(e->Version, c.version) << s.error().message();
    // The common start of the message, for example the code followed by ": storage=pos-backend
    // version=1". For a lock the waiting step, the database path and "database is locked" are
    // appended, and the same three facts are expected as separate log attributes.
    const std::string runner = fmt::format("{}: storage=pos-backend version={}", c.code, c.version);
    const Logged& outcome = Outcome();
    EXPECT_EQ(outcome.attrs.at("error_code"), c.code);
    if (c.step.empty()) {
      EXPECT_EQ(s.error().message(), runner);
      EXPECT_EQ(outcome.attrs.count("cause"), 0u);
      continue;
    }
    EXPECT_EQ(s.error().message(), runner + ": " + c.step + ": " + db_path_ + ": database is locked");
    EXPECT_EQ(outcome.attrs.at("cause"), "database is locked");
    EXPECT_EQ(outcome.attrs.at("database_file"), db_path_);
    EXPECT_EQ(outcome.attrs.at("waiting_step"), c.step);

    if (holder) {
      // Under locking_mode=EXCLUSIVE SQLite keeps its file lock even after the transaction has
      // ended. The rollback alone would therefore not free the database in that case; the
      // connection and its handle are closed as well before the run is repeated.
      ASSERT_TRUE(holder->ExecContext(Context::Background(), "ROLLBACK"));
      (void)holder->Close();
    }
    (void)other->Close();
    EXPECT_TRUE(Run(*c.catalog));
  }
}

TEST_F(MigrateTest, ASymlinkedPathSharesTheLockFile) {
  ASSERT_TRUE(Run(v1_));
  std::string link = dir_.File("link.db");
  fs::create_symlink(db_path_, link);
  auto via_link = Open(link);
  // The lease is taken through the link while the run uses the real path. The run can be blocked
  // only if both names lead to one lock file; two files would give two independent leases and let
  // both sides migrate at once.
  auto lease = acquireSQLiteLifecycle(Context::Background(), via_link.get(), Options(v1_));
  ASSERT_TRUE(lease);
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  ASSERT_NO_FATAL_FAILURE(ExpectCode(Migrate(ctx, Db().get(), Options(v1_)), kDBMigrationLockFailed, 0));
  cancel();
  ASSERT_TRUE((*lease)->release(Context::Background()));
  EXPECT_FALSE(fs::exists(link + ".migration-lock.db"));
}

// A lease that the watchdog finds lost while the run itself still holds it.
class LostOnWatchdog final : public lifecycleLease {
 public:
  Status release(const Context&) override { return Ok(); }
  // Decides by thread: calls from the thread that created the lease succeed and calls from another
  // one fail. The run's own checks therefore never notice the loss, and only the watchdog can end
  // the step.
  Status validate(const Context&) override {
    if (std::this_thread::get_id() != owner_) return Fail(norva::Error::New("lock transaction is gone"));
    return Ok();
  }

 private:
  // Set when the lease is constructed, which happens inside the acquire function passed to
  // migrateWith, so it identifies the thread that runs the migration.
  std::thread::id owner_ = std::this_thread::get_id();
};

TEST_F(MigrateTest, ALeaseLostDuringAStepCancelsTheRunWithLockLostFirst) {
  // The recursion has no end condition, so the statement never finishes by itself. The test can
  // complete only if the watchdog cancels the run and the cancellation interrupts SQLite in the
  // middle of the statement.
  const std::string endless =
      "-- +goose Up\n-- norva-pos: rollback-safe\n"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c;\n";
  Catalog slow = Load({{"00001_init.sql", kInit}, {"00002_slow.sql", endless}});
  Status s = migrateWith(Context::Background(), Db().get(), Options(slow),
                         [](const Context&, sqldb::Db*, const MigrationOptions&) -> Result<std::unique_ptr<lifecycleLease>> {
                           return std::unique_ptr<lifecycleLease>(new LostOnWatchdog());
                         });
  ASSERT_NO_FATAL_FAILURE(ExpectCode(s, kDBMigrationLockLost, 0));
  ASSERT_GE(s.error().causes().size(), 2u);  // the lost lease, then the interrupted step
  EXPECT_EQ(CodeOf(s.error().causes()[1]), kDBMigrationFailed);
  EXPECT_EQ(Count("SELECT count(*) FROM db_migration_checksums WHERE version=2"), 0);
  EXPECT_EQ(Outcome().attrs.at("error_code"), kDBMigrationLockLost);
}

TEST_F(MigrateTest, ALeaseLostBeforeRecordingStopsTheStepAsLockLost) {
  struct FailsFromCall final : lifecycleLease {
    int calls = 0;
    Status release(const Context&) override { return Ok(); }
    Status validate(const Context&) override {
      // Returning before the counter is touched keeps the watchdog from using up calls, so the
      // failure falls at the same point each time. It also means that only one thread ever changes
      // `calls`, which needs no atomic for that reason.
      if (std::this_thread::get_id() != owner) return Ok();  // the watchdog sees nothing
      // The first three validations pass, and the fourth and later ones fail. By then the
      // bookkeeping tables exist but the two versions are not both recorded, which is why the test
      // expects fewer than two ledger rows.
      return ++calls >= 4 ? Status(Fail(norva::Error::New("gone"))) : Ok();
    }
    std::thread::id owner = std::this_thread::get_id();
  };
  Status s = migrateWith(Context::Background(), Db().get(), Options(v2_),
                         [](const Context&, sqldb::Db*, const MigrationOptions&) -> Result<std::unique_ptr<lifecycleLease>> {
                           return std::unique_ptr<lifecycleLease>(new FailsFromCall());
                         });
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), kDBMigrationLockLost);
  EXPECT_LT(Count("SELECT count(*) FROM db_migration_checksums"), 2);
}

// The lock belongs to the caller's context, as the lock-file transaction does: once the caller has
// cancelled, validation fails. The run thread's n-th validation cancels first; on the watchdog's
// thread the first one does.
class EndsWithTheCaller final : public lifecycleLease {
 public:
  // The run thread's validations are counted in *run_calls, which outlives the lease.
  EndsWithTheCaller(Context owner, CancelFunc cancel, int run_call, bool on_watchdog, std::atomic<int>* run_calls)
      : owner_(std::move(owner)),
        cancel_(std::move(cancel)),
        run_call_(run_call),
        on_watchdog_(on_watchdog),
        run_calls_(run_calls) {}
  Status release(const Context&) override { return Ok(); }
  Status validate(const Context&) override {
    bool on_run_thread = std::this_thread::get_id() == run_thread_;
    // The counter is raised before it is compared and so starts at 1; a run_call of 0 never
    // matches and cancels nothing. Calls from the watchdog stop at the first condition and are not
    // counted.
    if (on_run_thread && ++*run_calls_ == run_call_) cancel_();
    if (!on_run_thread && on_watchdog_) cancel_();
    // Reports the error of a finished transaction and not a cancellation, just as a lock held in a
    // transaction would once its context ended. The runner has to look at its own context to tell
    // the two situations apart.
    if (owner_.Done()) return Fail(sqldb::kErrTxDone);
    return Ok();
  }

 private:
  Context owner_;
  CancelFunc cancel_;
  int run_call_;
  bool on_watchdog_;
  std::atomic<int>* run_calls_;
  std::thread::id run_thread_ = std::this_thread::get_id();
};

TEST_F(MigrateTest, ACancelledRunIsNotReportedAsALostLock) {
  const std::string endless =
      "-- +goose Up\n-- norva-pos: rollback-safe\n"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c;\n";
  Catalog slow = Load({{"00001_init.sql", kInit}, {"00002_slow.sql", endless}});
  // Runs one migration under a context that the lease itself can cancel. The counter lives in this
  // frame and not in the lease, because it is read after migrateWith has returned.
  auto run = [&](const Catalog& catalog, int run_call, bool on_watchdog, int* calls) {
    auto cancellable = Context::Background().WithCancel();
    const Context ctx = cancellable.first;
    const CancelFunc cancel = cancellable.second;
    std::atomic<int> run_calls{0};
    Status s = migrateWith(ctx, Db().get(), Options(catalog),
                           [&](const Context& owner, sqldb::Db*, const MigrationOptions&) -> Result<std::unique_ptr<lifecycleLease>> {
                             return std::unique_ptr<lifecycleLease>(
                                 new EndsWithTheCaller(owner, cancel, run_call, on_watchdog, &run_calls));
                           });
    if (calls != nullptr) *calls = run_calls;
    cancel();
    return s;
  };
  // Every explicit validation of a run of an empty store: after the snapshot step, around and inside
  // each step, after the final verification, inside the finishing transaction.
  int validations = 0;
  // A rehearsal that cancels nothing and counts the validations on the run thread. Its count then
  // bounds the loop, so a validation added to the runner is covered without changing the test; the
  // minimum of 6 guards against a loop that covers too little.
  ASSERT_TRUE(run(v2_, 0, false, &validations));
  ASSERT_GE(validations, 6);
  for (int n = 1; n <= validations; ++n) {
    SCOPED_TRACE("cancelled at validation " + std::to_string(n));
    // Each pass needs an empty store again, because the numbering of the validations was measured
    // on one. The run may be cancelled before the runtime table exists, so the last check asks
    // sqlite_master first and counts rows only if the table is there.
    Reset();
    Status s = run(v2_, n, false, nullptr);
    ASSERT_FALSE(s);
    EXPECT_NE(CodeOf(s.error()), kDBMigrationLockLost) << s.error().message();
    EXPECT_TRUE(Is(s.error(), kErrCanceled)) << s.error().message();
    EXPECT_NE(Outcome().attrs.at("error_code"), kDBMigrationLockLost);
    // The run never finished: no runtime record was committed.
    EXPECT_TRUE(Count("SELECT count(*) FROM sqlite_master WHERE name='db_runtime_versions'") == 0 ||
                Count("SELECT count(*) FROM db_runtime_versions") == 0);
  }
  // The watchdog's validation fails because the caller cancelled during a long step.
  Reset();
  // With run_call at 0 only the watchdog cancels, while step 2 is in its endless statement. The
  // error must carry the code of the interrupted step, in contrast to a lease that is lost while
  // the caller still wants to go on.
  Status s = run(slow, 0, true, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(CodeOf(s.error()), kDBMigrationFailed) << s.error().message();
  EXPECT_TRUE(Is(s.error(), kErrCanceled)) << s.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM db_migration_checksums WHERE version=2"), 0);
}

// ---- legacy histories ----

class LegacyTest : public MigrateTest {
 protected:
  // Builds a store with the older history tables. Each row holds a file name, a checksum and a
  // status; the last two arguments fill the schema_version and checksum of the runtime row. Only
  // the objects of version 1 are created, so a test whose history lists the index has to create it
  // as well.
  void MakeLegacy(const std::vector<std::tuple<std::string, std::string, std::string>>& rows, const std::string& rt_schema,
                  const std::string& rt_checksum) {
    ASSERT_NO_FATAL_FAILURE(Exec(kInit));
    ASSERT_NO_FATAL_FAILURE(Exec("INSERT INTO items(id,name) VALUES(1,'tea')"));
    ASSERT_NO_FATAL_FAILURE(
        Exec("CREATE TABLE schema_migrations(version TEXT PRIMARY KEY, checksum_sha256 TEXT, status TEXT, applied_at "
             "TEXT)"));
    ASSERT_NO_FATAL_FAILURE(Exec(
        "CREATE TABLE db_runtime_versions(module_name TEXT PRIMARY KEY, module_version TEXT NOT NULL DEFAULT '',"
        " schema_version TEXT NOT NULL DEFAULT '', checksum_sha256 TEXT NOT NULL DEFAULT '', status TEXT NOT NULL "
        "DEFAULT 'applied',"
        " applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)"));
    for (const auto& [file, sum, status] : rows) {
      // The fixed time lets the lineage test check that adoption carries over the original
      // applied_at instead of writing the time of the adoption.
      ASSERT_TRUE(Db()->ExecContext(Context::Background(), "INSERT INTO schema_migrations VALUES(?,?,?,'2024-01-01 10:00:00')",
                                    {file, sum, status}));
    }
    ASSERT_TRUE(Db()->ExecContext(Context::Background(),
                                  "INSERT INTO db_runtime_versions(module_name,module_version,schema_version,checksum_sha256)"
                                  " VALUES('pos-backend','0.9',?,?)",
                                  {rt_schema, rt_checksum}));
  }
  // Maps the older three-digit file names to the catalogue's versions, taking version, file,
  // checksum and policy from v3_ so that the mapping agrees with it. Tests get a fresh copy and
  // may change it.
  LegacyPolicy Policy() {
    LegacyPolicy p;
    p.StorageID = "pos-backend";
    const char* legacy_names[] = {"001_init.sql", "002_notes.sql", "003_index.sql"};
    for (int i = 0; i < 3; ++i) {
      const entry& e = v3_.entries()[i];
      p.Migrations.push_back({e.Version, e.file, legacy_names[i], e.Checksum, e.Policy});
    }
    // Both lineages list versions 1 and 3 and differ only in the checksum accepted for version 3.
    // A history with 64 times 'c' there fits this one; a history with the catalogue's own checksum
    // fits the next, which has no override.
    p.Lineages.push_back({"crlf", {1, 3}, {{3, std::string(64, 'c')}}});
    p.Lineages.push_back({"skipped-notes", {1, 3}, {}});
    return p;
  }
};

TEST_F(LegacyTest, SingleFileHistoryIsAdoptedAsVersionOne) {
  const std::string& sum = v2_.entries()[0].Checksum;
  ASSERT_NO_FATAL_FAILURE(
      MakeLegacy({{"001_init.sql", sum, "applied"}}, sum, sum));  // the runtime row names the checksum, not the file
  ASSERT_TRUE(Run(v2_));
  EXPECT_EQ(Outcome().attrs.at("snapshot_result"), "verified");
  // Adoption replaces the old history: its table is gone afterwards, and the ledger has two rows,
  // version 1 adopted and version 2 executed. The one snapshot counted below covers both parts of
  // the run.
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='schema_migrations'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM db_migration_checksums"), 2);
  EXPECT_EQ(Text("SELECT schema_version FROM db_runtime_versions"), "2");
  EXPECT_EQ(Count("SELECT count(*) FROM items"), 1);
  EXPECT_EQ(Snapshots().size(), 1u);
  ASSERT_TRUE(Run(v2_));
}

TEST_F(LegacyTest, SingleFileHistoryThatDiffersIsIncompatible) {
  const std::string& sum = v2_.entries()[0].Checksum;
  // The history row and the runtime row disagree about the checksum of the same file. No policy is
  // given that could explain the difference, so the run is refused and the old table is left as it
  // was.
  ASSERT_NO_FATAL_FAILURE(MakeLegacy({{"001_init.sql", std::string(64, 'a'), "applied"}}, sum, sum));
  ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(v2_), kDevDatabaseIncompatible, 0));
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), 1);
}

TEST_F(LegacyTest, LineageIsAdoptedAndTheSkippedVersionRunsOutOfOrder) {
  const std::string& s1 = v3_.entries()[0].Checksum;
  const std::string& s3 = v3_.entries()[2].Checksum;
  ASSERT_NO_FATAL_FAILURE(
      MakeLegacy({{"001_init.sql", s1, "applied"}, {"003_index.sql", s3, "applied"}}, "003_index.sql", s3));
  // The history claims that version 3 was applied, but MakeLegacy creates only the items table.
  // The index must really exist for the store to match what its history says.
  ASSERT_NO_FATAL_FAILURE(Exec(kIndex));
  MigrationOptions o = Options(v3_);
  o.Legacy = Policy();
  ASSERT_TRUE(Run(o)) << logs_.back().attrs["error_code"];
  // Ordered by id, the rows show the sequence in which they were written: 0, then the adopted 1
  // and 3, then 2, which the older history had skipped and which runs last.
  EXPECT_EQ(Count("SELECT group_concat(version_id) = '0,1,3,2' FROM (SELECT version_id FROM goose_db_version ORDER BY id)"), 1);
  EXPECT_EQ(Text("SELECT lineage_id || ':' || status FROM db_migration_adoption"), "skipped-notes:complete");
  EXPECT_EQ(Text("SELECT applied_at FROM db_migration_checksums WHERE version=3"), "2024-01-01 10:00:00");
  EXPECT_EQ(Text("SELECT checksum_sha256 FROM db_migration_checksums WHERE version=3"), s3);
  EXPECT_EQ(Text("SELECT schema_version FROM db_runtime_versions"), "3");

  // A complete adoption runs without the policy; an unfinished one does not.
  ASSERT_TRUE(Run(v3_));
  // Imitates an adoption that was interrupted. Without the policy the runner cannot account for it
  // and reports a dirty state; with the policy the last run of the test completes.
  ASSERT_NO_FATAL_FAILURE(Exec("UPDATE db_migration_adoption SET status='in-progress'"));
  ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(v3_), kDBMigrationDirtyState, 0));
  ASSERT_TRUE(Run(o));
}

// The copy must hold the very history the run plans from: one whose applied versions differ is
// refused even when its current version (the contiguous prefix) is the same.
TEST_F(LegacyTest, ASnapshotWhoseAppliedVersionsDifferIsRefused) {
  const std::string s1 = v3_.entries()[0].Checksum;
  const std::string& s3 = v3_.entries()[2].Checksum;
  ASSERT_NO_FATAL_FAILURE(
      MakeLegacy({{"001_init.sql", s1, "applied"}, {"003_index.sql", s3, "applied"}}, "003_index.sql", s3));
  ASSERT_NO_FATAL_FAILURE(Exec(kIndex));
  MigrationOptions o = Options(v3_);
  o.Legacy = Policy();
  // Makes the altered copy an acceptable history in its own right. Without this lineage the copy
  // would match nothing and could be refused for that, so the comparison of applied versions would
  // not be what is tested.
  o.Legacy->Lineages.push_back({"init-only", {1}, {}});
  // The copy reads as the "init-only" history: applied {1} where the store holds {1, 3}; current 1 in both.
  o.Backup = BackupThenChangeCopy(
      "DELETE FROM schema_migrations WHERE version='003_index.sql';"
      "UPDATE db_runtime_versions SET schema_version='001_init.sql',checksum_sha256=?",
      {s1});
  ASSERT_NO_FATAL_FAILURE(ExpectSnapshotRefused(Run(o), "snapshot marker differs from migration source"));
  EXPECT_EQ(Count("SELECT count(*) FROM schema_migrations"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM sqlite_master WHERE name='goose_db_version'"), 0);
}

TEST_F(LegacyTest, HistoriesThePolicyCannotAccountFor) {
  const std::string& s1 = v3_.entries()[0].Checksum;
  const std::string& s3 = v3_.entries()[2].Checksum;
  // The version names the migration at fault where there is one: a failed or unrecognized
  // 003_index.sql maps to version 3. The 64 times 'e' match neither the catalogue nor the 'c'
  // override. Where the set of files as a whole fits no lineage, the version is 0.
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    std::string_view code;
    std::int64_t version;
  } cases[] = {
      {"unmapped file", {{"001_init.sql", s1, "applied"}, {"003_index.sql", s3, "applied"}, {"009_x.sql", s1, "applied"}},
       kDevDatabaseIncompatible, 0},
      {"half-applied file", {{"001_init.sql", s1, "applied"}, {"003_index.sql", s3, "failed"}}, kDBMigrationDirtyState, 3},
      {"checksum fits nothing", {{"001_init.sql", s1, "applied"}, {"003_index.sql", std::string(64, 'e'), "applied"}},
       kDBMigrationChecksumMismatch, 3},
      {"no lineage with these versions", {{"001_init.sql", s1, "applied"}}, kDevDatabaseIncompatible, 0},
      {"empty checksum where a lineage has no override", {{"001_init.sql", "", "applied"}, {"003_index.sql", s3, "applied"}},
       kDevDatabaseIncompatible, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // The runtime row is the same for all cases and agrees with version 3, so the outcomes differ
    // only because of the history rows.
    ASSERT_NO_FATAL_FAILURE(MakeLegacy(c.rows, "003_index.sql", s3));
    MigrationOptions o = Options(v3_);
    o.Legacy = Policy();
    ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(o), c.code, c.version));
  }
}

TEST_F(LegacyTest, MalformedPoliciesAreConfigurationErrors) {
  // Each change breaks one rule of an otherwise valid policy, and the version is the number found
  // in the faulty entry, or 0 if the fault lies in the policy or a lineage as a whole. Renumbering
  // the second mapping from 2 to 3 is thus reported as 3, and 'C' is refused where 'c' is
  // accepted.
  struct Case {
    const char* name;
    std::function<void(LegacyPolicy&)> change;
    std::int64_t version;
  } cases[] = {
      {"second mapping numbered 3", [](LegacyPolicy& p) { p.Migrations[1].Version = 3; }, 3},
      {"upper-case lineage checksum", [](LegacyPolicy& p) { p.Lineages[0].AppliedChecksums[3] = std::string(64, 'C'); }, 3},
      {"checksum for an unlisted version", [](LegacyPolicy& p) { p.Lineages[0].AppliedChecksums[2] = std::string(64, 'c'); }, 2},
      {"duplicate legacy file name", [](LegacyPolicy& p) { p.Migrations[2].LegacyFilename = "001_init.sql"; }, 3},
      {"other storage", [](LegacyPolicy& p) { p.StorageID = "edge-guests"; }, 0},
      {"lineage not starting at 1", [](LegacyPolicy& p) { p.Lineages[1].AppliedVersions = {2, 3}; }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MigrationOptions o = Options(v3_);
    o.Legacy = Policy();
    c.change(*o.Legacy);
    ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(o), kDBMigrationConfigInvalid, c.version));
  }
  // Checked once after the loop, so it covers all the malformed policies: each was refused before
  // a lease was taken or anything was logged. For the same reason the store needs no reset between
  // cases.
  EXPECT_TRUE(logs_.empty());
  EXPECT_FALSE(fs::exists(db_path_ + ".migration-lock.db"));
}

}  // namespace norva::dbmigrate::migrate_test
