#include "backend/platform/sqlite/checkpointer.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/temp_dir.h"

namespace norva::sqlite::checkpointer_test {

using namespace std::chrono_literals;

class CheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenWithDriver(path_, nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_->ExecContext(ctx_, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL)"));
  }
  void TearDown() override { StopCheckpointer(); }

  void StartCheckpointer() {
    std::tie(run_ctx_, cancel_) = ctx_.WithCancel();
    thread_ = std::thread([this] { result_ = RunCheckpointer(run_ctx_, path_, *db_, {.interval = 10ms}); });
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
  // Commits that together put about 300 pages into the log, far below the backstop.
  void WriteCommits() {
    TxManager manager(db_);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(manager.WithinTx(ctx_, [&](const Context& c) -> Status {
        auto r = tx::RunnerFromContext(c)->ExecContext(c, "INSERT INTO notes (text) VALUES (?)",
                                                       {std::string(8000, static_cast<char>('a' + i % 26))});
        if (!r) return Fail(r.error());
        return Ok();
      }));
    }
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
// own checkpoint waits at the backstop while the checkpointer runs, and is back at SQLite's mark after.
TEST_F(CheckpointerTest, CommittedPagesReachTheDatabaseFileInTheBackground) {
  EXPECT_EQ(Autocheckpoint(), 1000);
  StartCheckpointer();
  for (int waited = 0; Autocheckpoint() != 4096 && waited < 5000; waited += 10) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Autocheckpoint(), 4096);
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
// within three times the backstop, and every row is there. (The log may pass the backstop for a while:
// a commit's own checkpoint is skipped while the checkpointer's runs, and the checkpointer restarts the
// log at its next look; the margin is for a busy machine.)
TEST_F(CheckpointerTest, LogStaysBoundedUnderAWriteLoad) {
  StartCheckpointer();
  for (int waited = 0; Autocheckpoint() != 4096 && waited < 5000; waited += 10) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Autocheckpoint(), 4096);
  const std::string wal = path_ + "-wal";
  TxManager manager(db_);
  constexpr int kCommits = 10000;  // about 30,000 pages of log written
  std::uintmax_t largest = 0;
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(manager.WithinTx(ctx_, [&](const Context& c) -> Status {
      auto r = tx::RunnerFromContext(c)->ExecContext(c, "INSERT INTO notes (text) VALUES (?)",
                                                     {std::string(8000, static_cast<char>('a' + i % 26))});
      if (!r) return Fail(r.error());
      return Ok();
    }));
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(wal, ec);
    if (!ec) largest = std::max(largest, size);
  }
  // A frame is a page of 4,096 bytes and a 24-byte header; the log has a 32-byte header.
  constexpr std::uintmax_t kFrame = 4096 + 24;
  EXPECT_GT(largest, 0u);
  EXPECT_LE(largest, 32 + 3 * 4096 * kFrame) << "largest log: " << largest / kFrame << " frames";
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
