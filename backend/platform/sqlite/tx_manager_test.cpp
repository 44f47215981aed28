#include "backend/platform/sqlite/tx_manager.h"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/platform/sqlite/open.h"
#include "testing/temp_dir.h"

namespace norva::sqlite::tx_manager_test {

using namespace std::chrono_literals;

constexpr ErrorKind kWorkFailed{"work failed"};

class CountingObserver final : public TransactionObserver {
 public:
  void ObserveDBTransaction(const Context&, std::string_view system, std::chrono::nanoseconds) override {
    ++calls;
    last_system = std::string(system);
  }
  int calls = 0;
  std::string last_system;
};

class TxManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = OpenWithDriver(dir_.File("tx.db"), nullptr);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_->ExecContext(ctx_,
                                 "CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                                 "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT NOT NULL);"
                                 "CREATE TABLE children (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES "
                                 "parents(id) DEFERRABLE INITIALLY DEFERRED);"));
    manager_ = std::make_unique<TxManager>(db_, &observer_);
  }

  std::int64_t Count(std::string_view table) {
    std::int64_t n = -1;
    auto sql = std::string("SELECT count(*) FROM ") + std::string(table);
    EXPECT_TRUE(db_->QueryRowContext(ctx_, sql).Scan(n));
    return n;
  }

  // The notes' texts in insertion order, joined by ",".
  std::string Notes() {
    std::string joined;
    auto rows = db_->QueryContext(ctx_, "SELECT text FROM notes ORDER BY id");
    EXPECT_TRUE(rows.has_value());
    while (rows && rows->Next()) {
      std::string text;
      EXPECT_TRUE(rows->Scan(text));
      joined += (joined.empty() ? "" : ",") + text;
    }
    return joined;
  }

  static Status Insert(const Context& ctx, const std::string& text) {
    sqldb::Runner* runner = tx::RunnerFromContext(ctx);
    if (runner == nullptr) return Fail(Error::New("no transaction in context"));
    auto r = runner->ExecContext(ctx, "INSERT INTO notes (text) VALUES (?)", {text});
    if (!r) return Fail(r.error());
    return Ok();
  }

  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<sqldb::Db> db_;
  CountingObserver observer_;
  std::unique_ptr<TxManager> manager_;
};

TEST_F(TxManagerTest, CommitsWorkAndReportsTheDuration) {
  ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) { return Insert(c, "a"); }));
  EXPECT_EQ(Count("notes"), 1);
  EXPECT_EQ(observer_.calls, 1);
  EXPECT_EQ(observer_.last_system, "sqlite");

  auto value = manager_->WithinTx(ctx_, [&](const Context& c) -> Result<int> {
    NORVA_TRY_VOID(Insert(c, "b"));
    return 7;
  });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
  EXPECT_EQ(Count("notes"), 2);
}

TEST_F(TxManagerTest, NestedCallJoinsAndAFailureUndoesBoth) {
  Status s = manager_->WithinTx(ctx_, [&](const Context& outer) -> Status {
    NORVA_TRY_VOID(Insert(outer, "outer"));
    Status inner = manager_->WithinTx(outer, [&](const Context& c) -> Status {
      NORVA_TRY_VOID(Insert(c, "inner"));
      return Fail(kWorkFailed, "inner step");
    });
    return inner;
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kWorkFailed));
  EXPECT_EQ(Count("notes"), 0);
  EXPECT_EQ(observer_.calls, 1);  // one transaction: one BEGIN, one observation
}

TEST_F(TxManagerTest, FailedCommitRollsBackAndIsReturned) {
  Status s = manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY_VOID(Insert(c, "kept only if committed"));
    auto r = tx::RunnerFromContext(c)->ExecContext(c, "INSERT INTO children (parent_id) VALUES (999)");
    if (!r) return Fail(r.error());
    return Ok();  // the deferred foreign key fails at COMMIT
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("notes"), 0);
  EXPECT_EQ(Count("children"), 0);
  EXPECT_EQ(observer_.calls, 1);
}

