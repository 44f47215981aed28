#include "common/platform/sqldb/sqldb.h"

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "testing/temp_dir.h"

namespace norva::sqldb::sqldb_test {

using namespace std::chrono_literals;

class SqlDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Db::Open("sqlite", "file:" + dir_.File("t.db"));
    ASSERT_TRUE(db.has_value());
    db_ = *db;
    db_->SetMaxOpenConns(1);
    ASSERT_TRUE(db_->ExecContext(ctx_, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, "
                                       "price REAL, note TEXT, data BLOB)"));
  }
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<Db> db_;
};

TEST_F(SqlDbTest, BindsAndReadsTypedColumns) {
  auto r = db_->ExecContext(ctx_, "INSERT INTO items (name, price, note, data) VALUES (?, ?, ?, ?)",
                            {"борщ", 12.5, std::optional<std::string>{}, Blob{1, 2, 3}});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);

  std::int64_t id = 0;
  std::string name;
  double price = 0;
  std::optional<std::string> note = "x";
  Blob data;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "SELECT id, name, price, note, data FROM items WHERE name = ?", {"борщ"})
                  .Scan(id, name, price, note, data));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(name, "борщ");
  EXPECT_DOUBLE_EQ(price, 12.5);
  EXPECT_FALSE(note.has_value());
  EXPECT_EQ(data, (Blob{1, 2, 3}));

  std::string null_into_text;
  auto s = db_->QueryRowContext(ctx_, "SELECT note FROM items").Scan(null_into_text);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("converting NULL to string is unsupported"), std::string::npos);
}

// A query's arguments are usually a temporary list that is gone before the first row is read; the
// bound values must not depend on it.
TEST_F(SqlDbTest, BoundValuesOutliveTheArgumentList) {
  const std::string long_text(4096, 'x');
  {
    Row row = db_->QueryRowContext(ctx_, "SELECT ?, ?", {std::string(long_text), Blob(4096, 7)});
    std::vector<std::string> filler(8, std::string(4096, 'y'));  // reuses the freed memory
    std::string text;
    Blob blob;
    ASSERT_TRUE(row.Scan(text, blob));
    EXPECT_EQ(text, long_text);
    EXPECT_EQ(blob, Blob(4096, 7));
  }
  auto rows = db_->QueryContext(ctx_, "SELECT ? UNION ALL SELECT ?", {std::string(long_text), std::string(long_text)});
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> filler(8, std::string(4096, 'y'));
  int seen = 0;
  while (rows->Next()) {
    std::string text;
    ASSERT_TRUE(rows->Scan(text));
    EXPECT_EQ(text, long_text);
    ++seen;
  }
  EXPECT_EQ(seen, 2);
}

TEST_F(SqlDbTest, NoRowsAndConstraintErrors) {
  std::string name;
  auto none = db_->QueryRowContext(ctx_, "SELECT name FROM items WHERE id = ?", {42}).Scan(name);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), kErrNoRows));

  ASSERT_TRUE(db_->ExecContext(ctx_, "INSERT INTO items (name) VALUES (?)", {"a"}));
  auto dup = db_->ExecContext(ctx_, "INSERT INTO items (name) VALUES (?)", {"a"});
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: items.name");
  ASSERT_NE(As<SqliteErrorInfo>(dup.error()), nullptr);
  EXPECT_EQ(As<SqliteErrorInfo>(dup.error())->extended_code, 2067);  // SQLITE_CONSTRAINT_UNIQUE

}

