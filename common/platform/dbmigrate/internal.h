#pragma once
// The runner's internal pieces, shared by its source files and its tests.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/dbmigrate/maintenance.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/dbmigrate/steplib.h"

namespace norva::dbmigrate {

using sqlRunner = sqldb::Runner;
using versionSet = std::map<std::int64_t, bool>;

inline constexpr std::string_view kBaselineTransitionTable = "db_migration_baseline_transitions";

// ---- dialect: the one place that chooses the SQL texts and the lease of a dialect ----

class lifecycleLease {
 public:
  virtual ~lifecycleLease() = default;
  // Gives the lock up and frees what holds it.
  virtual Status release(const Context& ctx) = 0;
  // Proves that the lock is still held.
  virtual Status validate(const Context& ctx) = 0;
};

using leaseAcquirer =
    std::function<Result<std::unique_ptr<lifecycleLease>>(const Context&, sqldb::Db*, const MigrationOptions&)>;

struct dialectSQL {
  std::string_view name;
  std::string_view table_exists;
  std::string_view column_count;
  std::string_view index_exists;
  std::string_view trigger_exists;
  std::string_view own_object_count;
  std::string_view create_metadata;
  std::string_view create_adoption;
  leaseAcquirer acquire;
  // How the runner's own transactions begin.
  std::string_view begin;
  // The catalogue query for a named, validated constraint; empty where the table's creation text is
  // read instead (SQLite).
  std::string_view constraint_exists;
};

// The dialect of that name, or null when it is unknown or not built.
const dialectSQL* findDialect(std::string_view name);
// Rewrites '?' placeholders as $1, $2, ... for "postgres"; any other dialect is returned unchanged.
std::string bind(std::string_view dialect, std::string_view sql);

// ---- transactions on one dedicated connection ----

class connTx final : public sqldb::Runner {
 public:
  // Begins with the dialect's BEGIN on a dedicated connection.
  static Result<connTx> Begin(const Context& ctx, sqldb::Db* db, std::string_view dialect);
  connTx(connTx&&) = default;
  connTx& operator=(connTx&&) = default;
  ~connTx() override;
  Result<sqldb::ExecResult> ExecContext(const Context& ctx, std::string_view sql, const sqldb::Args& args = {}) override;
  Result<sqldb::Rows> QueryContext(const Context& ctx, std::string_view sql, const sqldb::Args& args = {}) override;
  sqldb::Row QueryRowContext(const Context& ctx, std::string_view sql, const sqldb::Args& args = {}) override;
  Status Commit(const Context& ctx);
  void Rollback();

 private:
  explicit connTx(sqldb::Conn conn) : conn_(std::move(conn)) {}
  std::optional<sqldb::Conn> conn_;
  bool active_ = true;
};

// ---- lease (lease.cpp) ----

Result<std::unique_ptr<lifecycleLease>> acquireSQLiteLifecycle(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts);
Result<std::unique_ptr<lifecycleLease>> acquirePostgresLifecycle(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts);
// The advisory-lock key of a schema: the first 8 bytes of SHA-256("norva-pos-migrations:v1:" + schema),
// big-endian, top bit cleared.
std::int64_t postgresLockKey(std::string_view schema);
Result<std::unique_ptr<lifecycleLease>> acquireLifecycle(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts);

struct leaseGuard {
  Context ctx;
  // Stops the watchdog (once) and gives the lock-lost error it left, if any.
  std::function<std::optional<norva::Error>()> stop;
};
leaseGuard guardLease(const Context& ctx, lifecycleLease* lease, const std::string& storage_id);
Status leaseValid(const Context& ctx, lifecycleLease* lease, std::string_view storage_id, std::int64_t version);
Status pause(const Context& ctx);
Status restoreFK(const Context& ctx, sqldb::Conn& conn);
void discard(sqldb::Conn& conn);

class providerSession final : public steplib::SessionLocker {
 public:
  providerSession(lifecycleLease* lease, std::string dialect) : lease_(lease), dialect_(std::move(dialect)) {}
  Status SessionLock(const Context& ctx, sqldb::Conn& conn) override;
  Status SessionUnlock(const Context& ctx, sqldb::Conn& conn) override;
  void set_no_tx(bool no_tx) { no_tx_ = no_tx; }

