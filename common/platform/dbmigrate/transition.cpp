/*
 * Moves a SQLite store from its legacy migration history to the bookkeeping of a new catalogue
 * whose first version stands for the rewritten schema. TransitionSQLiteBaseline checks the
 * options, freezes the legacy policy, takes the lifecycle lease and runs Transition under the
 * lease guard's context. Transition either confirms an earlier run from its stored receipt or
 * takes a snapshot and calls Rewrite on one dedicated connection. Rewrite puts the caller's
 * changes, the new bookkeeping and the receipt into a single transaction, so they appear together
 * or not at all.
 */
#include <chrono>
#include <regex>

#include "common/platform/dbmigrate/internal.h"
#include "common/platform/json/codec.h"

namespace norva::dbmigrate {

namespace transition_impl {

// Bounds the rollback, the foreign key reset and the lease release. They run detached from the
// caller's cancellation, so without a limit a stuck one could block for good.
constexpr auto kCleanupLimit = std::chrono::seconds(5);
// Compared with the encoded JSON text of a receipt; a text of exactly this size still passes.
constexpr std::size_t kMaxReceiptBytes = 131072;

// One lowercase letter followed by 2 to 95 more characters, so 3 to 96 in all: "v2-base" matches,
// "v2" is too short and "2v-base" starts with a digit.
const std::regex& TransitionIDPattern() {
  static const std::regex pattern(R"(^[a-z][a-z0-9-]{2,95}$)");
  return pattern;
}

bool Preconditions(sqldb::Db* db, const std::string& id, const TransitionApplyFunc& apply, const MigrationOptions& s,
                   const MigrationOptions& t) {
  if (db == nullptr || !apply || !std::regex_match(id, TransitionIDPattern())) return false;
  if (s.Dialect != "sqlite3" || t.Dialect != "sqlite3") return false;
  // The rewrite happens in place, so both option sets have to name the same storage, file and
  // driver.
  if (s.StorageID.empty() || s.StorageID != t.StorageID || s.DBPath.empty() || s.DBPath != t.DBPath ||
      s.DriverName != t.DriverName) {
    return false;
  }
  // The legacy policy belongs to the source alone. The non-empty target catalogue is what lets
  // Rewrite take its front entry as the baseline.
  if (s.Catalog == nullptr || !s.Legacy || t.Catalog == nullptr || t.Catalog->entries().empty() || t.Legacy) return false;
  return !s.Requirements.empty() && !t.Requirements.empty();
}

// Version 0 is reported because the mismatch concerns the store as a whole, not one migration.
norva::Error Incompatible(const MigrationOptions& opts, std::optional<norva::Error> cause = std::nullopt) {
  return NewError(kDevDatabaseIncompatible, opts.StorageID, 0, std::move(cause));
}

// An absent pending list leaves the plan's own default in place.
Plan RunnerPlan(const StoragePlan& p) {
  Plan out;
  out.StorageID = p.StorageID;
  out.CurrentVersion = p.CurrentVersion;
  out.TargetVersion = p.TargetVersion;
  out.Adoption = p.Adoption;
  if (p.Pending) out.Pending = *p.Pending;
  out.AppliedVersions = p.AppliedVersions;
  return out;
}

// The store already carries the runner's bookkeeping: it must carry this transition's receipt.
Result<SQLiteBaselineTransitionResult> AlreadyApplied(const Context& ctx, sqldb::Db* db, const std::string& id,
                                                      lifecycleLease* lease, const MigrationOptions& source,
                                                      const MigrationOptions& target) {
  // Nothing is rewritten on this path and the apply function is not called again; a repeated call
  // with the same id gets the first run's snapshot evidence back.
  NORVA_TRY(inspection state, inspect(ctx, *db, target));
  auto stored = readBaselineTransition(ctx, *db, target, state);
  if (!stored) return Fail(Incompatible(target, stored.error()));
  if (!*stored) return Fail(Incompatible(target, norva::Error::New("baseline transition receipt is absent")));
  const baselineTransitionReceipt& receipt = **stored;
  // A receipt left under a different id is refused, so one transition's success is not reported as
  // another's.
  if (receipt.TransitionID != id) return Fail(Incompatible(target, norva::Error::New("another baseline transition")));
  // The history kept in the receipt is matched against the source's present policy. If that policy
  // now leads to another lineage, the call fails although the id agrees.
  auto matched = matchLegacy(*source.Legacy, receipt.Original.Applied, receipt.Original.OriginalRuntime);
  if (!matched) return Fail(Incompatible(target, matched.error()));
  if (matched->LineageID != receipt.Original.LineageID) {
    return Fail(Incompatible(target, norva::Error::New("baseline transition lineage differs")));
  }
  if (auto s = verifyBusiness(ctx, *db, 1, target); !s) {
    return Fail(NewError(kDBSchemaVerificationFailed, target.StorageID, 1, s.error()));
  }
  SQLiteBaselineTransitionResult out;
  out.Snapshot = receipt.Snapshot;
  out.State = maintenanceState(state, target);
  out.AlreadyApplied = true;
  // Checked last, so that a state read after the lease was lost is not returned as a success.
  NORVA_TRY_VOID(leaseValid(ctx, lease, target.StorageID, 1));
  return out;
}

// The rewrite itself: one transaction on the dedicated connection, foreign keys off.
Status Rewrite(const Context& ctx, sqldb::Conn& conn, const std::string& id, const TransitionApplyFunc& apply,
               lifecycleLease* lease, const MigrationOptions& source, const MigrationOptions& target,
               const inspection& legacy, const SnapshotEvidence& evidence) {
  const std::string& sid = target.StorageID;
  // IMMEDIATE takes SQLite's write lock at once, so no other connection can change the history
  // between the re-read below and the commit. If it fails there is no transaction to roll back,
  // hence the early return.
  NORVA_TRY_VOID(conn.ExecContext(ctx, "BEGIN IMMEDIATE"));
  bool committed = false;
  auto body = [&]() -> Status {
    NORVA_TRY(adoptionReceipt again, readLegacyPolicy(ctx, conn, source));
    std::vector<SchemaRequirement> due;
    for (const SchemaRequirement& r : source.Requirements) {
      // A minimum of 0 counts as 1, and a requirement is due only when that version is applied.
      // With versions 1 to 4 applied, minimums 0 and 4 are checked and 5 is left out.
      std::int64_t min = r.MinimumVersion == 0 ? 1 : r.MinimumVersion;
      if (auto it = legacy.Applied.find(min); it != legacy.Applied.end() && it->second) due.push_back(r);
    }
    if (auto s = verifySchema(ctx, conn, "sqlite3", due, false); !s) {
      return Fail(NewError(kDBSchemaVerificationFailed, sid, legacy.CurrentVersion, s.error()));
    }
    // The legacy inspection and the snapshot were made before this transaction began. Comparing
    // the encoded receipts shows whether the history moved in between, in which case the snapshot
    // would no longer describe what is being rewritten.
    if (json::EncodeText(*legacy.Receipt, false) != json::EncodeText(again, false)) {
      return Fail(NewError(kDBMigrationMetadataInvalid, sid, 0, norva::Error::New("legacy history changed")));
    }
    // The function has to work through this connection and leave the transaction open, because the
    // bookkeeping below must commit together with its changes.
    if (auto s = apply(ctx, conn); !s) return Fail(failure(kDBMigrationAdoptionFailed, sid, 1, s.error()));
    // Enforcement is off on this connection, so dangling references raise no error by themselves
    // and have to be looked for before the commit.
    if (auto s = foreignKeyCheck(ctx, conn); !s) return Fail(NewError(kDBSchemaVerificationFailed, sid, 1, s.error()));

    NORVA_TRY(auto library, steplib::NewVersionStore("sqlite3"));
    checksumStore store(std::move(library), target.Catalog, "sqlite3", target.Requirements, lease, {});
    NORVA_TRY_VOID(store.CreateVersionTable(ctx, conn));
    if (auto s = verifySchema(ctx, conn, "sqlite3", target.Requirements, false); !s) {
      return Fail(NewError(kDBSchemaVerificationFailed, sid, 1, s.error()));
    }
    NORVA_TRY_VOID(store.Insert(ctx, conn, 0));
    // Version 1 goes to the wrapped library store directly, since no migration is run for it; its
    // checksum row is written by hand just below.
    NORVA_TRY_VOID(store.Store->Insert(ctx, conn, 1));
    const entry& baseline = target.Catalog->entries().front();
    NORVA_TRY_VOID(conn.ExecContext(ctx,
                                    "INSERT INTO db_migration_checksums(version,checksum_sha256,policy,status,applied_at) "
                                    "VALUES(1,?,?,'applied',CURRENT_TIMESTAMP)",
                                    {baseline.Checksum, baseline.Policy}));
    // Keeps the legacy history and the snapshot evidence, which AlreadyApplied needs to recognise
    // this transition later.
    baselineTransitionReceipt receipt;
    receipt.SchemaVersion = 1;
    receipt.StorageID = source.StorageID;
    receipt.TransitionID = id;
    receipt.TargetChecksum = baseline.Checksum;
    receipt.Original = *legacy.Receipt;
    receipt.Snapshot = evidence;
    NORVA_TRY_VOID(saveBaselineTransition(ctx, conn, receipt));
    NORVA_TRY_VOID(writeRuntime(ctx, conn, 1, target));
    // Dropped in the same transaction that saves the receipt, so a rollback brings the table back.
    NORVA_TRY_VOID(conn.ExecContext(ctx, "DROP TABLE schema_migrations"));
    // Reads the new bookkeeping through the same connection, still uncommitted, so that an
    // inconsistency can be undone.
    NORVA_TRY_VOID(inspect(ctx, conn, target));
    NORVA_TRY_VOID(leaseValid(ctx, lease, sid, 1));
    NORVA_TRY_VOID(conn.ExecContext(ctx, "COMMIT"));
    committed = true;
    return Ok();
  };
  Status result = body();
  // A failed COMMIT also ends up here, as the flag is set only after it succeeds.
  if (!committed) {
    auto [limited, cancel] = ctx.WithoutCancel().WithTimeout(kCleanupLimit);
    auto rolled = conn.ExecContext(limited, "ROLLBACK");
    cancel();
    if (!rolled) {
      // The connection may still hold the open transaction, so the pool must not hand it to
      // another user.
      conn.MarkBad();
      return Fail(Join(result ? norva::Error::New("transition did not commit") : result.error(), rolled.error()));
    }
  }
  return result;
}

// The whole transition once the lease is held (checks, snapshot, rewrite, verification and its record),
// under the lease guard's context.
Result<SQLiteBaselineTransitionResult> Transition(const Context& ctx, sqldb::Db* db, const std::string& id,
                                                  const TransitionApplyFunc& apply, lifecycleLease* lease,
                                                  const MigrationOptions& source, const MigrationOptions& target) {
  // The version table is created inside Rewrite's transaction, so its presence means that managed
  // bookkeeping was committed and a receipt can be expected.
  NORVA_TRY(bool managed, tableExists(ctx, *db, "sqlite3", steplib::kVersionTable));
  if (managed) return AlreadyApplied(ctx, db, id, lease, source, target);

  NORVA_TRY(inspection legacy, inspect(ctx, *db, source));
  const auto entries = static_cast<std::int64_t>(source.Catalog->entries().size());
  // The legacy history must be finished: with 4 catalogue entries, the current version has to be 4
  // and 4 versions must be applied. A gap or a pending version is refused.
  if (!legacy.Adoption || !legacy.Receipt || legacy.CurrentVersion != entries ||
      static_cast<std::int64_t>(appliedVersions(legacy.Applied).size()) != entries) {
    return Fail(Incompatible(target, norva::Error::New("legacy history is not complete")));
  }
  SnapshotEvidence evidence;
  evidence.State = maintenanceState(legacy, source);
  const std::string& sid = target.StorageID;
  auto path = sqliteSnapshot(ctx, db, source, RunnerPlan(evidence.State.Plan));
  if (!path) return Fail(failure(kDBMigrationBackupFailed, sid, legacy.CurrentVersion, path.error()));
  auto digest = maintenanceHashFile(ctx, *path);
  if (!digest) return Fail(failure(kDBMigrationBackupFailed, sid, legacy.CurrentVersion, digest.error()));
  evidence.Path = *path;
  evidence.SizeBytes = digest->size;
  evidence.SHA256 = digest->sha256;

  // Both the foreign_keys setting and the transaction belong to a single connection, so the
  // rewrite cannot run on the pool.
  NORVA_TRY(sqldb::Conn conn, db->GetConn(ctx));
  std::int64_t foreign_keys = 0;
  if (auto s = conn.QueryRowContext(ctx, "PRAGMA foreign_keys").Scan(foreign_keys); !s) {
    (void)conn.Close();  // nothing was changed on it; the read's error is the answer
    return Fail(s.error());
  }
  if (auto s = conn.ExecContext(ctx, "PRAGMA foreign_keys=OFF"); !s) {
    discard(conn);
    return Fail(s.error());
  }
  std::optional<norva::Error> result;
  if (auto s = Rewrite(ctx, conn, id, apply, lease, source, target, legacy, evidence); !s) result = s.error();
  // Runs whether Rewrite succeeded or failed, but only if enforcement was on before. If it cannot
  // be switched back, the connection is marked bad, and the call fails even when the rewrite has
  // been committed.
  if (foreign_keys == 1) {
    auto [limited, cancel] = ctx.WithoutCancel().WithTimeout(kCleanupLimit);
    auto on = conn.ExecContext(limited, "PRAGMA foreign_keys=ON");
    cancel();
    if (!on) {
      conn.MarkBad();
      result = result ? Join(*result, on.error()) : on.error();
    }
  }
  if (result) {
    (void)conn.Close();  // the failure is the answer; a bad connection is dropped by the pool
    return Fail(*result);
  }
  // The transaction is already committed here. An error from these checks reaches the caller but
  // undoes nothing, and the next call takes the AlreadyApplied path.
  auto finish = [&]() -> Result<SQLiteBaselineTransitionResult> {
    NORVA_TRY_VOID(restoreFK(ctx, conn));
    if (auto s = verifySchema(ctx, conn, "sqlite3", target.Requirements, true); !s) {
      return Fail(NewError(kDBSchemaVerificationFailed, sid, 1, s.error()));
    }
    NORVA_TRY(inspection after, inspect(ctx, conn, target));
    SQLiteBaselineTransitionResult out;
    out.Snapshot = evidence;
    out.State = maintenanceState(after, target);
    out.AlreadyApplied = false;
    return out;
  };
  auto out = finish();
  (void)conn.Close();  // the transaction is over; handing the connection back loses nothing
  return out;
}

}  // namespace transition_impl

Status foreignKeyCheck(const Context& ctx, sqlRunner& tx) {
  NORVA_TRY(sqldb::Rows rows, tx.QueryContext(ctx, "PRAGMA foreign_key_check"));
  bool any = rows.Next();
  Status err = rows.Err();
  rows.Close();
  NORVA_TRY_VOID(err);
  if (any) return Fail(norva::Error::New("foreign key check failed"));
  return Ok();
}

Status saveBaselineTransition(const Context& ctx, sqlRunner& tx, const baselineTransitionReceipt& receipt) {
  std::string text = json::EncodeText(receipt, true);
  if (text.size() > transition_impl::kMaxReceiptBytes) {
    return Fail(NewError(kDBMigrationMetadataInvalid, receipt.StorageID, 1, norva::Error::New("receipt is too large")));
  }
  // There is no IF NOT EXISTS, so a second save in the same database fails. The triggers abort
  // later updates and deletes of the receipt.
  NORVA_TRY_VOID(tx.ExecContext(
      ctx,
      "CREATE TABLE db_migration_baseline_transitions(storage_id TEXT PRIMARY KEY,transition_id TEXT NOT NULL,receipt_json TEXT NOT NULL);\n"
      "CREATE TRIGGER db_baseline_transition_no_update BEFORE UPDATE ON db_migration_baseline_transitions BEGIN SELECT "
      "RAISE(ABORT,'baseline transition receipt is immutable'); END;\n"
      "CREATE TRIGGER db_baseline_transition_no_delete BEFORE DELETE ON db_migration_baseline_transitions BEGIN SELECT "
      "RAISE(ABORT,'baseline transition receipt is immutable'); END;"));
  NORVA_TRY_VOID(tx.ExecContext(ctx,
                                "INSERT INTO db_migration_baseline_transitions(storage_id,transition_id,receipt_json) VALUES(?,?,?)",
                                {receipt.StorageID, receipt.TransitionID, text}));
  return Ok();
}

Result<SQLiteBaselineTransitionResult> TransitionSQLiteBaseline(const Context& ctx, sqldb::Db* db,
                                                                const std::string& transition_id,
                                                                const TransitionApplyFunc& apply,
                                                                const MigrationOptions& source,
                                                                const MigrationOptions& target) {
  using namespace transition_impl;
  if (!Preconditions(db, transition_id, apply, source, target)) {
    return Fail(NewError(kDBMigrationConfigInvalid, target.StorageID, 0));
  }
  auto frozen = freezeLegacyPolicy(source);
  if (!frozen) return Fail(*maintenanceError(1, frozen.error(), target));
  // Works on a copy, so the caller's options stay as they were and the later steps see the frozen
  // policy.
  MigrationOptions src = source;
  src.Legacy = std::move(*frozen);

  auto lease = acquireLifecycle(ctx, db, src);
  if (!lease) return Fail(failure(kDBMigrationLockFailed, target.StorageID, 0, lease.error()));
  std::optional<norva::Error> result;
  std::optional<SQLiteBaselineTransitionResult> out;
  {
    leaseGuard guard = guardLease(ctx, lease->get(), target.StorageID);
    auto done = Transition(guard.ctx, db, transition_id, apply, lease->get(), src, target);
    if (done) {
      out = std::move(*done);
    } else {
      result = done.error();
    }
    // The guard is stopped before the lease is released. A lost lease turns even a finished
    // transition into an error and is put ahead of the transition's own.
    if (auto lost = guard.stop()) result = result ? Join(*lost, *result) : *lost;
  }
  auto [release_ctx, cancel] = ctx.WithoutCancel().WithTimeout(kCleanupLimit);
  Status released = (*lease)->release(release_ctx);
  cancel();
  // A failed release is reported as an error too, although the rewrite may already be committed.
  if (!released) {
    norva::Error err = failure(kDBMigrationLockReleaseFailed, target.StorageID, 0, released.error());
    result = result ? Join(*result, err) : err;
  }
  if (result) return Fail(*maintenanceError(1, result, target));
  // Without an error the result was filled in the guarded block above, so the dereference holds.
  return std::move(*out);
}

}  // namespace norva::dbmigrate
