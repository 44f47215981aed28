#include "common/platform/sqlitebackup/backup.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>

#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/privatefs/privatefs.h"

namespace norva::sqlitebackup {

namespace {

// The copy's page cache, in pages. SQLite writes a page of the copy to its file when the cache is full
// (one page at a time) and the rest at the copy's last step: a small cache keeps that last step as short
// as the others, and costs nothing, since every page of the copy is written once either way.
constexpr int kCopyCachePages = 16;

}  // namespace

int NextStepPages(int pages, std::chrono::nanoseconds took) {
  pages = std::clamp(pages, kMinStepPages, kMaxStepPages);
  const std::int64_t grown = std::min<std::int64_t>(std::int64_t{pages} * 2, kMaxStepPages);
  if (took.count() <= 0) return static_cast<int>(grown);
  const std::int64_t target_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kStepTarget).count();
  const std::int64_t fitting = std::int64_t{pages} * target_ns / took.count();
  return static_cast<int>(std::clamp<std::int64_t>(std::min(fitting, grown), kMinStepPages, kMaxStepPages));
}

Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) {
  return BackupWithProgress(ctx, conn, destination_path, nullptr);
}

Status BackupWithProgress(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path,
                          const StepObserver& observer) {
  return BackupWithProgress(ctx, conn, destination_path, observer, nullptr);
}

Status BackupWithProgress(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path,
                          const StepObserver& observer, const PushPages& push) {
  if (auto err = ctx.Err()) return Fail(*err);
  sqldb::Connection* source = conn.Driver();
  if (source == nullptr || source->raw() == nullptr) {
    return Fail(Error::New("sqlite backup failed: driver connection does not support online backup"));
  }
  // The copy belongs to this SQLite connection; between steps the Conn may lend it to others, who
  // change the database through it (SQLite then updates the copy with them).
  sqlite3* const source_db = source->raw();
  NORVA_TRY(auto destination, sqldb::Connection::Open(dbmigrate::SQLiteDSN(destination_path)));
  // The copy's file is not synced by SQLite: the last step would sync the whole copy while it holds
  // the source connection, which every other statement of the process waits for. Each step hands its
  // pages to the disk instead, and the caller syncs the complete copy once it has given the connection
  // back, before the copy takes its final name.
  if (auto off = destination->Exec(Context::Background(),
                                   "PRAGMA synchronous = OFF; PRAGMA cache_size = " + std::to_string(kCopyCachePages), {});
      !off) {
    return Fail(Wrap("sqlite backup failed: configure the copy", off.error()));
  }
  Result<privatefs::Writeback> writeback = privatefs::Writeback::Open(destination_path);
  if (!writeback) return Fail(Wrap("sqlite backup failed: open the copy", writeback.error()));
  sqlite3_backup* backup = sqlite3_backup_init(destination->raw(), "main", source_db, "main");
  if (backup == nullptr) return Fail(Error::New(sqlite3_errmsg(destination->raw())));

  auto finish = [&]() -> Status {
    int rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_OK) return Fail(Error::New(std::string("sqlite backup finish: ") + sqlite3_errmsg(destination->raw())));
    return Ok();
  };
  // Each step is sized by the time the one before took: the time a step holds the connection follows
  // the disk's speed of the moment, not a number of pages.
  int pages = kFirstStepPages;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    int rc = sqlite3_backup_step(backup, pages);
    // The step's pages go to the disk within the step, once the disk has written those of the step
    // before the last: the step's time includes the disk's for the copy (so the next step's pages
    // follow its speed), and neither a sync that runs between two steps nor the caller's flush of the
    // finished copy waits behind more than two steps' pages of it.
    Status pushed = Ok();
    if (rc == SQLITE_OK || rc == SQLITE_DONE) pushed = push ? push(*writeback) : writeback->Push();
    const auto took = std::chrono::steady_clock::now() - started;
    if (!pushed) {
      (void)sqlite3_backup_finish(backup);
      return Fail(Wrap("sqlite backup failed", pushed.error()));
    }
    if (rc == SQLITE_DONE) return finish();
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      Error step_error = Error::New(sqlite3_errstr(rc));
      (void)sqlite3_backup_finish(backup);
      return Fail(step_error);
    }
    // A busy source copied nothing, so its time says nothing of the disk.
    if (rc == SQLITE_OK) pages = NextStepPages(pages, took);
    if (observer) observer(sqlite3_backup_remaining(backup), sqlite3_backup_pagecount(backup));
    if (auto err = ctx.Err()) {
      (void)sqlite3_backup_finish(backup);
      return Fail(*err);
    }
    // The other statements of the process run between two steps, not after the whole copy.
    if (Status yielded = conn.Yield(); !yielded) {
      // The handle was closed with the connection possibly still in another caller's hands: the copy
      // cannot be finished safely from here, so it is left as it is (its file is the caller's to remove).
      (void)destination.release();
      return Fail(Wrap("sqlite backup failed: take the source connection back", yielded.error()));
    }
    if (conn.Driver() == nullptr || conn.Driver()->raw() != source_db) {
      // The pool discarded the source connection while it was lent: nobody else uses it any more, and
      // SQLite keeps it until the copy is finished.
      (void)sqlite3_backup_finish(backup);
      return Fail(Error::New("sqlite backup failed: the source connection was discarded during the copy"));
    }
  }
}

}  // namespace norva::sqlitebackup
