#include "common/platform/sqlitebackup/backup.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/privatefs/testing/page_cache_fixture.h"
#include "testing/temp_dir.h"

namespace norva::sqlitebackup::backup_test {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

const Context kCtx = Context::Background();

// A step's pages follow the time the step before took: as many as fit in the target at that rate, at
// most double, within the bounds.
TEST(NextStepPagesTest, FitsTheTargetAtTheRateJustMeasured) {
  struct Case {
    const char* what;
    int pages;
    std::chrono::nanoseconds took;
    int want;
  };
  static_assert(kStepTarget == 20ms && kMinStepPages == 1 && kMaxStepPages == 128);
  const Case cases[] = {
      {"a busy disk: 128 pages in 640 ms", 128, 640ms, 4},
      {"on target", 64, 20ms, 64},
      {"twice the target halves", 64, 40ms, 32},
      {"a little slow shrinks a little", 100, 25ms, 80},
      {"a fast step doubles at most", 32, 1ms, 64},
      {"a step that took no measurable time doubles", 32, 0ns, 64},
      {"never past the largest step", 100, 1ms, kMaxStepPages},
      {"the largest step, fast, stays", kMaxStepPages, 1ms, kMaxStepPages},
      {"one page slower than the target is still one page", 1, 10s, kMinStepPages},
      {"a stall of a whole step", kMaxStepPages, 30s, kMinStepPages},
      {"a step size out of bounds is taken within them", 0, 20ms, kMinStepPages},
      {"a step size past the largest is taken as the largest", 5000, 40ms, kMaxStepPages / 2},
  };
  for (const Case& c : cases) EXPECT_EQ(NextStepPages(c.pages, c.took), c.want) << c.what;
}

// A source database of several steps of pages.
class OnlineBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqldb::Db::Open("sqlite", dbmigrate::SQLiteDSN(dir_.File("source.db")));
    ASSERT_TRUE(db.has_value());
    db_ = *db;
    db_->SetMaxOpenConns(1);
    ASSERT_TRUE(db_->ExecContext(kCtx,
                                 "PRAGMA page_size = 4096; CREATE TABLE rows (id INTEGER PRIMARY KEY, data BLOB);"
                                 "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1100) "
                                 "INSERT INTO rows (data) SELECT randomblob(3000) FROM n"));
    std::int64_t pages = 0;
    ASSERT_TRUE(db_->QueryRowContext(kCtx, "PRAGMA page_count").Scan(pages));
    ASSERT_GT(pages, 8 * kFirstStepPages);
    pages_ = static_cast<int>(pages);
  }

  std::int64_t RowsIn(const std::string& path) {
    auto copy = sqldb::Db::Open("sqlite", dbmigrate::SQLiteDSN(path));
    EXPECT_TRUE(copy.has_value()) << copy.error().message();
    std::int64_t n = -1;
    if (!copy) return n;
    Status s = (*copy)->QueryRowContext(kCtx, "SELECT count(*) FROM rows").Scan(n);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return n;
  }

  testing::TempDir dir_;
  std::shared_ptr<sqldb::Db> db_;
  int pages_ = 0;
};

// The copy is made in steps, not in one go: the first of kFirstStepPages pages, none larger than twice
// the one before or than kMaxStepPages, together every page once.
TEST_F(OnlineBackupTest, CopiesInStepsThatStartSmallAndGrowByAtMostDouble) {
  auto conn = db_->GetConn(kCtx);
  ASSERT_TRUE(conn.has_value());
  std::vector<std::pair<int, int>> steps;
  const std::string copy = dir_.File("copy.db");
  Status s = BackupWithProgress(kCtx, *conn, copy, [&](int remaining, int total) { steps.emplace_back(remaining, total); });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_GE(steps.size(), 2u);
  int before = pages_;
  int last_step = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].second, pages_);
    const int step = before - steps[i].first;
    if (i == 0) {
      EXPECT_EQ(step, kFirstStepPages);
    } else {
      EXPECT_GE(step, kMinStepPages) << "step " << i;
      EXPECT_LE(step, std::min(2 * last_step, kMaxStepPages)) << "step " << i;
    }
    before = steps[i].first;
    last_step = step;
  }
  ASSERT_TRUE(conn->Close());
  EXPECT_EQ(RowsIn(copy), 1100);
}

