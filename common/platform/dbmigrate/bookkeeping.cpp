/*
 * Keeps the migration tables in step with the SQL that ran: a checksum row per applied version, an
 * adoption receipt per storage id and a runtime row for the module. checksumStore wraps the
 * library's version store, so a version and its checksum are written through the same runner.
 * ensureMetadata and finishMigration open their own transaction and validate the lease as the last
 * step before Commit, so a run that has lost its lock stops short of committing. The remaining
 * functions write through whatever runner they are given and leave the commit to the caller.
 */
#include "common/platform/dbmigrate/internal.h"

#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::dbmigrate {

// The dialect is looked up first, so an unknown one fails before any statement runs.
Status createMetadata(const Context& ctx, sqlRunner& db, std::string_view dialect) {
  const dialectSQL* d = findDialect(dialect);
  if (d == nullptr) return Fail(Errorf("unsupported dialect: {}", Quote(dialect)));
  NORVA_TRY_VOID(db.ExecContext(ctx, d->create_metadata));
  NORVA_TRY_VOID(db.ExecContext(ctx, d->create_adoption));
  return Ok();
}

Status checksumStore::CreateVersionTable(const Context& ctx, sqldb::Runner& db) {
  NORVA_TRY_VOID(Store->CreateVersionTable(ctx, db));
  return createMetadata(ctx, db, dialect_);
}

// Checks come before writes: the lease first, then the schema that should exist once this version
// is in. Only after both does the version row go in, followed by its checksum row.
Status checksumStore::Insert(const Context& ctx, sqldb::Runner& db, std::int64_t version) {
  NORVA_TRY_VOID(leaseValid(ctx, lease_, "", version));
  if (version > 0) {
    // A copy, so that a failed check leaves applied_ as it was. The new version is marked here
    // because its SQL should already show in the schema being verified.
    versionSet check = applied_;
    check[version] = true;
    std::vector<SchemaRequirement> due;
    for (const SchemaRequirement& r : requirements_) {
      // A requirement without a minimum holds from version 1. One with minimum 3 is skipped while
      // versions 1 and 2 go in and is checked from 3 onwards.
      std::int64_t min = r.MinimumVersion == 0 ? 1 : r.MinimumVersion;
      auto it = check.find(min);
      if (it != check.end() && it->second) due.push_back(r);
    }
    NORVA_TRY_VOID(verifySchema(ctx, db, dialect_, due, true));
  }
  NORVA_TRY_VOID(Store->Insert(ctx, db, version));
  // Version 0 has no catalogue entry, so it gets a version row but no checksum.
  if (version == 0) return Ok();
  const auto& entries = catalog_->entries();
  if (version < 1 || version > static_cast<std::int64_t>(entries.size())) {
    return Fail(norva::Error::New("version is absent from embedded catalog"));
  }
  // Entries run from version 1 without gaps, so version 2 sits at index 1; the range check above
  // keeps the index valid.
  const entry& e = entries[static_cast<std::size_t>(version - 1)];
  NORVA_TRY_VOID(db.ExecContext(
      ctx,
      dbmigrate::bind(dialect_,
           "INSERT INTO db_migration_checksums(version,checksum_sha256,policy,status,applied_at) "
           "VALUES(?,?,?,'applied',CURRENT_TIMESTAMP) ON CONFLICT(version) DO UPDATE SET "
           "checksum_sha256=excluded.checksum_sha256,policy=excluded.policy,status='applied',applied_at=CURRENT_TIMESTAMP"),
      {version, e.Checksum, e.Policy}));
  applied_[version] = true;
  return Ok();
}

// Refuses every call, so no version row is removed through this store.
Status checksumStore::Delete(const Context&, sqldb::Runner&, std::int64_t) {
  return Fail(norva::Error::New("production Down is disabled"));
}

// A null lease means that there is nothing to validate, and the call succeeds. Otherwise a failed
// validation is reported either as the context's own error or as a lost lock.
Status leaseValid(const Context& ctx, lifecycleLease* lease, std::string_view storage_id, std::int64_t version) {
  if (lease == nullptr) return Ok();
  if (auto s = lease->validate(ctx); !s) {
    // The lock belongs to the caller's context and ends with it: once the run's context has ended, a
    // failed validation is that ending (a cancelled caller, or the watchdog's own cancel, whose lost
    // lease the end of the run puts first), not a lease lost under a live run.
    if (auto ended = ctx.Err()) return Fail(*ended);
    return Fail(failure(kDBMigrationLockLost, storage_id, version, s.error()));
  }
  return Ok();
}