// A statement given more arguments than it has placeholders is refused before it runs (and one given
// fewer as well), by every way of running it.
TEST_F(SqlDbTest, ArgumentsThatDoNotMatchThePlaceholdersAreRefused) {
  struct Case {
    const char* name;
    std::string sql;
    Args args;
    std::string message;
  } cases[] = {
      {"one too many", "INSERT INTO items (name) VALUES (?)", {"extra-1", "surplus"}, "sql: expected 1 arguments, got 2"},
      {"none wanted", "INSERT INTO items (name) VALUES ('extra-2')", {"surplus"}, "sql: expected 0 arguments, got 1"},
      {"one too few", "INSERT INTO items (name, note) VALUES (?, ?)", {"extra-3"}, "sql: expected 2 arguments, got 1"},
      {"list with one too many", "UPDATE items SET note = ? WHERE 0; INSERT INTO items (name) VALUES ('extra-4')",
       {"n", "surplus"}, "sql: expected 1 arguments, got 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto on_handle = db_->ExecContext(ctx_, c.sql, c.args);
    ASSERT_FALSE(on_handle.has_value());
    EXPECT_EQ(on_handle.error().message(), c.message);
    auto conn = db_->GetConn(ctx_);
    ASSERT_TRUE(conn.has_value());
    auto on_conn = conn->ExecContext(ctx_, c.sql, c.args);
    ASSERT_FALSE(on_conn.has_value());
    EXPECT_EQ(on_conn.error().message(), c.message);
    ASSERT_TRUE(conn->Close());
  }
  // The last (or only) statement of a refused text never ran.
  std::int64_t n = -1;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "SELECT count(*) FROM items WHERE name IN ('extra-1','extra-2','extra-3','extra-4')")
                  .Scan(n));
  EXPECT_EQ(n, 0);

  for (const Args& args : {Args{1, 2}, Args{}}) {
    auto rows = db_->QueryContext(ctx_, "SELECT name FROM items WHERE id = ?", args);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().message(), fmt::format("sql: expected 1 arguments, got {}", args.size()));
  }
  std::string name;
  auto row = db_->QueryRowContext(ctx_, "SELECT name FROM items", {"surplus"}).Scan(name);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "sql: expected 0 arguments, got 1");
}

TEST_F(SqlDbTest, IteratesRowsAndRunsStatementLists) {
  ASSERT_TRUE(db_->ExecContext(ctx_, "INSERT INTO items (name) VALUES (?); INSERT INTO items (name) VALUES (?);",
                               {"a", "b"}));
  auto rows = db_->QueryContext(ctx_, "SELECT id, name FROM items ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> names;
  while (rows->Next()) {
    std::int64_t id;
    std::string name;
    ASSERT_TRUE(rows->Scan(id, name));
    names.push_back(name);
  }
  ASSERT_TRUE(rows->Err());
  rows->Close();  // gives the single connection back
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(db_->OpenedConnections(), 1u);
}

TEST_F(SqlDbTest, PoolOfOneMakesWaitersRespectTheirContext) {
  auto held = db_->GetConn(ctx_);
  ASSERT_TRUE(held.has_value());
  auto [short_ctx, cancel] = ctx_.WithTimeout(30ms);
  auto waited = db_->GetConn(short_ctx);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), kErrDeadlineExceeded));

  auto [cancel_ctx, cancel_now] = ctx_.WithCancel();
  std::thread canceller([c = cancel_now] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto cancelled = db_->GetConn(cancel_ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled));

  ASSERT_TRUE(held->Close());
  EXPECT_TRUE(db_->GetConn(ctx_).has_value());
}

TEST_F(SqlDbTest, BadConnectionIsReplacedAndInitialised) {
  int initialised = 0;
  db_->SetConnInitializer([&](const Context& c, Conn& conn) -> Status {
    ++initialised;
    NORVA_TRY_VOID(conn.ExecContext(c, "PRAGMA foreign_keys = ON"));
    return Ok();
  });
  {
    auto conn = db_->GetConn(ctx_);
    ASSERT_TRUE(conn.has_value());
    conn->MarkBad();
  }
  auto next = db_->GetConn(ctx_);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(db_->OpenedConnections(), 2u);
  EXPECT_EQ(initialised, 1);
  std::int64_t fk = 0;
  ASSERT_TRUE(next->QueryRowContext(ctx_, "PRAGMA foreign_keys").Scan(fk));
  EXPECT_EQ(fk, 1);
}

