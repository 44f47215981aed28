/*
 * Runs the store against real SQLite files in temporary folders and checks three things: the files
 * and their migrations, the numbering and markers of print sends, and the adoption of older
 * stores. Most tests go through StoreFixture, which supplies a migrated store; the lock and legacy
 * tests open their own file so that they control its state beforehand. Several expectations read
 * the tables directly with SQL, so a mistake shared by a write and its matching read still shows.
 */
#include "adapter/store/store.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "adapter/migrations/catalog.h"
#include "adapter/testing/store_fixture.h"
#include "common/platform/dbmigrate/errors.h"
#include "common/platform/sqldb/testing/held_lock_fixture.h"
#include "testing/temp_dir.h"

namespace norva::adapter::store::store_test {

using adapter::testing::StoreFixture;

// At(0) is formatted as 2026-03-01T08:15:02Z, the time the expected strings below are built on.
Time At(int second) { return Time(std::chrono::seconds(1772352902 + second)); }

// The store and the files SQLite makes beside it are the owner's only, whatever the umask allows.
TEST(StoreFiles, AreReadableByTheOwnerOnly) {
  StoreFixture f;
  // The write makes SQLite create the -wal and -shm files. The connection has to stay open for the
  // loop, as closing the last one normally removes them.
  ASSERT_TRUE(f.Db()->ExecContext(Context::Background(), "CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  for (const std::string& file : {f.Path(), f.Path() + "-wal", f.Path() + "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    // The mask keeps the nine permission bits, so a read bit for group or others fails the test
    // just as a missing owner bit does.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600))
        << file;
  }
}

// Stores record the SHA-256 of this file when they apply it, so a single changed byte would put
// them at odds with the catalogue. A schema change therefore belongs in a new file, not in this
// one.
TEST(MigrationFile, IsByteExact) {
  auto file = migrations::Tree().Sub("sqlite").Read("00001_init.sql");
  ASSERT_TRUE(file.has_value());
  const std::string text(*file);
  EXPECT_EQ(text.size(), 1456u);
  // With 37 line feeds, the CRLF copy built below is 1456 + 37 = 1493 bytes long.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 37);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(dbmigrate::SHA256Hex(text), "6bd7709aa9c7bf87fa02cb4c7b8ab5e8e84d9b9aa2f5a70d838bacced55ee6ea");
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // Ties the constant to the file itself: rebuilding the CRLF copy has to give the checksum that
  // Legacy accepts.
  EXPECT_EQ(dbmigrate::SHA256Hex(crlf), kCRLFLineageChecksum);
  auto catalog = Catalog();
  ASSERT_TRUE(catalog.has_value());
  // The baseline, then the file that adds the begun sends' table, with its own policy header.
  ASSERT_EQ(catalog->entries().size(), 2u);
  EXPECT_EQ(catalog->entries()[0].Checksum, dbmigrate::SHA256Hex(text));
  EXPECT_EQ(catalog->entries()[1].Name, "00002_print_send_begun.sql");
  EXPECT_EQ(catalog->entries()[1].Policy, dbmigrate::kPolicyRollbackSafe);
}

TEST(Store, NewStoreHasItsTablesAndAnEmptySequence) {
  StoreFixture f;
  for (const char* name : {"discovered_devices", "print_send_audit", "print_send_state", "print_send_audit_job_id",
                           "print_send_begun"}) {
    // sqlite_master holds indexes as well as tables, so the audit index is checked by the same
    // query.
    EXPECT_EQ(f.Count("SELECT count(*) FROM sqlite_master WHERE name = ?", {name}), 1) << name;
  }
  // SQLite adds a row to sqlite_sequence at the first insert into an AUTOINCREMENT table, so none
  // means that the trail has never been written to.
  EXPECT_EQ(f.Count("SELECT count(*) FROM sqlite_sequence WHERE name = 'print_send_audit'"), 0);
  EXPECT_EQ(f.Text("SELECT module_version FROM db_runtime_versions WHERE module_name = 'windows-printers'"),
            "0.4.0-windows-queue");
  // The next three values are read back through the store's own connection, because two of them
  // would not show in the file.
  EXPECT_EQ(f.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(f.Count("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(f.Count("PRAGMA busy_timeout"), 5000);
  // A second start finds the store migrated.
  EXPECT_TRUE(MigrateDatabase(Context::Background(), f.Db(), f.Path(), "0.4.0-windows-queue", f.Dir().File("backups")));
}

TEST(Store, AttemptsCountUpAndKeepTheFirstMessage) {
  StoreFixture f;
  // The spaces around the job id are trimmed away, which is why the next call, without them,
  // counts as attempt 2 of the same job.
  auto first = f.Store().RecordPrintSendAttempt(Context::Background(), "  job-1 ", "m-1", "usb:a", "failed", "io_error", At(0));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1);
  auto second = f.Store().RecordPrintSendAttempt(Context::Background(), "job-1", "m-2", "usb:b", "sent", "",
                                                 At(0) + std::chrono::milliseconds(500));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, 2);
  auto state = f.Store().GetPrintSendState(Context::Background(), " job-1");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->JobID, "job-1");
  EXPECT_EQ(state->Status, "sent");
  EXPECT_EQ(state->ErrorCode, "");
  EXPECT_EQ(state->Attempts, 2);
  EXPECT_EQ(state->BindingRef, "usb:b");
  EXPECT_EQ(state->FirstMsgID, "m-1");
  EXPECT_EQ(state->LastMsgID, "m-2");
  EXPECT_EQ(state->FirstSeenAt, "2026-03-01T08:15:02Z");
  EXPECT_EQ(state->LastSeenAt, "2026-03-01T08:15:02.5Z");
  // The inner ORDER BY id puts the rows in the order they were written before they are joined into
  // one string.
  EXPECT_EQ(f.Text("SELECT group_concat(attempt_no || ':' || status || ':' || msg_id, ',') FROM "
                   "(SELECT * FROM print_send_audit WHERE job_id = 'job-1' ORDER BY id)"),
            "1:failed:m-1,2:sent:m-2");
  auto unknown = f.Store().GetPrintSendState(Context::Background(), "job-2");
  ASSERT_FALSE(unknown.has_value());
  // An unknown job is told apart by the error's kind, not by an empty state.
  EXPECT_TRUE(Is(unknown.error(), sqldb::kErrNoRows));
}

// A begun send stands for a write that may have put part of the job on paper: the first one stays
// through every failed attempt (a later begin tells it was there), only the message that wrote it can
// drop it, only a "sent" attempt clears it, and it is still there when the store is opened again.
TEST(Store, ABegunSendStaysUntilTheJobIsSentAndOutlivesAReopen) {
  StoreFixture f;
  const Context ctx = Context::Background();
  auto begun = f.Store().BeginPrintSend(ctx, " job-1 ", "m-1", "usb:a", At(0));
  ASSERT_TRUE(begun.has_value());
  EXPECT_FALSE(*begun) << "the first write of the job";
  // Uses the marker's own message id, which shows that a failed attempt leaves the marker even
  // when the same message wrote it.
  ASSERT_TRUE(f.Store().RecordPrintSendAttempt(ctx, "job-1", "m-1", "usb:a", "failed", "io_error", At(0)).has_value());
  begun = f.Store().BeginPrintSend(ctx, "job-1", "m-2", "usb:a", At(0) + std::chrono::seconds(2));
  ASSERT_TRUE(begun.has_value());
  EXPECT_TRUE(*begun) << "the failed write is still begun";
  // Succeeds although it deletes nothing, since the marker belongs to m-1; the query below
  // confirms that both its id and its time are unchanged.
  ASSERT_TRUE(f.Store().DropPrintSendBegun(ctx, "job-1", "m-2").has_value());
  EXPECT_EQ(f.Text("SELECT msg_id || ' ' || begun_at FROM print_send_begun WHERE job_id = 'job-1'"),
            "m-1 2026-03-01T08:15:02Z")
      << "another message's begun send stays as it was";

  // Closing the first handle makes the check below read what is in the file, not what an open
  // connection still holds.
  ASSERT_TRUE(f.Db()->Close().has_value());
  auto db = OpenDatabase(f.Path());
  ASSERT_TRUE(db.has_value());
  Store reopened(*db);
  auto has = reopened.HasPrintSendBegun(ctx, "job-1");
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
  // The marker was written by m-1 and the success is recorded by m-3, so this also shows that
  // clearing ignores the message id.
  ASSERT_TRUE(reopened.RecordPrintSendAttempt(ctx, "job-1", "m-3", "usb:a", "sent", "", At(0)).has_value());
  has = reopened.HasPrintSendBegun(ctx, "job-1");
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has) << "printed whole";
  // A second job covers the remaining way out: the message that began the send takes it back
  // without recording an attempt.
  ASSERT_TRUE(reopened.BeginPrintSend(ctx, "job-2", "m-4", "usb:a", At(0)).has_value());
  ASSERT_TRUE(reopened.DropPrintSendBegun(ctx, "job-2", "m-4").has_value());
  has = reopened.HasPrintSendBegun(ctx, "job-2");
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has) << "its own message drops it";
  (void)(*db)->Close();
}

