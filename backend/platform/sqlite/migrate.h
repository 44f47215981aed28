#pragma once
// The back-end's entry to the migration runner for an embedded folder of SQL files.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/sqlite/driver.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/schema.h"
#include "common/platform/embed/embed.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlite {

// Loads the checksummed catalogue of the folder (the baseline "00001_init.sql" as version 1,
// "rollback-safe"), and migrates the store: storage id "pos-backend" when empty, the database path
// read from the handle when empty, snapshots into backup_dir with the driver's online backup. The
// runner's outcome record goes to the process logger. The lock wait bounds how long a migration lock
// held by another process is waited for (zero: as long as ctx lives), and the end of stop ends that
// wait too (DB_MIGRATION_LOCK_FAILED either way); neither cuts a migration short once it has the lock.
// How long a long-running program waits at start for a migration lock another process holds.
inline constexpr std::chrono::seconds kStartupMigrationLockWait{30};
struct MigrationLockWait {
  std::chrono::milliseconds bound{0};
  std::optional<Context> stop;
};
Status MigrateFSWithPolicy(const Context& ctx, const std::shared_ptr<sqldb::Db>& db, std::string db_path,
                           const embed::FileTree& folder, std::string storage_id, const std::string& module_version,
                           std::vector<dbmigrate::SchemaRequirement> requirements, const sqlitedriver::Driver* driver,
                           const std::string& backup_dir, MigrationLockWait lock_wait = {});

}  // namespace norva::sqlite
