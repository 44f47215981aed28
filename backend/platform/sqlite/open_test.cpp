/*
 * Checks the runtime gate and OpenWithDriver from the outside, down to the wording of refusals.
 * The gate's table works on hand-built reports and needs no database; the open tests use real
 * files in a temporary folder. The last group shares a fixture that leaves a finished, closed
 * database behind, then holds its lock while the open or the settings run.
 */
#include "backend/platform/sqlite/open.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/platform/sqldb/testing/held_lock_fixture.h"
#include "testing/temp_dir.h"

namespace norva::sqlite::open_test {

// The defaulted settings pass the gate, so each refusal in the table comes from the one value its
// row changes.
RuntimeReport Report(std::string version, std::string journal = "wal", std::int64_t sync = 1, std::int64_t fk = 1,
                     std::int64_t busy = 5000) {
  return RuntimeReport{std::move(version), std::move(journal), sync, fk, busy};
}

TEST(RuntimeGate, VersionAndSettingsTable) {
  // The shared end of the message for a version that reaches the functional minimum but neither
  // the baseline nor a pinned backport.
  const std::string step3 =
      "does not satisfy required production WAL pilot baseline 3.51.3 or pinned backport 3.44.6/3.50.7; functional "
      "minimum is 3.37.0";
  // A backport counts only as an exact match: 3.50.7 passes, while 3.50.8 is neither in the set
  // nor at least 3.51.3 and is refused although it is newer. The journal mode is compared without
  // regard to case, and the busy timeout is a lower bound, so 4999 fails and 60000 passes.
  struct Case {
    RuntimeReport report;
    std::string refusal;  // empty: passes
  } cases[] = {
      {Report("3.51.3"), ""},
      {Report("3.52.0"), ""},
      {Report("4.0.0"), ""},
      {Report("3.54.1"), ""},
      {Report("3.50.7"), ""},
      {Report("3.44.6"), ""},
      {Report("3.50.8"), "sqlite runtime gate failed: sqlite_version 3.50.8 " + step3},
      {Report("3.50.6"), "sqlite runtime gate failed: sqlite_version 3.50.6 " + step3},
      {Report("3.44.7"), "sqlite runtime gate failed: sqlite_version 3.44.7 " + step3},
      {Report("3.45.0"), "sqlite runtime gate failed: sqlite_version 3.45.0 " + step3},
      {Report("3.37.0"), "sqlite runtime gate failed: sqlite_version 3.37.0 " + step3},
      {Report("3.36.9"),
       "sqlite runtime gate failed: sqlite_version 3.36.9 is below functional minimum 3.37.0; required production "
       "WAL pilot baseline is 3.51.3 or pinned backport 3.44.6/3.50.7"},
      {Report("3.51"), "sqlite runtime gate failed: invalid sqlite_version \"3.51\": expected major.minor.patch"},
      {Report("3.51.3", "WAL"), ""},
      {Report("3.51.3", "delete"), "sqlite runtime gate failed: PRAGMA journal_mode = \"delete\", want WAL"},
      {Report("3.51.3", "memory"), "sqlite runtime gate failed: PRAGMA journal_mode = \"memory\", want WAL"},
      {Report("3.51.3", "wal", 2), "sqlite runtime gate failed: PRAGMA synchronous = 2, want 1 (NORMAL)"},
      {Report("3.51.3", "wal", 1, 0), "sqlite runtime gate failed: PRAGMA foreign_keys = 0, want 1 (ON)"},
      {Report("3.51.3", "wal", 1, 1, 4999), "sqlite runtime gate failed: PRAGMA busy_timeout = 4999, want at least 5000"},
      {Report("3.51.3", "wal", 1, 1, 60000), ""},
  };
  for (const auto& c : cases) {
    Status s = ValidateRuntimeReport(c.report);
    if (c.refusal.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() isn't called
      // on a passing status.
      EXPECT_TRUE(s.has_value()) << c.report.SQLiteVersion << " " << c.report.JournalMode << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value()) << c.report.SQLiteVersion;
      EXPECT_EQ(s.error().message(), c.refusal);
    }
  }
}