// What waits for a transaction's writes is told once they are committed: a hook registered in the
// work (or in work that joined it) runs after COMMIT, when the rows are there to read, and never for
// a transaction that rolled back, a failed COMMIT included. Without a transaction it runs at once.
TEST_F(TxManagerTest, AfterCommitHooksRunOnlyOnceTheTransactionHasCommitted) {
  std::vector<std::string> told;
  // The notes as a hook reads them, on a deadline: inside the transaction the one connection is taken.
  auto notes_now = [&]() -> std::string {
    auto [c, cancel] = ctx_.WithTimeout(500ms);
    std::int64_t n = -1;
    Status read = db_->QueryRowContext(c, "SELECT count(*) FROM notes").Scan(n);
    cancel();
    return read ? std::to_string(n) + " notes" : "unreadable";
  };
  auto hook = [&](const char* name) { return [&, name] { told.push_back(name + std::string(" ") + notes_now()); }; };
  ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& outer) -> Status {
    NORVA_TRY_VOID(Insert(outer, "a"));
    tx::AfterCommit(outer, hook("outer"));
    NORVA_TRY_VOID(manager_->WithinTx(outer, [&](const Context& c) -> Status {
      tx::AfterCommit(c, hook("joined"));
      return Ok();
    }));
    EXPECT_TRUE(told.empty()) << "nothing before the commit";
    return Ok();
  }));
  EXPECT_EQ(told, (std::vector<std::string>{"outer 1 notes", "joined 1 notes"}));

  told.clear();
  Status failed = manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY_VOID(Insert(c, "b"));
    tx::AfterCommit(c, hook("rolled back"));
    return Fail(kWorkFailed, "refused");
  });
  ASSERT_FALSE(failed.has_value());
  Status bad_commit = manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    tx::AfterCommit(c, hook("failed commit"));
    auto r = tx::RunnerFromContext(c)->ExecContext(c, "INSERT INTO children (parent_id) VALUES (999)");
    if (!r) return Fail(r.error());
    return Ok();
  });
  ASSERT_FALSE(bad_commit.has_value());
  EXPECT_TRUE(told.empty());

  tx::AfterCommit(ctx_, hook("no transaction"));
  EXPECT_EQ(told, std::vector<std::string>{"no transaction 1 notes"});
}

// The ROLLBACK of a cancelled caller ignores the cancellation: it runs, the error is the caller's
// own, and the connection goes back to the pool instead of being discarded (one connection opened,
// not two), with no transaction left on it.
TEST_F(TxManagerTest, CancelledCallerStillRollsBack) {
  struct Case {
    const char* name;
    bool deadline;
    const ErrorKind* kind;
  } cases[] = {{"cancelled", false, &kErrCanceled}, {"deadline passed", true, &kErrDeadlineExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observer_.calls = 0;
    auto [ctx, cancel] = c.deadline ? ctx_.WithTimeout(50ms) : ctx_.WithCancel();
    Status s = manager_->WithinTx(ctx, [&](const Context& tx_ctx) -> Status {
      NORVA_TRY_VOID(Insert(tx_ctx, "before the end"));
      if (c.deadline) {
        EXPECT_TRUE(tx_ctx.WaitFor(5s));
      } else {
        cancel();
      }
      return Insert(tx_ctx, "after the end");
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), *c.kind)) << s.error().message();
    EXPECT_EQ(s.error().message(), Error(*c.kind).message());  // nothing of a failed ROLLBACK joined to it
    EXPECT_EQ(Count("notes"), 0);
    EXPECT_EQ(observer_.calls, 1);
    EXPECT_EQ(db_->OpenedConnections(), 1u);
    // The pooled connection holds no transaction: the next one begins and commits on it.
    ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& next) { return Insert(next, "next"); }));
    EXPECT_EQ(Count("notes"), 1);
    ASSERT_TRUE(db_->ExecContext(ctx_, "DELETE FROM notes"));
  }
  EXPECT_EQ(db_->OpenedConnections(), 1u);
}

TEST_F(TxManagerTest, CallerWhoseContextEndsWhileWaitingBeginsNothing) {
  auto held = db_->GetConn(ctx_);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = ctx_.WithTimeout(30ms);
  bool ran = false;
  Status s = manager_->WithinTx(ctx, [&](const Context&) -> Status {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kErrDeadlineExceeded));
  EXPECT_FALSE(ran);
  EXPECT_EQ(observer_.calls, 0);
}

