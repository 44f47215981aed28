#include "backend/platform/sqlite/backup.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/testing/pass_through_vfs_fixture.h"
#include "backend/platform/sqlite/testing/slow_disk_vfs.h"
#include "common/platform/sqlitebackup/backup.h"
#include "common/platform/privatefs/testing/fake_privatefs_fixture.h"
#include "common/platform/privatefs/testing/page_cache_fixture.h"
#include "testing/temp_dir.h"

namespace norva::sqlite::backup_test {

namespace fs = std::filesystem;
using privatefs::FakePrivateFS;
using testing::TempDir;

const Context kCtx = Context::Background();
const std::string kStamp = "20250131T235959Z";

mode_t PermsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Time At2025_01_31_235959_750() {
  return Time(std::chrono::sys_days(std::chrono::year(2025) / 1 / 31).time_since_epoch() + std::chrono::hours(23) +
              std::chrono::minutes(59) + std::chrono::seconds(59) + std::chrono::milliseconds(750));
}

std::int64_t CountRows(const std::string& path) {
  auto db = sqldb::Db::Open("sqlite", "file:" + path);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  std::int64_t n = -1;
  if (!db) return n;
  Status s = (*db)->QueryRowContext(kCtx, "SELECT count(*) FROM pins").Scan(n);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return n;
}

// A live database with a few rows, a clock stopped within one second, a captured logger.
class BackupDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path = tmp.File("data/pos.db");
    auto opened = OpenWithDriver(db_path, nullptr);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db = *opened;
    ASSERT_TRUE(db->ExecContext(kCtx, "CREATE TABLE pins (employee TEXT, hash TEXT)").has_value());
    for (const char* employee : {"e0", "e1", "e2"}) {
      ASSERT_TRUE(db->ExecContext(kCtx, "INSERT INTO pins VALUES (?, ?)", {employee, "h"}).has_value());
    }
    log_out = std::make_shared<logging::CaptureWriter>();
    logger = logging::NewJSONLogger(log_out, logging::kLevelInfo);
  }

  BackupEnv Env(privatefs::PrivateFS* fs = nullptr) { return BackupEnv{fs, &clock, logger.get()}; }
  // The log lines of the level.
  std::size_t LinesAt(std::string_view level) const {
    std::size_t n = 0;
    for (const std::string& line : log_out->Lines()) n += nlohmann::json::parse(line)["level"] == level ? 1 : 0;
    return n;
  }

  Result<std::string> Run(const std::string& dir, const std::string& label, const std::string& module,
                          const std::string& current, const std::string& target, privatefs::PrivateFS* pfs = nullptr,
                          const sqlitedriver::Driver* driver = nullptr) {
    return BackupDatabase(kCtx, *db, db_path, dir, label, module, current, target, "test", driver, Env(pfs));
  }

  TempDir tmp;
  std::string db_path;
  std::shared_ptr<sqldb::Db> db;
  clock::FixedClock clock{At2025_01_31_235959_750()};
  std::shared_ptr<logging::CaptureWriter> log_out;
  std::shared_ptr<logging::Logger> logger;
};

