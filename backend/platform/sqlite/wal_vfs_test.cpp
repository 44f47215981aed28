#include "backend/platform/sqlite/wal_vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/checkpointer.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/testing/pass_through_vfs_fixture.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "common/platform/base/strings.h"
#include "common/platform/sqldb/sqldb.h"
#include "testing/temp_dir.h"

namespace norva::sqlite::wal_vfs_test {

using namespace std::chrono_literals;

// A raw connection with the back-end's log settings, on the default VFS or the one named.
class Connection {
 public:
  explicit Connection(const std::string& path, const char* vfs = nullptr) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
    // The busy timeout first: another connection opening the log at the same time holds it briefly.
    EXPECT_EQ(Exec("PRAGMA busy_timeout = 5000; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"), SQLITE_OK);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // The first column of the first row, as text ("" when there is none or the statement fails).
  std::string Text(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      if (const unsigned char* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // A row of about 8,000 bytes: two pages of log.
  int Insert(int id) {
    return Exec("INSERT INTO notes (id, text) VALUES (" + std::to_string(id) + ", printf('%.8000c', 'a'))");
  }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class WalVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterWalVfs();
    Connection setup(path_);
    ASSERT_EQ(setup.Exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"), SQLITE_OK);
  }
  testing::TempDir dir_;
  const std::string path_ = dir_.File("wal.db");
};

TEST_F(WalVfsTest, IsTheDefaultOnceRegistered) {
  // A new SQLite version is taken in once its writes of log frames are checked and the pin moved.
  ASSERT_EQ(std::string_view(sqlite3_libversion()), kWalVfsSQLiteVersion);
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "norva-wal");
  // Opening the back-end's database registers it too.
  auto db = OpenWithDriver(dir_.File("open.db"), nullptr);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_STREQ(sqlite3_vfs_find(nullptr)->zName, "norva-wal");
}

// A transaction larger than the page cache writes its pages into the log before it commits and reads
// them back from there; a savepoint rolled back and then the whole transaction rolled back leave the
// log to be written over by the next one.
TEST_F(WalVfsTest, ReadsItsOwnWritesWithinATransaction) {
  Connection conn(path_);
  ASSERT_EQ(conn.Exec("PRAGMA cache_size = 5"), SQLITE_OK);
  ASSERT_EQ(conn.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  for (int id = 1; id <= 200; ++id) ASSERT_EQ(conn.Insert(id), SQLITE_OK);
  EXPECT_EQ(conn.Text("SELECT count(*) || ' ' || sum(length(text)) FROM notes"), "200 1600000");
  ASSERT_EQ(conn.Exec("SAVEPOINT part"), SQLITE_OK);
  ASSERT_EQ(conn.Exec("UPDATE notes SET text = 'short' WHERE id <= 100"), SQLITE_OK);
  EXPECT_EQ(conn.Text("SELECT sum(length(text)) FROM notes"), std::to_string(100 * 5 + 100 * 8000));
  ASSERT_EQ(conn.Exec("ROLLBACK TO part"), SQLITE_OK);
  EXPECT_EQ(conn.Text("SELECT sum(length(text)) FROM notes"), "1600000");
  ASSERT_EQ(conn.Exec("COMMIT"), SQLITE_OK);

  ASSERT_EQ(conn.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  for (int id = 201; id <= 400; ++id) ASSERT_EQ(conn.Insert(id), SQLITE_OK);
  EXPECT_EQ(conn.Text("SELECT count(*) FROM notes"), "400");
  ASSERT_EQ(conn.Exec("ROLLBACK"), SQLITE_OK);
  ASSERT_EQ(conn.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
  for (int id = 401; id <= 450; ++id) ASSERT_EQ(conn.Insert(id), SQLITE_OK);
  ASSERT_EQ(conn.Exec("COMMIT"), SQLITE_OK);

  Connection other(path_);
  EXPECT_EQ(other.Text("SELECT count(*) || ' ' || min(id) || ' ' || max(id) FROM notes WHERE id > 200"), "50 401 450");
  EXPECT_EQ(other.Text("SELECT count(*) FROM notes"), "250");
  EXPECT_EQ(other.Text("PRAGMA integrity_check"), "ok");
}

// A reader on another connection sees every commit as soon as it is made, and nothing of a transaction
// that is still open or rolled back, also while a checkpointer copies the log and it starts over.
TEST_F(WalVfsTest, AnotherConnectionSeesExactlyTheCommittedData) {
  Connection writer(path_);
  Connection reader(path_);
  ASSERT_EQ(writer.Exec("PRAGMA cache_size = 5"), SQLITE_OK);
  for (int id = 1; id <= 300; ++id) {
    ASSERT_EQ(writer.Insert(id), SQLITE_OK);
    ASSERT_EQ(reader.Text("SELECT count(*) || ' ' || max(id) || ' ' || sum(length(text)) FROM notes"),
              std::to_string(id) + " " + std::to_string(id) + " " + std::to_string(id * 8000));
    if (id % 50 == 0) {
      // A transaction larger than the writer's cache, open while the reader looks, then rolled back.
      ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
      for (int extra = 0; extra < 30; ++extra) ASSERT_EQ(writer.Insert(100000 + extra), SQLITE_OK);
      EXPECT_EQ(reader.Text("SELECT count(*) FROM notes"), std::to_string(id));
      ASSERT_EQ(writer.Exec("ROLLBACK"), SQLITE_OK);
      EXPECT_EQ(reader.Text("SELECT count(*) FROM notes"), std::to_string(id));
    }
    if (id % 100 == 0) {
      // The log is copied and starts over at the next commit.
      ASSERT_EQ(sqlite3_wal_checkpoint_v2(reader.raw(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr),
                SQLITE_OK);
    }
  }
  EXPECT_EQ(reader.Text("PRAGMA integrity_check"), "ok");
}

// A reader on another thread, looking while the commits are made, finds every commit whole: the log
// index counts a frame only once it is in the file.
TEST_F(WalVfsTest, AReaderOnAnotherThreadFindsEveryCommitWhole) {
  constexpr int kCommits = 400;
  std::atomic<bool> done{false};
  std::atomic<int> failed_commits{0};
  std::thread writing([&] {
    {
      Connection writer(path_);
      for (int id = 1; id <= kCommits; ++id) failed_commits += writer.Insert(id) == SQLITE_OK ? 0 : 1;
    }
    done = true;
  });
  Connection reader(path_);
  int looks = 0, last = 0, wrong = 0;
  for (bool finished = false; !finished;) {
    finished = done;  // one more look after the last commit
    const std::string seen = reader.Text("SELECT count(*) || ' ' || coalesce(sum(length(text)), 0) FROM notes");
    const int rows = seen.empty() ? -1 : std::stoi(seen);
    if (rows < last || seen != std::to_string(rows) + " " + std::to_string(rows * 8000)) {
      ++wrong;
      ADD_FAILURE() << "read " << Quote(seen) << " after " << last << " rows";
      if (wrong > 5) break;
    }
    last = std::max(last, rows);
    ++looks;
  }
  writing.join();
  EXPECT_EQ(failed_commits, 0);
  EXPECT_EQ(last, kCommits);
  EXPECT_EQ(wrong, 0) << "of " << looks << " reads";
  EXPECT_EQ(reader.Text("PRAGMA integrity_check"), "ok");
}

// A VFS over the default one whose writes to the log fail while failing is set, counting them.
std::atomic<bool> failing{false};
std::atomic<int> failed_writes{0};
sqlite3_vfs* default_vfs = nullptr;

struct FailingFile {
  testsupport::PassThroughFile pass;
  bool log;
};

const sqlite3_io_methods kFailingMethods = [] {
  sqlite3_io_methods m = testsupport::PassThroughMethods();
  m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    if (reinterpret_cast<FailingFile*>(f)->log && failing) {
      ++failed_writes;
      return SQLITE_IOERR_WRITE;
    }
    return testsupport::RealFile(f)->pMethods->xWrite(testsupport::RealFile(f), p, n, o);
  };
  return m;
}();

// The log-gathering VFS over the failing one.
const char* GatheringOverFailingVfs() {
  static const char* name = [] {
    static sqlite3_vfs failing_vfs = [] {
      default_vfs = sqlite3_vfs_find("unix");
      sqlite3_vfs v = *default_vfs;
      v.zName = "norva-wal-test-failing";
      v.szOsFile = static_cast<int>(sizeof(FailingFile)) + default_vfs->szOsFile;
      v.pNext = nullptr;
      v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
        auto* f = reinterpret_cast<FailingFile*>(file);
        f->pass.real = reinterpret_cast<sqlite3_file*>(f + 1);
        f->log = (flags & SQLITE_OPEN_WAL) != 0;
        const int rc = default_vfs->xOpen(default_vfs, name, f->pass.real, flags, out_flags);
        f->pass.base.pMethods = f->pass.real->pMethods ? &kFailingMethods : nullptr;
        return rc;
      };
      sqlite3_vfs_register(&v, 0);
      return v;
    }();
    return RegisterWalVfsOver(&failing_vfs, "norva-wal-test-gathering");
  }();
  return name;
}

// Over the log-gathering VFS over the failing one, a VFS that hands each 24-byte write of the log on
// as two writes of 12 bytes: the gathering VFS never sees a commit frame, as under a library that
// writes its frames otherwise, and a commit's frames stay gathered until the barrier before the log
// index's header is published. Other files are the gathering VFS's own.
const sqlite3_io_methods kSplitHeaderMethods = [] {
  sqlite3_io_methods m = testsupport::PassThroughMethods();
  m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    sqlite3_file* real = testsupport::RealFile(f);
    if (n != 24) return real->pMethods->xWrite(real, p, n, o);
    const auto* bytes = static_cast<const unsigned char*>(p);
    if (const int rc = real->pMethods->xWrite(real, bytes, 12, o); rc != SQLITE_OK) return rc;
    return real->pMethods->xWrite(real, bytes + 12, 12, o + 12);
  };
  return m;
}();

const char* SplitHeadersOverGatheringOverFailingVfs() {
  static const char* name = [] {
    static sqlite3_vfs* gathering = sqlite3_vfs_find(GatheringOverFailingVfs());
    static sqlite3_vfs split_vfs = [] {
      sqlite3_vfs v = *gathering;
      v.zName = "norva-wal-test-split-headers";
      v.szOsFile = static_cast<int>(sizeof(testsupport::PassThroughFile)) + gathering->szOsFile;
      v.pNext = nullptr;
      v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
        if ((flags & SQLITE_OPEN_WAL) == 0) return gathering->xOpen(gathering, name, file, flags, out_flags);
        auto* f = reinterpret_cast<testsupport::PassThroughFile*>(file);
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        const int rc = gathering->xOpen(gathering, name, f->real, flags, out_flags);
        f->base.pMethods = f->real->pMethods ? &kSplitHeaderMethods : nullptr;
        return rc;
      };
      return v;
    }();
    sqlite3_vfs_register(&split_vfs, 0);
    return split_vfs.zName;
  }();
  return name;
}

// A log write that fails fails the commit it belongs to, small or larger than the cache: the rows are
// not there for the writer or another connection, and the next commit, with writes working again,
// stands.
TEST_F(WalVfsTest, AWriteOfTheLogThatFailsFailsTheCommit) {
  Connection writer(path_, GatheringOverFailingVfs());
  Connection reader(path_);
  ASSERT_EQ(writer.Insert(1), SQLITE_OK);
  struct Case {
    const char* name;
    int rows;
  };
  for (const Case& c : {Case{"one row", 1}, Case{"more rows than the cache holds", 40}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(writer.Exec("PRAGMA cache_size = 5"), SQLITE_OK);
    ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    for (int id = 0; id < c.rows; ++id) ASSERT_EQ(writer.Insert(1000 + id), SQLITE_OK);
    failing = true;
    const int commit = writer.Exec("COMMIT");
    failing = false;
    EXPECT_NE(commit, SQLITE_OK);
    (void)writer.Exec("ROLLBACK");
    EXPECT_EQ(reader.Text("SELECT count(*) FROM notes"), "1");
    EXPECT_EQ(writer.Text("SELECT count(*) FROM notes"), "1");
  }
  ASSERT_EQ(writer.Insert(2), SQLITE_OK);
  EXPECT_EQ(reader.Text("SELECT group_concat(id) FROM notes"), "1,2");
  EXPECT_EQ(reader.Text("PRAGMA integrity_check"), "ok");
}

// A log write that fails at the barrier before the log index's header is published, where SQLite
// cannot be told, fails the connection for good: its commit fails, and so does every later statement.
// Another connection is never told of the commit's frames, also when the log has started over and the
// places of those frames hold an earlier commit's; reopened, the database keeps exactly the commits
// acknowledged before and takes new ones.
TEST_F(WalVfsTest, AWriteThatFailsAtTheBarrierFailsTheConnectionForGood) {
  {
    Connection reader(path_);
    Connection writer(path_, SplitHeadersOverGatheringOverFailingVfs());
    for (int id = 1; id <= 3; ++id) ASSERT_EQ(writer.Insert(id), SQLITE_OK);
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(reader.raw(), nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(writer.Insert(4), SQLITE_OK);
    ASSERT_EQ(reader.Text("SELECT group_concat(id) FROM notes"), "1,2,3,4");

    failed_writes = 0;
    failing = true;
    const int commit = writer.Insert(5);
    failing = false;
    ASSERT_GT(failed_writes, 0);
    EXPECT_NE(commit, SQLITE_OK);
    EXPECT_NE(writer.Insert(6), SQLITE_OK);
    EXPECT_NE(writer.Exec("SELECT count(*) FROM notes"), SQLITE_OK);
    EXPECT_EQ(reader.Text("SELECT group_concat(id) FROM notes"), "1,2,3,4");
    EXPECT_EQ(reader.Text("PRAGMA integrity_check"), "ok");
  }
  Connection reopened(path_);
  EXPECT_EQ(reopened.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reopened.Text("SELECT group_concat(id) FROM notes"), "1,2,3,4");
  ASSERT_EQ(reopened.Insert(7), SQLITE_OK);
  EXPECT_EQ(reopened.Text("SELECT group_concat(id) FROM notes"), "1,2,3,4,7");
}

// A transaction rolled back with frames gathered since its last read: they are written out by a read
// the rollback makes (of a page it puts back, when the transaction added rows), or else as it gives up
// the write lock (when it only changed rows in place). A failure there,
// where a lock cannot answer it, or where SQLite may drop a read's error, fails the connection for
// good (its next statements fail) while the database keeps every commit.
TEST_F(WalVfsTest, AWriteThatFailsAtALockOrAReadFailsTheConnectionForGood) {
  struct Case {
    const char* name;
    const char* file;
    bool adds_rows;
  };
  for (const Case& c : {Case{"a read of the rollback", "read.db", true},
                        Case{"giving up the write lock", "lock.db", false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.file);
    {
      Connection reader(path);
      ASSERT_EQ(reader.Exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"), SQLITE_OK);
      Connection writer(path, GatheringOverFailingVfs());
      for (int id = 1; id <= 40; ++id) ASSERT_EQ(writer.Insert(id), SQLITE_OK);
      ASSERT_EQ(writer.Exec("PRAGMA cache_size = 5"), SQLITE_OK);
      ASSERT_EQ(writer.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
      if (c.adds_rows) {
        for (int id = 1000; id < 1040; ++id) ASSERT_EQ(writer.Insert(id), SQLITE_OK);
      } else {
        ASSERT_EQ(writer.Exec("UPDATE notes SET text = printf('%.8000c', 'b')"), SQLITE_OK);
        // The changed pages go into the log without a read after them.
        ASSERT_EQ(sqlite3_db_cacheflush(writer.raw()), SQLITE_OK);
      }
      failed_writes = 0;
      failing = true;
      (void)writer.Exec("ROLLBACK");
      failing = false;
      ASSERT_GT(failed_writes, 0);
      EXPECT_NE(writer.Exec("PRAGMA user_version"), SQLITE_OK);
      EXPECT_NE(writer.Exec("SELECT max(id) FROM notes"), SQLITE_OK);
      EXPECT_NE(writer.Insert(41), SQLITE_OK);
      EXPECT_EQ(reader.Text("SELECT count(*) || ' ' || max(id) || ' ' || count(DISTINCT text) FROM notes"), "40 40 1");
    }
    Connection reopened(path);
    EXPECT_EQ(reopened.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reopened.Text("SELECT count(*) || ' ' || max(id) || ' ' || min(text) FROM notes"),
              "40 40 " + std::string(8000, 'a'));
  }
}

// Through a database handle of one connection, as the back-end holds it: a commit that fails at the
// barrier is answered as failed, whether a transaction or a single statement made it; the failed
// connection is discarded, and the handle's next statements run on a new one that finds every
// acknowledged commit and nothing of the failed one.
TEST_F(WalVfsTest, AHandleDiscardsAConnectionThatFailed) {
  const Context ctx = Context::Background();
  auto db = sqldb::Db::Open("sqlite", "file:" + path_ + "?vfs=" + SplitHeadersOverGatheringOverFailingVfs());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  (*db)->SetMaxOpenConns(1);
  // The back-end's settings (synchronous NORMAL: no sync of the log, which would write it out, before
  // the header is published), on every connection the handle opens.
  (*db)->SetConnInitializer([](const Context& init_ctx, sqldb::Conn& conn) { return ConfigureRuntime(init_ctx, conn); });
  TxManager manager(*db);
  struct Case {
    const char* name;
    bool in_transaction;
    int first_id;
  };
  std::uint64_t opened = 0;
  for (const Case& c : {Case{"a transaction", true, 10}, Case{"a single statement", false, 20}}) {
    SCOPED_TRACE(c.name);
    auto insert = [&](int id) -> Status {
      auto insert_on = [id](const Context& on_ctx, sqldb::Runner& runner) -> Status {
        NORVA_TRY_VOID(runner.ExecContext(on_ctx, "INSERT INTO notes (id, text) VALUES (?, printf('%.8000c', 'a'))", {id}));
        return Ok();
      };
      if (!c.in_transaction) return insert_on(ctx, **db);
      return manager.WithinTx(ctx, [&](const Context& tx_ctx) { return insert_on(tx_ctx, *tx::RunnerFromContext(tx_ctx)); });
    };
    ASSERT_TRUE(insert(c.first_id).has_value());
    opened = (*db)->OpenedConnections();
    failed_writes = 0;
    failing = true;
    const Status failed = insert(c.first_id + 1);
    failing = false;
    ASSERT_GT(failed_writes, 0);
    EXPECT_FALSE(failed.has_value());
    const Status next = insert(c.first_id + 2);
    EXPECT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ((*db)->OpenedConnections(), opened + 1);
  }
  std::string ids;
  EXPECT_TRUE((*db)->QueryRowContext(ctx, "SELECT group_concat(id) FROM notes").Scan(ids).has_value());
  EXPECT_EQ(ids, "10,12,20,22");
  ASSERT_TRUE((*db)->Close().has_value());

  Connection reopened(path_);
  EXPECT_EQ(reopened.Text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reopened.Text("SELECT group_concat(id) FROM notes"), "10,12,20,22");
}

// The folder of the version test, handed from the test to the child process it starts.
constexpr char kVersionDirVariable[] = "NORVA_WAL_VFS_VERSION_DIR";

// The child's part: the VFS registered for another SQLite version than the one linked in, then the
// back-end's database opened. Exits 0 when nothing was registered and the database opened and works
// on SQLite's default VFS; the reason is logged on standard error.
[[noreturn]] void RegisterForAnotherVersion(const std::string& path) {
  const auto log = logging::NewJSONLogger(logging::StderrWriter(), logging::kLevelInfo);
  const bool registered = RegisterWalVfs("3.54.2", *log);
  auto db = OpenWithDriver(path, nullptr);  // registers with the library's version: the first call decided
  if (registered || !db) std::_Exit(1);
  auto conn = (*db)->GetConn(Context::Background());
  if (!conn) std::_Exit(2);
  sqlite3_vfs* used = nullptr;
  if (sqlite3_file_control(conn->Driver()->raw(), "main", SQLITE_FCNTL_VFS_POINTER, &used) != SQLITE_OK) std::_Exit(3);
  if (std::string_view(used->zName) != "unix" || sqlite3_vfs_find("norva-wal") != nullptr) std::_Exit(4);
  if (!conn->ExecContext(Context::Background(), "CREATE TABLE notes (id INTEGER PRIMARY KEY)")) std::_Exit(5);
  std::_Exit(0);
}

TEST(WalVfsVersionTest, AnotherSQLiteVersionOpensWithTheDefaultVfsAndSaysWhy) {
  // In a process of its own, where nothing has registered the VFS yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kVersionDirVariable);
  EXPECT_EXIT(RegisterForAnotherVersion(shared.path() + "/other.db"), ::testing::ExitedWithCode(0),
              "sqlite log-gathering VFS not registered.*3\\.54\\.2.*3\\.54\\.1");
  shared.Unshare();
}

// The folder of the run, handed from the test to the child process it starts.
constexpr char kDirVariable[] = "NORVA_WAL_VFS_KILL_DIR";
constexpr int kAcknowledgedBeforeKill = 300;

// The child's part: commits of several pages, each noted once committed, with the checkpointer
// running, until it kills itself in the middle of the next one. Never returns.
[[noreturn]] void CommitUntilKilled(const std::string& dir) {
  const std::string path = dir + "/kill.db";
  RegisterWalVfs();
  {
    Connection setup(path);
    if (setup.Exec("CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)") != SQLITE_OK) {
      std::_Exit(1);
    }
  }
  auto db = OpenWithDriver(path, nullptr);
  if (!db) std::_Exit(1);
  auto [run_ctx, cancel] = Context::Background().WithCancel();
  std::thread checkpointer([&, run_ctx = run_ctx] {
    (void)RunCheckpointer(run_ctx, path, **db, {.interval = 5ms, .backstop_pages = 64});
  });
  const int acks = ::open((dir + "/acks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (acks < 0) std::_Exit(1);
  Connection writer(path);
  for (int id = 1;; ++id) {
    if (id > kAcknowledgedBeforeKill) {
      (void)writer.Exec("BEGIN IMMEDIATE");
      for (int extra = 0; extra < 20; ++extra) (void)writer.Insert(1'000'000 + extra);
      std::raise(SIGKILL);
    }
    if (writer.Exec("BEGIN IMMEDIATE") != SQLITE_OK) std::_Exit(1);
    for (int row = 0; row < 5; ++row) {
      if (writer.Insert(id * 10 + row) != SQLITE_OK) std::_Exit(1);
    }
    if (writer.Exec("COMMIT") != SQLITE_OK) std::_Exit(1);
    const std::string line = std::to_string(id) + "\n";
    if (::write(acks, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
  }
}

TEST(WalVfsKillTest, KilledInAWriteLoopKeepsEveryAcknowledgedCommit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ForkedTestDir shared(kDirVariable);
  const std::string& dir = shared.path();
  EXPECT_EXIT(CommitUntilKilled(dir), ::testing::KilledBySignal(SIGKILL), "");
  shared.Unshare();

  int last = 0;
  std::ifstream acks(dir + "/acks");
  for (std::string line; std::getline(acks, line);) last = std::stoi(line);
  ASSERT_EQ(last, kAcknowledgedBeforeKill);

  RegisterWalVfs();
  Connection conn(dir + "/kill.db");
  EXPECT_EQ(conn.Text("PRAGMA integrity_check"), "ok");
  // Five rows of every acknowledged commit, nothing of the one killed on its way.
  EXPECT_EQ(conn.Text("SELECT count(*) || ' ' || count(DISTINCT id / 10) || ' ' || max(id) FROM notes"),
            std::to_string(5 * last) + " " + std::to_string(last) + " " + std::to_string(last * 10 + 4));
}

}  // namespace norva::sqlite::wal_vfs_test
