#include "backend/platform/sqlite/checkpointer.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/testing/pass_through_vfs_fixture.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/temp_dir.h"

namespace norva::sqlite::checkpointer_test {

using namespace std::chrono_literals;

// A frame of the log is a page of 4,096 bytes and a 24-byte header; the log has a 32-byte header.
constexpr std::uintmax_t kFrame = 4096 + 24;

// A VFS over the default one whose connections, once a checkpoint of theirs has taken the checkpoint
// lock, keep it until hold_for has passed, the test releases it, or the log file has grown past
// release_above (so that a test which fails does not wait out every hold).
struct Hold {
  std::string wal;
  std::uintmax_t release_above = std::numeric_limits<std::uintmax_t>::max();
  std::chrono::milliseconds hold_for{100};
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::atomic<bool> stop{false};
};
Hold hold;
constexpr int kCheckpointLock = 1;  // the lock's slot among the log index's locks
sqlite3_vfs* real_vfs = nullptr;

using HeldFile = testsupport::PassThroughFile;

void KeepCheckpointLock() {
  const auto until = std::chrono::steady_clock::now() + hold.hold_for;
  hold.holding = true;
  while (!hold.stop && !hold.release && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (std::filesystem::file_size(hold.wal, ec) > hold.release_above && !ec) break;
    std::this_thread::sleep_for(1ms);
  }
  hold.holding = false;
}

const sqlite3_io_methods kHeldMethods = [] {
  sqlite3_io_methods m = testsupport::PassThroughMethods();
  m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    if (offset == kCheckpointLock && n == 1 && flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE)) {
      KeepCheckpointLock();
    }
    return testsupport::RealFile(f)->pMethods->xShmLock(testsupport::RealFile(f), offset, n, flags);
  };
  return m;
}();

const char* HoldingVfs() {
  static sqlite3_vfs vfs = [] {
    real_vfs = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *real_vfs;
    v.zName = "norva-checkpoint-hold";
    v.szOsFile = static_cast<int>(sizeof(HeldFile)) + real_vfs->szOsFile;
    v.pNext = nullptr;
    v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      auto* held = reinterpret_cast<HeldFile*>(file);
      held->real = reinterpret_cast<sqlite3_file*>(held + 1);
      const int rc = real_vfs->xOpen(real_vfs, name, held->real, flags, out_flags);
      held->base.pMethods = held->real->pMethods ? &kHeldMethods : nullptr;
      return rc;
    };
    sqlite3_vfs_register(&v, 0);
    return v;
  }();
  return vfs.zName;
}

// A VFS over the default one that counts its connections' tries at the checkpoint lock which found it
// held by another connection, and the checkpoints they ran; a commit that has tried kWaitingTries
// times is waiting for that one, and releases the hold.
std::atomic<int> busy_tries{0};
std::atomic<int> checkpoints_taken{0};
constexpr int kWaitingTries = 3;
sqlite3_vfs* counted_under = nullptr;

const sqlite3_io_methods kCountedMethods = [] {
  sqlite3_io_methods m = testsupport::PassThroughMethods();
  m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    const int rc = testsupport::RealFile(f)->pMethods->xShmLock(testsupport::RealFile(f), offset, n, flags);
    if (offset == kCheckpointLock && n == 1 && flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE)) {
      if (rc == SQLITE_OK) ++checkpoints_taken;
      if (rc == SQLITE_BUSY && ++busy_tries >= kWaitingTries) hold.release = true;
    }
    return rc;
  };
  return m;
}();

sqlite3_vfs* CountingVfs() {
  static sqlite3_vfs vfs = [] {
    counted_under = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *counted_under;
    v.zName = "norva-checkpoint-count";
    v.szOsFile = static_cast<int>(sizeof(testsupport::PassThroughFile)) + counted_under->szOsFile;
    v.pNext = nullptr;
    v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      auto* counted = reinterpret_cast<testsupport::PassThroughFile*>(file);
      counted->real = reinterpret_cast<sqlite3_file*>(counted + 1);
      const int rc = counted_under->xOpen(counted_under, name, counted->real, flags, out_flags);
      counted->base.pMethods = counted->real->pMethods ? &kCountedMethods : nullptr;
      return rc;
    };
    return v;
  }();
  return &vfs;
}