TEST_F(BackupDatabaseTest, NamesTable) {
  struct Case {
    std::string label, module, current, target, name;
  } cases[] = {
      {"backup_before_data_load", "pos-backend", "local_snapshot", "cloud_version_42",
       "pos-backend_backup_before_data_load_local_snapshot_to_cloud_version_42_" + kStamp + ".db"},
      {"", "pos-backend", "", "", "pos-backend_backup_" + kStamp + ".db"},
      {" \t ", "pos-backend", "", "", "pos-backend_backup_" + kStamp + ".db"},
      {" after close ", "pos-backend", "", "", "pos-backend_after_close_" + kStamp + ".db"},
      {"копия база", "pos-backend", "", "", "pos-backend_" + std::string(10, '_') + "_" + kStamp + ".db"},
      {"bad\xff" "byte", "pos-backend", "", "", "pos-backend_bad_byte_" + kStamp + ".db"},
      {"v1.2-rc_3", "pos-backend", "", "", "pos-backend_v1.2-rc_3_" + kStamp + ".db"},
      {"load", "pos-backend", "", "v2", "pos-backend_load_unknown_to_v2_" + kStamp + ".db"},
      {"load", "pos-backend", "v1", " ", "pos-backend_load_v1_to_unknown_" + kStamp + ".db"},
      {"load", "pos-backend", "  ", "\t", "pos-backend_load_" + kStamp + ".db"},
      {"load", "", "", "", "unknown_load_" + kStamp + ".db"},
      {"load", "edge guests/1", "", "", "edge_guests_1_load_" + kStamp + ".db"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string dir = tmp.File("names/" + std::to_string(i++));
    Result<std::string> path = Run(dir, c.label, c.module, c.current, c.target);
    ASSERT_TRUE(path.has_value()) << c.name << ": " << path.error().message();
    EXPECT_EQ(*path, dir + "/" + c.name);
    EXPECT_TRUE(fs::is_regular_file(*path)) << *path;
  }
}

TEST_F(BackupDatabaseTest, WritesAPrivateCompleteCopyAndLogsIt) {
  const std::string dir = tmp.File("shared/backups");
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));  // an existing open folder is made private too
  Result<std::string> path = BackupDatabase(kCtx, *db, db_path, dir, " backup_after_cash_session_close ", "pos-backend",
                                            "", "", "cash_session_close:cs-1", nullptr, Env());
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(PermsOf(dir), 0700u);
  EXPECT_EQ(PermsOf(*path), 0600u);
  EXPECT_EQ(PermsOf(tmp.File("shared")), 0755u) << "parents are not touched";
  EXPECT_EQ(CountRows(*path), 3);

  std::vector<std::string> lines = log_out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  nlohmann::ordered_json record = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_EQ(record["msg"], "sqlite online backup создан");
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (auto it = record.begin(); it != record.end(); ++it) {
    if (it.key() != "time" && it.key() != "level" && it.key() != "msg") fields[it.key()] = it.value();
  }
  nlohmann::ordered_json want = {{"operation", "db.backup"},
                                 {"action", "backup_after_cash_session_close"},
                                 {"result", "success"},
                                 {"db_type", "sqlite"},
                                 {"backup_method", "sqlite_online_backup"},
                                 {"db_path", db_path},
                                 {"backup_path", *path},
                                 {"module_name", "pos-backend"},
                                 {"current_version", ""},
                                 {"target_version", ""},
                                 {"reason", "cash_session_close:cs-1"},
                                 {"duration_ms", 0}};
  EXPECT_EQ(fields.dump(), want.dump());
}

// Every outcome reaches the outcome hook under the backup's name; a failure is an ERROR line with
// the cause, not only the caller's warning.
TEST_F(BackupDatabaseTest, EveryOutcomeIsToldAndAFailureIsLoggedAtError) {
  std::vector<sqlitebackup::NamedBackupOutcome> told;
  BackupEnv env = Env();
  env.outcome = [&](const Context&, const sqlitebackup::NamedBackupOutcome& o) { told.push_back(o); };
  const std::string dir = tmp.File("backups");
  Result<std::string> written = BackupDatabase(kCtx, *db, db_path, dir, "backup_after_cash_session_close",
                                               "pos-backend", "", "", "cash_session_close:cs-1", nullptr, env);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // A folder that cannot be made (its parent is a file): refused whoever runs the test, root included.
  const std::string blocker = tmp.File("not-a-folder");
  { std::ofstream(blocker) << "x"; }
  Result<std::string> refused = BackupDatabase(kCtx, *db, db_path, blocker + "/backups", "  ", "pos-backend", "", "",
                                               "cash_session_close:cs-2", nullptr, env);
  ASSERT_FALSE(refused.has_value());

  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].Backup, "backup_after_cash_session_close");
  EXPECT_TRUE(told[0].Succeeded);
  EXPECT_EQ(told[0].Path, *written);
  EXPECT_EQ(told[0].At, clock.Now());
  EXPECT_EQ(told[1].Backup, "backup");
  EXPECT_FALSE(told[1].Succeeded);
  EXPECT_EQ(told[1].Path, "");
  EXPECT_EQ(told[1].Error, refused.error().message());

  std::vector<std::string> lines = log_out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  nlohmann::json failure = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(failure["level"], "ERROR");
  EXPECT_EQ(failure["msg"], "sqlite online backup failed");
  EXPECT_EQ(failure["operation"], "db.backup");
  EXPECT_EQ(failure["action"], "backup");
  EXPECT_EQ(failure["result"], "failed");
  EXPECT_EQ(failure["error_code"], "DB_BACKUP_FAILED");
  EXPECT_EQ(failure["reason"], "cash_session_close:cs-2");
  EXPECT_EQ(failure["error"], refused.error().message());
  EXPECT_FALSE(fs::exists(blocker + "/backups"));
}