// Eight threads record ten attempts each for one job. If the count were read outside the write
// lock, two threads could see the same value and return the same number.
TEST(Store, ConcurrentAttemptsOfOneJobGetDistinctNumbers) {
  StoreFixture f;
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::int64_t> numbers;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto n = f.Store().RecordPrintSendAttempt(Context::Background(), "job", "m-" + std::to_string(t), "usb:a",
                                                  "failed", "io_error", At(i));
        ASSERT_TRUE(n.has_value()) << n.error().message();
        // The lock guards only the vector; the store calls themselves overlap freely.
        std::lock_guard lock(mu);
        numbers.push_back(*n);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(numbers.begin(), numbers.end());
  // After sorting, the values must be exactly 1 to 80, so a duplicate or a gap shows up as a value
  // out of place.
  for (int i = 0; i < kThreads * kEach; ++i) EXPECT_EQ(numbers[i], i + 1);
  EXPECT_EQ(f.Count("SELECT attempts FROM print_send_state WHERE job_id = 'job'"), kThreads * kEach);
  // The trail is compared too: 80 distinct numbers there match the 80 attempts in the state row.
  EXPECT_EQ(f.Count("SELECT count(DISTINCT attempt_no) FROM print_send_audit"), kThreads * kEach);
}

TEST(Store, DevicesAreTrimmedCheckedAndLookedUpExactly) {
  StoreFixture f;
  // The fields follow the order of the struct. Spaces surround just the four that are trimmed on
  // the way in: binding ref, queue, driver and port.
  DiscoveredDevice d{" usb:0416:5011:ed6b42e3e5f15d90 ", "usb", "USB", "VID_0416 PID_5011", "USB VID_0416 PID_5011 (USB)",
                     "unconfigured", "2026-03-01T08:15:02Z", "/dev/usb/lp0", "  Kitchen  ", " Generic ", " usb://x "};
  ASSERT_TRUE(f.Store().UpsertDiscoveredDevice(Context::Background(), d).has_value());
  auto got = f.Store().GetDiscoveredDevice(Context::Background(), "usb:0416:5011:ed6b42e3e5f15d90");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->BindingRef, "usb:0416:5011:ed6b42e3e5f15d90");
  EXPECT_EQ(got->QueueName, "Kitchen");
  EXPECT_EQ(got->DriverName, "Generic");
  EXPECT_EQ(got->PortName, "usb://x");
  EXPECT_EQ(got->RawDevicePath, "/dev/usb/lp0");
  // SQLite compares text case by case unless told otherwise, so the upper-case spelling is a
  // different key and finds no row.
  auto other_case = f.Store().GetDiscoveredDevice(Context::Background(), "USB:0416:5011:ED6B42E3E5F15D90");
  ASSERT_FALSE(other_case.has_value());
  EXPECT_TRUE(Is(other_case.error(), sqldb::kErrNoRows));

  d.QueueState = "queue_ready";
  d.QueueName = "Bar";
  // d still carries its untrimmed binding ref, so this also shows that trimming happens before the
  // conflict check: the row is updated, not doubled.
  ASSERT_TRUE(f.Store().UpsertDiscoveredDevice(Context::Background(), d).has_value());
  EXPECT_EQ(f.Text("SELECT queue_state || '|' || queue_name FROM discovered_devices"), "queue_ready|Bar");

  DiscoveredDevice network = d;
  network.BindingRef = "net:1";
  network.Transport = "network";
  // The store does not look at the transport itself; the refusal comes from the database, as does
  // the one for the queue state below.
  EXPECT_FALSE(f.Store().UpsertDiscoveredDevice(Context::Background(), network).has_value());
  DiscoveredDevice bad_state = d;
  bad_state.BindingRef = "usb:2";
  bad_state.QueueState = "ready";
  EXPECT_FALSE(f.Store().UpsertDiscoveredDevice(Context::Background(), bad_state).has_value());
  // The count is still 1, so neither refused device left a row behind.
  EXPECT_EQ(f.Count("SELECT count(*) FROM discovered_devices"), 1);
}