// A VFS over the default one whose connections' syncs of the database file made outside a checkpoint
// (the checkpointer's sync between its passes) wait while the gate is closed: a checkpointer copying
// the log on a slow disk, stopped between two passes with the checkpoint lock free.
struct Gate {
  std::atomic<bool> closed{false};
  std::atomic<bool> waiting{false};
};
Gate gate;
sqlite3_vfs* gated_under = nullptr;

struct GatedFile {
  testsupport::PassThroughFile pass;
  bool database = false;
  bool checkpointing = false;  // holds the checkpoint lock
};

const sqlite3_io_methods kGatedMethods = [] {
  sqlite3_io_methods m = testsupport::PassThroughMethods();
  m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
    const int rc = testsupport::RealFile(f)->pMethods->xShmLock(testsupport::RealFile(f), offset, n, flags);
    if (offset == kCheckpointLock && n == 1 && rc == SQLITE_OK) {
      reinterpret_cast<GatedFile*>(f)->checkpointing = (flags & SQLITE_SHM_LOCK) != 0;
    }
    return rc;
  };
  m.xSync = [](sqlite3_file* f, int flags) {
    const auto* gated = reinterpret_cast<GatedFile*>(f);
    if (gated->database && !gated->checkpointing && gate.closed) {
      gate.waiting = true;
      while (gate.closed) std::this_thread::sleep_for(1ms);
      gate.waiting = false;
    }
    return testsupport::RealFile(f)->pMethods->xSync(testsupport::RealFile(f), flags);
  };
  return m;
}();

sqlite3_vfs* GatedVfs() {
  static sqlite3_vfs vfs = [] {
    gated_under = sqlite3_vfs_find(nullptr);
    sqlite3_vfs v = *gated_under;
    v.zName = "norva-checkpoint-gate";
    v.szOsFile = static_cast<int>(sizeof(GatedFile)) + gated_under->szOsFile;
    v.pNext = nullptr;
    v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
      auto* gated = reinterpret_cast<GatedFile*>(file);
      gated->pass.real = reinterpret_cast<sqlite3_file*>(gated + 1);
      gated->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
      gated->checkpointing = false;
      const int rc = gated_under->xOpen(gated_under, name, gated->pass.real, flags, out_flags);
      gated->pass.base.pMethods = gated->pass.real->pMethods ? &kGatedMethods : nullptr;
      return rc;
    };
    return v;
  }();
  return &vfs;
}

// Connections opened while it lives use vfs (over the default before it).
class DefaultVfs {
 public:
  explicit DefaultVfs(sqlite3_vfs* vfs) : vfs_(vfs), before_(sqlite3_vfs_find(nullptr)) { sqlite3_vfs_register(vfs_, 1); }
  ~DefaultVfs() {
    sqlite3_vfs_register(before_, 1);
    sqlite3_vfs_unregister(vfs_);
  }
  DefaultVfs(const DefaultVfs&) = delete;
  DefaultVfs& operator=(const DefaultVfs&) = delete;

 private:
  sqlite3_vfs* vfs_;
  sqlite3_vfs* before_;
};

class CheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenWithDriver(path_, nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_->ExecContext(ctx_, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"));
  }
  void TearDown() override { StopCheckpointer(); }

  void StartCheckpointer(std::int64_t backstop_pages = 4096) {
    std::tie(run_ctx_, cancel_) = ctx_.WithCancel();
    thread_ = std::thread([this, backstop_pages] {
      result_ = RunCheckpointer(run_ctx_, path_, *db_, {.interval = 10ms, .backstop_pages = backstop_pages});
    });
    // The checkpointer's backstop replaces the handle's automatic checkpoint, which then reads 0.
    for (int waited = 0; Autocheckpoint() != 0 && waited < 5000; waited += 10) std::this_thread::sleep_for(10ms);
  }
  void StopCheckpointer() {
    if (!thread_.joinable()) return;
    cancel_();
    thread_.join();
  }
  std::int64_t Autocheckpoint() {
    std::int64_t pages = -1;
    EXPECT_TRUE(db_->QueryRowContext(ctx_, "PRAGMA wal_autocheckpoint").Scan(pages));
    return pages;
  }
  // Commits of a row of 8,000 bytes each: about three pages of log a commit.
  void WriteCommits(int commits = 100, const std::function<void()>& after_each = [] {}) {
    TxManager manager(db_);
    for (int i = 0; i < commits; ++i) {
      ASSERT_TRUE(manager.WithinTx(ctx_, [&](const Context& c) -> Status {
        auto r = tx::RunnerFromContext(c)->ExecContext(c, "INSERT INTO notes (text) VALUES (?)",
                                                       {std::string(8000, static_cast<char>('a' + i % 26))});
        if (!r) return Fail(r.error());
        return Ok();
      }));
      after_each();
    }
  }
  // One commit of the given number of rows of 8,000 bytes.
  void WriteOneCommit(int rows) {
    TxManager manager(db_);
    ASSERT_TRUE(manager.WithinTx(ctx_, [&](const Context& c) -> Status {
      for (int i = 0; i < rows; ++i) {
        auto r = tx::RunnerFromContext(c)->ExecContext(c, "INSERT INTO notes (text) VALUES (?)", {std::string(8000, 'r')});
        if (!r) return Fail(r.error());
      }
      return Ok();
    }));
  }
  // The handle's connection opened anew on the VFS that counts its tries at the checkpoint lock.
  void ReopenCounted() {
    ASSERT_TRUE(db_->Close());
    std::optional<DefaultVfs> counted(std::in_place, CountingVfs());
    auto reopened = OpenWithDriver(path_, nullptr);
    counted.reset();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    db_ = *reopened;
  }
  std::uintmax_t LogFileSize() {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path_ + "-wal", ec);
    return ec ? 0 : size;
  }
  std::uintmax_t DatabaseFileSize() { return std::filesystem::file_size(path_); }

  testing::TempDir dir_;
  const std::string path_ = dir_.File("ckpt.db");
  Context ctx_ = Context::Background();
  std::shared_ptr<sqldb::Db> db_;
  Context run_ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread thread_;
  Status result_ = Ok();
};

// The committed pages reach the database file without any commit running a checkpoint: the handle's
// own checkpoint gives way to the backstop while the checkpointer runs, and is back at SQLite's mark
// after. (100 commits put about 300 pages into the log, far below the backstop.)
TEST_F(CheckpointerTest, CommittedPagesReachTheDatabaseFileInTheBackground) {
  EXPECT_EQ(Autocheckpoint(), 1000);
  StartCheckpointer();
  EXPECT_EQ(Autocheckpoint(), 0);
  const std::uintmax_t before = DatabaseFileSize();
  WriteCommits();
  // About 100 rows of 8,000 bytes: at least 200 pages of 4,096 bytes in the file once checkpointed.
  for (int waited = 0; DatabaseFileSize() < before + 200 * 4096 && waited < 10000; waited += 10) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(DatabaseFileSize(), before + 200 * 4096);
  StopCheckpointer();
  EXPECT_TRUE(result_) << result_.error().message();
  EXPECT_EQ(Autocheckpoint(), 1000);
  std::int64_t rows = 0;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "SELECT count(*) FROM notes").Scan(rows));
  EXPECT_EQ(rows, 100);
}

// Under a steady write load that puts about seven times the backstop into the log, the log file stays
// within three times the backstop, and every row is there.
TEST_F(CheckpointerTest, LogStaysBoundedUnderAWriteLoad) {
  StartCheckpointer();
  ASSERT_EQ(Autocheckpoint(), 0);
  constexpr int kCommits = 10000;  // about 30,000 pages of log written
  std::uintmax_t largest = 0;
  WriteCommits(kCommits, [&] { largest = std::max(largest, LogFileSize()); });
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, 32 + 3 * 4096 * kFrame) << "largest log: " << largest / kFrame << " frames";
  StopCheckpointer();
  EXPECT_TRUE(result_) << result_.error().message();
  std::int64_t rows = 0;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "SELECT count(*) FROM notes").Scan(rows));
  EXPECT_EQ(rows, kCommits);
}

