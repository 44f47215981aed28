#include "backend/platform/sqlite/checkpointer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <sqlite3.h>

#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/wal_vfs.h"
#include "common/platform/dbmigrate/dsn.h"

namespace norva::sqlite {

namespace checkpointer_internal {

// SQLite's own automatic checkpoint, put back when the checkpointer ends.
constexpr std::int64_t kDefaultAutocheckpointPages = 1000;
// How long a restart of the log may wait for the handle's connection and run.
constexpr std::chrono::milliseconds kRestartWait{2000};

// How long a commit at the log's hard limit waits for a checkpoint another connection is running.
constexpr std::chrono::milliseconds kBackstopWait{5000};
constexpr std::chrono::milliseconds kBackstopRetry{1};
// A wait at the hard limit told at WARN.
constexpr std::chrono::milliseconds kLongBackstopWait{100};

// The passes the checkpointer runs back to back at most before the handle's connection copies the rest,
// and the new frames a pass may have found for that rest to count as few.
constexpr int kCatchUpPasses = 8;
constexpr int kFewFrames = 256;

struct PassResult {
  int rc = SQLITE_OK;
  int log_pages = 0;
  int checkpointed_pages = 0;
};

PassResult PassivePass(sqlite3* conn) {
  PassResult pass;
  pass.rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, &pass.log_pages,
                                      &pass.checkpointed_pages);
  return pass;
}

// Makes the pages the checkpointer's passes copied into the database file durable, off the command
// path: a pass that does not catch up with the log leaves that sync to the pass that does.
void SyncDatabaseFile(sqlite3* conn) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return;
  }
  (void)file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
}

// The log at which the checkpointer starts the log over: well below the backstop, so that the commits
// made meanwhile seldom take the log to the backstop first.
std::int64_t RestartMark(const CheckpointerOptions& options) {
  return std::max<std::int64_t>(1, options.backstop_pages / 4);
}

// On the handle's connection, taken in turn between two commands: copies the few frames the
// checkpointer's passes left (with the syncs of the log and the database file, which then have little
// to write), so that the next commit starts the log over. Passive, so it never waits for a reader: a
// reader still on the log only puts the restart off to a later look.
Status CopyRestOnHandle(const Context& ctx, sqldb::Db& db) {
  NORVA_TRY(sqldb::Conn handle, db.GetConn(ctx));
  (void)sqlite3_wal_checkpoint_v2(handle.Driver()->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return handle.Close();
}

Status SetAutocheckpoint(const Context& ctx, sqldb::Db& db, std::int64_t pages) {
  std::int64_t set = 0;
  return db.QueryRowContext(ctx, "PRAGMA wal_autocheckpoint = " + std::to_string(pages)).Scan(set);
}

// What the backstop's hook reads: its marks, and whether the checkpointer is copying the log (its
// passes back to back, their syncs between them, and the copy of the rest on the handle's connection).
struct Backstop {
  std::int64_t pages = 0;
  // The log at which a commit waits for another connection's checkpoint: twice the backstop.
  std::int64_t hard_limit = 0;
  std::atomic<bool> copying{false};
};

// Runs after each commit of the handle's connection, in place of SQLite's automatic checkpoint (which
// gives up at once while the checkpointer's pass holds the checkpoint lock, so under a heavy write load
// the log would grow past the backstop). Once the log has reached the backstop, it checkpoints: the
// commit was the last one, so everything committed is copied and the next commit starts the log over.
// While a checkpoint is already running (the checkpointer copying the log, or another connection
// holding the checkpoint lock) the commit leaves the log to that one and returns at once: that
// checkpoint copies the log, and its pass and syncs on a slow disk can take seconds, which every
// command behind the handle's one connection would wait out. Only a log at the hard limit waits for
// the other checkpoint and then checkpoints, so the log never grows past the hard limit by more than
// one commit. The marks are carried in the hook's argument, which lives until the hook is replaced.
int CheckpointAtBackstop(void* arg, sqlite3* conn, const char* schema, int log_pages) {
  const auto* backstop = static_cast<const Backstop*>(arg);
  if (log_pages < backstop->pages) return SQLITE_OK;
  const bool at_hard_limit = log_pages >= backstop->hard_limit;
  if (!at_hard_limit && backstop->copying.load()) return SQLITE_OK;
  int rc = sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc == SQLITE_BUSY && !at_hard_limit) return SQLITE_OK;  // the next commit past the backstop looks again
  if (rc == SQLITE_BUSY) {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + kBackstopWait;
    while (rc == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kBackstopRetry);
      rc = sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (waited >= kLongBackstopWait) {
      // Every command waited with this commit: the other connection's checkpoint is slow (a slow or busy
      // disk) while the log grows to the hard limit.
      logging::Default()->Warn(Context::Background(), "sqlite checkpoint waited at the log's hard limit",
                               {{"operation", "sqlite.checkpoint.backstop"},
                                {"result", rc == SQLITE_OK ? "waited" : "failed"},
                                {"log_pages", log_pages},
                                {"waited_ms", static_cast<std::int64_t>(waited.count())}});
    }
  }
  if (rc != SQLITE_OK) {
    // The commit stands; the next commit past the backstop tries again.
    logging::Default()->Warn(Context::Background(), "sqlite checkpoint failed",
                             {{"operation", "sqlite.checkpoint.backstop"},
                              {"result", "failed"},
                              {"internal_error", sqlite3_errstr(rc)}});
  }
  return SQLITE_OK;
}

