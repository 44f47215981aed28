/*
 * Works out which migration state a database is in, using only queries. The presence of the
 * version table and the checksum ledger decides the path: both mean a managed store, neither means
 * an empty or legacy one, and just one is an error. Each path fills the same inspection record
 * with the applied versions and, where there is one, the adoption receipt. The bookkeeping rows
 * are checked against the catalog and each other, and legacy stores also have their schema
 * verified, before the state is returned.
 */
#include <regex>
#include <set>

#include "common/platform/dbmigrate/internal.h"
#include "common/platform/json/codec.h"

namespace norva::dbmigrate {

namespace inspect_impl {

const std::regex& TransitionIDPattern() {
  // Accepts 3 to 96 characters: a lower-case letter, then lower-case letters, digits or hyphens.
  static const std::regex pattern(R"(^[a-z][a-z0-9-]{2,95}$)");
  return pattern;
}

constexpr std::size_t kMaxBaselineReceiptBytes = 131072;

norva::Error Incompatible(const MigrationOptions& opts, std::optional<norva::Error> cause = std::nullopt) {
  return NewError(kDevDatabaseIncompatible, opts.StorageID, 0, std::move(cause));
}
norva::Error MetadataInvalid(const MigrationOptions& opts, std::int64_t version, std::optional<norva::Error> cause = std::nullopt) {
  return NewError(kDBMigrationMetadataInvalid, opts.StorageID, version, std::move(cause));
}

// Handles a legacy store when no legacy policy is configured. It is accepted only if its whole
// history is the one file 001_init.sql with the checksum of the catalog's first entry, and it then
// counts as being at version 1. The catalog must have at least one entry.
Status SingleFileAdoption(const Context& ctx, sqlRunner& db, const MigrationOptions& opts, inspection& out) {
  std::int64_t count = 0;
  if (auto s = db.QueryRowContext(ctx, "SELECT count(*) FROM schema_migrations").Scan(count); !s) {
    return Fail(Incompatible(opts, s.error()));
  }
  // The next query reads a single row without a filter, so exactly one row must exist for its
  // answer to be unambiguous.
  if (count != 1) return Fail(Incompatible(opts));
  std::string version, checksum, status;
  if (auto s = db.QueryRowContext(ctx, "SELECT version,checksum_sha256,status FROM schema_migrations").Scan(version, checksum, status);
      !s) {
    return Fail(Incompatible(opts, s.error()));
  }
  const std::string& first = opts.Catalog->entries().front().Checksum;
  if (version != "001_init.sql" || checksum != first || status != "applied") return Fail(Incompatible(opts));
  std::string rt_schema, rt_checksum, rt_status;
  if (auto s = db.QueryRowContext(ctx,
                                  dbmigrate::bind(opts.Dialect,
                                       "SELECT schema_version,checksum_sha256,status FROM db_runtime_versions WHERE module_name=?"),
                                  {opts.StorageID})
                   .Scan(rt_schema, rt_checksum, rt_status);
      !s) {
    return Fail(Incompatible(opts, s.error()));
  }
  // The runtime row may name its schema version by file name or by checksum; both forms are
  // accepted.
  if (!(rt_schema == "001_init.sql" || rt_schema == checksum) || rt_checksum != checksum || rt_status != "applied") {
    return Fail(Incompatible(opts));
  }
  // The records alone are not enough: the tables that version 1 requires must really be there
  // before the store is adopted.
  if (auto s = verifyBusiness(ctx, db, 1, opts); !s) {
    return Fail(NewError(kDBSchemaVerificationFailed, opts.StorageID, 0, s.error()));
  }
  out.CurrentVersion = 1;
  out.Applied[1] = true;
  out.Adoption = true;
  return Ok();
}

// Runs when neither the version table nor the ledger exists. Returning Ok with out unchanged apart
// from Nonempty means an empty store; a legacy store sets Adoption and its applied versions.
Status LegacyOrEmpty(const Context& ctx, sqlRunner& db, const MigrationOptions& opts, inspection& out) {
  NORVA_TRY(bool has_legacy, tableExists(ctx, db, opts.Dialect, "schema_migrations"));
  NORVA_TRY(bool has_runtime, tableExists(ctx, db, opts.Dialect, "db_runtime_versions"));
  NORVA_TRY(bool has_adoption, tableExists(ctx, db, opts.Dialect, "db_migration_adoption"));
  NORVA_TRY(bool has_transition, tableExists(ctx, db, opts.Dialect, kBaselineTransitionTable));
  // An adoption or baseline-transition table without the version table and ledger is a
  // contradictory state. Both are tested before the empty-store case so that such a store can't
  // pass as new.
  if (has_adoption) return Fail(Incompatible(opts));
  if (has_transition) return Fail(MetadataInvalid(opts, 0));
  if (!has_legacy) {
    // Without schema_migrations, a runtime table or any other object means the store has contents
    // of unknown origin, so it is refused instead of being migrated as empty.
    if (has_runtime || out.Nonempty) return Fail(Incompatible(opts));
    return Ok();  // an empty store
  }
  if (!has_runtime) return Fail(Incompatible(opts));
  if (!opts.Legacy) return SingleFileAdoption(ctx, db, opts, out);

  NORVA_TRY(adoptionReceipt receipt, readLegacyPolicy(ctx, db, opts));
  // Must come before the receipt is moved into out below.
  for (const legacyMigration& m : receipt.Applied) {
    out.Applied[m.Version] = true;
    out.AppliedAt[m.Version] = m.AppliedAt;
  }
  out.CurrentVersion = contiguousVersion(out.Applied);
  out.Adoption = true;
  out.Receipt = std::move(receipt);
  // The check uses the set of applied versions, not just the highest contiguous one.
  if (auto s = verifyBusinessApplied(ctx, db, out.Applied, opts); !s) {
    return Fail(NewError(kDBSchemaVerificationFailed, opts.StorageID, out.CurrentVersion, s.error()));
  }
  return Ok();
}

// Reads every row of a query through a per-row callback; read and close errors are returned.
template <class Fn>
Status EachRow(const Context& ctx, sqlRunner& db, std::string_view sql, Fn&& fn) {
  NORVA_TRY(sqldb::Rows rows, db.QueryContext(ctx, sql));
  Status result = Ok();
  while (rows.Next()) {
    result = fn(rows);
    if (!result) break;
  }
  // Next() returns false both at the end and on a read error, and Err() tells them apart. It is
  // asked only when the callback succeeded, so a callback's own error is kept.
  if (result) result = rows.Err();
  rows.Close();
  return result;
}

// Cross-checks the version table and the checksum ledger, which must describe the same set of
// versions. The version table is read first because each ledger row is looked up in the set it
// produces.
Status Managed(const Context& ctx, sqlRunner& db, const MigrationOptions& opts, inspection& out) {
  out.Managed = true;
  const auto& entries = opts.Catalog->entries();
  const auto last = static_cast<std::int64_t>(entries.size());
  std::set<std::int64_t> seen;
  NORVA_TRY_VOID(EachRow(ctx, db, "SELECT version_id,is_applied FROM goose_db_version ORDER BY id", [&](sqldb::Rows& rows) -> Status {
    std::int64_t version = 0;
    bool applied = false;
    NORVA_TRY_VOID(rows.Scan(version, applied));
    // A version beyond the catalog was applied by a build with more migrations, so it is reported
    // as a downgrade. With 5 entries, version 6 fails here.
    if (version < 0 || version > last) return Fail(NewError(kDBMigrationDowngrade, opts.StorageID, version));
    // A row marked as not applied, or a version listed twice, makes the history invalid.
    if (!applied || !seen.insert(version).second) return Fail(MetadataInvalid(opts, version));
    return Ok();
  }));
  // Version 0 is the starting row of the version table and has no ledger entry.
  if (!seen.contains(0)) return Fail(MetadataInvalid(opts, 0));

  std::size_t ledger_rows = 0;
  NORVA_TRY_VOID(EachRow(
      ctx, db, "SELECT version,checksum_sha256,policy,status,applied_at FROM db_migration_checksums ORDER BY version",
      [&](sqldb::Rows& rows) -> Status {
        std::int64_t version = 0;
        std::string checksum, policy, status;
        std::optional<std::string> applied_at;
        NORVA_TRY_VOID(rows.Scan(version, checksum, policy, status, applied_at));
        ++ledger_rows;
        if (version < 1 || version > last) return Fail(NewError(kDBMigrationDowngrade, opts.StorageID, version));
        // Versions start at 1 and the vector at 0; the range check above keeps this index valid.
        const entry& e = entries[static_cast<std::size_t>(version - 1)];
        // The checksum is compared before the status, so an edited migration file is reported as a
        // mismatch even if the row is also unfinished.
        if (checksum != e.Checksum) {
          return Fail(NewError(kDBMigrationChecksumMismatch, opts.StorageID, version,
                               NewChecksumMismatchError({e.file, checksum, e.Checksum})));
        }
        if (status != "applied") return Fail(NewError(kDBMigrationDirtyState, opts.StorageID, version));
        if (!seen.contains(version) || policy != e.Policy) return Fail(MetadataInvalid(opts, version));
        if (!applied_at || applied_at->empty()) return Fail(MetadataInvalid(opts, version));
        out.Applied[version] = true;
        out.AppliedAt[version] = *applied_at;
        return Ok();
      }));
  // Each ledger version was found in seen, so equal counts mean that no version lacks a ledger
  // row. The extra one is version 0: seen {0,1,2} fits two ledger rows, while {0,1,2,3} with the
  // same two fails.
  if (seen.size() != ledger_rows + 1) return Fail(MetadataInvalid(opts, 0));
  out.CurrentVersion = contiguousVersion(out.Applied);
  NORVA_TRY(auto receipt, readAdoptionReceipt(ctx, db, opts));
  NORVA_TRY_VOID(validateTransition(out, receipt, opts));
  out.Receipt = std::move(receipt);
  // Only the validation matters here; the record itself is not kept in the inspection.
  NORVA_TRY_VOID(readBaselineTransition(ctx, db, opts, out));
  return Ok();
}

// Checks that the stored record agrees with itself, with its row, with the catalog and with the
// inspected state. Each failure is DB_MIGRATION_METADATA_INVALID at version 1, with the reason as
// its cause.
Status CheckBaselineRecord(const baselineTransitionReceipt& r, const std::string& row_transition_id,
                           const MigrationOptions& opts, const inspection& state) {
  auto invalid = [&](std::string_view why) { return Fail(MetadataInvalid(opts, 1, norva::Error::New(std::string(why)))); };
  if (r.SchemaVersion != 1 || r.StorageID != opts.StorageID || r.TransitionID != row_transition_id ||
      !std::regex_match(row_transition_id, TransitionIDPattern())) {
    return invalid("baseline transition identity differs");
  }
  if (auto it = state.Applied.find(1); it == state.Applied.end() || !it->second) return invalid("baseline version is not applied");
  if (r.TargetChecksum != opts.Catalog->entries().front().Checksum) return invalid("baseline target checksum differs");
  const adoptionReceipt& o = r.Original;
  // The original history must hold one entry for each version up to its target, so a target of 3
  // needs three. Refusing an empty history here also makes the back() calls further down valid.
  if (o.StorageID != opts.StorageID || o.Applied.empty() || static_cast<std::int64_t>(o.Applied.size()) != o.TargetVersion ||
      o.LineageID.empty()) {
    return invalid("baseline original receipt is inconsistent");
  }
  const StoragePlan& plan = r.Snapshot.State.Plan;
  // The snapshot must show a store that had fully reached the original target: current and target
  // versions equal it, nothing is pending, and the applied counts match.
  if (r.Snapshot.SizeBytes <= 0 || !isHexChecksum(r.Snapshot.SHA256) || plan.StorageID != opts.StorageID ||
      plan.CurrentVersion != o.TargetVersion || plan.TargetVersion != o.TargetVersion || (plan.Pending && !plan.Pending->empty()) ||
      r.Snapshot.State.Applied.size() != o.Applied.size()) {
    return invalid("baseline snapshot evidence is inconsistent");
  }
  for (std::size_t i = 0; i < o.Applied.size(); ++i) {
    const legacyMigration& m = o.Applied[i];
    // Entries must be in order without gaps: index 0 holds version 1, index 1 version 2, and so
    // on.
    if (m.Version != static_cast<std::int64_t>(i) + 1 || m.Status != "applied" || m.AppliedAt.empty() || m.Filename.empty() ||
        !isHexChecksum(m.Checksum)) {
      return invalid("baseline original history is inconsistent");
    }
  }
  const legacyRuntime& rt = o.OriginalRuntime;
  // The runtime row must name the last applied file and its checksum, which ties it to the history
  // above.
  if (rt.ModuleName != opts.StorageID || rt.Status != "applied" || rt.AppliedAt.empty() || rt.UpdatedAt.empty() ||
      rt.SchemaVersion != o.Applied.back().Filename || rt.Checksum != o.Applied.back().Checksum) {
    return invalid("baseline original runtime is inconsistent");
  }
  return Ok();
}

}  // namespace inspect_impl

// The map is ordered by version, so the result is ascending; entries set to false are left out.
std::vector<std::int64_t> appliedVersions(const versionSet& set) {
  std::vector<std::int64_t> out;
  for (const auto& [version, applied] : set) {
    if (applied) out.push_back(version);
  }
  return out;
}

// Gives the highest version reachable from 1 without a gap: {1,2,4} gives 2, and a set without 1
// gives 0.
std::int64_t contiguousVersion(const versionSet& set) {
  std::int64_t n = 0;
  for (;;) {
    auto it = set.find(n + 1);
    if (it == set.end() || !it->second) return n;
    ++n;
  }
}

Result<inspection> inspect(const Context& ctx, sqlRunner& db, const MigrationOptions& opts) {
  using namespace inspect_impl;
  inspection out;
  auto has_versions = tableExists(ctx, db, opts.Dialect, steplib::kVersionTable);
  if (!has_versions) return Fail(MetadataInvalid(opts, 0, has_versions.error()));
  NORVA_TRY(bool has_ledger, tableExists(ctx, db, opts.Dialect, "db_migration_checksums"));
  const dialectSQL* d = findDialect(opts.Dialect);
  if (d == nullptr) return Fail(NewError(kDBMigrationConfigInvalid, opts.StorageID, 0));
  std::int64_t own = 0;
  NORVA_TRY_VOID(db.QueryRowContext(ctx, d->own_object_count).Scan(own));
  // The count leaves out the standard bookkeeping tables, so Nonempty speaks of other objects.
  out.Nonempty = own > 0;
  if (!*has_versions && !has_ledger) {
    NORVA_TRY_VOID(LegacyOrEmpty(ctx, db, opts, out));
    return out;
  }
  // Managed stores have both tables, so one without the other is an inconsistent state and is not
  // guessed at.
  if (*has_versions != has_ledger) return Fail(MetadataInvalid(opts, 0));
  NORVA_TRY_VOID(Managed(ctx, db, opts, out));
  return out;
}

// No table is the normal case and gives an empty optional, not an error. A table that exists must
// hold exactly one row, belonging to this store, and pass each check. The state must already have
// its applied versions filled in, because version 1 is looked up there.
Result<std::optional<baselineTransitionReceipt>> readBaselineTransition(const Context& ctx, sqlRunner& db,
                                                                         const MigrationOptions& opts,
                                                                         const inspection& state) {
  using namespace inspect_impl;
  NORVA_TRY(bool exists, tableExists(ctx, db, opts.Dialect, kBaselineTransitionTable));
  if (!exists) return std::optional<baselineTransitionReceipt>();
  if (opts.Dialect != "sqlite3") return Fail(MetadataInvalid(opts, 1, norva::Error::New("baseline transition needs sqlite3")));
  std::int64_t count = 0;
  if (auto s = db.QueryRowContext(ctx, "SELECT count(*) FROM db_migration_baseline_transitions").Scan(count); !s) {
    return Fail(MetadataInvalid(opts, 1, s.error()));
  }
  if (count != 1) return Fail(MetadataInvalid(opts, 1, Errorf("baseline transition rows: {}", count)));
  std::string transition_id, receipt_json;
  if (auto s = db.QueryRowContext(ctx, "SELECT transition_id,receipt_json FROM db_migration_baseline_transitions WHERE storage_id=?",
                                  {opts.StorageID})
                   .Scan(transition_id, receipt_json);
      !s) {
    return Fail(MetadataInvalid(opts, 1, s.error()));
  }
  // The size is limited before parsing, so an oversized text is never decoded.
  if (receipt_json.size() > kMaxBaselineReceiptBytes) return Fail(MetadataInvalid(opts, 1, norva::Error::New("receipt is too large")));
  auto parsed = json::ParseWhole(receipt_json);
  if (!parsed) return Fail(MetadataInvalid(opts, 1, parsed.error()));
  auto decoded = json::DecodeValue<baselineTransitionReceipt>(*parsed);
  if (!decoded) return Fail(MetadataInvalid(opts, 1, decoded.error()));
  NORVA_TRY_VOID(CheckBaselineRecord(*decoded, transition_id, opts, state));
  // The table must still have its columns and the two triggers named for blocking updates and
  // deletes; a record whose table lost them is rejected.
  SchemaRequirement table;
  table.Table = std::string(kBaselineTransitionTable);
  table.Columns = {"storage_id", "transition_id", "receipt_json"};
  table.Triggers = {"db_baseline_transition_no_update", "db_baseline_transition_no_delete"};
  if (auto s = verifySchema(ctx, db, opts.Dialect, {table}, false); !s) return Fail(MetadataInvalid(opts, 1, s.error()));
  return std::optional<baselineTransitionReceipt>(std::move(*decoded));
}

}  // namespace norva::dbmigrate
