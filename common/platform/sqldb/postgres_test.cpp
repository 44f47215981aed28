/*
 * Exercises the database layer against a live PostgreSQL server: binding arguments, scanning rows,
 * splitting multi-statement texts, cancelling through a context, and pooling sessions. Every test
 * runs on the PostgresTestDb that SetUp creates and a pool opened on it, and is skipped when no
 * DSN is configured. Most tests write through the pool and read the result back with a query. The
 * cancellation and pool tests hold a single Conn instead and follow its server process id, while
 * pg_->admin() watches or ends that session from outside.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/platform/sqldb/sqldb.h"
#include "common/platform/sqldb/testing/postgres_test_db_fixture.h"
#include "testing/refusal.h"

namespace norva::sqldb::postgres_test {

using testing::PostgresTestDb;

class PostgresSqldbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dsn = testing::PostgresTestDSN();
    // GTEST_SKIP returns from SetUp, so the test body does not run and both pointers stay null;
    // TearDown still runs, and resetting null pointers does nothing.
    if (dsn.empty()) GTEST_SKIP() << testing::kPostgresSkipMessage;
    auto created = PostgresTestDb::Create(dsn);
    ASSERT_TRUE(created) << created.error().message();
    pg_ = std::move(*created);
    db_ = pg_->Open(2);
  }
  void TearDown() override {
    // The pool goes first, so that its idle sessions are closed before the test database object
    // that opened it is destroyed.
    db_.reset();
    pg_.reset();
  }
  // The ASSERT returns from this helper only. A failing statement is recorded as a fatal failure,
  // but the calling test carries on with its next line.
  void Exec(const std::string& sql, const Args& args = {}) {
    auto r = db_->ExecContext(Context::Background(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The server runs one process per session, so equal ids from two calls mean the same session and
  // different ids mean a new connection. It uses EXPECT because the ASSERT macros need a function
  // returning void.
  std::int64_t Pid(Conn& conn) {
    std::int64_t pid = 0;
    EXPECT_TRUE(conn.QueryRowContext(Context::Background(), "SELECT pg_backend_pid()").Scan(pid));
    return pid;
  }

  std::unique_ptr<PostgresTestDb> pg_;
  std::shared_ptr<Db> db_;
};

TEST_F(PostgresSqldbTest, ArgumentsTravelAsParametersAndReadBack) {
  struct Case {
    std::string column_type;
    Arg value;
    std::string expected_text;  // the column's text form on the server
  };
  // The text value holds quotes, a semicolon, a comment start and both placeholder styles, so
  // splicing it into the SQL or rewriting placeholders would change it. The blob starts with a
  // zero byte, which a value cut at its first NUL would lose.
  const std::vector<Case> cases = {
      {"TEXT", std::string("it's \"quoted\"; DROP TABLE x; -- ?$1 é"), "it's \"quoted\"; DROP TABLE x; -- ?$1 é"},
      {"BIGINT", std::int64_t{INT64_MIN}, "-9223372036854775808"},
      {"BIGINT", std::int64_t{INT64_MAX}, "9223372036854775807"},
      {"BOOLEAN", true, "true"},
      {"BOOLEAN", false, "false"},
      {"DOUBLE PRECISION", 0.1, "0.1"},
      {"BYTEA", Blob{0x00, 0x01, 0xff}, "\\x0001ff"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].column_type + " " + cases[i].expected_text);
    const std::string table = "t" + std::to_string(i);
    Exec("CREATE TABLE " + table + "(v " + cases[i].column_type + ")");
    Exec("INSERT INTO " + table + "(v) VALUES($1)", {cases[i].value});
    std::string text;
    ASSERT_TRUE(db_->QueryRowContext(Context::Background(), "SELECT v::text FROM " + table).Scan(text));
    EXPECT_EQ(text, cases[i].expected_text);
    std::int64_t matches = 0;
    // The second check sends the same argument in a comparison: one match means that the stored
    // value and a freshly bound one are equal on the server, not merely alike as text.
    ASSERT_TRUE(db_->QueryRowContext(Context::Background(), "SELECT count(*) FROM " + table + " WHERE v=$1", {cases[i].value})
                    .Scan(matches));
    EXPECT_EQ(matches, 1);
  }
  Exec("CREATE TABLE nulls(v TEXT)");
  // NULL needs its own check, since v=$1 is not true for a NULL on either side. IS NULL also tells
  // it apart from an empty string.
  Exec("INSERT INTO nulls(v) VALUES($1)", {Null{}});
  std::int64_t nulls = 0;
  ASSERT_TRUE(db_->QueryRowContext(Context::Background(), "SELECT count(*) FROM nulls WHERE v IS NULL").Scan(nulls));
  EXPECT_EQ(nulls, 1);
}

TEST_F(PostgresSqldbTest, RowsScanIntoTheSameTypesAsOnSQLite) {
  std::int64_t big = 0;
  int small = 0;
  bool flag = false;
  double real = 0;
  std::string text;
  // Starts with a value, so that finding it empty later proves Scan cleared it.
  std::optional<std::string> missing = "set";
  Blob bytes;
  ASSERT_TRUE(db_->QueryRowContext(Context::Background(),
                                   "SELECT 9000000000::bigint,7::int,true,1.5::float8,'x'::text,NULL::text,'\\x0102'::bytea")
                  .Scan(big, small, flag, real, text, missing, bytes));
  EXPECT_EQ(big, 9000000000);
  EXPECT_EQ(small, 7);
  EXPECT_TRUE(flag);
  EXPECT_EQ(real, 1.5);
  EXPECT_EQ(text, "x");
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(bytes, (Blob{0x01, 0x02}));

  // Conversions that have no sound answer are refused, as on SQLite.
  EXPECT_FALSE(db_->QueryRowContext(Context::Background(), "SELECT 'abc'::text").Scan(big));
  // The same NULL was accepted above by a std::optional; a plain string has no way to show it.
  EXPECT_FALSE(db_->QueryRowContext(Context::Background(), "SELECT NULL::text").Scan(text));
  EXPECT_FALSE(db_->QueryRowContext(Context::Background(), "SELECT 'yes'::text").Scan(flag));
  // The int overload reads an int64 first and then checks the range: 3000000000 is above
  // 2147483647, so it fails instead of wrapping round.
  EXPECT_FALSE(db_->QueryRowContext(Context::Background(), "SELECT 3000000000::bigint").Scan(small));
  // A query without rows.
  EXPECT_TRUE(Is(testkit::RefusalOf(db_->QueryRowContext(Context::Background(), "SELECT 1 WHERE false").Scan(big)),
                 kErrNoRows));

  // Several rows through a cursor, with their column names.
  auto rows = db_->QueryContext(Context::Background(), "SELECT g AS n FROM generate_series(1,3) g");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->Columns(), std::vector<std::string>{"n"});
  std::vector<std::int64_t> seen;
  while (rows->Next()) {
    std::int64_t n = 0;
    ASSERT_TRUE(rows->Scan(n));
    seen.push_back(n);
  }
  // Next returns false at the end of the rows and on a failed step alike; Err is what tells the
  // two apart.
  EXPECT_TRUE(rows->Err());
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_F(PostgresSqldbTest, ExecReportsChangesRunsSeveralStatementsAndCarriesTheSQLState) {
  Exec("CREATE TABLE k(id BIGINT PRIMARY KEY); INSERT INTO k VALUES (1),(2),(3)");
  // Of 1, 2 and 3 only the last two match, so the table then holds 1, 12 and 13. The insert of 12
  // below relies on this to collide.
  auto changed = db_->ExecContext(Context::Background(), "UPDATE k SET id=id+10 WHERE id>$1", {1});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(changed->rows_affected, 2);

  auto duplicate = db_->ExecContext(Context::Background(), "INSERT INTO k VALUES ($1)", {12});
  ASSERT_FALSE(duplicate);
  const auto* info = As<PostgresErrorInfo>(duplicate.error());
  ASSERT_NE(info, nullptr);
  // 23505 is PostgreSQL's code for a unique violation. It travels as a payload on the error, so
  // callers need not parse the message.
  EXPECT_EQ(info->sqlstate, "23505");
  EXPECT_NE(duplicate.error().message().find("duplicate key"), std::string::npos) << duplicate.error().message();
}

TEST_F(PostgresSqldbTest, ATextOfSeveralStatementsRunsThemOneByOne) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
    std::string rows;  // the values in s afterwards, in insertion order
  };
  // A semicolon separates statements only outside literals, comments and dollar quotes. In the
  // last dollar-quoted value the tag is $t$, so the inner $$ does not end it and the stored text
  // is " $$; ".
  const std::vector<Case> cases = {
      {"plain", "INSERT INTO s VALUES ('a'); INSERT INTO s VALUES ('b')", true, "a|b"},
      {"semicolons in literals and names", "INSERT INTO \"s\" VALUES ('a;b'); INSERT INTO s VALUES ('it''s;')", true, "a;b|it's;"},
      {"comments", "-- one; two\nINSERT INTO s VALUES ('a'); /* x; /* nested; */ y; */ INSERT INTO s VALUES ('b'); -- end;",
       true, "a|b"},
      {"escapes and dollar quotes",
       "INSERT INTO s VALUES (E'q\\';r'); INSERT INTO s VALUES ($$x;y$$); INSERT INTO s VALUES ($t$ $$; $t$)", true,
       "q';r|x;y| $$; "},
      {"a function body", "CREATE FUNCTION f() RETURNS text LANGUAGE plpgsql AS $$ BEGIN RETURN 'f;'; END $$; INSERT INTO s SELECT f()",
       true, "f;"},
      // As on SQLite, each statement runs on its own: the first is kept, the rest does not run.
      {"a failure in the middle", "INSERT INTO s VALUES ('1'); INSERT INTO absent VALUES (1); INSERT INTO s VALUES ('3')", false,
       "1"},
      // Statements that refuse to run inside a transaction block run one by one.
      {"concurrent index builds", "CREATE INDEX CONCURRENTLY s_a ON s(v); CREATE INDEX CONCURRENTLY s_b ON s(v)", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, and f must go because the case that creates it uses a
    // plain CREATE FUNCTION. The inserts fill only v; n numbers the rows and gives the order for
    // string_agg.
    Exec("DROP TABLE IF EXISTS s; DROP FUNCTION IF EXISTS f(); CREATE TABLE s(v TEXT, n BIGSERIAL)");
    auto ran = db_->ExecContext(Context::Background(), c.text);
    EXPECT_EQ(static_cast<bool>(ran), c.ok) << (ran ? "" : ran.error().message());
    // string_agg over no rows gives NULL, as in the index case, hence the optional.
    std::optional<std::string> rows;
    ASSERT_TRUE(db_->QueryRowContext(Context::Background(), "SELECT string_agg(v, '|' ORDER BY n) FROM s").Scan(rows));
    EXPECT_EQ(rows.value_or(""), c.rows);
  }
  // A query stays one statement.
  EXPECT_FALSE(db_->QueryContext(Context::Background(), "SELECT 1; SELECT 2"));
}

