/*
 * Prepares one run of the shared migration runner: it loads the folder's catalogue, fills in what
 * the caller left empty and gathers everything in one options struct. The catalogue is loaded
 * first, so a folder that fails there ends the call before the database is touched. The log and
 * backup callbacks lead back from the runner to the process logger and the chosen driver.
 */
#include "backend/platform/sqlite/migrate.h"

#include "backend/platform/logging/logging.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/dbmigrate/migrate.h"

namespace norva::sqlite {

namespace migrate {

// The file of the handle's "main" database; empty for an in-memory one.
Result<std::string> MainDatabaseFile(const Context& ctx, sqldb::Db& db) {
  NORVA_TRY(sqldb::Rows rows, db.QueryContext(ctx, "PRAGMA database_list"));
  std::string main_file;
  while (rows.Next()) {
    std::int64_t seq = 0;
    std::string name, file;
    NORVA_TRY_VOID(rows.Scan(seq, name, file));
    if (name == "main") main_file = file;
  }
  // Next() also ends the loop on a failure; without this check that would be returned as an empty
  // name, the mark of an in-memory database.
  NORVA_TRY_VOID(rows.Err());
  return main_file;
}

void LogToProcessLogger(dbmigrate::LogLevel level, std::string_view message, const std::vector<dbmigrate::LogAttr>& attrs) {
  std::vector<logging::Attr> out;
  out.reserve(attrs.size());
  for (const auto& a : attrs) {
    if (const auto* text = std::get_if<std::string>(&a.value)) {
      out.push_back({a.key, *text});
    } else {
      // A value that isn't text must be a 64-bit integer: std::get throws on any other
      // alternative.
      out.push_back({a.key, std::get<std::int64_t>(a.value)});
    }
  }
  logging::Level lv = level == dbmigrate::LogLevel::kError  ? logging::kLevelError
                      : level == dbmigrate::LogLevel::kWarn ? logging::kLevelWarn
                                                            : logging::kLevelInfo;
  logging::Default()->Log(Context::Background(), lv, message, std::move(out));
}

}  // namespace migrate

Status MigrateFSWithPolicy(const Context& ctx, const std::shared_ptr<sqldb::Db>& db, std::string db_path,
                           const embed::FileTree& folder, std::string storage_id, const std::string& module_version,
                           std::vector<dbmigrate::SchemaRequirement> requirements, const sqlitedriver::Driver* driver,
                           const std::string& backup_dir, MigrationLockWait lock_wait) {
  NORVA_TRY(dbmigrate::Catalog catalog, dbmigrate::LoadCatalog(&folder, {{1, "00001_init.sql", "rollback-safe"}}));
  const sqlitedriver::Driver& chosen = driver ? *driver : sqlitedriver::Default();
  if (db_path.empty()) {
    NORVA_TRY(db_path, migrate::MainDatabaseFile(ctx, *db));
  }
  dbmigrate::MigrationOptions options;
  options.StorageID = storage_id.empty() ? "pos-backend" : std::move(storage_id);
  options.ModuleVersion = module_version;
  options.Dialect = "sqlite3";
  // A pointer to the local catalogue, valid because Migrate runs before this function returns.
  options.Catalog = &catalog;
  options.Requirements = std::move(requirements);
  options.DBPath = std::move(db_path);
  options.DriverName = chosen.Name();
  options.BackupDir = backup_dir;
  // The driver is captured by reference, so one passed in by the caller must live until Migrate
  // returns.
  options.Backup = [&chosen](const Context& c, sqldb::Conn& conn, const std::string& path) {
    return chosen.Backup(c, conn, path);
  };
  options.Log = migrate::LogToProcessLogger;
  options.LockWait = lock_wait.bound;
  options.LockWaitStop = std::move(lock_wait.stop);
  return dbmigrate::Migrate(ctx, db.get(), std::move(options));
}

}  // namespace norva::sqlite