// Whether the flag was raised; gives up after 10 s so that a test which fails does not hang.
bool Await(const std::atomic<bool>& flag) {
  for (int waited = 0; !flag && waited < 10000; ++waited) std::this_thread::sleep_for(1ms);
  return flag;
}

// A holder on a connection of its own whose checkpoints keep the checkpoint lock (see Hold).
class HolderThread {
 public:
  HolderThread(const std::string& path, std::chrono::milliseconds hold_for, std::uintmax_t release_above) {
    hold.wal = path + "-wal";
    hold.hold_for = hold_for;
    hold.release_above = release_above;
    hold.release = false;
    hold.holding = false;
    hold.stop = false;
    opened_ = sqlite3_open_v2(path.c_str(), &holder_, SQLITE_OPEN_READWRITE, HoldingVfs());
    // A first read opens the connection's log; a checkpoint does nothing before.
    if (opened_ == SQLITE_OK) opened_ = sqlite3_exec(holder_, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr);
    if (opened_ != SQLITE_OK) return;
    thread_ = std::thread([this] {
      while (!hold.stop) {
        (void)sqlite3_wal_checkpoint_v2(holder_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~HolderThread() { Stop(); }
  bool ok() const { return opened_ == SQLITE_OK; }
  void Stop() {
    hold.stop = true;
    if (thread_.joinable()) thread_.join();
    if (holder_ != nullptr) sqlite3_close_v2(holder_);
    holder_ = nullptr;
  }

 private:
  sqlite3* holder_ = nullptr;
  int opened_ = SQLITE_ERROR;
  std::thread thread_;
};

// While another connection's checkpoint holds the checkpoint lock (the checkpointer's pass on a slow
// disk, which copies the log anyway), a commit that takes the log past the backstop returns at once
// instead of waiting for the lock: the hold, which a commit trying the lock again and again releases,
// is still in place after every commit, though the log has grown past the backstop.
TEST_F(CheckpointerTest, ACommitPastTheBackstopDoesNotWaitForAnotherCheckpoint) {
  constexpr std::int64_t kBackstop = 256;
  ReopenCounted();

  HolderThread holder(path_, 60s, std::numeric_limits<std::uintmax_t>::max());
  ASSERT_TRUE(holder.ok());
  StartCheckpointer(kBackstop);
  ASSERT_EQ(Autocheckpoint(), 0);
  ASSERT_TRUE(Await(hold.holding));
  busy_tries = 0;
  // About 400 pages of log (some four a commit): past the backstop, below twice it.
  constexpr int kCommits = 100;
  int tried_past_backstop = 0;
  WriteCommits(kCommits, [&] { tried_past_backstop += busy_tries.exchange(0); });
  const bool held_throughout = hold.holding && !hold.release;
  const std::uintmax_t log = LogFileSize();
  holder.Stop();
  EXPECT_TRUE(held_throughout) << "a commit waited for the other connection's checkpoint";
  EXPECT_GT(tried_past_backstop, 0) << "no commit past the backstop tried the checkpoint";
  EXPECT_GT(log, 32 + static_cast<std::uintmax_t>(kBackstop) * kFrame);
  StopCheckpointer();
  EXPECT_TRUE(result_) << result_.error().message();
  std::int64_t rows = 0;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "SELECT count(*) FROM notes").Scan(rows));
  EXPECT_EQ(rows, kCommits);
}

// While the checkpointer copies the log (here stopped at its sync between two passes, where the
// checkpoint lock is free), a commit past the backstop leaves the log to it and runs no checkpoint of
// its own, whose syncs would wait behind the checkpointer's on a slow disk; a commit that takes the
// log to the hard limit checkpoints all the same.
TEST_F(CheckpointerTest, ACommitPastTheBackstopLeavesTheLogToTheCheckpointersCopy) {
  constexpr std::int64_t kBackstop = 256;
  ReopenCounted();
  {
    DefaultVfs gated(GatedVfs());
    StartCheckpointer(kBackstop);
  }
  ASSERT_EQ(Autocheckpoint(), 0);
  struct Opened {
    ~Opened() { gate.closed = false; }
  } open_at_end;
  gate.closed = true;
  // One commit of about 80 pages of log: past the restart mark (a quarter of the backstop), so that the
  // checkpointer's next look starts copying the log, and no commit meanwhile starts it over.
  WriteOneCommit(40);
  ASSERT_TRUE(Await(gate.waiting));
  checkpoints_taken = 0;
  const auto past = [&](std::int64_t pages) { return LogFileSize() > 32 + static_cast<std::uintmax_t>(pages) * kFrame; };
  constexpr int kAtMost = 400;
  int commits = 0;
  for (; commits < kAtMost && !past(kBackstop); ++commits) WriteCommits(1);
  WriteCommits(10);
  EXPECT_TRUE(past(kBackstop));
  EXPECT_TRUE(gate.waiting);
  EXPECT_EQ(checkpoints_taken, 0) << "a commit past the backstop checkpointed while the checkpointer copied the log";
  for (; commits < kAtMost && !past(2 * kBackstop); ++commits) WriteCommits(1);
  EXPECT_TRUE(gate.waiting);
  EXPECT_GE(checkpoints_taken, 1) << "no commit at the hard limit checkpointed";
  gate.closed = false;
  StopCheckpointer();
  EXPECT_TRUE(result_) << result_.error().message();
}

// While another connection's checkpoints keep the checkpoint lock nearly all the time (the
// checkpointer's own passes on a slow disk), commits past the backstop leave the log to them, but a
// commit that takes the log to the hard limit of twice the backstop waits for the lock and
// checkpoints: the log never grows past the hard limit by more than one commit.
TEST_F(CheckpointerTest, LogStaysWithinTheHardLimitWhileAnotherCheckpointHoldsTheLock) {
  constexpr std::int64_t kBackstop = 256;
  // One commit: the row's two pages, the first page, and the pages of a split of the tree.
  constexpr std::uintmax_t kBound = 32 + (2 * kBackstop + 16) * kFrame;
  HolderThread holder(path_, 100ms, kBound);
  ASSERT_TRUE(holder.ok());
  StartCheckpointer(kBackstop);
  constexpr int kCommits = 1600;  // about nine times the hard limit
  std::uintmax_t largest = 0;
  WriteCommits(kCommits, [&] { largest = std::max(largest, LogFileSize()); });
  holder.Stop();
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, kBound) << "largest log: " << largest / kFrame << " frames";
  StopCheckpointer();
  EXPECT_TRUE(result_) << result_.error().message();
  std::int64_t rows = 0;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "SELECT count(*) FROM notes").Scan(rows));
  EXPECT_EQ(rows, kCommits);
}

// A checkpointer stopped before it had the handle (a start and stop at once) ends without a failure,
// and leaves the handle's own checkpoint and nothing else behind (what its hook would have read is
// freed: the leak check of the sanitizer build sees it).
TEST_F(CheckpointerTest, StoppedBeforeItStartsItLeavesTheHandleAsItWas) {
  auto [stopped, cancel] = ctx_.WithCancel();
  cancel();
  EXPECT_TRUE(RunCheckpointer(stopped, path_, *db_, {.interval = 10ms}));
  EXPECT_EQ(Autocheckpoint(), 1000);
  WriteCommits(10);
}

TEST_F(CheckpointerTest, RefusesADatabaseItCannotOpen) {
  Status s = RunCheckpointer(ctx_, (dir_.path() / "missing" / "folder" / "x.db").string(), *db_);
  EXPECT_FALSE(s);
  EXPECT_EQ(Autocheckpoint(), 1000);
}

}  // namespace norva::sqlite::checkpointer_test
