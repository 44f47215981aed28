/*
 * Keeps two migration runs off the same database and notices when that exclusion is lost.
 * acquireLifecycle picks the dialect's lease: a transaction on a side file for SQLite files, a
 * gate in the process for file-less SQLite, a session advisory lock on a separate connection for
 * PostgreSQL. guardLease then validates the lease from a thread and cancels its derived context
 * when validation fails. Its stop function must run before the lease is destroyed, since the
 * thread holds a bare pointer to it. The session hooks recheck the lease and tidy a connection
 * after use.
 */
#include <openssl/sha.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/platform/base/strings.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/internal.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/sqldb/sqlite_open.h"

namespace norva::dbmigrate {

namespace lease_impl {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 25ms;
constexpr auto kWatchdogTick = 100ms;
// Bounds one validation as a whole: for the advisory lease the time spent waiting at the gate
// counts against it as well as the query.
constexpr auto kValidateLimit = 30s;

// A one-slot gate that a waiter leaves when its context ends.
class sessionGate {
 public:
  // The context is looked at only while the gate is held, so a free gate is taken even with an
  // ended context; ValidateHeld therefore tests the context again. The gate is not recursive: a
  // holder that locks again waits until its own context ends.
  Status lock(const Context& ctx) {
    std::unique_lock guard(mu_);
    while (held_) {
      if (auto err = ctx.Err()) return Fail(*err);
      // The end of a context does not notify cv_, so the wait wakes at least every 10 ms to look
      // at it.
      cv_.wait_for(guard, 10ms);
    }
    held_ = true;
    return Ok();
  }
  void unlock() {
    {
      // Nothing checks who unlocks, so each successful lock() must be paired with exactly one
      // unlock().
      std::lock_guard guard(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Serialises the migrations of file-less SQLite databases within the process.
sessionGate& ProcessGate() {
  // One gate for the whole process: two unrelated in-memory databases wait for each other too,
  // because without a file there is nothing to tell them apart by.
  static sessionGate gate;
  return gate;
}

// Takes over a gate that acquireSQLiteLifecycle has already locked; the constructor does not lock
// it.
class gateLease final : public lifecycleLease {
 public:
  Status release(const Context&) override {
    // The exchange lets the gate be opened once per lease. Without it, the destructor that follows
    // an explicit release() would open the gate under whichever lease had taken it since.
    if (!released_.exchange(true)) ProcessGate().unlock();
    return Ok();
  }
  Status validate(const Context&) override { return Ok(); }
  // Releasing the process gate cannot fail.
  ~gateLease() override { (void)release(Context::Background()); }

 private:
  std::atomic<bool> released_{false};
};

// The lease on the lock file: an immediate transaction held open on its own one-connection pool.
class lockFileLease final : public lifecycleLease {
 public:
  lockFileLease(const Context& owner, std::shared_ptr<sqldb::Db> pool, sqldb::Conn conn)
      : owner_(owner), pool_(std::move(pool)), conn_(std::move(conn)) {
    // The transaction belongs to the acquiring context: when it is cancelled the lock is gone.
    registration_ = owner_.OnCancel([this] {
      // mu_ keeps this ROLLBACK from running on the connection in the middle of a validate() or
      // release().
      std::lock_guard guard(mu_);
      EndLocked();
    });
  }
  // A lease left without release() ends here; a destructor has nobody to report a failed end to.
  ~lockFileLease() override { (void)release(Context::Background()); }

  Status validate(const Context& ctx) override {
    std::lock_guard guard(mu_);
    // The owner may have ended before its callback got to run; ending the transaction here gives
    // the same answer either way.
    if (!done_ && owner_.Done()) EndLocked();
    if (done_ || !conn_) return Fail(sqldb::kErrTxDone);
    // SQLite leaves autocommit mode while a BEGIN is open. A nonzero value means that the
    // transaction has ended by some other path, and the file lock with it.
    if (sqlite3_get_autocommit(conn_->Driver()->raw()) != 0) {
      done_ = true;
      return Fail(sqldb::kErrTxDone);
    }
    auto [limited, cancel] = ctx.WithTimeout(kValidateLimit);
    std::int64_t one = 0;
    // The flags above are local state; this query shows that the connection still answers.
    Status s = conn_->QueryRowContext(limited, "SELECT 1").Scan(one);
    cancel();
    return s;
  }

  Status release(const Context&) override {
    // The registration is dropped before mu_ is taken, because its callback wants the same mutex.
    // From here on release() alone ends the transaction.
    registration_ = CancelRegistration();
    std::lock_guard guard(mu_);
    std::vector<norva::Error> errors;
    if (conn_) {
      if (!done_) {
        // Runs on the background context, so a cancelled run still gives its lock up. Finding no
        // transaction to roll back is the wanted end state and is not reported.
        auto rolled = conn_->ExecContext(Context::Background(), "ROLLBACK");
        if (!rolled && !ContainsFold(rolled.error().message(), "no transaction is active")) errors.push_back(rolled.error());
        done_ = true;
      }
      // Closing goes on after a failed ROLLBACK and also when the cancel callback had already
      // ended the transaction. Resetting conn_ and pool_ makes a second release(), such as the
      // destructor's, return Ok without doing anything.
      if (auto closed = conn_->Close(); !closed) errors.push_back(closed.error());
      conn_.reset();
    }
    if (pool_) {
      if (auto closed = pool_->Close(); !closed) errors.push_back(closed.error());
      pool_.reset();
    }
    if (errors.empty()) return Ok();
    return Fail(errors.size() == 1 ? errors.front() : Join(std::move(errors)));
  }

 private:
  // Call with mu_ held. It keeps conn_ open, so that release() can still close it, and sets done_,
  // so that release() sends no second ROLLBACK.
  void EndLocked() {
    if (done_ || !conn_) return;
    // Ending the transaction frees the lock file; a failed ROLLBACK frees it too once the pool closes.
    (void)conn_->ExecContext(Context::Background(), "ROLLBACK");
    done_ = true;
  }

  Context owner_;
  std::mutex mu_;
  std::shared_ptr<sqldb::Db> pool_;
  std::optional<sqldb::Conn> conn_;
  bool done_ = false;
  CancelRegistration registration_;
};

// The lease on a session-level advisory lock held by one connection of the separate lock pool. Its
// gate serialises the use of that connection by validate (the watchdog's and the run's) and release.
class advisoryLease final : public lifecycleLease {
 public:
  advisoryLease(sqldb::Conn conn, std::int64_t key, std::int64_t backend_pid)
      : conn_(std::move(conn)), key_(key), backend_pid_(backend_pid) {}
  // A lease left without release() gives its lock up here; a destructor has nobody to report to.
  ~advisoryLease() override { (void)release(Context::Background()); }

  Status validate(const Context& ctx) override {
    auto [limited, cancel] = ctx.WithTimeout(kValidateLimit);
    // The time limit is set before the gate is taken, so a validation stuck behind another user of
    // the connection fails instead of waiting on.
    Status result = Validate(limited);
    cancel();
    return result;
  }

  Status release(const Context& ctx) override {
    // If the context ends while the gate is held by another call, this returns with the lock still
    // held; the destructor then tries again with the background context.
    NORVA_TRY_VOID(gate_.lock(ctx));
    Status result = ReleaseHeld(ctx);
    gate_.unlock();
    return result;
  }

 private:
  Status Validate(const Context& ctx) {
    NORVA_TRY_VOID(gate_.lock(ctx));
    Status result = ValidateHeld(ctx);
    gate_.unlock();
    return result;
  }

  Status ValidateHeld(const Context& ctx) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (!conn_) return Fail(norva::Error::New("PostgreSQL lifecycle lease was lost"));
    const auto key = static_cast<std::uint64_t>(key_);
    std::int64_t pid = 0;
    bool granted = false;
    // PostgreSQL lists a lock on one 64-bit key with its high half in classid, its low half in
    // objid and objsubid 1. The key 0x0000000500000007, for example, is looked up as classid 5 and
    // objid 7. The shift is done on the unsigned copy so that no sign bits enter the halves.
    NORVA_TRY_VOID(conn_->QueryRowContext(ctx,
                                          "SELECT pg_backend_pid(),EXISTS(SELECT 1 FROM pg_locks WHERE locktype='advisory' AND "
                                          "pid=pg_backend_pid() AND classid=$1::oid AND objid=$2::oid AND objsubid=1 AND granted)",
                                          {static_cast<std::int64_t>(key >> 32), static_cast<std::int64_t>(key & 0xffffffffU)})
                       .Scan(pid, granted));
    // Advisory locks belong to a session. A different backend pid means that the connection now
    // talks to another session, which does not own the lock this lease stands for.
    if (pid != backend_pid_ || !granted) return Fail(norva::Error::New("PostgreSQL lifecycle lease was lost"));
    return Ok();
  }

  Status ReleaseHeld(const Context& ctx) {
    if (!conn_) return Ok();  // released before
    bool unlocked = false;
    // pg_advisory_unlock answers false when the session did not hold the lock, so a query that
    // succeeds is not enough: the value must be true as well.
    Status scanned = conn_->QueryRowContext(ctx, "SELECT pg_advisory_unlock($1)", {key_}).Scan(unlocked);
    if (scanned && unlocked) {
      Status closed = conn_->Close();
      conn_.reset();
      return closed;
    }
    // The session may still hold the lock: the connection is not handed out again.
    discard(*conn_);
    conn_.reset();
    norva::Error unconfirmed = norva::Error::New("advisory unlock was not confirmed");
    return Fail(scanned ? unconfirmed : Join(scanned.error(), unconfirmed));
  }

  sessionGate gate_;
  std::optional<sqldb::Conn> conn_;
  std::int64_t key_;
  std::int64_t backend_pid_;
};

// Gives the file path of the "main" schema, or an empty string when it has none. A NULL path and
// an empty one are treated alike, and both lead the caller to the process gate.
Result<std::string> MainDatabaseFile(const Context& ctx, sqldb::Db* db) {
  NORVA_TRY(sqldb::Rows rows, db->QueryContext(ctx, "PRAGMA database_list"));
  std::string main_file;
  while (rows.Next()) {
    std::int64_t seq = 0;
    std::string name;
    std::optional<std::string> file;
    if (auto s = rows.Scan(seq, name, file); !s) {
      // The rows are closed on this early way out as on the normal one, so that the connection is
      // not kept busy by an unfinished query.
      rows.Close();
      return Fail(s.error());
    }
    if (name == "main") main_file = file.value_or("");
  }
  Status err = rows.Err();
  rows.Close();
  NORVA_TRY_VOID(err);
  return main_file;
}

}  // namespace lease_impl

// Waits one retry interval between two tries of a lock. A failure means that the context has
// ended, and callers take it as the order to stop trying.
Status pause(const Context& ctx) {
  if (ctx.WaitFor(lease_impl::kRetryPause)) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  // A deadline that passed during the wait.
  if (auto err = ctx.Err()) return Fail(*err);
  return Ok();
}

Result<std::unique_ptr<lifecycleLease>> acquireSQLiteLifecycle(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts) {
  using namespace lease_impl;
  if (opts.DriverName.empty()) return Fail(norva::Error::New("SQLite driver name is required"));
  NORVA_TRY(std::string main_file, MainDatabaseFile(ctx, db));
  if (main_file.empty()) {
    NORVA_TRY_VOID(ProcessGate().lock(ctx));
    return std::unique_ptr<lifecycleLease>(new gateLease());
  }
  std::error_code ec;
  // Resolving links and relative parts gives all spellings of a path one lock file. If /data/a.db
  // links to /data/b.db, both lead to /data/b.db.migration-lock.db. Resolution fails for a path
  // that does not exist, so the database file must be there already.
  std::filesystem::path resolved = std::filesystem::canonical(main_file, ec);
  if (ec) return Fail(Errorf("resolve {}: {}", main_file, ec.message()));
  std::string lock_path = resolved.string() + ".migration-lock.db";
  // Beside the database, as private as it.
  NORVA_TRY_VOID(privatefs::CreateFileIfMissing(lock_path, 0600));
  // Each try of the lock waits briefly; the loop below bounds the whole wait.
  NORVA_TRY(std::shared_ptr<sqldb::Db> pool,
            sqldb::OpenSQLite(opts.DriverName, SQLiteDSN(lock_path), std::chrono::milliseconds(50)));
  auto conn = pool->GetConn(ctx);
  if (!conn) {
    // Each refusal below closes the lock file's pool and reports its own error, not the close's.
    (void)pool->Close();
    return Fail(conn.error());
  }
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // BEGIN IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the
    // first write. A second process therefore fails here, before it touches the real database.
    auto begun = conn->ExecContext(ctx, "BEGIN IMMEDIATE");
    if (begun) break;
    const std::string& text = begun.error().message();
    if (ContainsFold(text, "locked") || text.find("SQLITE_BUSY") != std::string::npos) {
      // The clock is read after a failed try, so at least one try is made. With a LockWait of 1 s,
      // a failure at 990 ms still pauses 25 ms and tries again; a failure of that try gives up.
      // Zero or less sets no limit of its own.
      if (opts.LockWait.count() > 0 && std::chrono::steady_clock::now() - started >= opts.LockWait) {
        (void)conn->Close();
        (void)pool->Close();
        return Fail(Wrap("migration lock is held elsewhere", begun.error()));
      }
      // LockWaitStop ends the waiting alone: once the lock is taken it is not looked at again, and
      // the run goes on.
      if (opts.LockWaitStop) {
        if (auto stopped = opts.LockWaitStop->Err()) {
          (void)conn->Close();
          (void)pool->Close();
          return Fail(Wrap("migration lock wait stopped", *stopped));
        }
      }
      if (auto waited = pause(ctx); !waited) {
        (void)conn->Close();
        (void)pool->Close();
        return Fail(waited.error());
      }
      continue;
    }
    (void)conn->Close();
    (void)pool->Close();
    return Fail(begun.error());
  }
  // The lease gets the very connection that ran BEGIN, since the transaction and the file lock
  // live on it, and the pool, which has to stay open as long.
  return std::unique_ptr<lifecycleLease>(new lockFileLease(ctx, std::move(pool), std::move(*conn)));
}

// Turns a schema name into a lock key that every process computes alike. The first eight digest
// bytes are read big-endian and the top bit is cleared, so the key is not negative: bytes ff 00 00
// 00 00 00 00 01 give 0x7f00000000000001. Changing the prefix or the derivation gives new keys,
// and programs using the old ones would no longer be kept out.
std::int64_t postgresLockKey(std::string_view schema) {
  const std::string text = "norva-pos-migrations:v1:" + std::string(schema);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  return static_cast<std::int64_t>(key & ~(std::uint64_t{1} << 63));
}

Result<std::unique_ptr<lifecycleLease>> acquirePostgresLifecycle(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts) {
  // The advisory lock lives as long as its session: it needs a connection that the run's own pool
  // never hands to a migration step.
  if (!opts.LockDB || opts.LockDB.get() == db) return Fail(norva::Error::New("direct PostgreSQL lock handle is required"));
  NORVA_TRY(sqldb::Conn conn, opts.LockDB->GetConn(ctx));
  std::string schema;
  std::int64_t backend_pid = 0;
  // The schema and the pid are read on the connection that will take the lock: the schema makes
  // the lock one per schema, and the pid lets validation recognise this session later.
  if (auto s = conn.QueryRowContext(ctx, "SELECT current_schema(),pg_backend_pid()").Scan(schema, backend_pid); !s) {
    (void)conn.Close();
    return Fail(s.error());
  }
  const std::int64_t key = postgresLockKey(schema);
  for (;;) {
    bool locked = false;
    if (auto s = conn.QueryRowContext(ctx, "SELECT pg_try_advisory_lock($1)", {key}).Scan(locked); !s) {
      // After a failed query it is unknown whether the server granted the lock. Ending the session
      // frees it in either case, while a pooled connection could carry it on unseen.
      discard(conn);
      return Fail(s.error());
    }
    if (locked) break;
    if (auto waited = pause(ctx); !waited) {
      (void)conn.Close();
      return Fail(waited.error());
    }
  }
  return std::unique_ptr<lifecycleLease>(new lease_impl::advisoryLease(std::move(conn), key, backend_pid));
}

Result<std::unique_ptr<lifecycleLease>> acquireLifecycle(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts) {
  const dialectSQL* d = findDialect(opts.Dialect);
  if (d == nullptr) return Fail(Errorf("unsupported dialect: {}", Quote(opts.Dialect)));
  return d->acquire(ctx, db, opts);
}

// Returns a context that the run must use in place of its own, since a lost lease is announced by
// cancelling it, and a stop function that ends the task and reports the cause. The lease must
// outlive the task.
leaseGuard guardLease(const Context& ctx, lifecycleLease* lease, const std::string& storage_id) {
  using namespace lease_impl;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool stopped = false;
    // Set when the lease was lost, and left empty when the run was merely cancelled or stopped.
    std::optional<norva::Error> cause;
    std::thread task;
    CancelFunc cancel;
  };
  auto [derived, cancel] = ctx.WithCancel();
  auto state = std::make_shared<State>();
  state->cancel = cancel;
  state->task = std::thread([state, derived = derived, lease, storage_id] {
    CancelRegistration wake = derived.OnCancel([state] { state->cv.notify_all(); });
    for (;;) {
      {
        std::unique_lock guard(state->mu);
        // The predicate is tested under mu, so a stop set before the wait is seen at once. A
        // cancel notification that slips in just before the wait costs at most one tick.
        state->cv.wait_for(guard, kWatchdogTick, [&] { return state->stop || derived.Done(); });
        if (state->stop || derived.Done()) return;
      }
      auto [limited, cancel_limit] = derived.WithTimeout(kValidateLimit);
      Status s = lease->validate(limited);
      cancel_limit();
      if (s) continue;
      if (derived.Done()) continue;  // the run itself was cancelled: the next wait ends the task
      {
        std::lock_guard guard(state->mu);
        // The cause is stored before the cancel below, so that whoever reacts to the cancelled
        // context and calls stop finds it.
        state->cause = failure(kDBMigrationLockLost, storage_id, 0, s.error());
      }
      state->cancel();
      return;
    }
  });
  auto stop = [state]() -> std::optional<norva::Error> {
    std::unique_lock guard(state->mu);
    if (!state->stopped) {
      state->stopped = true;
      state->stop = true;
      // The mutex is given up before the join, because the task needs it to leave its wait;
      // joining with it held would deadlock. Later calls find stopped set and just return the
      // cause.
      guard.unlock();
      state->cv.notify_all();
      if (state->task.joinable()) state->task.join();
      state->cancel();
      guard.lock();
    }
    return state->cause;
  };
  return leaseGuard{derived, stop};
}

Status restoreFK(const Context& ctx, sqldb::Conn& conn) {
  NORVA_TRY_VOID(conn.ExecContext(ctx, "PRAGMA foreign_keys=ON"));
  std::int64_t on = 0;
  NORVA_TRY_VOID(conn.QueryRowContext(ctx, "PRAGMA foreign_keys").Scan(on));
  if (on != 1) return Fail(norva::Error::New("foreign keys were not enabled"));
  return Ok();
}

void discard(sqldb::Conn& conn) {
  conn.MarkBad();
  // The connection is marked bad: closing it ends it, whatever the close says.
  (void)conn.Close();
}

// Takes no lock: the lifecycle lease must be held already and is checked here before the session
// is used. For SQLite it also turns foreign keys on, a setting that belongs to each connection.
Status providerSession::SessionLock(const Context& ctx, sqldb::Conn& conn) {
  if (lease_ == nullptr) return Fail(norva::Error::New("full lifecycle lease is absent"));
  NORVA_TRY_VOID(leaseValid(ctx, lease_, "", 0));
  if (dialect_ == "sqlite3") return restoreFK(ctx, conn);
  return Ok();
}

Status providerSession::SessionUnlock(const Context& ctx, sqldb::Conn& conn) {
  if (!no_tx_) return Ok();
  // The clean-up has to run after a cancelled migration too, so it drops the caller's cancellation
  // and sets its own limit of 5 s for all steps together.
  auto [limited, cancel] = ctx.WithoutCancel().WithTimeout(std::chrono::seconds(5));
  std::vector<norva::Error> errors;
  auto rolled = conn.ExecContext(limited, "ROLLBACK");
  if (!rolled && !(dialect_ == "sqlite3" && ContainsFold(rolled.error().message(), "no transaction is active"))) {
    errors.push_back(rolled.error());
  }
  if (dialect_ == "sqlite3") {
    if (auto s = restoreFK(limited, conn); !s) errors.push_back(s.error());
  }
  cancel();
  if (errors.empty()) return Ok();
  // After a failed step the connection may still have an open transaction or foreign keys off, so
  // it is ended instead of reused.
  discard(conn);
  return Fail(errors.size() == 1 ? errors.front() : Join(std::move(errors)));
}

}  // namespace norva::dbmigrate
