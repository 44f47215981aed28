#pragma once
// Named backups: a complete online copy of the open back-end database, written into a private
// folder under a name that says whose database it is, why it was taken and when.

#include <functional>
#include <string>
#include <string_view>

#include "backend/platform/clock/clock.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/driver.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/sqldb/sqldb.h"
#include "common/platform/sqlitebackup/outcomes.h"

namespace norva::sqlite {

// What a backup runs on besides its arguments; a null member means the process's own: the
// private-folder layer of this platform, the system clock, the default logger.
struct BackupEnv {
  privatefs::PrivateFS* fs = nullptr;
  const clock::Clock* clock = nullptr;
  const logging::Logger* logger = nullptr;
  // Flushes the complete copy (folder = false), then its folder, to the disk; empty means
  // privatefs::SyncToDisk.
  std::function<Status(const std::string& path, bool folder)> sync;
  // Told every outcome of BackupDatabase, success or failure, once the run is over; may be empty.
  std::function<void(const Context&, const sqlitebackup::NamedBackupOutcome&)> outcome;
};

// The code of a named backup that could not be written, in its log lines.
inline constexpr char kBackupFailedCode[] = "DB_BACKUP_FAILED";

// What a copy's name is followed by until the copy is complete.
inline constexpr const char* kUnfinishedBackupSuffix = ".tmp";

// Copies the database behind db into
//   <backup_dir>/<module>_<label>[_<current>_to_<target>]_<YYYYMMDDTHHMMSSZ>.db
// and gives the copy's path. A blank backup_dir means "backups" beside the database file; a blank
// label means "backup"; the version part appears when either version is not blank. The folder is
// created and kept owner-only (0700) and the copy is owner-only (0600) from its first byte, because a
// copy holds everything the database holds. The copy is written under its name followed by
// kUnfinishedBackupSuffix, flushed to the disk once the handle's connection is given back (no step of
// the copy syncs it; each hands its pages to the disk, so the flush has only the last steps' pages
// left to write), and renamed only once complete and flushed. An existing file of
// the same name is never overwritten; a copy that fails or cannot be made private is removed with its
// -wal, -shm and -journal companions.
// A failure is logged at ERROR ("sqlite online backup failed", error_code kBackupFailedCode, the cause
// as "error") and, like a success, told to env.outcome with the label ("backup" when blank) as the
// backup's name.
// The copy is made in steps on the handle's connection, which goes to the other callers between two
// steps (never the caller's lease scope's: the copy takes the pool's connection); never call it inside
// a transaction of db. A null driver means the default driver.
Result<std::string> BackupDatabase(const Context& ctx, sqldb::Db& db, const std::string& db_path,
                                   const std::string& backup_dir, const std::string& label,
                                   const std::string& module_name, const std::string& current_version,
                                   const std::string& target_version, const std::string& reason,
                                   const sqlitedriver::Driver* driver, const BackupEnv& env = {});

// Removes the copies that a run killed before it completed left under their temporary name (and
// their side files) from the folder BackupDatabase would use, with a warning for each. A missing
// folder holds none. Meant for start-up, before any backup can run.
Status RemoveUnfinishedBackups(const Context& ctx, const std::string& db_path, const std::string& backup_dir,
                               const BackupEnv& env = {});

// A file-name-safe token: trimmed, "unknown" when empty; ASCII letters, digits, '.', '_' and '-'
// stay, every other character (a multi-byte one, or one invalid byte) becomes one '_'.
std::string sanitizeFilenameToken(std::string_view text);

}  // namespace norva::sqlite