TEST(RuntimeGate, VersionHelpers) {
  EXPECT_EQ(CompareSQLiteVersions("3.9.0", "3.10.0").value(), -1);  // numeric, not text order
  EXPECT_EQ(CompareSQLiteVersions("3.51.3", "3.51.3").value(), 0);
  EXPECT_FALSE(CompareSQLiteVersions("3.x.1", "3.51.3").has_value());
  EXPECT_FALSE(MeetsWALPilotBaseline("garbage"));
  EXPECT_EQ(PinnedBackportsLabel(), "3.44.6/3.50.7");
}

TEST(OpenWithDriverTest, CreatesTheFolderAndPassesTheGate) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "data" / "nested" / "pos-edge.db").string();
  auto db = OpenWithDriver(path, nullptr);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data" / "nested"));
  auto report = EnsureRuntimeGate(Context::Background(), **db);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->JournalMode, "wal");
  // The SQLite release the tests are linked with; an upgrade of the library has to change this
  // literal.
  EXPECT_EQ(report->SQLiteVersion, "3.54.1");
  EXPECT_EQ(report->ForeignKeys, 1);
  EXPECT_EQ(report->BusyTimeoutMS, 5000);
  EXPECT_EQ(report->Synchronous, 1);
}

// perms::all covers the nine rwx bits, so set-id and sticky bits are left out of the comparison.
std::filesystem::perms ModeOf(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

TEST(OpenWithDriverTest, DatabaseFilesAreOwnerOnlyAndAnExistingFolderKeepsItsBits) {
  using std::filesystem::perms;
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "private");
  std::filesystem::permissions(dir.path() / "private", perms(0700), std::filesystem::perm_options::replace);
  const std::string path = (dir.path() / "private" / "new" / "pos-edge.db").string();
  auto db = OpenWithDriver(path, nullptr);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // The write makes SQLite create the -wal and -shm files; they are checked before Close, as
  // closing the last connection normally removes them.
  ASSERT_TRUE((*db)->ExecContext(Context::Background(), "CREATE TABLE t (x); INSERT INTO t VALUES (1);"));

  EXPECT_EQ(ModeOf(dir.path() / "private"), perms(0700)) << "an existing folder is never widened";
  EXPECT_EQ(ModeOf(dir.path() / "private" / "new"), perms(0700)) << "a folder made here is owner-only";
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(ModeOf(file), perms(0600)) << file;
  }
  ASSERT_TRUE((*db)->Close());
  // A file that exists is opened as it is, its bits untouched.
  std::filesystem::permissions(path, perms(0640), std::filesystem::perm_options::replace);
  // 0640 differs from the 0600 a new file gets, so an open that reset the bits would show.
  auto again = OpenWithDriver(path, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(ModeOf(path), perms(0640));
  ASSERT_TRUE((*again)->Close());
}

TEST(OpenWithDriverTest, BareFileNameCreatesNoFolder) {
  testing::TempDir dir;
  auto previous = std::filesystem::current_path();
  // A bare name has no parent path, so the open skips folder creation and the file lands in the
  // working directory. That directory belongs to the whole process, hence it is put back before an
  // assertion can leave the test.
  std::filesystem::current_path(dir.path());
  auto db = OpenWithDriver("pos-edge.db", nullptr);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "pos-edge.db"));
}

TEST(OpenWithDriverTest, RefusedSettingsCarryTheReport) {
  testing::TempDir dir;
  auto db = OpenWithDriver(dir.File("x.db"), nullptr);
  ASSERT_TRUE(db.has_value());
  auto conn = (*db)->GetConn(Context::Background());
  ASSERT_TRUE(conn.has_value());
  // foreign_keys is a setting of the connection, so the gate has to run on this same conn to see
  // it switched off.
  ASSERT_TRUE(conn->ExecContext(Context::Background(), "PRAGMA foreign_keys = OFF"));
  auto gate = EnsureRuntimeGate(Context::Background(), *conn);
  ASSERT_FALSE(gate.has_value());
  ASSERT_NE(As<RuntimeReport>(gate.error()), nullptr);
  EXPECT_EQ(As<RuntimeReport>(gate.error())->ForeignKeys, 0);
}