// Puts CheckpointAtBackstop in place of the automatic checkpoint of the handle's connection (the
// handle has one; a connection it opens later in place of a discarded one keeps SQLite's own). hooked
// tells whether the hook was put in place, whatever the status: the backstop must then live until
// the hook is replaced.
Status HookBackstop(const Context& ctx, sqldb::Db& db, Backstop* backstop, bool& hooked) {
  NORVA_TRY(sqldb::Conn conn, db.GetConn(ctx));
  sqlite3_wal_hook(conn.Driver()->raw(), CheckpointAtBackstop, backstop);
  hooked = true;
  return conn.Close();
}

}  // namespace checkpointer_internal

Status RunCheckpointer(const Context& ctx, const std::string& path, sqldb::Db& db, CheckpointerOptions options) {
  using namespace checkpointer_internal;
  RegisterWalVfs();
  NORVA_TRY(std::unique_ptr<sqldb::Connection> conn, sqldb::Connection::Open(dbmigrate::SQLiteDSN(path)));
  const Context background = Context::Background();
  NORVA_TRY_VOID(conn->Exec(background, "PRAGMA synchronous = NORMAL", {}));
  // What the hook reads lives until the hook is replaced: when the handle's automatic checkpoint could
  // not be put back (or the hook, once put in place, not be known to stay), it is kept for the
  // process's life. A hook never put in place (stopped while waiting for the handle) leaves nothing.
  auto backstop = std::make_unique<Backstop>();
  backstop->pages = options.backstop_pages;
  backstop->hard_limit = 2 * options.backstop_pages;
  {
    auto [set_ctx, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
    bool hooked = false;
    Status raised = HookBackstop(set_ctx, db, backstop.get(), hooked);
    cancel();
    if (!raised && hooked) (void)backstop.release();
    if (!raised && ctx.Err()) return Ok();  // stopped before it started
    if (!raised) return Fail(Wrap("hook the backstop checkpoint", raised.error()));
  }

  std::string last_failure;
  while (!ctx.WaitFor(options.interval)) {
    PassResult pass = PassivePass(conn->raw());
    if (pass.rc == SQLITE_OK && pass.log_pages >= RestartMark(options)) {
      // Commits so close together that the log never runs dry: the checkpointer makes what its passes
      // copied durable and copies what was committed meanwhile, until a pass finds only a few new
      // frames; then the handle's connection copies the rest, with little left to sync. Meanwhile a commit
      // past the backstop leaves the log to them.
      backstop->copying = true;
      for (int i = 0; i < kCatchUpPasses; ++i) {
        SyncDatabaseFile(conn->raw());
        const PassResult next = PassivePass(conn->raw());
        const int copied = next.log_pages - pass.checkpointed_pages;
        pass = next;
        // Failed, or the log started over meanwhile (the backstop), or caught up.
        if (pass.rc != SQLITE_OK || pass.log_pages < RestartMark(options) || copied <= kFewFrames) break;
      }
      if (pass.rc == SQLITE_OK && pass.log_pages >= RestartMark(options)) {
        auto [restart_ctx, cancel] = ctx.WithTimeout(kRestartWait);
        (void)CopyRestOnHandle(restart_ctx, db);
        cancel();
      }
      backstop->copying = false;
    }
    const int rc = pass.rc;
    // Busy: another checkpoint (the handle's backstop) is running; the next look goes on from there.
    if (rc == SQLITE_OK || rc == SQLITE_BUSY) {
      last_failure.clear();
      continue;
    }
    const std::string failure = sqlite3_errmsg(conn->raw());
    if (failure != last_failure) {
      logging::Default()->Warn(ctx, "sqlite checkpoint failed",
                               {{"operation", "sqlite.checkpoint"}, {"result", "failed"}, {"internal_error", failure}});
      last_failure = failure;
    }
  }

  // The handle may outlive the checkpointer: its own checkpoints take over again (setting the automatic
  // checkpoint replaces the backstop's hook).
  auto [reset_ctx, cancel] = ctx.WithoutCancel().WithTimeout(std::chrono::seconds(5));
  Status reset = SetAutocheckpoint(reset_ctx, db, kDefaultAutocheckpointPages);
  cancel();
  if (!reset) (void)backstop.release();
  return reset;
}

}  // namespace norva::sqlite