 private:
  lifecycleLease* lease_;
  std::string dialect_;
  bool no_tx_ = false;
};

// ---- schema verification (schema.cpp) ----

struct ddlToken {
  std::string text;
  bool quoted = false;
};
std::vector<ddlToken> ddlTokens(std::string_view text);
bool namedSQLiteConstraint(std::string_view create_sql, std::string_view name);
Result<bool> tableExists(const Context& ctx, sqlRunner& db, std::string_view dialect, std::string_view table);
Status verifySchema(const Context& ctx, sqlRunner& db, std::string_view dialect, const std::vector<SchemaRequirement>& reqs,
                    bool require_fk);
Status verifyBusiness(const Context& ctx, sqlRunner& db, std::int64_t version, const MigrationOptions& opts);
Status verifyBusinessApplied(const Context& ctx, sqlRunner& db, const versionSet& applied, const MigrationOptions& opts);

// ---- adoption records (legacy.cpp) ----

struct legacyMigration {
  std::int64_t Version = 0;
  std::string Filename;
  std::string Checksum;
  std::string Status;
  std::string AppliedAt;
};
NORVA_JSON_RECORD(legacyMigration, (Version, "version"), (Filename, "filename"), (Checksum, "checksum"), (Status, "status"),
                  (AppliedAt, "applied_at"));

struct legacyRuntime {
  std::string ModuleName;
  std::string ModuleVersion;
  std::string SchemaVersion;
  std::string Checksum;
  std::string Status;
  std::string AppliedAt;
  std::string UpdatedAt;
};
NORVA_JSON_RECORD(legacyRuntime, (ModuleName, "module_name"), (ModuleVersion, "module_version"),
                  (SchemaVersion, "schema_version"), (Checksum, "checksum"), (Status, "status"), (AppliedAt, "applied_at"),
                  (UpdatedAt, "updated_at"));

struct adoptionReceipt {
  std::string StorageID;
  std::string LineageID;
  std::int64_t TargetVersion = 0;
  legacyRuntime OriginalRuntime;
  std::vector<legacyMigration> Applied;
  std::string status;  // "in-progress" or "complete"; kept in the table column, not in the JSON
};
NORVA_JSON_RECORD(adoptionReceipt, (StorageID, "storage_id"), (LineageID, "lineage_id"), (TargetVersion, "target_version"),
                  (OriginalRuntime, "original_runtime"), (Applied, "applied"));

inline constexpr std::string_view kAdoptionInProgress = "in-progress";
inline constexpr std::string_view kAdoptionComplete = "complete";

// ---- inspection (inspect.cpp) ----

struct inspection {
  std::int64_t CurrentVersion = 0;
  bool Adoption = false;
  bool Nonempty = false;
  bool Managed = false;
  versionSet Applied;
  std::map<std::int64_t, std::string> AppliedAt;
  std::optional<adoptionReceipt> Receipt;
};

Result<inspection> inspect(const Context& ctx, sqlRunner& db, const MigrationOptions& opts);
std::vector<std::int64_t> appliedVersions(const versionSet& set);
std::int64_t contiguousVersion(const versionSet& set);

// ---- bookkeeping (bookkeeping.cpp) ----

class checksumStore final : public steplib::VersionStore {
 public:
  checksumStore(std::unique_ptr<steplib::VersionStore> store, const dbmigrate::Catalog* catalog, std::string dialect,
                std::vector<SchemaRequirement> requirements, lifecycleLease* lease, versionSet applied)
      : Store(std::move(store)),
        catalog_(catalog),
        dialect_(std::move(dialect)),
        requirements_(std::move(requirements)),
        lease_(lease),
        applied_(std::move(applied)) {}

  Status CreateVersionTable(const Context& ctx, sqldb::Runner& db) override;
  Status Insert(const Context& ctx, sqldb::Runner& db, std::int64_t version) override;
  Status Delete(const Context& ctx, sqldb::Runner& db, std::int64_t version) override;
  Result<bool> VersionTableExists(const Context& ctx, sqldb::Runner& db) override { return Store->VersionTableExists(ctx, db); }
  Result<std::vector<steplib::VersionRow>> ListVersions(const Context& ctx, sqldb::Runner& db) override {
    return Store->ListVersions(ctx, db);
  }
  std::string_view BeginStatement() const override { return Store->BeginStatement(); }
  lifecycleLease* lease() const { return lease_; }

  std::unique_ptr<steplib::VersionStore> Store;  // the library's own store