// A step is timed with the disk's part of it: while the disk takes long for each step's pages, the
// steps shrink to the smallest however fast the pages are read, and grow again once it is fast.
TEST_F(OnlineBackupTest, StepsAreTimedWithThePushOfTheirPagesToTheDisk) {
  auto conn = db_->GetConn(kCtx);
  ASSERT_TRUE(conn.has_value());
  constexpr int kSlowPushes = 3;
  constexpr auto kSlowDisk = 5 * kStepTarget;  // a step of it fits a fifth of the step's pages in the target
  static_assert(kFirstStepPages * kStepTarget < kSlowDisk);
  int pushes = 0;
  const PushPages slow_then_fast = [&](privatefs::Writeback& writeback) -> Status {
    if (++pushes <= kSlowPushes) std::this_thread::sleep_for(kSlowDisk);
    return writeback.Push();
  };
  std::vector<int> steps;
  int before = pages_;
  const std::string copy = dir_.File("copy.db");
  Status s = BackupWithProgress(
      kCtx, *conn, copy,
      [&](int remaining, int) {
        steps.push_back(before - remaining);
        before = remaining;
      },
      slow_then_fast);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_GT(steps.size(), static_cast<std::size_t>(kSlowPushes + 2));
  EXPECT_EQ(steps[0], kFirstStepPages);
  // The step after each slow one is the smallest.
  for (int i = 1; i <= kSlowPushes; ++i) EXPECT_EQ(steps[i], kMinStepPages) << "step " << i;
  EXPECT_GT(*std::max_element(steps.begin() + kSlowPushes + 1, steps.end()), kMinStepPages)
      << "the steps grow again on a fast disk";
  ASSERT_TRUE(conn->Close());
  EXPECT_EQ(RowsIn(copy), 1100);
}

// A cancel between two steps stops the copy there: no further step runs and the cancellation is returned.
TEST_F(OnlineBackupTest, CancelStopsTheCopyBetweenSteps) {
  auto conn = db_->GetConn(kCtx);
  ASSERT_TRUE(conn.has_value());
  auto [ctx, cancel] = kCtx.WithCancel();
  int steps = 0;
  Status s = BackupWithProgress(ctx, *conn, dir_.File("copy.db"), [&, cancel = cancel](int, int) {
    ++steps;
    cancel();
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrCanceled)) << s.error().message();
  EXPECT_EQ(steps, 1);
  // The source connection stays usable.
  std::int64_t n = 0;
  ASSERT_TRUE(conn->QueryRowContext(kCtx, "SELECT count(*) FROM rows").Scan(n));
  EXPECT_EQ(n, 1100);
}

