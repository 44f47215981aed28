#pragma once
// The run that both database maintenance tools share: the common flags, their normalisation and
// checks, the look-up and opening of the database file, inspection or a verified snapshot through the
// owner's migration options, and the maintenance statements in their fixed order. Each tool adds its
// own flags and modes around it and calls Main.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/maintenance.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/dbtool/flags.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::dbtool {

// How long a snapshot, transition or adoption waits for the migration lease that another process
// holds before it gives up with DB_MIGRATION_LOCK_FAILED.
inline constexpr std::chrono::milliseconds kLockWait{5000};

// The flags both tools take.
struct MaintenanceOptions {
  std::string dbPath;
  bool vacuum = false;
  std::string vacuumInto;
  bool optimize = false;
  bool checkpoint = false;
  bool forceVacuum = false;
  std::string backupDir;
  std::string backupModule;
  std::string backupReason;
};

// Registers the common flags; default_module is the default of "-backup-module".
void AddCommonFlags(FlagSet& flags, MaintenanceOptions& opts, std::string default_module);

// The first checks of every run: trims "-db", "-vacuum-into", "-backup-dir" and "-backup-module" (an empty
// module becomes default_module), then refuses an empty "-db" and a VACUUM without "-force".
Status NormalizeAndCheck(MaintenanceOptions& opts, std::string_view default_module);

// True when no maintenance statement and no snapshot was asked for.
bool InspectionOnly(const MaintenanceOptions& opts);
// True when a maintenance statement was asked for.
bool AnyStatement(const MaintenanceOptions& opts);

// The runner's configuration refusal for a storage id (version 0).
Error ConfigInvalid(std::string_view storage_id);

// The owner's migration options for the normalised command line.
using OwnerFunc = std::function<Result<dbmigrate::MigrationOptions>(const MaintenanceOptions&)>;

struct Job {
  OwnerFunc owner;
  // An inspection-only run hands the state to this and prints what it gives; unset, it prints the
  // inspection record.
  std::function<Result<std::string>(const Context&, sqldb::Db*, const dbmigrate::StorageState&)> after_inspect;
  // A missing file on an inspection-only run is a configuration refusal instead of the absence record.
  bool missing_is_refused = false;
  // Replaces the inspection, snapshot and statements: such a run opens the file read-write and a
  // missing file is DB_MIGRATION_BACKUP_FAILED.
  std::function<Result<std::string>(const Context&, sqldb::Db*, const dbmigrate::MigrationOptions&)> instead;
};

// The rest of a run, after the tool's own checks: the file's look-up, its opening, and the job.
// The result is the record to print: the inspection, the snapshot's, or that of the statements.
Result<std::string> RunJob(const Context& ctx, const MaintenanceOptions& opts, const Job& job);

// Opens the database file the way the tools do: the runner's connection text with "&mode=ro" or
// "&mode=rw", one connection, foreign keys on.
Result<std::shared_ptr<sqldb::Db>> OpenDatabase(const std::string& path, bool read_only);

// The maintenance statements asked for, in the order WAL checkpoint, optimize, VACUUM, VACUUM INTO.
Status RunStatements(const Context& ctx, sqldb::Db& db, const MaintenanceOptions& opts);

// Creates the VACUUM INTO target: empty, exclusively, without following a link, mode 0600, in a folder
// that is not a link. An existing target is refused.
Status CreateVacuumTarget(const std::string& path);

// {"storage_id":...,"present":false}
std::string AbsenceRecord(std::string_view storage_id);
// {"storage_id":...,"present":true,"state":...}
std::string InspectionRecord(std::string_view storage_id, const dbmigrate::StorageState& state);
std::string StateRecord(const dbmigrate::StorageState& state);
// {"storage_id":...,"statements":[...]}: the maintenance statements asked for, by their flag names
// ("wal-checkpoint", "optimize", "vacuum", "vacuum-into"), in the order they run.
std::string StatementsRecord(std::string_view storage_id, const MaintenanceOptions& opts);

// Parses the arguments (the program name excluded) and runs the tool: a record on standard output, an
// error on standard error and status 1, the listing and status 0 for "-h", a parse error with the
// listing and status 2.
int Main(FlagSet& flags, const std::vector<std::string>& args, const std::function<Result<std::string>()>& run);

}  // namespace norva::dbtool
