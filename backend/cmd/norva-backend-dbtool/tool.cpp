/*
 * Turns the options of one run into either the legacy 023 transition or a dbtool job, and returns
 * the text that the chosen path produced. runMaintenance normalizes the options first, then
 * refuses modes that don't go together, and only then picks the path. Both paths get their
 * migration options from ownerOptions: the transition calls it directly, while a job carries it as
 * a callback for RunJob. The two read-only modes are ordinary jobs with an after_inspect hook that
 * returns JSON text.
 */
#include "backend/cmd/norva-backend-dbtool/tool.h"

#include "backend/migrations/catalog.h"
#include "backend/migrations/required_schema.h"
#include "backend/platform/legacy023/legacy023.h"
#include "backend/platform/updatereadiness/update_readiness.h"
#include "backend/plugins/guests/migrations/catalog.h"
#include "backend/plugins/guests/plugin.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"
#include "common/platform/sqlitebackup/backup.h"

namespace norva::backenddbtool {

void addFlags(dbtool::FlagSet& flags, maintenanceOptions& opts) {
  dbtool::AddCommonFlags(flags, opts, std::string(kDefaultModule));
  flags.Bool("adopt-orin-legacy-023", &opts.adoptLegacy023, "explicit closed orin-vale legacy 023 baseline transition");
  flags.String("expected-source-sha256", &opts.expectedSourceSHA, "exact private source database SHA256");
  flags.String("expected-wal-sha256", &opts.expectedWALSHA, "exact private source WAL SHA256");
  flags.Bool("update-readiness", &opts.updateReadiness, "read-only cash/order/queue update gate");
  flags.Bool("last-cash-close", &opts.lastCashClose, "read-only: time of the last cash session close");
}

namespace {

// The newest close of a cash session, RFC 3339 in UTC; empty when none was closed.
struct lastCashClose {
  std::string ClosedAt;
};
NORVA_JSON_RECORD(lastCashClose, (ClosedAt, "last_cash_session_closed_at"));

Result<std::string> readLastCashClose(const Context& ctx, sqldb::Db& db) {
  std::optional<std::string> text;
  // An aggregate without GROUP BY gives one row even when no session matches, and that row holds
  // NULL. The optional takes the NULL, so a database with no closed session leaves ClosedAt empty
  // and is not an error.
  NORVA_TRY_VOID(
      db.QueryRowContext(ctx, "SELECT max(closed_at) FROM cash_sessions WHERE status = 'closed' AND closed_at IS NOT NULL")
          .Scan(text));
  lastCashClose out;
  if (text && !TrimSpace(*text).empty()) {
    // A stored time that doesn't parse fails the whole read, so it can't be mistaken for "none was
    // closed".
    NORVA_TRY(Time closed, ParseRFC3339(TrimSpace(*text)));
    out.ClosedAt = FormatRFC3339(closed);
  }
  return json::EncodeText(out);
}

}  // namespace

Result<dbmigrate::MigrationOptions> ownerOptions(const dbtool::MaintenanceOptions& opts) {
  dbmigrate::MigrationOptions out;
  out.StorageID = std::string(TrimSpace(opts.backupModule));
  // A blank module means the default: "  " trims to nothing and becomes "pos-backend".
  if (out.StorageID.empty()) out.StorageID = std::string(kDefaultModule);
  out.Dialect = "sqlite3";
  out.DBPath = std::string(TrimSpace(opts.dbPath));
  out.DriverName = "sqlite";
  out.BackupDir = std::string(TrimSpace(opts.backupDir));
  out.Backup = sqlitebackup::Backup;
  out.LockWait = dbtool::kLockWait;
  if (out.StorageID == "pos-backend") {
    // Built on first use and kept for the life of the process, because out.Catalog points into it
    // after this function returns. A failed build is kept too, so later calls return the same
    // error.
    static const Result<dbmigrate::Catalog> catalog = migrations::Catalog();
    if (!catalog) return Fail(catalog.error());
    out.Catalog = &*catalog;
    out.Requirements = migrations::RequiredSchema();
  } else if (out.StorageID == "edge-guests") {
    static const Result<dbmigrate::Catalog> catalog = guests::migrations::Catalog();
    if (!catalog) return Fail(catalog.error());
    out.Catalog = &*catalog;
    out.Requirements = guests::Plugin::RequiredSchema();
  } else {
    return Fail(dbtool::ConfigInvalid(out.StorageID));
  }
  return out;
}

Result<std::string> runMaintenance(const Context& ctx, maintenanceOptions opts) {
  NORVA_TRY_VOID(dbtool::NormalizeAndCheck(opts, kDefaultModule));
  const std::string& sid = opts.backupModule;
  // This check doesn't look at lastCashClose; the next one refuses the two modes together.
  if (opts.updateReadiness &&
      (sid != "pos-backend" || opts.adoptLegacy023 || !opts.backupDir.empty() || dbtool::AnyStatement(opts))) {
    return Fail(dbtool::ConfigInvalid(sid));
  }
  if (opts.lastCashClose && (sid != "pos-backend" || opts.updateReadiness || opts.adoptLegacy023 ||
                             !opts.backupDir.empty() || dbtool::AnyStatement(opts))) {
    return Fail(dbtool::ConfigInvalid(sid));
  }
  if (opts.adoptLegacy023) {
    // Unlike the read-only modes, the transition requires a backup directory. It returns from this
    // block and never reaches RunJob.
    if (sid != "pos-backend" || opts.backupDir.empty() || dbtool::AnyStatement(opts)) return Fail(dbtool::ConfigInvalid(sid));
    NORVA_TRY(dbmigrate::MigrationOptions owner, ownerOptions(opts));
    NORVA_TRY(dbmigrate::SQLiteBaselineTransitionResult result,
              legacy023::Run(ctx, opts.expectedSourceSHA, opts.expectedWALSHA, owner));
    return json::EncodeText(result);
  }
  // The expected hashes are used only by the transition, so giving one with another mode is
  // refused instead of ignored.
  if (!opts.expectedSourceSHA.empty() || !opts.expectedWALSHA.empty()) return Fail(dbtool::ConfigInvalid(sid));

  dbtool::Job job;
  job.owner = ownerOptions;
  if (opts.updateReadiness) {
    job.missing_is_refused = true;
    job.after_inspect = [](const Context& c, sqldb::Db* db, const dbmigrate::StorageState&) -> Result<std::string> {
      NORVA_TRY(updatereadiness::UpdateReadiness readiness, updatereadiness::InspectUpdateReadiness(c, *db));
      return json::EncodeText(readiness);
    };
  }
  // The checks above let at most one of the two modes through, so this can't replace the readiness
  // hook.
  if (opts.lastCashClose) {
    job.after_inspect = [](const Context& c, sqldb::Db* db, const dbmigrate::StorageState&) -> Result<std::string> {
      return readLastCashClose(c, *db);
    };
  }
  return dbtool::RunJob(ctx, opts, job);
}

}  // namespace norva::backenddbtool