// The database tool holds the store's lock: a start waits out a lock of a moment, and one held past
// the busy time-out ends it naming the file.
TEST(StoreOpen, WaitsOutALockOfAMomentAndNamesTheFileOfOneHeldLonger) {
  norva::testing::TempDir dir;
  const std::string path = dir.File("windows-printers.db");
  {
    // Creates the database first, so that the lock is taken on an existing store as it would be at
    // a later start.
    auto db = OpenDatabase(path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->ExecContext(Context::Background(), "CREATE TABLE t (x)"));
    ASSERT_TRUE((*db)->Close());
  }
  {
    sqldb::testsupport::HeldLock lock(path);
    ASSERT_TRUE(lock.held());
    // 1500 ms is well inside the 5000 ms busy timeout, so the open has to wait and then succeed.
    lock.ReleaseAfter(std::chrono::milliseconds(1500));
    auto db = OpenDatabase(path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->Close());
  }
  // This lock is not released before the open below, so the attempt runs into the full timeout and
  // fails.
  sqldb::testsupport::HeldLock lock(path);
  ASSERT_TRUE(lock.held());
  auto db = OpenDatabase(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "configure printer SQLite: " + path + ": database is locked");
}

// A store an earlier release made: today's tables with the history kept as "001_init.sql".
class LegacyStore {
 public:
  // Builds the old layout by hand: the tables from today's first migration, one print row as data
  // to preserve, and the earlier bookkeeping tables. The checksum argument goes into both history
  // rows and is what decides between adoption and refusal.
  explicit LegacyStore(const std::string& checksum) : path_(dir_.File("windows-printers.db")) {
    auto db = OpenDatabase(path_);
    EXPECT_TRUE(db.has_value());
    db_ = *db;
    auto body = migrations::Tree().Sub("sqlite").Read("00001_init.sql");
    Exec(std::string(*body));
    // The values are positional, so they must match the column order of the table in the migration
    // file.
    Exec("INSERT INTO print_send_state VALUES ('old-job','usb:a','sent','',1,'m','m','t','t')");
    Exec("CREATE TABLE schema_migrations(version TEXT PRIMARY KEY, checksum_sha256 TEXT, status TEXT, applied_at TEXT)");
    Exec("CREATE TABLE db_runtime_versions(module_name TEXT PRIMARY KEY, module_version TEXT NOT NULL DEFAULT '', "
         "schema_version TEXT NOT NULL DEFAULT '', checksum_sha256 TEXT NOT NULL DEFAULT '', status TEXT NOT NULL "
         "DEFAULT 'applied', applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, updated_at TEXT NOT NULL DEFAULT "
         "CURRENT_TIMESTAMP)");
    EXPECT_TRUE(db_->ExecContext(Context::Background(),
                                 "INSERT INTO schema_migrations VALUES ('001_init.sql', ?, 'applied', '2025-01-01 10:00:00')",
                                 {checksum}));
    EXPECT_TRUE(db_->ExecContext(Context::Background(),
                                 "INSERT INTO db_runtime_versions (module_name, module_version, schema_version, "
                                 "checksum_sha256) VALUES ('windows-printers', '0.3.0', '001_init.sql', ?)",
                                 {checksum}));
  }
  ~LegacyStore() { (void)db_->Close(); }
  void Exec(const std::string& sql) {
    auto r = db_->ExecContext(Context::Background(), sql);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  }
  Status Migrate() { return MigrateDatabase(Context::Background(), db_, path_, "0.4.0-windows-queue", dir_.File("backups")); }
  std::int64_t Count(std::string_view sql) {
    // Starts at -1, which count(*) cannot return, so a failed query is not mistaken for an empty
    // table.
    std::int64_t n = -1;
    EXPECT_TRUE(db_->QueryRowContext(Context::Background(), sql).Scan(n).has_value()) << sql;
    return n;
  }