TEST_F(BackupDatabaseTest, BlankFolderMeansBackupsBesideTheDatabase) {
  Result<std::string> path = Run("  ", "", "pos-backend", "", "");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, tmp.File("data/backups/pos-backend_backup_" + kStamp + ".db"));
  EXPECT_EQ(PermsOf(tmp.File("data/backups")), 0700u);
  EXPECT_EQ(CountRows(*path), 3);
}

TEST_F(BackupDatabaseTest, ExistingTargetIsNeverOverwritten) {
  const std::string dir = tmp.File("backups");
  Result<std::string> first = Run(dir, "load", "pos-backend", "a", "b");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(db->ExecContext(kCtx, "DELETE FROM pins").has_value());

  clock.Advance(std::chrono::milliseconds(200));  // still the same second
  Result<std::string> second = Run(dir, "load", "pos-backend", "a", "b");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "sqlite backup failed: target already exists: " + *first);
  EXPECT_EQ(CountRows(*first), 3) << "the first copy stays intact";

  // A dangling link in the way counts as something there, and is left alone.
  const std::string link = dir + "/pos-backend_load_" + kStamp + ".db";
  fs::create_symlink(tmp.File("elsewhere.db"), link);
  Result<std::string> third = Run(dir, "load", "pos-backend", "", "");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "sqlite backup failed: target already exists: " + link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(tmp.File("elsewhere.db")));
  EXPECT_EQ(LinesAt("INFO"), 1u) << "only the first run logs a copy";
  EXPECT_EQ(LinesAt("ERROR"), 2u) << "each refused run is an error";
}

TEST_F(BackupDatabaseTest, BlankDatabasePathCreatesNothing) {
  FakePrivateFS fake;
  for (const std::string& blank : {std::string(), std::string(" \t")}) {
    Result<std::string> r = BackupDatabase(kCtx, *db, blank, tmp.File("backups"), "", "pos-backend", "", "", "", nullptr,
                                           Env(&fake));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "sqlite backup failed: db path is required");
  }
  EXPECT_TRUE(fake.CreatedDirs().empty());
  EXPECT_FALSE(fs::exists(tmp.File("backups")));
}

TEST_F(BackupDatabaseTest, PrivacyFailuresLeaveNoCopy) {
  const std::string dir = tmp.File("backups");
  const std::string file = dir + "/pos-backend_backup_" + kStamp + ".db";
  const std::string pending = file + ".tmp";  // the copy is checked before it takes its name
  const Error refused = Error::New("chmod refused");
  struct Case {
    FakePrivateFS::Op op;
    std::string path;
  } cases[] = {{FakePrivateFS::Op::kCreateDirs, dir},
               {FakePrivateFS::Op::kProtectFolder, dir},
               {FakePrivateFS::Op::kProtectFile, pending}};
  for (const Case& c : cases) {
    FakePrivateFS fake;
    fake.Fail(c.op, refused, c.path);
    Result<std::string> r = Run(dir, "", "pos-backend", "", "", &fake);
    ASSERT_FALSE(r.has_value()) << static_cast<int>(c.op);
    EXPECT_TRUE(IsSame(r.error(), refused)) << r.error().message();
    EXPECT_FALSE(fs::exists(file)) << static_cast<int>(c.op);
    EXPECT_FALSE(fs::exists(pending)) << static_cast<int>(c.op);
  }
  EXPECT_EQ(LinesAt("INFO"), 0u);
  EXPECT_EQ(LinesAt("ERROR"), log_out->Lines().size());

  // The file is made private after it is written, the folder before.
  FakePrivateFS fake;
  Result<std::string> ok = Run(dir, "", "pos-backend", "", "", &fake);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  using P = FakePrivateFS::Protection;
  EXPECT_EQ(fake.Protected(), (std::vector<P>{{dir, true}, {pending, false}}));
}