TEST_F(TxManagerTest, FailedRollbackDiscardsTheConnectionAndTheNextOneIsConfigured) {
  EXPECT_EQ(db_->OpenedConnections(), 1u);
  Status s = manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    // Ending the transaction behind the manager's back makes its ROLLBACK fail.
    auto r = tx::RunnerFromContext(c)->ExecContext(c, "ROLLBACK");
    if (!r) return Fail(r.error());
    return Fail(kWorkFailed, "after manual rollback");
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), kWorkFailed));  // the work's kind survives the joined rollback error
  EXPECT_NE(s.error().message().find("cannot rollback - no transaction is active"), std::string::npos);

  std::int64_t fk = 0, busy = 0;
  std::string journal;
  ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    auto* r = tx::RunnerFromContext(c);
    NORVA_TRY_VOID(r->QueryRowContext(c, "PRAGMA foreign_keys").Scan(fk));
    NORVA_TRY_VOID(r->QueryRowContext(c, "PRAGMA busy_timeout").Scan(busy));
    NORVA_TRY_VOID(r->QueryRowContext(c, "PRAGMA journal_mode").Scan(journal));
    return Insert(c, "on the new connection");
  }));
  EXPECT_EQ(db_->OpenedConnections(), 2u);
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(busy, 5000);
  EXPECT_EQ(journal, "wal");
  EXPECT_EQ(Count("notes"), 1);
}

TEST_F(TxManagerTest, ExceptionFromWorkRollsBackAndReleasesTheConnection) {
  EXPECT_THROW((void)manager_->WithinTx(ctx_,
                                        [&](const Context& c) -> Status {
                                          (void)Insert(c, "lost");
                                          throw std::runtime_error("boom");
                                        }),
               std::runtime_error);
  EXPECT_EQ(Count("notes"), 0);
  EXPECT_EQ(observer_.calls, 1);
  EXPECT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) { return Insert(c, "next"); }));
}

TEST_F(TxManagerTest, ManagerWithoutObserverBehavesTheSame) {
  TxManager plain(db_);
  ASSERT_TRUE(plain.WithinTx(ctx_, [&](const Context& c) { return Insert(c, "x"); }));
  EXPECT_EQ(Count("notes"), 1);
}

TEST_F(TxManagerTest, SecondProcessWriterWaitsForTheFileLock) {
  // Another handle on the same file stands in for the maintenance tool.
  auto other = OpenWithDriver(dir_.File("tx.db"), nullptr);
  ASSERT_TRUE(other.has_value());
  TxManager other_manager(*other);
  std::atomic<bool> inside{false};
  std::thread writer([&] {
    ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
      inside = true;
      std::this_thread::sleep_for(100ms);
      return Insert(c, "first");
    }));
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(other_manager.WithinTx(ctx_, [&](const Context& c) { return Insert(c, "second"); }));
  writer.join();
  EXPECT_EQ(Count("notes"), 2);
}

// A read, a transaction and a read of one request's lease scope take the pool's connection once; the
// transaction's rows are there after the scope.
TEST_F(TxManagerTest, TransactionJoinsTheRequestsLeaseScope) {
  const std::uint64_t before = db_->Handouts();
  {
    sqldb::LeaseScope scope(ctx_, db_);
    std::int64_t n = -1;
    ASSERT_TRUE(db_->QueryRowContext(scope.Ctx(), "SELECT count(*) FROM notes").Scan(n));
    ASSERT_TRUE(manager_->WithinTx(scope.Ctx(), [](const Context& c) { return Insert(c, "in scope"); }));
    ASSERT_TRUE(db_->QueryRowContext(scope.Ctx(), "SELECT count(*) FROM notes").Scan(n));
    EXPECT_EQ(n, 1);
  }
  EXPECT_EQ(db_->Handouts() - before, 1u);
  EXPECT_EQ(Count("notes"), 1);
}