Status ensureMetadata(const Context& ctx, sqldb::Db* db, lifecycleLease* lease, const MigrationOptions& opts) {
  NORVA_TRY(connTx tx, connTx::Begin(ctx, db, opts.Dialect));
  NORVA_TRY_VOID(createMetadata(ctx, tx, opts.Dialect));
  NORVA_TRY_VOID(leaseValid(ctx, lease, opts.StorageID, 0));
  return tx.Commit(ctx);
}

// Completes the receipt and writes the runtime row in one transaction, so neither is committed
// without the other. A missing receipt, or one not in progress, is left alone.
Status finishMigration(const Context& ctx, sqldb::Db* db, lifecycleLease* lease, const std::optional<adoptionReceipt>& receipt,
                       const MigrationOptions& opts) {
  NORVA_TRY(connTx tx, connTx::Begin(ctx, db, opts.Dialect));
  if (receipt && receipt->status == kAdoptionInProgress) {
    adoptionReceipt done = *receipt;
    done.status = std::string(kAdoptionComplete);
    NORVA_TRY_VOID(saveReceipt(ctx, tx, done, opts));
  }
  // Versions are continuous from 1, so the entry count is also the newest version.
  auto last = static_cast<std::int64_t>(opts.Catalog->entries().size());
  NORVA_TRY_VOID(writeRuntime(ctx, tx, last, opts));
  NORVA_TRY_VOID(leaseValid(ctx, lease, opts.StorageID, last));
  return tx.Commit(ctx);
}

// The first insert fixes lineage, target version and JSON text for a storage id; a later save
// changes only the status column.
Status saveReceipt(const Context& ctx, sqlRunner& db, const adoptionReceipt& receipt, const MigrationOptions& opts) {
  std::string text = json::EncodeText(receipt, false);
  NORVA_TRY_VOID(db.ExecContext(ctx,
                                dbmigrate::bind(opts.Dialect,
                                     "INSERT INTO db_migration_adoption(storage_id,lineage_id,target_version,status,receipt_json) "
                                     "VALUES(?,?,?,?,?) ON CONFLICT(storage_id) DO UPDATE SET status=excluded.status"),
                                {opts.StorageID, receipt.LineageID, receipt.TargetVersion, receipt.status, text}));
  return Ok();
}

Status writeRuntime(const Context& ctx, sqlRunner& db, std::int64_t version, const MigrationOptions& opts) {
  const auto& entries = opts.Catalog->entries();
  if (version < 1 || version > static_cast<std::int64_t>(entries.size())) {
    return Fail(norva::Error::New("version is absent from embedded catalog"));
  }
  const entry& e = entries[static_cast<std::size_t>(version - 1)];
  // The WHERE clause skips the update when nothing differs, so updated_at moves only on a real
  // change. IS DISTINCT FROM also compares nulls, where <> would yield null and miss the change.
  NORVA_TRY_VOID(db.ExecContext(
      ctx,
      dbmigrate::bind(opts.Dialect,
           "INSERT INTO db_runtime_versions(module_name,module_version,schema_version,checksum_sha256,status) "
           "VALUES(?,?,?,?,'applied') ON CONFLICT(module_name) DO UPDATE SET module_version=excluded.module_version,"
           "schema_version=excluded.schema_version,checksum_sha256=excluded.checksum_sha256,status='applied',"
           "updated_at=CURRENT_TIMESTAMP WHERE db_runtime_versions.module_version IS DISTINCT FROM excluded.module_version "
           "OR db_runtime_versions.schema_version IS DISTINCT FROM excluded.schema_version OR "
           "db_runtime_versions.checksum_sha256 IS DISTINCT FROM excluded.checksum_sha256 OR db_runtime_versions.status IS "
           "DISTINCT FROM 'applied'"),
      {opts.StorageID, opts.ModuleVersion, std::to_string(version), e.Checksum}));
  return Ok();
}

}  // namespace norva::dbmigrate