// The context of a query also bounds the reading of its rows: a deadline or a cancel that comes
// while the rows are read ends the iteration with the context's own kind, and the connection stays usable.
TEST_F(SqlDbTest, ContextEndingDuringRowIterationGivesItsKind) {
  const std::string endless =
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n";
  struct Case {
    const char* name;
    bool deadline;
    const ErrorKind* kind;
  } cases[] = {{"deadline", true, &kErrDeadlineExceeded}, {"cancel", false, &kErrCanceled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.deadline ? ctx_.WithTimeout(30ms) : ctx_.WithCancel();
    auto rows = db_->QueryContext(ctx, endless);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    int seen = 0;
    while (rows->Next()) {
      if (++seen == 10) {
        // The context ends between two rows: on its deadline, or cancelled by the reader.
        if (c.deadline) {
          EXPECT_TRUE(ctx.WaitFor(5s));
        } else {
          cancel();
        }
      }
      ASSERT_LT(seen, 1'000'000) << "iteration did not stop";
    }
    Status err = rows->Err();
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(Is(err.error(), *c.kind)) << err.error().message();
    EXPECT_GE(seen, 10);
    rows->Close();
    EXPECT_TRUE(db_->ExecContext(ctx_, "INSERT INTO items (name) VALUES (?)", {std::string("after ") + c.name}));
  }
  EXPECT_EQ(db_->OpenedConnections(), 1u);
}

// The planner looks at the bound value when a partial index might serve an ordered query (as in the
// outbox lookup by command id); the cached statement must still run on its first plan, use after use.
TEST_F(SqlDbTest, CachedStatementKeepsItsPlanAcrossUses) {
  ASSERT_TRUE(db_->ExecContext(ctx_, "CREATE INDEX items_note ON items (note) WHERE note IS NOT NULL;"
                                     "INSERT INTO items (name, price, note) VALUES ('a', 1, 'x'), ('b', 2, 'y')"));
  constexpr const char* kQuery = "SELECT name FROM items WHERE note = ? ORDER BY price, id LIMIT 1";
  for (const char* note : {"x", "y", "x", "y", "x"}) {
    std::string found;
    ASSERT_TRUE(db_->QueryRowContext(ctx_, kQuery, {note}).Scan(found));
    EXPECT_EQ(found, note[0] == 'x' ? "a" : "b");
  }
  auto conn = db_->GetConn(ctx_);
  ASSERT_TRUE(conn.has_value());
  sqlite3* raw = conn->Driver()->raw();
  int reprepared = -1;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(raw, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(raw, stmt)) {
    if (std::string_view(sqlite3_sql(stmt)) == kQuery) reprepared = sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
  }
  EXPECT_EQ(reprepared, 0);
}

TEST_F(SqlDbTest, CancelledContextInterruptsALongStatement) {
  auto [ctx, cancel] = ctx_.WithTimeout(50ms);
  auto r = db_->ExecContext(ctx,
                            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                            "SELECT count(*) FROM n");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  // The connection stays usable.
  EXPECT_TRUE(db_->ExecContext(ctx_, "INSERT INTO items (name) VALUES ('after')"));
}

// ---- Lease scopes ----

// Every statement of a scope, a cursor and a transaction on a dedicated connection included, runs on
// the one connection the scope took at its first statement; without a scope each takes the pool's.
TEST_F(SqlDbTest, LeaseScopeTakesThePoolsConnectionOnce) {
  int inserted = 0;
  auto statements = [&](const Context& ctx) {
    ASSERT_TRUE(db_->ExecContext(ctx, "INSERT INTO items (name) VALUES (?)", {"n-" + std::to_string(++inserted)}));
    std::int64_t n = 0;
    ASSERT_TRUE(db_->QueryRowContext(ctx, "SELECT count(*) FROM items").Scan(n));
    auto rows = db_->QueryContext(ctx, "SELECT name FROM items");
    ASSERT_TRUE(rows.has_value());
    while (rows->Next()) {
    }
    rows->Close();
    auto conn = db_->GetConn(ctx);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->ExecContext(ctx, "BEGIN IMMEDIATE"));
    ASSERT_TRUE(conn->ExecContext(ctx, "UPDATE items SET price = 1"));
    ASSERT_TRUE(conn->ExecContext(ctx, "COMMIT"));
  };
  const std::uint64_t before = db_->Handouts();
  {
    LeaseScope scope(ctx_, db_);
    statements(scope.Ctx());
    LeaseScope joined(scope.Ctx(), db_);  // a scope inside a scope joins it
    statements(joined.Ctx());
  }
  EXPECT_EQ(db_->Handouts() - before, 1u);
  statements(ctx_);
  EXPECT_EQ(db_->Handouts() - before, 5u);
}