TEST_F(BackupDatabaseTest, LinkedBackupFolderIsRefused) {
  fs::create_directory(tmp.File("real"));
  fs::permissions(tmp.File("real"), fs::perms(0755));
  fs::create_directory_symlink(tmp.File("real"), tmp.File("linked"));
  Result<std::string> r = Run(tmp.File("linked"), "", "pos-backend", "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "snapshot privacy target is unsafe");
  EXPECT_TRUE(fs::is_empty(tmp.File("real")));
  EXPECT_EQ(PermsOf(tmp.File("real")), 0755u);
}

TEST_F(BackupDatabaseTest, NoConnectionWhenTheContextHasEnded) {
  auto [ctx, cancel] = kCtx.WithCancel();
  cancel();
  Result<std::string> r = BackupDatabase(ctx, *db, db_path, tmp.File("backups"), "", "pos-backend", "", "", "", nullptr,
                                         Env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sqlite backup failed: acquire source connection: context canceled");
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  EXPECT_TRUE(fs::is_empty(tmp.File("backups")));
}

// Writes part of a copy with its companions, then stops as a copy cancelled between steps does.
class CancelledMidCopyDriver final : public sqlitedriver::Driver {
 public:
  explicit CancelledMidCopyDriver(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  Status Backup(const Context& ctx, sqldb::Conn&, const std::string& destination_path) const override {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) testing::WriteFile(destination_path + suffix, "partial");
    cancel_();
    return Fail(*ctx.Err());
  }
  std::string Name() const override { return "sqlite"; }

 private:
  CancelFunc cancel_;
};

TEST_F(BackupDatabaseTest, CancelledCopyIsRemovedWithItsCompanions) {
  auto [ctx, cancel] = kCtx.WithCancel();
  CancelledMidCopyDriver driver(cancel);
  const std::string dir = tmp.File("backups");
  testing::WriteFile(dir + "/unrelated.db", "keep");
  Result<std::string> r = BackupDatabase(ctx, *db, db_path, dir, "", "pos-backend", "", "", "", &driver, Env());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"unrelated.db"});
  EXPECT_EQ(LinesAt("INFO"), 0u);
  EXPECT_EQ(LinesAt("ERROR"), 1u);
  // The connection was given back: the database is usable at once.
  EXPECT_EQ(CountRows(db_path), 3);
  EXPECT_TRUE(db->ExecContext(kCtx, "INSERT INTO pins VALUES ('e9', 'h')").has_value());
}

// Looks at the destination when the copy begins, then copies as the default driver does.
class InspectingDriver final : public sqlitedriver::Driver {
 public:
  Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) const override {
    destination = destination_path;
    struct stat st {};
    existed = ::lstat(destination_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    mode = st.st_mode & 07777;
    return sqlitedriver::Default().Backup(ctx, conn, destination_path);
  }
  std::string Name() const override { return "sqlite"; }
  mutable std::string destination;
  mutable bool existed = false;
  mutable mode_t mode = 0;
};

// Under the usual umask the copy is owner-only from its first byte: the file SQLite writes into is
// already 0600 and carries a temporary name; the finished copy has the backup's name, 0600, and
// nothing is left under the temporary one.
TEST_F(BackupDatabaseTest, TheCopyIsPrivateFromItsFirstByteUnderATemporaryName) {
  const mode_t before = ::umask(022);
  InspectingDriver driver;
  const std::string dir = tmp.File("backups");
  Result<std::string> path = Run(dir, "backup_after_cash_session_close", "pos-backend", "", "", nullptr, &driver);
  ::umask(before);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(driver.destination, *path + ".tmp");
  EXPECT_TRUE(driver.existed) << "the copy's file is made before SQLite writes into it";
  EXPECT_EQ(driver.mode, 0600u);
  EXPECT_EQ(PermsOf(*path), 0600u);
  EXPECT_EQ(CountRows(*path), 3);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{fs::path(*path).filename().string()});
}

// A copy that pauses after its first step, telling the parent through a pipe.
class PausingDriver final : public sqlitedriver::Driver {
 public:
  explicit PausingDriver(int fd) : fd_(fd) {}
  Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) const override {
    return sqlitebackup::BackupWithProgress(ctx, conn, destination_path, [this](int, int) {
      const char byte = 'x';
      (void)!::write(fd_, &byte, 1);
      for (;;) ::pause();
    });
  }
  std::string Name() const override { return "sqlite"; }

 private:
  int fd_;
};