// OpenWithDriver takes just the name from the driver; Backup is there to satisfy the interface and
// is not reached.
class NamedDriver final : public sqlitedriver::Driver {
 public:
  Status Backup(const Context&, sqldb::Conn&, const std::string&) const override { return Ok(); }
  std::string Name() const override { return "sqlite3-unregistered"; }
};

TEST(OpenWithDriverTest, UnknownDriverNameFails) {
  testing::TempDir dir;
  NamedDriver driver;
  auto db = OpenWithDriver(dir.File("x.db"), &driver);
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().message().find("unknown driver"), std::string::npos);
}

// Another process holds the database's lock (a backup copy, the database tool, a monitoring read): a
// start waits out a lock of a moment, and one held past the busy timeout ends it naming the file.
class OpenBesideALockTest : public ::testing::Test {
 protected:
  // Leaves a WAL database with an empty table and no open handle, so a test's own open is the one
  // that meets the lock.
  void SetUp() override {
    auto db = OpenWithDriver(path_, nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->ExecContext(ctx_, "CREATE TABLE notes (id INTEGER PRIMARY KEY)"));
    ASSERT_TRUE((*db)->Close());
  }
  testing::TempDir dir_;
  const std::string path_ = dir_.File("data/pos-edge.db");
  const Context ctx_ = Context::Background();
};

TEST_F(OpenBesideALockTest, TheOpenWaitsOutALockOfAMoment) {
  sqldb::testsupport::HeldLock lock(path_);
  ASSERT_TRUE(lock.held());
  // Armed before the open, which blocks this thread while it waits; 1500 ms lies well inside the
  // 5000 ms busy timeout.
  lock.ReleaseAfter(std::chrono::milliseconds(1500));
  auto db = OpenWithDriver(path_, nullptr);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  std::int64_t n = -1;
  EXPECT_TRUE((*db)->QueryRowContext(ctx_, "SELECT count(*) FROM notes").Scan(n));
  EXPECT_EQ(n, 0);
  ASSERT_TRUE((*db)->Close());
}

TEST_F(OpenBesideALockTest, ALockHeldPastTheBusyTimeoutEndsTheOpenNamingTheFile) {
  sqldb::testsupport::HeldLock lock(path_);
  ASSERT_TRUE(lock.held());
  // No release is scheduled, so the wait runs out. The prefix with the path comes from
  // open::Configure, which places the failure in the settings step, before the gate.
  auto db = OpenWithDriver(path_, nullptr);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(), "configure sqlite runtime: " + path_ + ": database is locked");
}

// The settings on a connection opened without a busy timeout (as the pool opens a replacement): the
// busy timeout comes first, so setting the journal mode waits the lock out too.
TEST_F(OpenBesideALockTest, ConfigureRuntimeSetsTheBusyTimeoutBeforeAnythingElse) {
  auto plain = sqldb::Db::Open("sqlite", "file:" + path_);
  ASSERT_TRUE(plain.has_value());
  (*plain)->SetMaxOpenConns(1);
  sqldb::testsupport::HeldLock lock(path_);
  ASSERT_TRUE(lock.held());
  lock.ReleaseAfter(std::chrono::milliseconds(1500));
  Status configured = ConfigureRuntime(ctx_, **plain);
  EXPECT_TRUE(configured.has_value()) << configured.error().message();
  // With the pool limited to one connection, this reads the connection just configured; the busy
  // timeout, synchronous and foreign keys would not carry over to another.
  auto report = EnsureRuntimeGate(ctx_, **plain);
  EXPECT_TRUE(report.has_value()) << report.error().message();
  ASSERT_TRUE((*plain)->Close());
}

}  // namespace norva::sqlite::open_test
