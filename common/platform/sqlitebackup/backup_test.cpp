#include "common/platform/sqlitebackup/backup.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/dbmigrate/dsn.h"
#include "testing/temp_dir.h"

namespace norva::sqlitebackup::backup_test {

namespace fs = std::filesystem;

const Context kCtx = Context::Background();

// A source database of a little over four steps of pages.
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
    ASSERT_GT(pages, 4 * kPagesPerStep);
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

// The copy is made in steps of kPagesPerStep pages, not in one go.
TEST_F(OnlineBackupTest, CopiesInStepsOfAFixedNumberOfPages) {
  auto conn = db_->GetConn(kCtx);
  ASSERT_TRUE(conn.has_value());
  std::vector<std::pair<int, int>> steps;
  const std::string copy = dir_.File("copy.db");
  Status s = BackupWithProgress(kCtx, *conn, copy, [&](int remaining, int total) { steps.emplace_back(remaining, total); });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(steps.size(), static_cast<std::size_t>((pages_ - 1) / kPagesPerStep));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].second, pages_);
    EXPECT_EQ(steps[i].first, pages_ - static_cast<int>(i + 1) * kPagesPerStep);
  }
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

// Between two steps the connection goes to the callers waiting for it: a writer on another thread
// commits while the copy runs, and the copy holds every write committed before its last step, in a
// consistent database (each write adds a row and counts it in the same transaction).
TEST_F(OnlineBackupTest, WritesBetweenStepsRunAndTheCopyStaysConsistent) {
  ASSERT_TRUE(db_->ExecContext(kCtx, "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (1100)"));
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::thread writer([&] {
    while (!stop.load()) {
      auto conn = db_->GetConn(kCtx);
      if (!conn) return;
      bool ok = conn->ExecContext(kCtx, "BEGIN IMMEDIATE").has_value() &&
                conn->ExecContext(kCtx, "INSERT INTO rows (data) VALUES (randomblob(3000))").has_value() &&
                conn->ExecContext(kCtx, "UPDATE counter SET n = n + 1").has_value() &&
                conn->ExecContext(kCtx, "COMMIT").has_value();
      (void)conn->Close();
      if (!ok) return;
      committed.fetch_add(1);
    }
  });
  std::vector<int> seen;  // writes committed when each step had run
  std::string copy = dir_.File("copy.db");
  Status s;
  {
    auto conn = db_->GetConn(kCtx);
    ASSERT_TRUE(conn.has_value());
    s = BackupWithProgress(kCtx, *conn, copy, [&](int, int) {
      seen.push_back(committed.load());
      // Gives the writer time to queue for the connection, as a terminal's statement would.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    (void)conn->Close();
  }
  stop.store(true);
  writer.join();
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_GT(seen.back(), seen.front()) << "no write ran between the steps of the copy";

  auto copied = sqldb::Db::Open("sqlite", dbmigrate::SQLiteDSN(copy));
  ASSERT_TRUE(copied.has_value());
  std::string check;
  ASSERT_TRUE((*copied)->QueryRowContext(kCtx, "PRAGMA integrity_check").Scan(check));
  EXPECT_EQ(check, "ok");
  std::int64_t rows = 0, counted = 0;
  ASSERT_TRUE((*copied)->QueryRowContext(kCtx, "SELECT (SELECT count(*) FROM rows), (SELECT n FROM counter)")
                  .Scan(rows, counted));
  EXPECT_EQ(rows, counted);
  EXPECT_GE(rows, 1100 + seen.back());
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