// kill -9 in the middle of a copy: no file carries a backup's name, the partial copy is private under
// its temporary name, and the next start removes it (and its side files) with a warning each, leaving
// everything else in the folder alone.
TEST_F(BackupDatabaseTest, AKilledCopyLeavesNoBackupAndTheNextStartRemovesWhatItLeft) {
  // Enough pages for several steps.
  ASSERT_TRUE(db->ExecContext(kCtx, "CREATE TABLE filler (data BLOB);"
                                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                                    "INSERT INTO filler SELECT randomblob(3000) FROM n"));
  const std::string dir = tmp.File("backups");
  fs::create_directories(dir);
  testing::WriteFile(dir + "/unrelated.db", "keep");
  testing::WriteFile(dir + "/migration-pos-backend-0123456789abcdef-ABCD.db.tmp", "the migration runner's");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const mode_t before = ::umask(022);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto own = OpenWithDriver(db_path, nullptr);
    if (!own) ::_exit(3);
    PausingDriver driver(fds[1]);
    (void)BackupDatabase(kCtx, **own, db_path, dir, "backup_after_cash_session_close", "pos-backend", "", "", "cs-1",
                         &driver, BackupEnv{nullptr, &clock, logger.get()});
    ::_exit(4);  // the copy never ends on its own
  }
  ::umask(before);
  ::close(fds[1]);
  char byte = 0;
  const ssize_t got = ::read(fds[0], &byte, 1);
  ::close(fds[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, 1) << "the child never reached its first step";
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string name = "pos-backend_backup_after_cash_session_close_" + kStamp + ".db";
  EXPECT_FALSE(fs::exists(dir + "/" + name)) << "a partial copy under a backup's name";
  ASSERT_TRUE(fs::is_regular_file(dir + "/" + name + ".tmp"));
  EXPECT_EQ(PermsOf(dir + "/" + name + ".tmp"), 0600u);
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(name)) leftovers.push_back(file);
  }

  ASSERT_TRUE(RemoveUnfinishedBackups(kCtx, db_path, dir, Env()).has_value());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"migration-pos-backend-0123456789abcdef-ABCD.db.tmp", "unrelated.db"}));
  std::vector<std::string> lines = log_out->Lines();
  ASSERT_EQ(lines.size(), leftovers.size());
  for (const std::string& line : lines) {
    nlohmann::ordered_json record = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(record["level"], "WARN");
    EXPECT_EQ(record["msg"], "unfinished sqlite backup removed");
    EXPECT_TRUE(record["backup_path"].get<std::string>().starts_with(dir + "/" + name)) << line;
  }
  // The database itself is whole, and a new copy of the same second can be made.
  EXPECT_EQ(CountRows(db_path), 3);
  Result<std::string> again = Run(dir, "backup_after_cash_session_close", "pos-backend", "", "");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, dir + "/" + name);
}

// A copy that starts a terminal's write on another thread at its first step and notes, at each later
// step, whether that write has committed.
class WriterDuringCopyDriver final : public sqlitedriver::Driver {
 public:
  explicit WriterDuringCopyDriver(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)) {}
  ~WriterDuringCopyDriver() override {
    if (writer_.joinable()) writer_.join();
  }
  Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) const override {
    return sqlitebackup::BackupWithProgress(ctx, conn, destination_path, [this](int, int) {
      ++steps;
      if (!writer_.joinable()) {
        writer_ = std::thread([this] {
          written = db_->ExecContext(Context::Background(), "INSERT INTO pins VALUES ('e-during', 'h')").has_value();
          done = true;
        });
        // The writer is in line for the connection before the copy goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (db_->Waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      } else if (done && steps_when_done == 0) {
        steps_when_done = steps;
      }
    });
  }
  std::string Name() const override { return "sqlite"; }
  mutable std::atomic<bool> done{false}, written{false};
  mutable int steps = 0, steps_when_done = 0;

 private:
  std::shared_ptr<sqldb::Db> db_;
  mutable std::thread writer_;
};

// The cash session close runs its backup on the request's context, inside the request's lease scope:
// the copy still takes the pool's connection and hands it over between its steps, so a terminal's
// write commits during the copy, not after it.
TEST_F(BackupDatabaseTest, AWriteCommitsDuringTheCopyOfARequestsBackup) {
  ASSERT_TRUE(db->ExecContext(kCtx, "CREATE TABLE filler (data BLOB);"
                                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                                    "INSERT INTO filler SELECT randomblob(3000) FROM n"));
  sqldb::LeaseScope scope(kCtx, db);
  ASSERT_TRUE(db->QueryRowContext(scope.Ctx(), "SELECT count(*) FROM pins").Err().has_value());  // the scope holds it
  WriterDuringCopyDriver driver(db);
  Result<std::string> path = BackupDatabase(scope.Ctx(), *db, db_path, tmp.File("backups"), "", "pos-backend", "", "",
                                            "", &driver, Env());
  ASSERT_TRUE(path.has_value()) << path.error().message();
  ASSERT_GT(driver.steps, 3);
  EXPECT_GT(driver.steps_when_done, 0) << "the write waited for the whole copy";
  EXPECT_LT(driver.steps_when_done, driver.steps);
  EXPECT_TRUE(driver.written.load());
  EXPECT_EQ(CountRows(*path), 4) << "the write committed before the last step is in the copy";
}