TEST_F(PostgresSqldbTest, AnEndedContextCancelsTheStatementOnTheServer) {
  struct Case {
    std::string name;
    bool deadline;  // the context ends by its deadline, else by a cancel from another thread
  };
  for (const Case& c : {Case{"cancel", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    auto conn = db_->GetConn(Context::Background());
    ASSERT_TRUE(conn) << conn.error().message();
    const std::int64_t pid = Pid(*conn);
    Status slept = Ok();
    if (c.deadline) {
      auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
      slept = conn->QueryRowContext(ctx, "SELECT pg_sleep(60)::text").Err();
      cancel();
      ASSERT_FALSE(slept);
      EXPECT_TRUE(Is(slept.error(), kErrDeadlineExceeded)) << slept.error().message();
    } else {
      auto [ctx, cancel] = Context::Background().WithCancel();
      // The main thread is blocked in its statement, so the polling goes through the admin
      // connection. Pid's query has already finished, so an active state means the sleep has
      // begun.
      std::thread canceller([&, cancel = cancel] {
        // Cancels once the statement is running on the server.
        for (int i = 0; i < 500; ++i) {
          std::int64_t running = 0;
          (void)pg_->admin()
              .QueryRowContext(Context::Background(),
                               "SELECT count(*) FROM pg_stat_activity WHERE pid=$1 AND state='active'", {pid})
              .Scan(running);
          if (running == 1) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Runs even if the statement was never seen active after 500 tries; otherwise the main
        // thread would sit out the 60 seconds.
        cancel();
      });
      auto ran = conn->ExecContext(ctx, "SELECT pg_sleep(60)");
      if (!ran) slept = Fail(ran.error());
      // Joined before the assertions: a failing ASSERT returns, and destroying a thread that is
      // still joinable terminates the process.
      canceller.join();
      ASSERT_FALSE(slept);
      EXPECT_TRUE(Is(slept.error(), kErrCanceled)) << slept.error().message();
    }
    // The session is free again at once: the server stopped the statement.
    std::int64_t one = 0;
    ASSERT_TRUE(conn->QueryRowContext(Context::Background(), "SELECT 1").Scan(one));
    // The same process id shows that the session survived and was not quietly replaced by a new
    // connection.
    EXPECT_EQ(Pid(*conn), pid);
    std::int64_t sleeping = 0;
    // The admin query's own text also contains pg_sleep(60), so the pid condition is needed to
    // keep it from counting itself.
    ASSERT_TRUE(pg_->admin()
                    .QueryRowContext(Context::Background(),
                                     "SELECT count(*) FROM pg_stat_activity WHERE pid=$1 AND query LIKE '%pg_sleep(60)%' AND "
                                     "state='active'",
                                     {pid})
                    .Scan(sleeping));
    EXPECT_EQ(sleeping, 0);
  }
}

TEST_F(PostgresSqldbTest, ThePoolDiscardsSessionsMarkedBadGoneOrLeftInATransaction) {
  struct Case {
    std::string name;
    std::function<void(Conn&, std::int64_t pid)> spoil;  // nothing: the session is handed out again
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"healthy", [](Conn&, std::int64_t) {}, false},
      {"marked bad", [](Conn& c, std::int64_t) { c.MarkBad(); }, true},
      {"terminated",
       [this](Conn& c, std::int64_t pid) {
         bool ended = false;
         ASSERT_TRUE(pg_->admin().QueryRowContext(Context::Background(), "SELECT pg_terminate_backend($1)", {pid}).Scan(ended));
         // True means only that the signal was sent. The loop below therefore repeats a statement
         // until one fails, by which time the client side knows the connection is lost.
         ASSERT_TRUE(ended);
         // The session learns of its end at its next statement.
         for (int i = 0; i < 100 && c.ExecContext(Context::Background(), "SELECT 1"); ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
       },
       true},
      {"open transaction", [](Conn& c, std::int64_t) { ASSERT_TRUE(c.ExecContext(Context::Background(), "BEGIN")); }, true},
      {"failed transaction",
       [](Conn& c, std::int64_t) {
         ASSERT_TRUE(c.ExecContext(Context::Background(), "BEGIN"));
         // The connection itself is still fine here, but its transaction status is not idle, and
         // that is enough for Broken() to have it discarded.
         ASSERT_FALSE(c.ExecContext(Context::Background(), "SELECT no_such_column"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With room for one connection, the second request must get either the session given back or a
    // replacement for it. The first must be closed before that, or the request would wait without
    // end.
    std::shared_ptr<Db> pool = pg_->Open(1);
    auto first = pool->GetConn(Context::Background());
    ASSERT_TRUE(first) << first.error().message();
    const std::int64_t pid = Pid(*first);
    // The assertions inside spoil leave only the lambda; this wrapper turns their failure into an
    // end of the test.
    ASSERT_NO_FATAL_FAILURE(c.spoil(*first, pid));
    (void)first->Close();
    auto second = pool->GetConn(Context::Background());
    ASSERT_TRUE(second) << second.error().message();
    const std::int64_t next_pid = Pid(*second);
    EXPECT_EQ(next_pid != pid, c.replaced);
    // The counter covers connections opened over the pool's life, not those open now, so a
    // replacement makes it 2.
    EXPECT_EQ(pool->OpenedConnections(), c.replaced ? 2U : 1U);
    // The session handed out works outside any transaction.
    std::string status;
    ASSERT_TRUE(second->QueryRowContext(Context::Background(), "SELECT 'ok'").Scan(status));
  }
}

TEST_F(PostgresSqldbTest, ConcurrentCallersShareAPoolWithinItsLimit) {
  std::shared_ptr<Db> pool = pg_->Open(2);
  Exec("CREATE TABLE hits(n BIGINT NOT NULL)");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Eight threads compete for two connections, so callers have to wait in line for one to be given
  // back.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Thread t writes t*100 to t*100+19, for example 300 to 319 for t=3, so no two threads
        // share a value.
        if (!pool->ExecContext(Context::Background(), "INSERT INTO hits(n) VALUES($1)", {t * 100 + i})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // As the counter never goes down, this also shows that the connections were reused rather than
  // reopened.
  EXPECT_LE(pool->OpenedConnections(), 2U);
  std::int64_t count = 0, distinct = 0;
  ASSERT_TRUE(db_->QueryRowContext(Context::Background(), "SELECT count(*),count(DISTINCT n) FROM hits").Scan(count, distinct));
  // 8 threads times 20 inserts. A lost insert would lower both numbers, while one run twice would
  // raise count(*) above the distinct count.
  EXPECT_EQ(count, 160);
  EXPECT_EQ(distinct, 160);
}

}  // namespace norva::sqldb::postgres_test
