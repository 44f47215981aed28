#pragma once
// The runner's operations that only the maintenance tools call: a read-only inspection of a store, a
// verified private snapshot of a live SQLite store, and the one-way baseline transition of a legacy
// SQLite store onto a single-file baseline with an immutable receipt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/json/record.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::dbmigrate {

// The migration plan as the tools report it: like Plan, except that "Pending" is null when nothing is
// pending.
struct StoragePlan {
  std::string StorageID;
  std::int64_t CurrentVersion = 0;
  std::int64_t TargetVersion = 0;
  bool Adoption = false;
  std::optional<std::vector<MigrationInfoEntry>> Pending;
  std::vector<std::int64_t> AppliedVersions;
};
NORVA_JSON_RECORD(StoragePlan, (StorageID, "StorageID"), (CurrentVersion, "CurrentVersion"),
                  (TargetVersion, "TargetVersion"), (Adoption, "Adoption"), (Pending, "Pending"),
                  (AppliedVersions, "AppliedVersions"));

// A store's migration state.
struct StorageState {
  StoragePlan Plan;
  std::string MigrationEngine;
  std::string MarkerFormat;
  bool Nonempty = false;
  std::vector<MigrationInfoEntry> Applied;
};
NORVA_JSON_RECORD(StorageState, (Plan, "plan"), (MigrationEngine, "migration_engine"), (MarkerFormat, "marker_format"),
                  (Nonempty, "nonempty"), (Applied, "applied"));

// A verified snapshot file and the live state it was verified against.
struct SnapshotEvidence {
  StorageState State;
  std::string Path;
  std::int64_t SizeBytes = 0;
  std::string SHA256;
};
NORVA_JSON_RECORD(SnapshotEvidence, (State, "state"), (Path, "path"), (SizeBytes, "size_bytes"), (SHA256, "sha256"));

struct SQLiteBaselineTransitionResult {
  SnapshotEvidence Snapshot;
  StorageState State;
  bool AlreadyApplied = false;
};
NORVA_JSON_RECORD(SQLiteBaselineTransitionResult, (Snapshot, "snapshot"), (State, "state"),
                  (AlreadyApplied, "already_applied"));

inline constexpr std::string_view kEngineLegacyChain = "legacy-checksum-chain-v1";
inline constexpr std::string_view kMarkerLegacyChain = "schema-migrations-checksum-chain-v1";
inline constexpr std::string_view kEngineBaselineFingerprint = "baseline-fingerprint-v1";
inline constexpr std::string_view kMarkerBaselineFingerprint = "schema-migrations-fingerprint-v1";
inline constexpr std::string_view kUnmarked = "unmarked";

// Reads the store's state on one dedicated connection inside a read transaction with query_only on;
// the connection's query_only and foreign_keys are set back to what they were. Changes nothing.
Result<StorageState> Inspect(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts);

// Takes the store's lease, inspects it and writes a verified snapshot into the options' backup folder
// (private, rotated to five), then hashes the file. The options must name "sqlite3", a backup folder
// and a backup function.
Result<SnapshotEvidence> SQLiteSnapshot(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts);

// Rewrites schema and data inside the transition's one transaction, foreign keys off.
using TransitionApplyFunc = std::function<Status(const Context& ctx, sqldb::Runner& tx)>;

// Moves a legacy SQLite store (source options: its file-by-file catalogue, legacy policy and schema)
// onto the one-entry baseline of the target options, or reports the earlier transition of the same id.
Result<SQLiteBaselineTransitionResult> TransitionSQLiteBaseline(const Context& ctx, sqldb::Db* db,
                                                                const std::string& transition_id,
                                                                const TransitionApplyFunc& apply,
                                                                const MigrationOptions& source,
                                                                const MigrationOptions& target);

}  // namespace norva::dbmigrate
