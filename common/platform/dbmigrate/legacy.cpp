/*
 * Moves a database from the schema_migrations record to the versioned metadata tables.
 * freezeLegacyPolicy checks the policy and copies it; readLegacyPolicy loads the old rows and has
 * matchLegacy turn them into a receipt, if they fit one known lineage exactly. adopt writes that
 * receipt and its versions in one transaction and drops the old table. After that,
 * readAdoptionReceipt loads the saved receipt and validateTransition compares it with the
 * inspected state, calling matchLegacy again when a policy is set.
 */
#include <algorithm>
#include <set>

#include "common/platform/dbmigrate/internal.h"
#include "common/platform/json/codec.h"

namespace norva::dbmigrate {

namespace legacy_impl {

// Checked before the receipt is parsed, so that an oversized one is refused without building its
// JSON tree.
constexpr std::size_t kMaxAdoptionReceiptBytes = 65536;

// Version 0 stands for the policy as a whole, when no single migration is to blame.
norva::Error ConfigInvalid(const MigrationOptions& opts, std::int64_t version, std::string why) {
  return NewError(kDBMigrationConfigInvalid, opts.StorageID, version, norva::Error::New(std::move(why)));
}

// The checksum a lineage expects for a version: its own override, else the mapping's.
const std::string& ExpectedChecksum(const LegacyPolicy& policy, const LegacyLineage& lineage, std::int64_t version) {
  if (auto it = lineage.AppliedChecksums.find(version); it != lineage.AppliedChecksums.end()) return it->second;
  // Versions count from 1 and the vector from 0, so version 3 reads index 2. The version must lie
  // within the mappings; matchLegacy checks that first. The result refers into the policy or the
  // lineage and lives no longer than they do.
  return policy.Migrations[static_cast<std::size_t>(version - 1)].Checksum;
}

}  // namespace legacy_impl

// No policy is a valid case and gives an empty optional. Otherwise the checks here establish what
// matchLegacy relies on: mappings numbered without gaps and lineages that are not empty and rise
// strictly.
Result<std::optional<LegacyPolicy>> freezeLegacyPolicy(const MigrationOptions& opts) {
  using legacy_impl::ConfigInvalid;
  if (!opts.Legacy) return std::optional<LegacyPolicy>();
  const LegacyPolicy& p = *opts.Legacy;
  const auto& entries = opts.Catalog->entries();
  if (p.StorageID != opts.StorageID) return Fail(ConfigInvalid(opts, 0, "legacy policy storage id differs"));
  // The mappings may cover just the first part of the catalog; later entries are migrations that
  // the old record did not know.
  if (p.Migrations.empty() || p.Migrations.size() > entries.size() || p.Lineages.empty()) {
    return Fail(ConfigInvalid(opts, 0, "legacy policy needs mappings within the catalog and a lineage"));
  }
  std::set<std::string> legacy_names;
  for (std::size_t i = 0; i < p.Migrations.size(); ++i) {
    const LegacyFileMapping& m = p.Migrations[i];
    const entry& e = entries[i];
    // Mapping i must describe catalog entry i and carry version i + 1, so three mappings have
    // versions 1, 2 and 3. Other code can then index by version - 1. A repeated legacy name is
    // refused because it would make the lookup from name to version ambiguous.
    if (m.Version != static_cast<std::int64_t>(i) + 1 || m.Filename != e.file || m.Checksum != e.Checksum ||
        m.Policy != e.Policy || m.LegacyFilename.empty() || !legacy_names.insert(m.LegacyFilename).second) {
      return Fail(ConfigInvalid(opts, m.Version, "legacy mapping does not match the catalog"));
    }
  }
  std::set<std::string> ids;
  const auto mapped = static_cast<std::int64_t>(p.Migrations.size());
  for (const LegacyLineage& l : p.Lineages) {
    if (l.ID.empty() || !ids.insert(l.ID).second || l.AppliedVersions.empty() || l.AppliedVersions.front() != 1) {
      return Fail(ConfigInvalid(opts, 0, "legacy lineage is malformed"));
    }
    for (std::size_t i = 1; i < l.AppliedVersions.size(); ++i) {
      std::int64_t v = l.AppliedVersions[i];
      // Versions must rise but may skip: with four mappings {1,2,4} passes, while {1,3,3} fails at
      // the repeat and {1,5} at the upper bound.
      if (v <= l.AppliedVersions[i - 1] || v > mapped) return Fail(ConfigInvalid(opts, v, "legacy lineage versions are malformed"));
    }
    for (const auto& [version, checksum] : l.AppliedChecksums) {
      // An override for a version that the lineage does not apply could have no effect, so it is
      // refused as a mistake in the policy.
      bool listed = std::find(l.AppliedVersions.begin(), l.AppliedVersions.end(), version) != l.AppliedVersions.end();
      if (!listed || !isHexChecksum(checksum)) return Fail(ConfigInvalid(opts, version, "legacy lineage checksum is malformed"));
    }
  }
  return std::optional<LegacyPolicy>(p);  // a deep copy: vectors and maps are values
}

// Needs opts.Legacy to be set. It changes nothing in the database; the receipt exists in memory
// until adopt saves it.
Result<adoptionReceipt> readLegacyPolicy(const Context& ctx, sqlRunner& db, const MigrationOptions& opts) {
  const LegacyPolicy& policy = *opts.Legacy;
  auto incompatible = [&](std::optional<norva::Error> cause) { return NewError(kDevDatabaseIncompatible, opts.StorageID, 0, std::move(cause)); };
  std::vector<legacyMigration> rows;
  {
    auto query = db.QueryContext(ctx, "SELECT version,checksum_sha256,status,applied_at FROM schema_migrations");
    if (!query) return Fail(incompatible(query.error()));
    sqldb::Rows& r = *query;
    while (r.Next()) {
      legacyMigration m;
      std::optional<std::string> applied_at;
      if (auto s = r.Scan(m.Filename, m.Checksum, m.Status, applied_at); !s) {
        r.Close();
        return Fail(incompatible(s.error()));
      }
      // A NULL time becomes empty text, which matchLegacy refuses for an applied row.
      m.AppliedAt = applied_at.value_or("");
      for (const LegacyFileMapping& mapping : policy.Migrations) {
        // A file name without a mapping leaves Version at its default. Such a row is kept, not
        // dropped, so that matchLegacy can refuse the database because of it.
        if (mapping.LegacyFilename == m.Filename) m.Version = mapping.Version;
      }
      rows.push_back(std::move(m));
    }
    Status err = r.Err();
    r.Close();
    NORVA_TRY_VOID(err);
  }
  legacyRuntime rt;
  // A missing row for this storage is an error of Scan too, so a database without its runtime
  // record is reported as incompatible.
  if (auto s = db.QueryRowContext(ctx,
                                  dbmigrate::bind(opts.Dialect,
                                       "SELECT module_name,module_version,schema_version,checksum_sha256,status,applied_at,"
                                       "updated_at FROM db_runtime_versions WHERE module_name=?"),
                                  {opts.StorageID})
                   .Scan(rt.ModuleName, rt.ModuleVersion, rt.SchemaVersion, rt.Checksum, rt.Status, rt.AppliedAt, rt.UpdatedAt);
      !s) {
    return Fail(incompatible(s.error()));
  }
  return matchLegacy(policy, std::move(rows), rt);
}

// Works on its arguments alone, without a database, so the same rules serve for freshly read rows
// and for those stored in a receipt.
Result<adoptionReceipt> matchLegacy(const LegacyPolicy& policy, std::vector<legacyMigration> rows, const legacyRuntime& runtime) {
  const std::string& sid = policy.StorageID;
  const auto mapped = static_cast<std::int64_t>(policy.Migrations.size());
  // The rows were read without an ORDER BY. Ascending order is needed for the comparison with
  // AppliedVersions and for rows.back() to be the newest migration.
  std::stable_sort(rows.begin(), rows.end(), [](const legacyMigration& a, const legacyMigration& b) { return a.Version < b.Version; });
  std::vector<std::int64_t> noted;
  for (const legacyMigration& row : rows) {
    // The range is tested first because the next condition uses the version as an index.
    if (row.Version < 1 || row.Version > mapped ||
        row.Filename != policy.Migrations[static_cast<std::size_t>(row.Version - 1)].LegacyFilename) {
      return Fail(NewError(kDevDatabaseIncompatible, sid, 0));
    }
    // An unfinished or failed migration gets its own error code, apart from a database that is
    // merely unknown.
    if (row.Status == "applying" || row.Status == "failed") return Fail(NewError(kDBMigrationDirtyState, sid, row.Version));
    if (row.Status != "applied" || row.AppliedAt.empty()) return Fail(NewError(kDevDatabaseIncompatible, sid, row.Version));
    // The version list is compared as a whole further down; a duplicate is caught here so that the
    // error can name its version.
    if (std::find(noted.begin(), noted.end(), row.Version) != noted.end()) {
      return Fail(NewError(kDevDatabaseIncompatible, sid, row.Version));
    }
    noted.push_back(row.Version);
    const std::string& mapping_checksum = policy.Migrations[static_cast<std::size_t>(row.Version - 1)].Checksum;
    bool fits = row.Checksum == mapping_checksum;
    for (const LegacyLineage& l : policy.Lineages) {
      auto it = l.AppliedChecksums.find(row.Version);
      fits = fits || row.Checksum == (it == l.AppliedChecksums.end() ? std::string() : it->second);
    }
    if (!fits) {
      return Fail(NewError(kDBMigrationChecksumMismatch, sid, row.Version,
                           NewChecksumMismatchError({row.Filename, row.Checksum, mapping_checksum})));
    }
  }
  if (runtime.Status == "applying" || runtime.Status == "failed") return Fail(NewError(kDBMigrationDirtyState, sid, 0));
  // One lineage must explain the whole history, both the list of versions and each checksum. With
  // lineages {1,2} and {1,2,3}, rows 1 and 2 choose the first. Rows whose checksums are each
  // known, but from different lineages, find no match. If several fit, the first in policy order
  // wins.
  const LegacyLineage* chosen = nullptr;
  for (const LegacyLineage& l : policy.Lineages) {
    if (l.AppliedVersions != noted) continue;
    bool all = std::all_of(rows.begin(), rows.end(),
                           [&](const legacyMigration& row) { return row.Checksum == legacy_impl::ExpectedChecksum(policy, l, row.Version); });
    if (all) {
      chosen = &l;
      break;
    }
  }
  if (chosen == nullptr || rows.empty()) return Fail(NewError(kDevDatabaseIncompatible, sid, 0));
  const legacyMigration& last = rows.back();
  // The runtime record must point at the newest row by name and checksum; otherwise the two old
  // tables disagree about where the database stands.
  if (runtime.ModuleName != sid || runtime.Status != "applied" || runtime.SchemaVersion != last.Filename ||
      runtime.Checksum != last.Checksum || runtime.AppliedAt.empty() || runtime.UpdatedAt.empty()) {
    return Fail(NewError(kDevDatabaseIncompatible, sid, 0));
  }
  adoptionReceipt receipt;
  receipt.StorageID = sid;
  receipt.LineageID = chosen->ID;
  // The target is the last mapped version, not the last applied one. With five mappings and rows
  // 1, 2 and 4, the target is 5, and versions 3 and 5 are still to be applied.
  receipt.TargetVersion = mapped;
  receipt.OriginalRuntime = runtime;
  receipt.Applied = std::move(rows);
  receipt.status = std::string(kAdoptionInProgress);
  return receipt;
}

// An empty optional means that nothing was adopted: either the table or the row for this storage
// is absent. A row that is present but inconsistent is an error and is not treated as absent.
Result<std::optional<adoptionReceipt>> readAdoptionReceipt(const Context& ctx, sqlRunner& db, const MigrationOptions& opts) {
  auto invalid = [&](std::int64_t version, std::optional<norva::Error> cause = std::nullopt) {
    return Fail(NewError(kDBMigrationMetadataInvalid, opts.StorageID, version, std::move(cause)));
  };
  NORVA_TRY(bool exists, tableExists(ctx, db, opts.Dialect, "db_migration_adoption"));
  if (!exists) return std::optional<adoptionReceipt>();
  std::string lineage_id, status, receipt_json;
  std::int64_t target = 0;
  auto read = db.QueryRowContext(ctx,
                                 dbmigrate::bind(opts.Dialect,
                                      "SELECT lineage_id,target_version,status,receipt_json FROM db_migration_adoption WHERE "
                                      "storage_id=?"),
                                 {opts.StorageID})
                  .Scan(lineage_id, target, status, receipt_json);
  if (!read) {
    if (Is(read.error(), sqldb::kErrNoRows)) return std::optional<adoptionReceipt>();
    return invalid(0, read.error());
  }
  if (receipt_json.size() > legacy_impl::kMaxAdoptionReceiptBytes) return invalid(0, norva::Error::New("adoption receipt is too large"));
  auto parsed = json::ParseWhole(receipt_json);
  if (!parsed) return invalid(0, parsed.error());
  auto decoded = json::DecodeValue<adoptionReceipt>(*parsed);
  if (!decoded) return invalid(0, decoded.error());
  adoptionReceipt r = std::move(*decoded);
  // The id, lineage and target are stored both as columns or key and inside the JSON; a difference
  // means that one of them was changed alone.
  if (r.StorageID != opts.StorageID || r.LineageID != lineage_id || r.TargetVersion != target || r.TargetVersion <= 0 ||
      !(status == kAdoptionInProgress || status == kAdoptionComplete) || r.Applied.empty()) {
    return invalid(0);
  }
  std::int64_t previous = 0;
  for (const legacyMigration& m : r.Applied) {
    // Starting from 0, this demands strictly rising versions up to the target, which rules out
    // duplicates as well. Gaps are allowed, since a lineage may have them.
    if (m.Version <= previous || m.Version > r.TargetVersion || m.Status != "applied" || m.AppliedAt.empty() || m.Filename.empty() ||
        !isHexChecksum(m.Checksum)) {
      return invalid(m.Version);
    }
    previous = m.Version;
  }
  const legacyRuntime& rt = r.OriginalRuntime;
  // The same link that matchLegacy demands between the runtime record and the newest row, tested
  // here without a policy because none may be configured any more.
  if (r.Applied.front().Version != 1 || rt.ModuleName != opts.StorageID || rt.Status != "applied" || rt.AppliedAt.empty() ||
      rt.UpdatedAt.empty() || rt.SchemaVersion != r.Applied.back().Filename || rt.Checksum != r.Applied.back().Checksum) {
    return invalid(0);
  }
  // The status reported is the one in the column, which was checked against the two known values
  // above.
  r.status = status;
  return std::optional<adoptionReceipt>(std::move(r));
}

Status validateTransition(const inspection& state, const std::optional<adoptionReceipt>& receipt, const MigrationOptions& opts) {
  const std::string& sid = opts.StorageID;
  auto applied_count = static_cast<std::int64_t>(appliedVersions(state.Applied).size());
  if (!receipt) {
    // A plain history has no gaps, so its highest version equals its number of applied versions. A
    // CurrentVersion of 4 with three applied versions is refused.
    if (state.CurrentVersion != applied_count) return Fail(NewError(kDBMigrationMetadataInvalid, sid, 0));
    return Ok();
  }
  const auto last = static_cast<std::int64_t>(opts.Catalog->entries().size());
  // The receipt aims past the end of this catalog, so the database was adopted by a program that
  // knew more migrations.
  if (receipt->TargetVersion > last) return Fail(NewError(kDBMigrationDowngrade, sid, receipt->TargetVersion));
  for (const legacyMigration& m : receipt->Applied) {
    auto applied = state.Applied.find(m.Version);
    auto at = state.AppliedAt.find(m.Version);
    // adopt copies the old time unchanged into the new metadata, so the two must be equal to the
    // character.
    if (applied == state.Applied.end() || !applied->second || at == state.AppliedAt.end() || at->second != m.AppliedAt) {
      return Fail(NewError(kDBMigrationMetadataInvalid, sid, m.Version));
    }
  }
  if (opts.Legacy) {
    // The stored history is matched again with the policy of today. A policy edited since the
    // adoption so that it picks another lineage or target is noticed here.
    auto matched = matchLegacy(*opts.Legacy, receipt->Applied, receipt->OriginalRuntime);
    if (!matched) return Fail(NewError(kDBMigrationMetadataInvalid, sid, 0, matched.error()));
    if (matched->LineageID != receipt->LineageID || matched->TargetVersion != receipt->TargetVersion) {
      return Fail(NewError(kDBMigrationMetadataInvalid, sid, 0));
    }
  }
  if (receipt->status == kAdoptionComplete) {
    // A completed adoption has filled all gaps, so the rule for a plain history holds again and
    // the target must have been reached.
    if (state.CurrentVersion < receipt->TargetVersion || state.CurrentVersion != applied_count) {
      return Fail(NewError(kDBMigrationMetadataInvalid, sid, 0));
    }
    return Ok();
  }
  // An unfinished adoption still has gaps to fill, and that cannot go on without the policy that
  // explains them.
  if (!opts.Legacy) return Fail(NewError(kDBMigrationDirtyState, sid, 0));
  std::set<std::int64_t> recorded;
  for (const legacyMigration& m : receipt->Applied) recorded.insert(m.Version);
  bool gap = false;
  // Versions outside the receipt must have been filled in ascending order. With five entries and a
  // receipt of 1, 2 and 4, version 3 alone may be applied. If 5 is applied without 3, version 3
  // sets gap and the loop fails at 5.
  for (std::int64_t v = 1; v <= last; ++v) {
    if (recorded.contains(v)) continue;
    auto it = state.Applied.find(v);
    bool applied = it != state.Applied.end() && it->second;
    if (!applied) {
      gap = true;
    } else if (gap) {
      return Fail(NewError(kDBMigrationMetadataInvalid, sid, v));
    }
  }
  return Ok();
}

// Everything up to the commit shares one transaction, so the old table disappears together with
// the appearance of the new records. Without a receipt, version 1 alone is recorded as applied.
Status adopt(const Context& ctx, sqldb::Db* db, checksumStore& store, const std::optional<adoptionReceipt>& receipt,
             const MigrationOptions& opts) {
  NORVA_TRY(connTx tx, connTx::Begin(ctx, db, opts.Dialect));
  NORVA_TRY(bool has_versions, store.VersionTableExists(ctx, tx));
  if (!has_versions) NORVA_TRY_VOID(store.Store->CreateVersionTable(ctx, tx));
  NORVA_TRY_VOID(createMetadata(ctx, tx, opts.Dialect));
  NORVA_TRY_VOID(store.Insert(ctx, tx, 0));
  if (receipt) {
    const auto& entries = opts.Catalog->entries();
    for (const legacyMigration& m : receipt->Applied) {
      // The lease is checked again before each row, so that a run that has lost it stops early
      // instead of writing on beside another.
      NORVA_TRY_VOID(leaseValid(ctx, store.lease(), opts.StorageID, m.Version));
      NORVA_TRY_VOID(store.Store->Insert(ctx, tx, m.Version));
      // The index holds because a receipt's versions stay within its target, and the target within
      // the catalog: freezeLegacyPolicy ensures this for a new receipt and validateTransition
      // tests it for a stored one.
      const entry& e = entries[static_cast<std::size_t>(m.Version - 1)];
      // The checksum is the catalog's, even where the lineage recorded another; the old one stays
      // in the receipt. The time is the old row's, which validateTransition later compares.
      NORVA_TRY_VOID(tx.ExecContext(ctx,
                                    dbmigrate::bind(opts.Dialect,
                                         "INSERT INTO db_migration_checksums(version,checksum_sha256,policy,status,applied_at) "
                                         "VALUES(?,?,?,'applied',?)"),
                                    {m.Version, e.Checksum, e.Policy, m.AppliedAt}));
    }
    adoptionReceipt saved = *receipt;
    // Saved as in progress even when the lineage has no gaps left, since this step only transfers
    // the record.
    saved.status = std::string(kAdoptionInProgress);
    NORVA_TRY_VOID(saveReceipt(ctx, tx, saved, opts));
  } else {
    NORVA_TRY_VOID(store.Insert(ctx, tx, 1));
    NORVA_TRY_VOID(writeRuntime(ctx, tx, 1, opts));
  }
  NORVA_TRY_VOID(tx.ExecContext(ctx, "DROP TABLE schema_migrations"));
  // Last look at the lease before the commit makes the change lasting; a loss noticed here returns
  // without committing.
  NORVA_TRY_VOID(leaseValid(ctx, store.lease(), opts.StorageID, 0));
  return tx.Commit(ctx);
}

}  // namespace norva::dbmigrate