// A copy that notes the pages of each of its steps, and the writes of a slow disk up to each.
class StepRecordingDriver final : public sqlitedriver::Driver {
 public:
  explicit StepRecordingDriver(const testsupport::SlowDisk& disk) : disk_(disk) {}
  Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) const override {
    return sqlitebackup::BackupWithProgress(ctx, conn, destination_path, [this](int remaining, int total) {
      steps.push_back(last_remaining - remaining + (steps.empty() ? total : 0));
      last_remaining = remaining;
      writes_before_last_step = disk_.SlowWrites();
    });
  }
  std::string Name() const override { return "sqlite"; }
  mutable std::vector<int> steps;
  mutable int last_remaining = 0;
  mutable long writes_before_last_step = 0;

 private:
  const testsupport::SlowDisk& disk_;
};

// On a disk where every write of the copy takes 1 ms, 256 pages a step held the connection for a
// quarter of a second: the steps shrink to what the disk writes in about the step's target time, the
// last step (which writes what the copy still holds in memory) included, and the copy is whole.
TEST_F(BackupDatabaseTest, OnASlowDiskTheStepsShrinkToTheirTargetTime) {
  ASSERT_TRUE(db->ExecContext(kCtx, "CREATE TABLE filler (data BLOB);"
                                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 400) "
                                    "INSERT INTO filler SELECT randomblob(3000) FROM n"));
  constexpr std::chrono::microseconds kWrite{1000};
  Result<std::string> path;
  std::vector<int> steps;
  long last_step_writes = 0;
  {
    testsupport::SlowDisk disk({{.name_suffix = std::string(".db") + kUnfinishedBackupSuffix, .write = kWrite}});
    StepRecordingDriver driver(disk);
    path = BackupDatabase(kCtx, *db, db_path, tmp.File("backups"), "", "pos-backend", "", "", "", &driver, Env());
    steps = driver.steps;
    last_step_writes = disk.SlowWrites() - driver.writes_before_last_step;
  }
  ASSERT_TRUE(path.has_value()) << path.error().message();
  ASSERT_FALSE(steps.empty());
  EXPECT_GT(steps.size(), 3u);
  EXPECT_EQ(steps[0], sqlitebackup::kFirstStepPages);
  // From the third step on, each step follows one that wrote about one page a page: a step larger than
  // twice the target's pages holds the connection for more than twice the target.
  const int fitting = static_cast<int>(std::chrono::microseconds(sqlitebackup::kStepTarget) / kWrite);
  for (std::size_t i = 2; i < steps.size(); ++i) EXPECT_LE(steps[i], 2 * fitting) << "step " << i;
  EXPECT_LE(last_step_writes, 2 * fitting) << "the last step wrote the copy's pages held in memory";
  EXPECT_EQ(CountRows(*path), 3);
  auto copy = sqldb::Db::Open("sqlite", "file:" + *path);
  ASSERT_TRUE(copy.has_value());
  std::int64_t filler = 0;
  ASSERT_TRUE((*copy)->QueryRowContext(kCtx, "SELECT count(*) FROM filler").Scan(filler).has_value());
  EXPECT_EQ(filler, 400);
}

// Every sync of a named backup's files while a test watches them: those SQLite makes from inside a
// step of the copy (through a VFS over the default one) and the backup's own, each with whether the
// pool's connection was free at that moment (another statement ran on it) and whether a file had the
// copy's final name yet.
struct SeenSync {
  std::string path;
  bool folder = false;
  bool by_sqlite = false;
  bool connection_free = false;
  bool named = false;
};