// A scope ended early gives its connection back at once; its context then leases like any other.
TEST_F(SqlDbTest, AnEndedScopeLeasesNoMore) {
  const std::uint64_t before = db_->Handouts();
  LeaseScope scope(ctx_, db_);
  ASSERT_TRUE(db_->ExecContext(scope.Ctx(), "INSERT INTO items (name) VALUES ('in-1')"));
  ASSERT_TRUE(db_->ExecContext(scope.Ctx(), "INSERT INTO items (name) VALUES ('in-2')"));
  EXPECT_EQ(db_->Handouts() - before, 1u);
  scope.End();
  ASSERT_TRUE(db_->ExecContext(scope.Ctx(), "INSERT INTO items (name) VALUES ('after-3')"));
  ASSERT_TRUE(db_->ExecContext(scope.Ctx(), "INSERT INTO items (name) VALUES ('after-4')"));
  EXPECT_EQ(db_->Handouts() - before, 3u);
  scope.End();  // again: nothing
}

// A scope that runs no statement for a while does not keep the pool's only connection from others:
// a waiter takes it, and the scope's next statement waits for the pool like any other.
TEST_F(SqlDbTest, ParkedLeaseGoesToAWaiter) {
  LeaseScope scope(ctx_, db_);
  ASSERT_TRUE(db_->ExecContext(scope.Ctx(), "INSERT INTO items (name) VALUES ('held')"));
  std::atomic<bool> done{false};
  std::thread other([&] {
    auto [ctx, cancel] = ctx_.WithTimeout(5s);
    EXPECT_TRUE(db_->ExecContext(ctx, "INSERT INTO items (name) VALUES ('other')"));
    cancel();
    done = true;
  });
  other.join();  // while the scope stays open
  EXPECT_TRUE(done);
  std::int64_t n = 0;
  ASSERT_TRUE(db_->QueryRowContext(scope.Ctx(), "SELECT count(*) FROM items").Scan(n));
  EXPECT_EQ(n, 2);
}

// The reads of a scope share one read transaction: a write made meanwhile through another handle
// stays out of the scope's view until the scope writes or ends, and no transaction outlives the scope.
TEST_F(SqlDbTest, ScopeReadsShareOneReadTransaction) {
  std::string mode;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "PRAGMA journal_mode = WAL").Scan(mode));
  auto other = Db::Open("sqlite", "file:" + dir_.File("t.db"));
  ASSERT_TRUE(other.has_value());
  auto count = [&](const Context& ctx, const std::shared_ptr<Db>& db) {
    std::int64_t n = -1;
    EXPECT_TRUE(db->QueryRowContext(ctx, "SELECT count(*) FROM items").Scan(n));
    return n;
  };
  Connection* driver = nullptr;
  {
    LeaseScope scope(ctx_, db_);
    EXPECT_EQ(count(scope.Ctx(), db_), 0);
    ASSERT_TRUE((*other)->ExecContext(ctx_, "INSERT INTO items (name) VALUES ('from the other handle')"));
    EXPECT_EQ(count(scope.Ctx(), db_), 0);
    std::string name;
    ASSERT_TRUE(db_->QueryRowContext(scope.Ctx(), "/* any */ WITH x AS (SELECT 1) SELECT 'none' FROM x LEFT JOIN items")
                    .Scan(name));  // a read by its first word after a comment
    EXPECT_EQ(count(scope.Ctx(), db_), 0);
    // The scope's write ends the read transaction first.
    ASSERT_TRUE(db_->ExecContext(scope.Ctx(), "INSERT INTO items (name) VALUES ('from the scope')"));
    EXPECT_EQ(count(scope.Ctx(), db_), 2);
    auto conn = db_->GetConn(scope.Ctx());
    ASSERT_TRUE(conn.has_value());
    driver = conn->Driver();
    EXPECT_EQ(sqlite3_get_autocommit(driver->raw()), 0);  // the read transaction of the last count
  }
  EXPECT_EQ(sqlite3_get_autocommit(driver->raw()), 1);  // the pool's only connection, back in autocommit
  ASSERT_TRUE((*other)->ExecContext(ctx_, "INSERT INTO items (name) VALUES ('after the scope')"));
  EXPECT_EQ(count(ctx_, db_), 3);
  ASSERT_TRUE((*other)->Close());
}

