/*
 * Sets up maintenance runs for the printer adapter's store and hands them to the shared dbtool
 * runner. addFlags fills the options, runMaintenance checks them and builds a job, and
 * ownerOptions describes the store to that job. Adoption of a legacy store replaces the job's
 * usual work with a migration.
 */
#include "adapter/cmd/norva-adapter-dbtool/tool.h"

#include "adapter/store/store.h"
#include "common/platform/base/strings.h"
#include "common/platform/dbmigrate/maintenance.h"
#include "common/platform/sqlitebackup/backup.h"

namespace norva::adapterdbtool {

void addFlags(dbtool::FlagSet& flags, maintenanceOptions& opts) {
  dbtool::AddCommonFlags(flags, opts, std::string(kDefaultModule));
  // The flag writes through this pointer, so opts must still exist when the arguments are parsed.
  flags.Bool("adopt-known-legacy", &opts.adoptLegacy, "adopt exact known printer legacy marker after verified snapshot");
}

Result<dbmigrate::MigrationOptions> ownerOptions(const dbtool::MaintenanceOptions& opts) {
  std::string sid(TrimSpace(opts.backupModule));
  if (sid.empty()) sid = std::string(kDefaultModule);
  // A blank module means the default one; a name other than this store's own id is refused.
  if (sid != adapter::store::kStorageID) return Fail(dbtool::ConfigInvalid(sid));
  // Static because the returned options point at the catalog and must not outlive it. It is built
  // once, and a failure is kept as well.
  static const Result<dbmigrate::Catalog> catalog = adapter::store::Catalog();
  if (!catalog) return Fail(catalog.error());
  dbmigrate::MigrationOptions out;
  out.StorageID = sid;
  out.Dialect = "sqlite3";
  out.Catalog = &*catalog;
  out.Requirements = adapter::store::RequiredSchema();
  out.Legacy = adapter::store::Legacy(*catalog);
  out.DBPath = std::string(TrimSpace(opts.dbPath));
  out.DriverName = "sqlite";
  out.BackupDir = std::string(TrimSpace(opts.backupDir));
  out.Backup = sqlitebackup::Backup;
  out.LockWait = dbtool::kLockWait;
  return out;
}

Result<std::string> runMaintenance(const Context& ctx, maintenanceOptions opts) {
  NORVA_TRY_VOID(dbtool::NormalizeAndCheck(opts, kDefaultModule));
  dbtool::Job job;
  job.owner = ownerOptions;
  if (opts.adoptLegacy) {
    // Adoption needs a backup folder and the exact storage id, and cannot be combined with a
    // statement option.
    if (opts.backupDir.empty() || opts.backupModule != adapter::store::kStorageID || dbtool::AnyStatement(opts)) {
      return Fail(dbtool::ConfigInvalid(opts.backupModule));
    }
    job.instead = [](const Context& c, sqldb::Db* db, const dbmigrate::MigrationOptions& owner) -> Result<std::string> {
      NORVA_TRY_VOID(dbmigrate::Migrate(c, db, owner));
      // The state is read after the migration, so the record shows what the run left behind.
      NORVA_TRY(dbmigrate::StorageState state, dbmigrate::Inspect(c, db, owner));
      return dbtool::StateRecord(state);
    };
  }
  return dbtool::RunJob(ctx, opts, job);
}

}  // namespace norva::adapterdbtool