class SyncWatch {
 public:
  void Watch(sqldb::Db* db, std::string final_path) {
    std::lock_guard lock(mu_);
    db_ = db;
    final_path_ = std::move(final_path);
    seen_.clear();
    held_seen_ = false;
  }
  void Stop() { Watch(nullptr, ""); }
  bool Watches(const char* name) {
    std::lock_guard lock(mu_);
    return db_ != nullptr && name != nullptr && std::string_view(name).starts_with(final_path_);
  }
  void Saw(const std::string& path, bool folder, bool by_sqlite) {
    std::lock_guard lock(mu_);
    if (db_ == nullptr) return;
    SeenSync s{path, folder, by_sqlite, false, fs::exists(final_path_)};
    // Once the connection was found held, the copy is wrong already: later syncs are not waited for.
    s.connection_free = !held_seen_ && ConnectionFree(*db_);
    held_seen_ = held_seen_ || !s.connection_free;
    seen_.push_back(s);
  }
  std::vector<SeenSync> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // A statement of another thread runs on the pool within a generous bound: nobody holds the
  // connection for the copy meanwhile.
  static bool ConnectionFree(sqldb::Db& db) {
    bool ran = false;
    std::thread reader([&] {
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
      std::int64_t n = 0;
      ran = db.QueryRowContext(ctx, "SELECT count(*) FROM pins").Scan(n).has_value();
      cancel();
    });
    reader.join();
    return ran;
  }

  std::mutex mu_;
  sqldb::Db* db_ = nullptr;
  std::string final_path_;
  std::vector<SeenSync> seen_;
  bool held_seen_ = false;
};
SyncWatch sync_watch;

struct WatchedFile {
  testsupport::PassThroughFile pass;
  const char* name;  // SQLite keeps the name until the file is closed
};
sqlite3_vfs* unwatched_vfs = nullptr;

const sqlite3_io_methods kWatchedMethods = [] {
  sqlite3_io_methods m = testsupport::PassThroughMethods();
  m.xSync = [](sqlite3_file* f, int flags) {
    const char* name = reinterpret_cast<WatchedFile*>(f)->name;
    if (sync_watch.Watches(name)) sync_watch.Saw(name, false, true);
    return testsupport::RealFile(f)->pMethods->xSync(testsupport::RealFile(f), flags);
  };
  return m;
}();

// The watching VFS as the default one for the test's life (the copy's connection opens with the
// default VFS); the one it wraps is the default again afterwards.
class WatchingVfs {
 public:
  WatchingVfs() {
    unwatched_vfs = sqlite3_vfs_find(nullptr);
    vfs_ = *unwatched_vfs;
    vfs_.zName = "norva-backup-sync-watch";
    vfs_.szOsFile = static_cast<int>(sizeof(WatchedFile)) + unwatched_vfs->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      auto* watched = reinterpret_cast<WatchedFile*>(file);
      watched->pass.real = reinterpret_cast<sqlite3_file*>(watched + 1);
      watched->name = name;
      const int rc = unwatched_vfs->xOpen(unwatched_vfs, name, watched->pass.real, flags, out_flags);
      watched->pass.base.pMethods = watched->pass.real->pMethods ? &kWatchedMethods : nullptr;
      return rc;
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~WatchingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(unwatched_vfs, 1);
  }

 private:
  sqlite3_vfs vfs_{};
};

// A cash close on a large day: the copy is synced once, after its last step, with the pool's
// connection given back, and only then takes its name. No step of the copy syncs it (the terminals
// would wait for the whole copy to reach the disk), and nothing is named or reported before its sync.
TEST_F(BackupDatabaseTest, TheCopyIsSyncedWithTheConnectionFreeBeforeItTakesItsName) {
  ASSERT_TRUE(db->ExecContext(kCtx, "CREATE TABLE filler (data BLOB);"
                                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                                    "INSERT INTO filler SELECT randomblob(3000) FROM n"));
  const std::string dir = tmp.File("backups");
  const std::string final_path = dir + "/pos-backend_backup_after_cash_session_close_" + kStamp + ".db";
  WatchingVfs vfs;
  sync_watch.Watch(db.get(), final_path);
  BackupEnv env = Env();
  env.sync = [](const std::string& path, bool folder) {
    sync_watch.Saw(path, folder, false);
    return privatefs::SyncToDisk(path, folder);
  };
  Result<std::string> path = BackupDatabase(kCtx, *db, db_path, dir, "backup_after_cash_session_close", "pos-backend",
                                            "", "", "cash_session_close:cs-1", nullptr, env);
  const std::vector<SeenSync> seen = sync_watch.Seen();
  sync_watch.Stop();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, final_path);

  std::vector<SeenSync> own;
  for (const SeenSync& s : seen) {
    if (s.by_sqlite) {
      EXPECT_TRUE(s.connection_free) << "SQLite synced " << s.path << " inside a step, the connection held";
    } else {
      own.push_back(s);
    }
  }
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0].path, final_path + kUnfinishedBackupSuffix);
  EXPECT_FALSE(own[0].folder);
  EXPECT_TRUE(own[0].connection_free) << "the copy was synced with the connection held";
  EXPECT_FALSE(own[0].named) << "the copy had its name before it was on the disk";
  EXPECT_EQ(own[1].path, dir);
  EXPECT_TRUE(own[1].folder);
  EXPECT_TRUE(own[1].named);
  EXPECT_EQ(CountRows(*path), 3);
}

