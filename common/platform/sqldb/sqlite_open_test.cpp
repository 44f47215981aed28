/*
 * Runs the one-connection handle against a real database file while another connection holds its
 * lock. The fixture creates and closes the file, a HeldLock takes it, and the handle's first
 * statement then meets the lock. One test frees the lock within the timeout and one keeps it past
 * the timeout; the last checks the pool's limit and the refused driver name.
 */
#include "common/platform/sqldb/sqlite_open.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/platform/sqldb/testing/held_lock_fixture.h"
#include "testing/temp_dir.h"

namespace norva::sqldb::sqlite_open_test {

using namespace std::chrono_literals;
using testsupport::HeldLock;

// A database in WAL mode with one table, closed again: the lock holder then has the file to itself.
class OpenSQLiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "PRAGMA journal_mode = WAL; CREATE TABLE notes (id INTEGER PRIMARY KEY);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  std::string Dsn() const { return "file:" + path_; }

  // Declared before path_, which is computed from it: members are initialized in declaration
  // order.
  testing::TempDir dir_;
  const std::string path_ = dir_.File("t.db");
  const Context ctx_ = Context::Background();
};

// The handle's first statement, and an initializer's, wait out a lock of a moment: the busy timeout
// is on the connection before anything runs on it.
TEST_F(OpenSQLiteTest, EveryStatementFromTheFirstWaitsOutALockOfAMoment) {
  struct Case {
    const char* name;
    bool with_initializer;
  } cases[] = {{"first statement", false}, {"initializer", true}};
  for (const Case& c : cases) {
    HeldLock lock(path_);
    ASSERT_TRUE(lock.held()) << c.name;
    bool initialized = false;
    ConnInitializer then = nullptr;
    if (c.with_initializer) {
      then = [&initialized](const Context& ctx, Conn& conn) -> Status {
        NORVA_TRY_VOID(conn.ExecContext(ctx, "PRAGMA journal_mode = WAL"));
        initialized = true;
        return Ok();
      };
    }
    auto db = OpenSQLite("sqlite", Dsn(), kSQLiteBusyTimeout, then);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // Freed after 1.5 s, well within the 5 s timeout, and from another thread, since the query
    // below blocks this one while it waits.
    lock.ReleaseAfter(1500ms);
    // Starts at -1 because the table is empty: a 0 afterwards proves that the count was really
    // read.
    std::int64_t n = -1;
    Status read = (*db)->QueryRowContext(ctx_, "SELECT count(*) FROM notes").Scan(n);
    EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
    EXPECT_EQ(n, 0) << c.name;
    EXPECT_EQ(initialized, c.with_initializer) << c.name;
    (void)(*db)->Close();
  }
}

TEST_F(OpenSQLiteTest, ALockHeldPastTheTimeoutFailsTheStatementAsLocked) {
  HeldLock lock(path_);
  ASSERT_TRUE(lock.held());
  // Nothing releases the lock before the test ends, so the 200 ms wait has to run out.
  auto db = OpenSQLite("sqlite", Dsn(), 200ms);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  std::int64_t n = -1;
  Status read = (*db)->QueryRowContext(ctx_, "SELECT count(*) FROM notes").Scan(n);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "database is locked");
  (void)(*db)->Close();
}

TEST_F(OpenSQLiteTest, OneConnectionAndOnlySQLite) {
  auto db = OpenSQLite("sqlite", Dsn());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto first = (*db)->GetConn(ctx_);
  ASSERT_TRUE(first.has_value());
  // With the only connection out, a second request can only wait; the 50 ms deadline ends that
  // wait.
  auto [short_ctx, cancel] = ctx_.WithTimeout(50ms);
  EXPECT_FALSE((*db)->GetConn(short_ctx).has_value()) << "a second connection while the first is out";
  cancel();
  (void)first->Close();
  (void)(*db)->Close();
  // The name is refused before anything is opened, so this needs no PostgreSQL server.
  auto pg = OpenSQLite(kPostgresDriver, "postgres://localhost/none");
  ASSERT_FALSE(pg.has_value());
  EXPECT_EQ(pg.error().message(), "sql: \"postgres\" is not a SQLite driver");
}

}  // namespace norva::sqldb::sqlite_open_test