 private:
  // Members are destroyed in reverse order, so the database handle goes before the folder that
  // holds its file. path_ is built from dir_, which is another reason for dir_ to come first.
  norva::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<sqldb::Db> db_;
};

// The SHA-256 of the migration file with CRLF line ends, as the stores of that copy recorded it.
std::string CRLFChecksum() {
  // Computed from the file and not copied from kCRLFLineageChecksum, so the adoption test works
  // with what a CRLF copy would really have recorded.
  std::string crlf;
  const std::string_view file = migrations::Tree().Sub("sqlite").Read("00001_init.sql").value_or("");
  for (char c : file) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return dbmigrate::SHA256Hex(crlf);
}

TEST(Legacy, BothLineagesAreAdoptedAndAnyOtherChecksumIsRefused) {
  const std::string lf = Catalog()->entries()[0].Checksum;
  struct Case {
    std::string name;
    std::string checksum;
    std::string code;  // empty: adopted
  } cases[] = {
      {"line feeds", lf, ""},
      {"carriage returns", CRLFChecksum(), ""},
      {"another copy", std::string(64, 'e'), std::string(dbmigrate::kDBMigrationChecksumMismatch)},
  };
  for (const auto& c : cases) {
    // A fresh store per case, because a successful migration removes the old history that the next
    // case needs.
    LegacyStore legacy(c.checksum);
    Status s = legacy.Migrate();
    if (c.code.empty()) {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().message();
      // Adoption has three signs: the old history table is gone, version 1 is recorded in the new
      // one, and the existing print row is still there.
      EXPECT_EQ(legacy.Count("SELECT count(*) FROM sqlite_master WHERE name = 'schema_migrations'"), 0) << c.name;
      EXPECT_EQ(legacy.Count("SELECT count(*) FROM db_migration_checksums WHERE version = 1"), 1) << c.name;
      EXPECT_EQ(legacy.Count("SELECT count(*) FROM print_send_state"), 1) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(dbmigrate::CodeOf(s.error()), c.code) << s.error().message();
      // A refusal must leave the store as it was: the old history keeps its row and the new
      // bookkeeping table has not been created.
      EXPECT_EQ(legacy.Count("SELECT count(*) FROM schema_migrations"), 1) << c.name;
      EXPECT_EQ(legacy.Count("SELECT count(*) FROM sqlite_master WHERE name = 'db_migration_checksums'"), 0) << c.name;
    }
  }
}

// Checks the policy as plain data, without a database, so a wrong name or lineage is reported
// directly and not as a failed migration.
TEST(Legacy, PolicyNamesTheCatalogueEntry) {
  auto catalog = Catalog();
  ASSERT_TRUE(catalog.has_value());
  dbmigrate::LegacyPolicy p = Legacy(*catalog);
  EXPECT_EQ(p.StorageID, "windows-printers");
  ASSERT_EQ(p.Migrations.size(), 1u);
  EXPECT_EQ(p.Migrations[0].LegacyFilename, "001_init.sql");
  EXPECT_EQ(p.Migrations[0].Filename, "00001_init.sql");
  ASSERT_EQ(p.Lineages.size(), 2u);
  EXPECT_EQ(p.Lineages[1].ID, "orin-vale-printers-001-crlf");
  // The map is keyed by migration version, so at(1) is the checksum accepted for the first file; a
  // missing key would throw and fail the test.
  EXPECT_EQ(p.Lineages[1].AppliedChecksums.at(1), kCRLFLineageChecksum);
}

}  // namespace norva::adapter::store::store_test