// A cash close on a large day: when the copy is synced, with the connection given back, the disk has
// written all of it but about its last two steps. A sync of the whole copy at once would hold every
// sync of the database meanwhile (a commit that starts the log over, a checkpoint) behind it, and with
// them the connection that the commit holds.
TEST_F(BackupDatabaseTest, TheCloseFlushFindsOnlyTheCopysLastStepsUnwritten) {
  const std::string dir = tmp.File("backups");
  ASSERT_TRUE(fs::create_directories(dir));
  if (Status readable = privatefs::UnwrittenBytesReadable(dir); !readable) GTEST_SKIP() << readable.error().message();
  ASSERT_TRUE(db->ExecContext(kCtx, "CREATE TABLE filler (data BLOB);"
                                    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                                    "INSERT INTO filler SELECT randomblob(3000) FROM n"));
  const std::int64_t bound = 3 * sqlitebackup::kMaxStepPages * 4096;
  std::vector<std::pair<bool, Result<std::int64_t>>> unwritten;  // (folder, its bytes not yet on the disk)
  BackupEnv env = Env();
  env.sync = [&](const std::string& path, bool folder) {
    unwritten.emplace_back(folder, folder ? Result<std::int64_t>(0) : privatefs::UnwrittenBytes(path));
    return privatefs::SyncToDisk(path, folder);
  };
  Result<std::string> path = BackupDatabase(kCtx, *db, db_path, dir, "backup_after_cash_session_close", "pos-backend",
                                            "", "", "cash_session_close:cs-1", nullptr, env);
  ASSERT_TRUE(path.has_value()) << path.error().message();
  ASSERT_GT(fs::file_size(*path), static_cast<std::uintmax_t>(2 * bound));
  ASSERT_EQ(unwritten.size(), 2u);
  ASSERT_FALSE(unwritten[0].first);
  ASSERT_TRUE(unwritten[0].second.has_value()) << unwritten[0].second.error().message();
  EXPECT_LE(*unwritten[0].second, bound);
  EXPECT_EQ(CountRows(*path), 3);
}

// A copy that cannot be synced never takes its name: the run fails with the sync's error, leaves
// nothing behind, and the connection is back.
TEST_F(BackupDatabaseTest, ACopyThatCannotBeSyncedLeavesNothing) {
  const std::string dir = tmp.File("backups");
  BackupEnv env = Env();
  env.sync = [](const std::string& path, bool) -> Status { return Fail(Errorf("fsync {}: Input/output error", path)); };
  Result<std::string> r = BackupDatabase(kCtx, *db, db_path, dir, "", "pos-backend", "", "", "", nullptr, env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fsync " + dir + "/pos-backend_backup_" + kStamp + ".db.tmp: Input/output error");
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(LinesAt("INFO"), 0u);
  EXPECT_EQ(LinesAt("ERROR"), 1u);
  EXPECT_TRUE(db->ExecContext(kCtx, "INSERT INTO pins VALUES ('e9', 'h')").has_value());
}

TEST_F(BackupDatabaseTest, NoUnfinishedBackupsInAMissingFolderIsNoError) {
  EXPECT_TRUE(RemoveUnfinishedBackups(kCtx, db_path, tmp.File("never-made"), Env()).has_value());
  EXPECT_TRUE(RemoveUnfinishedBackups(kCtx, db_path, "", Env()).has_value());  // "backups" beside the database
  EXPECT_TRUE(log_out->Lines().empty());
}

}  // namespace norva::sqlite::backup_test