// A released savepoint keeps its work; one rolled back undoes only its own, and the transaction goes
// on and commits what ran before and after it.
TEST_F(TxManagerTest, SavepointReleasedKeepsAndRolledBackUndoesOnlyItsWork) {
  ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY_VOID(Insert(c, "before"));
    NORVA_TRY(TxManager::Savepoint kept, TxManager::Savepoint::Open(c, "kept_step"));
    NORVA_TRY_VOID(Insert(c, "kept"));
    NORVA_TRY_VOID(kept.Release());
    NORVA_TRY(TxManager::Savepoint undone, TxManager::Savepoint::Open(c, "undone_step"));
    NORVA_TRY_VOID(Insert(c, "undone"));
    NORVA_TRY_VOID(undone.RollBack());
    return Insert(c, "after");
  }));
  EXPECT_EQ(Notes(), "before,kept,after");
  EXPECT_EQ(observer_.calls, 1);
}

// Nested savepoints: rolling the inner one back keeps the outer one's work; rolling the outer one
// back undoes the inner one's released work too; a failed transaction undoes a released savepoint.
TEST_F(TxManagerTest, NestedSavepointsCloseInnerFirst) {
  ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY(TxManager::Savepoint outer, TxManager::Savepoint::Open(c, "outer_step"));
    NORVA_TRY_VOID(Insert(c, "outer"));
    NORVA_TRY(TxManager::Savepoint inner, TxManager::Savepoint::Open(c, "inner_step"));
    NORVA_TRY_VOID(Insert(c, "inner"));
    NORVA_TRY_VOID(inner.RollBack());
    return outer.Release();
  }));
  EXPECT_EQ(Notes(), "outer");

  ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY(TxManager::Savepoint outer, TxManager::Savepoint::Open(c, "same_name"));
    NORVA_TRY_VOID(Insert(c, "outer 2"));
    NORVA_TRY(TxManager::Savepoint inner, TxManager::Savepoint::Open(c, "same_name"));
    NORVA_TRY_VOID(Insert(c, "inner 2"));
    NORVA_TRY_VOID(inner.Release());
    return outer.RollBack();
  }));
  EXPECT_EQ(Notes(), "outer");

  Status failed = manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    NORVA_TRY(TxManager::Savepoint step, TxManager::Savepoint::Open(c, "released_step"));
    NORVA_TRY_VOID(Insert(c, "released"));
    NORVA_TRY_VOID(step.Release());
    return Fail(kWorkFailed, "after the savepoint");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(Notes(), "outer");
}

// A savepoint left open, by an early return or an exception, is rolled back when it goes out of
// scope; the transaction commits the rest. A closed savepoint refuses a second close.
TEST_F(TxManagerTest, SavepointLeftOpenIsRolledBackAndClosesOnce) {
  ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    {
      NORVA_TRY(TxManager::Savepoint step, TxManager::Savepoint::Open(c, "abandoned_step"));
      NORVA_TRY_VOID(Insert(c, "abandoned"));
    }
    try {
      NORVA_TRY(TxManager::Savepoint step, TxManager::Savepoint::Open(c, "thrown_step"));
      NORVA_TRY_VOID(Insert(c, "thrown"));
      throw std::runtime_error("work threw");
    } catch (const std::runtime_error&) {
    }
    NORVA_TRY(TxManager::Savepoint moved_from, TxManager::Savepoint::Open(c, "moved_step"));
    TxManager::Savepoint step = std::move(moved_from);
    NORVA_TRY_VOID(Insert(c, "kept"));
    NORVA_TRY_VOID(step.Release());
    Status again = step.RollBack();
    EXPECT_TRUE(!again && Is(again.error(), sqldb::kErrTxDone));
    return Ok();
  }));
  EXPECT_EQ(Notes(), "kept");
}

// Without the context's transaction there is no savepoint, and a name that is not an identifier is
// refused before any SQL runs.
TEST_F(TxManagerTest, SavepointNeedsATransactionAndAnIdentifier) {
  EXPECT_FALSE(TxManager::Savepoint::Open(ctx_, "no_tx").has_value());
  ASSERT_TRUE(manager_->WithinTx(ctx_, [&](const Context& c) -> Status {
    for (std::string_view name : {"", "1st", "step; DELETE FROM notes", "step-2", "step name"}) {
      EXPECT_FALSE(TxManager::Savepoint::Open(c, name).has_value()) << name;
    }
    return Insert(c, "still here");
  }));
  EXPECT_EQ(Notes(), "still here");
}

}  // namespace norva::sqlite::tx_manager_test