// A caller that began waiting while the scope was still running a statement, and has gone to sleep
// since, still takes the connection once the scope parks it, while the scope stays open.
TEST_F(SqlDbTest, WaiterAsleepBeforeTheScopeParksTakesTheConnection) {
  std::atomic<bool> waiter_done{false};
  std::thread other;
  {
    LeaseScope scope(ctx_, db_);
    {
      auto conn = db_->GetConn(scope.Ctx());  // the scope's connection, lent
      ASSERT_TRUE(conn.has_value());
      other = std::thread([&] {
        auto [ctx, cancel] = ctx_.WithTimeout(10s);
        EXPECT_TRUE(db_->ExecContext(ctx, "INSERT INTO items (name) VALUES ('other')"));
        cancel();
        waiter_done = true;
      });
      // Long past any busy waiting: the waiter sleeps now.
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(conn->ExecContext(scope.Ctx(), "INSERT INTO items (name) VALUES ('held')"));
    }  // parked in the scope
    for (int i = 0; i < 500 && !waiter_done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(waiter_done) << "the waiter did not take the parked connection";
  }
  other.join();
}

// Many scopes at once on a pool of one: every scope's reads and transactions finish, and no update is
// lost or doubled.
TEST_F(SqlDbTest, ConcurrentLeaseScopesShareThePool) {
  std::string mode;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "PRAGMA journal_mode = WAL").Scan(mode));  // commits without a sync
  ASSERT_TRUE(db_->ExecContext(ctx_, "PRAGMA synchronous = OFF; INSERT INTO items (id, name, price) VALUES (1, 'counter', 0)"));
  constexpr int kThreads = 8;
  constexpr int kScopes = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kScopes; ++i) {
        auto [ctx, cancel] = ctx_.WithTimeout(10s);
        LeaseScope scope(ctx, db_);
        double before = 0;
        bool ok = static_cast<bool>(db_->QueryRowContext(scope.Ctx(), "SELECT price FROM items WHERE id = 1").Scan(before));
        auto conn = db_->GetConn(scope.Ctx());
        ok = ok && conn.has_value() && conn->ExecContext(scope.Ctx(), "BEGIN IMMEDIATE") &&
             conn->ExecContext(scope.Ctx(), "UPDATE items SET price = price + 1 WHERE id = 1") &&
             conn->ExecContext(scope.Ctx(), "COMMIT");
        if (conn) (void)conn->Close();
        ok = ok && db_->ExecContext(scope.Ctx(), "SELECT 1");
        if (!ok) ++failures;
        cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  double total = 0;
  ASSERT_TRUE(db_->QueryRowContext(ctx_, "SELECT price FROM items WHERE id = 1").Scan(total));
  EXPECT_EQ(total, kThreads * kScopes);
}

// Callers waiting for the pool are served in the order they came. Each waiter joins the line only once
// the one before it is in it (the handle's count of waiters shows it), and notes its place when it is
// served, before it gives the pool's only connection back: the notes are the order of service.
TEST_F(SqlDbTest, WaitersAreServedInTheOrderTheyCame) {
  constexpr int kWaiters = 8;
  auto held = db_->GetConn(ctx_);
  ASSERT_TRUE(held.has_value());
  std::mutex mu;
  std::vector<int> served;
  std::atomic<int> failures{0};
  std::vector<std::thread> waiters;
  auto line_reaches = [&](std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (db_->Waiting() < n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    return db_->Waiting() == n;
  };
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto [ctx, cancel] = ctx_.WithTimeout(10s);
      auto conn = db_->GetConn(ctx);
      if (!conn) {
        ++failures;
        return;
      }
      {
        std::lock_guard lock(mu);
        served.push_back(i);
      }
      if (!conn->ExecContext(ctx, "INSERT INTO items (name) VALUES (?)", {fmt::format("waiter {}", i)})) ++failures;
      cancel();
    });
    ASSERT_TRUE(line_reaches(static_cast<std::size_t>(i) + 1)) << "waiter " << i << " did not join the line";
  }
  ASSERT_TRUE(held->Close());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failures, 0);
  std::vector<int> in_order(kWaiters);
  std::iota(in_order.begin(), in_order.end(), 0);
  EXPECT_EQ(served, in_order);
  EXPECT_EQ(db_->Waiting(), 0u);
}

}  // namespace norva::sqldb::sqldb_test