// Between two steps the connection goes to the callers waiting for it. At each step the copy's
// observer lets a writer on another thread start one write and waits until that writer is in line for
// the connection; the copy then hands it over before its next step, so each write commits between two
// steps, and the copy holds all of them in a consistent database (each write adds a row and counts it
// in the same transaction).
TEST_F(OnlineBackupTest, WritesBetweenStepsRunAndTheCopyStaysConsistent) {
  ASSERT_TRUE(db_->ExecContext(kCtx, "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (1100)"));
  std::mutex mu;
  std::condition_variable let_go;
  int allowed = 0, committed = 0;  // under mu
  bool stop = false, failed = false;
  std::thread writer([&] {
    for (int started = 0;; ++started) {
      {
        std::unique_lock lock(mu);
        let_go.wait(lock, [&] { return stop || allowed > started; });
        if (allowed <= started) return;
      }
      auto conn = db_->GetConn(kCtx);
      bool ok = conn.has_value() && conn->ExecContext(kCtx, "BEGIN IMMEDIATE").has_value() &&
                conn->ExecContext(kCtx, "INSERT INTO rows (data) VALUES (randomblob(3000))").has_value() &&
                conn->ExecContext(kCtx, "UPDATE counter SET n = n + 1").has_value() &&
                conn->ExecContext(kCtx, "COMMIT").has_value();
      {
        std::lock_guard lock(mu);
        committed += ok ? 1 : 0;  // before the connection goes back to the copy
        failed = failed || !ok;
      }
      if (conn) (void)conn->Close();
      if (!ok) return;
    }
  });
  std::vector<int> seen;  // writes committed when each step had run
  bool queued_every_time = true;
  std::string copy = dir_.File("copy.db");
  Status s;
  {
    auto conn = db_->GetConn(kCtx);
    ASSERT_TRUE(conn.has_value());
    s = BackupWithProgress(kCtx, *conn, copy, [&](int, int) {
      {
        std::lock_guard lock(mu);
        seen.push_back(committed);
        ++allowed;
      }
      let_go.notify_one();
      // The writer is in line for the connection, as a terminal's statement would be.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (db_->Waiting() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
      queued_every_time = queued_every_time && db_->Waiting() > 0;
    });
    (void)conn->Close();
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  let_go.notify_one();
  writer.join();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_FALSE(failed) << "a write failed";
  ASSERT_TRUE(queued_every_time) << "the writer did not queue for the connection within 10 s";
  ASSERT_GE(seen.size(), 2u);
  // The write let go at a step commits before the next one runs.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i)) << "step " << i;
  EXPECT_EQ(committed, static_cast<int>(seen.size()));

  auto copied = sqldb::Db::Open("sqlite", dbmigrate::SQLiteDSN(copy));
  ASSERT_TRUE(copied.has_value());
  std::string check;
  ASSERT_TRUE((*copied)->QueryRowContext(kCtx, "PRAGMA integrity_check").Scan(check));
  EXPECT_EQ(check, "ok");
  std::int64_t rows = 0, counted = 0;
  ASSERT_TRUE((*copied)->QueryRowContext(kCtx, "SELECT (SELECT count(*) FROM rows), (SELECT n FROM counter)")
                  .Scan(rows, counted));
  EXPECT_EQ(rows, counted);
  EXPECT_EQ(rows, 1100 + committed) << "every write committed before the last step is in the copy";
}

// Each step hands its pages to the disk: whenever the copy lets others have the connection (after a
// step, and when it returns) at most about two steps' pages are not yet on the disk (two of the
// largest steps, and a third for what the copy's page cache writes with them). A sync of the source's
// files by a statement between two steps, or the caller's flush of the finished copy, then never
// waits for the disk to write the whole copy.
TEST_F(OnlineBackupTest, NoStepLeavesTheCopyPilingUpAheadOfTheDisk) {
  if (Status readable = privatefs::UnwrittenBytesReadable(dir_.path().string()); !readable) {
    GTEST_SKIP() << readable.error().message();
  }
  constexpr std::int64_t kPageBytes = 4096;
  constexpr std::int64_t kBound = 3 * kMaxStepPages * kPageBytes;
  ASSERT_GT(pages_ * kPageBytes, 2 * kBound) << "the source must be larger than the bound";
  auto conn = db_->GetConn(kCtx);
  ASSERT_TRUE(conn.has_value());
  const std::string copy = dir_.File("copy.db");
  std::int64_t most = 0;
  int steps = 0;
  Status s = BackupWithProgress(kCtx, *conn, copy, [&](int, int) {
    ++steps;
    Result<std::int64_t> unwritten = privatefs::UnwrittenBytes(copy);
    ASSERT_TRUE(unwritten.has_value()) << unwritten.error().message();
    most = std::max(most, *unwritten);
  });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Result<std::int64_t> left = privatefs::UnwrittenBytes(copy);
  ASSERT_TRUE(left.has_value()) << left.error().message();
  ASSERT_TRUE(conn->Close());
  EXPECT_GT(steps, 2);
  EXPECT_LE(most, kBound) << "after a step";
  EXPECT_LE(*left, kBound) << "when the copy was complete";
  EXPECT_EQ(RowsIn(copy), 1100);
}

TEST_F(OnlineBackupTest, EndedContextCopiesNothing) {
  auto conn = db_->GetConn(kCtx);
  ASSERT_TRUE(conn.has_value());
  auto [ctx, cancel] = kCtx.WithTimeout(std::chrono::nanoseconds(1));
  ASSERT_TRUE(ctx.WaitFor(std::chrono::seconds(5)));
  Status s = Backup(ctx, *conn, dir_.File("copy.db"));
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrDeadlineExceeded));
  EXPECT_FALSE(fs::exists(dir_.File("copy.db")));
}

}  // namespace norva::sqlitebackup::backup_test
