#include "common/platform/sqlitebackup/backup.h"

#include <filesystem>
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
