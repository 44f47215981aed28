#include "common/platform/sqlitebackup/backup.h"

#include <sqlite3.h>

#include "common/platform/dbmigrate/dsn.h"

namespace norva::sqlitebackup {

Status Backup(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path) {
  return BackupWithProgress(ctx, conn, destination_path, nullptr);
}

Status BackupWithProgress(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path,
                          const StepObserver& observer) {
  if (auto err = ctx.Err()) return Fail(*err);
  sqldb::Connection* source = conn.Driver();
  if (source == nullptr || source->raw() == nullptr) {
    return Fail(Error::New("sqlite backup failed: driver connection does not support online backup"));
  }
  NORVA_TRY(auto destination, sqldb::Connection::Open(dbmigrate::SQLiteDSN(destination_path)));
  sqlite3_backup* backup = sqlite3_backup_init(destination->raw(), "main", source->raw(), "main");
  if (backup == nullptr) return Fail(Error::New(sqlite3_errmsg(destination->raw())));

  auto finish = [&]() -> Status {
    int rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_OK) return Fail(Error::New(std::string("sqlite backup finish: ") + sqlite3_errmsg(destination->raw())));
    return Ok();
  };
  for (;;) {
    int rc = sqlite3_backup_step(backup, kPagesPerStep);
    if (rc == SQLITE_DONE) return finish();
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
      Error step_error = Error::New(sqlite3_errstr(rc));
      (void)sqlite3_backup_finish(backup);
      return Fail(step_error);
    }
    if (observer) observer(sqlite3_backup_remaining(backup), sqlite3_backup_pagecount(backup));
    if (auto err = ctx.Err()) {
      (void)sqlite3_backup_finish(backup);
      return Fail(*err);
    }
  }
}

}  // namespace norva::sqlitebackup
