#include "backend/platform/sqlite/checkpointer.h"

#include <atomic>
#include <filesystem>
#include <functional>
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
// lock, keep it until kHoldFor has passed or the log file has grown past release_above (so that a
// test which fails does not wait out every hold).
struct Hold {
  std::string wal;
  std::uintmax_t release_above = 0;
  std::atomic<bool> stop{false};
};
Hold hold;
constexpr auto kHoldFor = 100ms;
constexpr int kCheckpointLock = 1;  // the lock's slot among the log index's locks
sqlite3_vfs* real_vfs = nullptr;

using HeldFile = testsupport::PassThroughFile;

void KeepCheckpointLock() {
  const auto until = std::chrono::steady_clock::now() + kHoldFor;
  while (!hold.stop && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (std::filesystem::file_size(hold.wal, ec) > hold.release_above && !ec) return;
    std::this_thread::sleep_for(1ms);
  }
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

// While another connection's checkpoints keep the checkpoint lock nearly all the time (the
// checkpointer's own passes on a slow disk), a commit that takes the log to the backstop waits for the
// lock and checkpoints: the log never grows past the backstop by more than one commit.
TEST_F(CheckpointerTest, LogStaysWithinTheBackstopWhileAnotherCheckpointHoldsTheLock) {
  constexpr std::int64_t kBackstop = 256;
  // One commit: the row's two pages, the first page, and the pages of a split of the tree.
  constexpr std::uintmax_t kBound = 32 + (kBackstop + 16) * kFrame;
  hold.wal = path_ + "-wal";
  hold.release_above = kBound;
  hold.stop = false;
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &holder, SQLITE_OPEN_READWRITE, HoldingVfs()), SQLITE_OK);
  // A first read opens the connection's log; a checkpoint does nothing before.
  ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread holding([&] {
    while (!hold.stop) {
      (void)sqlite3_wal_checkpoint_v2(holder, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      std::this_thread::sleep_for(10ms);
    }
  });
  StartCheckpointer(kBackstop);
  constexpr int kCommits = 800;  // about nine times the backstop
  std::uintmax_t largest = 0;
  WriteCommits(kCommits, [&] { largest = std::max(largest, LogFileSize()); });
  hold.stop = true;
  holding.join();
  sqlite3_close_v2(holder);
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, kBound) << "largest log: " << largest / kFrame << " frames";
  StopCheckpointer();
  EXPECT_TRUE(result_) << result_.error().message();
  std::int64_t rows = 0;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "SELECT count(*) FROM notes").Scan(rows));
  EXPECT_EQ(rows, kCommits);
}

TEST_F(CheckpointerTest, RefusesADatabaseItCannotOpen) {
  Status s = RunCheckpointer(ctx_, (dir_.path() / "missing" / "folder" / "x.db").string(), *db_);
  EXPECT_FALSE(s);
  EXPECT_EQ(Autocheckpoint(), 1000);
}

}  // namespace norva::sqlite::checkpointer_test