 private:
  const dbmigrate::Catalog* catalog_;
  std::string dialect_;
  std::vector<SchemaRequirement> requirements_;
  lifecycleLease* lease_;
  versionSet applied_;
};

Status createMetadata(const Context& ctx, sqlRunner& db, std::string_view dialect);
Status ensureMetadata(const Context& ctx, sqldb::Db* db, lifecycleLease* lease, const MigrationOptions& opts);
Status finishMigration(const Context& ctx, sqldb::Db* db, lifecycleLease* lease, const std::optional<adoptionReceipt>& receipt,
                       const MigrationOptions& opts);
Status saveReceipt(const Context& ctx, sqlRunner& db, const adoptionReceipt& receipt, const MigrationOptions& opts);
Status writeRuntime(const Context& ctx, sqlRunner& db, std::int64_t version, const MigrationOptions& opts);

// ---- legacy lineage policy and adoption (legacy.cpp) ----

Result<std::optional<LegacyPolicy>> freezeLegacyPolicy(const MigrationOptions& opts);
Result<adoptionReceipt> readLegacyPolicy(const Context& ctx, sqlRunner& db, const MigrationOptions& opts);
Result<adoptionReceipt> matchLegacy(const LegacyPolicy& policy, std::vector<legacyMigration> rows, const legacyRuntime& runtime);
Result<std::optional<adoptionReceipt>> readAdoptionReceipt(const Context& ctx, sqlRunner& db, const MigrationOptions& opts);
Status validateTransition(const inspection& state, const std::optional<adoptionReceipt>& receipt, const MigrationOptions& opts);
Status adopt(const Context& ctx, sqldb::Db* db, checksumStore& store, const std::optional<adoptionReceipt>& receipt,
             const MigrationOptions& opts);

// ---- baseline-transition record written by the maintenance tools (inspect.cpp) ----

struct baselineTransitionReceipt {
  std::int64_t SchemaVersion = 0;
  std::string StorageID;
  std::string TransitionID;
  std::string TargetChecksum;
  adoptionReceipt Original;
  SnapshotEvidence Snapshot;
};
NORVA_JSON_RECORD(baselineTransitionReceipt, (SchemaVersion, "schema_version"), (StorageID, "storage_id"),
                  (TransitionID, "transition_id"), (TargetChecksum, "target_checksum"), (Original, "original"),
                  (Snapshot, "snapshot"));

Result<std::optional<baselineTransitionReceipt>> readBaselineTransition(const Context& ctx, sqlRunner& db,
                                                                         const MigrationOptions& opts,
                                                                         const inspection& state);

// ---- tool-only operations (maintenance.cpp, transition.cpp) ----

StorageState maintenanceState(const inspection& state, const MigrationOptions& opts);
// None for none; an error that is or wraps a runner error as it is; any other as DB_MIGRATION_FAILED.
std::optional<norva::Error> maintenanceError(std::int64_t version, std::optional<norva::Error> err, const MigrationOptions& opts);
// The size and SHA-256 of a file, its reads stopping once the context has ended.
struct fileDigest {
  std::int64_t size = 0;
  std::string sha256;
};
Result<fileDigest> maintenanceHashFile(const Context& ctx, const std::string& path);
Status saveBaselineTransition(const Context& ctx, sqlRunner& tx, const baselineTransitionReceipt& receipt);
Status foreignKeyCheck(const Context& ctx, sqlRunner& tx);

// ---- snapshots (snapshot.cpp) ----

// Copies the live database into a private file named "<final name>.tmp", checks it, and only then
// renames it to its final name (never over an existing file); a copy that fails is removed with its
// side files. Gives the final path.
Result<std::string> sqliteSnapshot(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts, const Plan& plan);
Status verifySnapshot(const Context& ctx, const std::string& path, const MigrationOptions& opts, const Plan& plan);
// Keeps the new snapshot and the four most recently modified others of the prefix that hold a
// database (a file that does not is neither counted nor touched); the rest are removed with their
// side files, and so are pending copies of the prefix that a dead run left behind.
Status rotateSnapshots(const std::string& folder, const std::string& prefix, const std::string& new_path);
std::string safeToken(std::string_view text);
// Appends the MigrationRecord of a verified snapshot to the record file beside the database (made
// owner-only when missing) and flushes it to the disk; nothing for a store without a file path.
Status recordMigrationSnapshot(const MigrationOptions& opts, const Plan& plan, const std::string& snapshot);
// The rotation prefix of a store at a database path: "migration-<token>-<16 hex digits>-".
std::string snapshotPrefix(std::string_view storage_id, std::string_view db_path);

// ---- the run (migrate.cpp) ----

// Migrate with the lease taken by the given acquirer (tests replace the lease).
Status migrateWith(const Context& ctx, sqldb::Db* db, MigrationOptions options, const leaseAcquirer& acquire);

// 64 lower-case hexadecimal digits.
bool isHexChecksum(std::string_view text);

}  // namespace norva::dbmigrate
