#pragma once
// The migration runner: brings one store's schema to the last version of its catalogue, one version
// at a time, under a cross-process lease, and refuses every database whose state it cannot account
// for. See errors.h for the error record and its codes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/dbmigrate/errors.h"
#include "common/platform/dbmigrate/schema.h"
#include "common/platform/json/record.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::dbmigrate {

// An older file and the catalogue version it became.
struct LegacyFileMapping {
  std::int64_t Version = 0;
  std::string Filename;
  std::string LegacyFilename;
  std::string Checksum;
  std::string Policy;
};

// One accepted older history.
struct LegacyLineage {
  std::string ID;
  std::vector<std::int64_t> AppliedVersions;
  std::map<std::int64_t, std::string> AppliedChecksums;
};

// How histories of the older runner map onto the catalogue.
struct LegacyPolicy {
  std::string StorageID;
  std::vector<LegacyFileMapping> Migrations;
  std::vector<LegacyLineage> Lineages;
};

// The migration plan that inspection yields and snapshots record; in JSON its keys are the field names.
struct Plan {
  std::string StorageID;
  std::int64_t CurrentVersion = 0;
  std::int64_t TargetVersion = 0;
  bool Adoption = false;
  std::vector<MigrationInfoEntry> Pending;
  std::vector<std::int64_t> AppliedVersions;
};
NORVA_JSON_RECORD(Plan, (StorageID, "StorageID"), (CurrentVersion, "CurrentVersion"), (TargetVersion, "TargetVersion"),
                  (Adoption, "Adoption"), (Pending, "Pending"), (AppliedVersions, "AppliedVersions"));

// What a run that is about to change a SQLite store writes down, once the store's pre-migration
// snapshot is verified and before the first step: one JSON line, appended to the file beside the
// database (its path followed by kMigrationRecordSuffix, owner-only). The snapshot holds the store as
// the run found it, at FromVersion. The install of an upgrade removes the file, so the lines it holds
// are the snapshots the starts since that install took, oldest first: the first is the way back to
// the store as the release before left it (norva-edge-rollback restores it), and no line at all means
// that nothing since the install changed the store.
inline constexpr std::string_view kMigrationRecordSuffix = ".migration-snapshots.jsonl";
struct MigrationRecord {
  std::string StorageID;
  std::string DBPath;    // as the caller gave it
  std::string Snapshot;  // the verified snapshot's absolute path
  std::int64_t FromVersion = 0;
  std::int64_t ToVersion = 0;
  std::string ModuleVersion;
  std::string TakenAt;  // RFC 3339, UTC
  bool operator==(const MigrationRecord&) const = default;
};
NORVA_JSON_RECORD(MigrationRecord, (StorageID, "storage_id"), (DBPath, "db_path"), (Snapshot, "snapshot"),
                  (FromVersion, "from_version"), (ToVersion, "to_version"), (ModuleVersion, "module_version"),
                  (TakenAt, "taken_at"));

enum class LogLevel { kInfo, kWarn, kError };
struct LogAttr {
  std::string key;
  std::variant<std::string, std::int64_t> value;
};
// The runner's log output: the caller wires it to its logger. Every run after the configuration
// checks writes exactly one "database startup migration" record through it.
using LogFunc = std::function<void(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs)>;

using BackupFunc = std::function<Status(const Context& ctx, sqldb::Conn& conn, const std::string& destination_path)>;
using SnapshotFunc = std::function<Status(const Context& ctx, const Plan& plan)>;

struct MigrationOptions {
  std::string StorageID;
  std::string ModuleVersion;
  std::string Dialect;                         // "sqlite3" or "postgres"
  const dbmigrate::Catalog* Catalog = nullptr;  // required; must outlive the run
  std::vector<SchemaRequirement> Requirements;
  std::optional<LegacyPolicy> Legacy;  // checked and frozen before use
  std::string DBPath;                  // names the snapshot; the lock file comes from the handle's "main" file
  std::string DriverName;              // the registered SQLite driver ("sqlite")
  std::string BackupDir;               // the snapshot folder
  BackupFunc Backup;                   // the online backup (sqlitebackup::Backup)
  std::shared_ptr<sqldb::Db> LockDB;   // separate PostgreSQL pool for the advisory lock (same search_path)
  SnapshotFunc Snapshot;               // caller-supplied snapshot for a PostgreSQL store
  bool AllowNoSnapshot = false;
  privatefs::PrivateFS* PrivateFS = nullptr;  // null: privatefs::Default()
  LogFunc Log;                                // null: nothing is logged
  // How long a SQLite lease held elsewhere is waited for; zero: until the context ends. The one-shot
  // maintenance tools run on a context that never ends and bound the wait here.
  std::chrono::milliseconds LockWait{0};
  // A context whose end also ends the wait for a SQLite lease held elsewhere (the back-end passes its
  // runtime's, so a stop signal ends a start-up that waits for another process's migration). Once the
  // lease is held the run goes on under its own context alone.
  std::optional<Context> LockWaitStop;
};

// Migrates the store behind the handle. The error is a runner error (FindError) or a combined error
// whose members are runner errors, the first one deciding the outcome's code.
Status Migrate(const Context& ctx, sqldb::Db* db, MigrationOptions options);

}  // namespace norva::dbmigrate
