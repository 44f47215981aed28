/*
 * Brings a store from its current version to the end of its catalogue and reports how that went.
 * migrateWith checks the options, takes the lease and starts a guard; Run then inspects, takes a
 * snapshot if there is data to protect, prepares the bookkeeping, applies the pending entries one
 * by one and verifies the schema, on the guard's context. Errors from the run, a lost lease and
 * the release are joined, recoded and logged. Run keeps a shared step variable up to date, from
 * which a locked SQLite file is later explained.
 */
#include <chrono>

#include <fmt/format.h>
#include <sqlite3.h>

#include "common/platform/dbmigrate/internal.h"

namespace norva::dbmigrate {

namespace migrate_impl {

// Bounds the two things still done after a failure or cancellation: marking a failed entry and
// releasing the lease.
constexpr auto kCleanupLimit = std::chrono::seconds(5);

// The parts of a run, as a lock that one of them waited for names them.
constexpr std::string_view kStepInspection = "inspection";
constexpr std::string_view kStepSnapshot = "pre-migration snapshot";
constexpr std::string_view kStepBookkeeping = "migration bookkeeping";
constexpr std::string_view kStepAdoption = "adoption";
constexpr std::string_view kStepMigration = "migration step";
constexpr std::string_view kStepVerification = "schema verification";

// True when a statement in the chain failed because another connection or process held the database
// past the busy timeout (SQLite's "database is locked").
bool WaitedOutALock(const norva::Error& err) {
  // any_cast on a pointer gives null for another payload type, so an error without SQLite details
  // falls through to its causes, which are searched depth first.
  if (const auto* info = std::any_cast<sqldb::SqliteErrorInfo>(&err.payload())) {
    if (info->code == SQLITE_BUSY || info->code == SQLITE_LOCKED) return true;
  }
  for (const norva::Error& cause : err.causes()) {
    if (WaitedOutALock(cause)) return true;
  }
  return false;
}

// A run that stopped because the database was locked, not because a migration failed: the runner's
// error keeps its code and its text, and the error around it names the lock, the file and the part of
// the run that waited, so that an operator reads a busy database and not a broken upgrade.
struct lockedDatabase {
  // A view is enough, because it refers to one of the step constants above, which live as long as
  // the program.
  std::string_view step;
  std::string file;
};
std::optional<lockedDatabase> LockedDatabase(const std::optional<norva::Error>& result, const MigrationOptions& opts,
                                             std::string_view step) {
  if (!result || opts.Dialect != "sqlite3" || !WaitedOutALock(*result)) return std::nullopt;
  const std::string_view code = CodeOf(*result);
  // The lease's own waits end as the lock codes, whatever the statements said.
  if (code == kDBMigrationLockFailed || code == kDBMigrationLockLost || code == kDBMigrationLockReleaseFailed) {
    return std::nullopt;
  }
  return lockedDatabase{step, opts.DBPath};
}
// With message M, step "migration step" and file store.db the text is "M: migration step:
// store.db: database is locked"; with an empty path the file part is left out.
norva::Error NameTheLock(const norva::Error& result, const lockedDatabase& locked) {
  std::string text = locked.file.empty()
                         ? fmt::format("{}: {}: database is locked", result.message(), locked.step)
                         : fmt::format("{}: {}: {}: database is locked", result.message(), locked.step, locked.file);
  return norva::Error::Wrapping(std::move(text), {result});
}

// Does nothing without a Log callback, so callers need not check for one.
void LogLine(const MigrationOptions& opts, LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
  if (opts.Log) opts.Log(level, message, attrs);
}

// The run's result after the reclassification rules of the outcome step, and the version reported.
std::optional<norva::Error> Reclassify(std::optional<norva::Error> result, const MigrationOptions& opts, std::int64_t* reported) {
  *reported = static_cast<std::int64_t>(opts.Catalog->entries().size());
  if (!result) return result;
  const Error* first = FindError(*result);
  if (first != nullptr) *reported = first->Version;
  bool backup_failed = first != nullptr && first->Code == kDBMigrationBackupFailed;
  // A schema error in the chain gets its own code in front, and is tested before a checksum error,
  // so it wins if both are present. A failed backup keeps its code in either case, since that is
  // what stopped the run.
  if (As<SchemaVerificationError>(*result) != nullptr && !backup_failed) {
    return NewError(kDBSchemaVerificationFailed, opts.StorageID, *reported, *result);
  }
  if (As<MigrationChecksumMismatchError>(*result) != nullptr && !backup_failed) {
    return NewError(kDBMigrationChecksumMismatch, opts.StorageID, *reported, *result);
  }
  // An error without a code of its own still leaves with one, so the log line and the caller have
  // a code to read.
  if (first == nullptr) return NewError(kDBMigrationFailed, opts.StorageID, 0, *result);
  return result;
}

void LogOutcome(const MigrationOptions& opts, const std::optional<norva::Error>& result, std::int64_t version,
                std::string_view snapshot_result, const std::string& snapshot_path,
                std::chrono::steady_clock::time_point started,
                const std::optional<lockedDatabase>& locked) {
  // A steady clock does not follow changes of the wall time, so the duration cannot come out
  // negative.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::vector<LogAttr> attrs{
      {"result", std::string(result ? "failed" : "success")},
      {"operation", std::string("db.migration")},
      {"storage_id", opts.StorageID},
      {"error_code", std::string(result ? CodeOf(*result) : "")},
      {"version", version},
      {"snapshot_result", std::string(snapshot_result)},
      {"duration_ms", static_cast<std::int64_t>(elapsed)},
  };
  // Where the way back is: the snapshot of this run, and the record that names it for a rollback.
  if (!snapshot_path.empty()) {
    attrs.push_back({"snapshot", snapshot_path});
    // The record's name is the database path plus a suffix, so there is none to give without a
    // path.
    if (!opts.DBPath.empty()) attrs.push_back({"snapshot_record", opts.DBPath + std::string(kMigrationRecordSuffix)});
  }
  if (locked) {
    attrs.push_back({"cause", std::string("database is locked")});
    attrs.push_back({"database_file", locked->file});
    attrs.push_back({"waiting_step", std::string(locked->step)});
  }
  if (result) {
    // As gives null for other errors, so these attributes appear just for schema failures.
    if (const auto* s = As<SchemaVerificationError>(*result)) {
      attrs.push_back({"object_type", s->ObjectType});
      attrs.push_back({"missing_table", s->Table});
      attrs.push_back({"missing_column", s->Column});
      attrs.push_back({"missing_index", s->Index});
      attrs.push_back({"missing_constraint", s->Constraint});
      attrs.push_back({"missing_trigger", s->Trigger});
      attrs.push_back({"required_by", s->RequiredBy});
      attrs.push_back({"migration_file", s->MigrationFile});
      attrs.push_back({"recovery_action", s->RecoveryAction});
    }
  }
  LogLine(opts, result ? LogLevel::kError : LogLevel::kInfo, "database startup migration", attrs);
}

// Lists what the catalogue has and the store lacks or maps to false, in catalogue order, which is
// also the order in which Run applies it. With entries 1 to 3 and the set {1: true}, versions 2
// and 3 are pending.
Plan MakePlan(const MigrationOptions& opts, const inspection& state) {
  Plan plan;
  plan.StorageID = opts.StorageID;
  plan.CurrentVersion = state.CurrentVersion;
  plan.TargetVersion = static_cast<std::int64_t>(opts.Catalog->entries().size());
  plan.Adoption = state.Adoption;
  for (const entry& e : opts.Catalog->entries()) {
    auto it = state.Applied.find(e.Version);
    if (it == state.Applied.end() || !it->second) plan.Pending.push_back(static_cast<const MigrationInfoEntry&>(e));
  }
  plan.AppliedVersions = appliedVersions(state.Applied);
  return plan;
}

// A run once the lease is held: inspection, the pending versions and the bookkeeping, under the
// watchdog's context. The step names the part of the run under way.
Status Run(const Context& ctx, sqldb::Db* db, const MigrationOptions& opts, lifecycleLease* lease, std::string& snapshot_result,
           std::string& snapshot_path, std::string_view& step) {
  const auto& entries = opts.Catalog->entries();
  const std::string& sid = opts.StorageID;
  // Set before the work it names, because the caller reads it after an early return to tell which
  // part was waiting.
  step = kStepInspection;
  NORVA_TRY(inspection state, inspect(ctx, *db, opts));
  Plan plan = MakePlan(opts, state);

  // A snapshot is due when the store holds something and the run is about to change it. An empty
  // store, or one with no adoption and nothing pending, keeps the result "not-needed".
  if (state.Nonempty && (plan.Adoption || !plan.Pending.empty())) {
    // Assumed until the snapshot is done, so that the early returns below are logged with the
    // right word.
    snapshot_result = "failed";
    step = kStepSnapshot;
    if (opts.Dialect == "sqlite3") {
      auto snap = sqliteSnapshot(ctx, db, opts, plan);
      if (!snap) return Fail(failure(kDBMigrationBackupFailed, sid, plan.CurrentVersion, snap.error()));
      // Set before the record is written, so the log still names the file if recording fails.
      snapshot_path = *snap;
      // Written down before anything changes, or nothing changes: a rollback finds in it which
      // snapshot is this run's.
      if (auto recorded = recordMigrationSnapshot(opts, plan, *snap); !recorded) {
        return Fail(failure(kDBMigrationBackupFailed, sid, plan.CurrentVersion, recorded.error()));
      }
      snapshot_result = "verified";
    } else if (opts.Snapshot) {
      if (auto s = opts.Snapshot(ctx, plan); !s) return Fail(failure(kDBMigrationBackupFailed, sid, plan.CurrentVersion, s.error()));
      snapshot_result = "verified";
    } else if (!opts.AllowNoSnapshot) {
      // With no Snapshot function, the caller has to allow the missing snapshot explicitly;
      // otherwise the run ends here, before bookkeeping or migrations have written to the store.
      return Fail(NewError(kDBMigrationBackupRequired, sid, plan.CurrentVersion));
    } else {
      snapshot_result = "skipped";
      LogLine(opts, LogLevel::kWarn, "PostgreSQL migration snapshot was explicitly disabled",
              {{"operation", std::string("db.migration")},
               {"storage_id", sid},
               {"error_code", std::string(kDBMigrationSnapshotNotTaken)}});
    }
  }
  // The snapshot may have taken long, so the lease is checked again before the run starts to
  // change the store.
  NORVA_TRY_VOID(leaseValid(ctx, lease, sid, 0));

  auto library_store = steplib::NewVersionStore(opts.Dialect);
  if (!library_store) return Fail(failure(kDBMigrationFailed, sid, 0, library_store.error()));
  checksumStore store(std::move(*library_store), opts.Catalog, opts.Dialect, opts.Requirements, lease, state.Applied);

  step = state.Adoption ? kStepAdoption : kStepBookkeeping;
  // Adoption comes first if both flags are set. A store with neither needs no preparation here and
  // goes straight on to the provider.
  if (state.Adoption) {
    if (auto s = adopt(ctx, db, store, state.Receipt, opts); !s) return Fail(failure(kDBMigrationAdoptionFailed, sid, 1, s.error()));
  } else if (state.Managed) {
    if (auto s = ensureMetadata(ctx, db, lease, opts); !s) {
      return Fail(failure(kDBMigrationFailed, sid, state.CurrentVersion, s.error()));
    }
  }

  providerSession session(lease, opts.Dialect);
  std::vector<steplib::ProviderOption> options = opts.Catalog->providerOptions();
  // The provider gets the addresses of two locals. Both are declared before it, so they are
  // destroyed after it.
  options.push_back(steplib::WithStore(&store));
  options.push_back(steplib::WithSessionLocker(&session));
  // Running out of order is allowed just while an adoption is in progress and a pending version
  // lies at or below its target. With target 3 and versions 2 and 4 pending, version 2 switches it
  // on; with 4 alone it stays off.
  if (state.Receipt && state.Receipt->status == kAdoptionInProgress) {
    bool skipped_mapped = std::any_of(plan.Pending.begin(), plan.Pending.end(), [&](const MigrationInfoEntry& p) {
      return p.Version <= state.Receipt->TargetVersion;
    });
    if (skipped_mapped) options.push_back(steplib::WithAllowOutOfOrder(true));
  }
  auto provider = steplib::Provider::New(db, &opts.Catalog->source(), std::move(options));
  if (!provider) return Fail(failure(kDBMigrationFailed, sid, state.CurrentVersion, provider.error()));

  versionSet applied = state.Applied;
  for (const entry& e : entries) {
    if (auto it = applied.find(e.Version); it != applied.end() && it->second) continue;
    // The session has to know before UpByOne whether this entry runs without a transaction. The
    // flag is set back after a success; a failure leaves the loop for good.
    session.set_no_tx(e.no_tx);
    step = kStepBookkeeping;
    if (e.no_tx) {
      // Without a transaction, script and bookkeeping cannot commit together. The 'applying' row
      // is written first, so that a process that dies midway leaves a sign of the unfinished
      // script.
      auto written = db->ExecContext(
          ctx, dbmigrate::bind(opts.Dialect, "INSERT INTO db_migration_checksums(version,checksum_sha256,policy,status) VALUES(?,?,?,'applying')"),
          {e.Version, e.Checksum, e.Policy});
      if (!written) return Fail(failure(kDBMigrationFailed, sid, e.Version, written.error()));
    }
    step = kStepMigration;
    // The provider picks the version itself; the loop knows which one it expects and compares the
    // two below.
    auto stepped = (*provider)->UpByOne(ctx);
    if (!stepped) {
      norva::Error err = stepped.error();
      if (e.no_tx) {
        // The end of ctx may be what broke the step, so the mark is written on a context of its
        // own. The status test in the WHERE clause leaves a row alone that is no longer
        // 'applying'.
        auto [cleanup, cancel] = ctx.WithoutCancel().WithTimeout(kCleanupLimit);
        auto marked = db->ExecContext(cleanup,
                                      dbmigrate::bind(opts.Dialect, "UPDATE db_migration_checksums SET status='failed' WHERE version=? AND status='applying'"),
                                      {e.Version});
        cancel();
        if (!marked) err = Join(err, marked.error());
      }
      return Fail(failure(kDBMigrationFailed, sid, e.Version, err));
    }
    // No version, or another one than expected, stops the run: if 2 was due and 3 came back, what
    // ran no longer matches the entry handled here.
    if (!stepped->has_value() || **stepped != e.Version) {
      return Fail(NewError(kDBMigrationMetadataInvalid, sid, e.Version));
    }
    session.set_no_tx(false);
    applied[e.Version] = true;
  }

  step = kStepVerification;
  // Reads the store again as the steps have left it. The state is dropped; what counts is that the
  // inspection raises no error.
  NORVA_TRY_VOID(inspect(ctx, *db, opts));
  if (auto s = verifySchema(ctx, *db, opts.Dialect, opts.Requirements, true); !s) {
    return Fail(failure(kDBSchemaVerificationFailed, sid, 0, s.error()));
  }
  // Checked once more after the verification, so that a run whose lease is gone does not reach
  // finishMigration.
  NORVA_TRY_VOID(leaseValid(ctx, lease, sid, 0));
  step = kStepBookkeeping;
  if (auto s = finishMigration(ctx, db, lease, state.Receipt, opts); !s) return Fail(failure(kDBMigrationFailed, sid, 0, s.error()));
  return Ok();
}

}  // namespace migrate_impl

// The acquirer is a parameter, so a caller can bring its own lease. Refused options return before
// the lease and without a log line; from the lease on, successes and failures alike pass through
// the recoding and logging at the end.
Status migrateWith(const Context& ctx, sqldb::Db* db, MigrationOptions opts, const leaseAcquirer& acquire) {
  using namespace migrate_impl;
  if (db == nullptr || opts.Catalog == nullptr || opts.StorageID.empty() || findDialect(opts.Dialect) == nullptr) {
    // A dialect other than "sqlite3" and "postgres" is refused here.
    return Fail(NewError(kDBMigrationConfigInvalid, opts.StorageID, 0));
  }
  NORVA_TRY(auto frozen, freezeLegacyPolicy(opts));
  opts.Legacy = std::move(frozen);

  const auto started = std::chrono::steady_clock::now();
  std::string snapshot_result = "not-needed";
  std::string snapshot_path;
  std::string_view step = kStepInspection;
  std::optional<norva::Error> result;

  auto lease = acquire(ctx, db, opts);
  if (!lease) {
    // No return here, so a lock failure is logged too, with the step still at inspection and the
    // snapshot "not-needed".
    result = failure(kDBMigrationLockFailed, opts.StorageID, 0, lease.error());
  } else {
    leaseGuard guard = guardLease(ctx, lease->get(), opts.StorageID);
    Status run = Run(guard.ctx, db, opts, lease->get(), snapshot_result, snapshot_path, step);
    if (!run) result = run.error();

    // The guard is stopped before the release, so it does not go on watching a lease that has been
    // given back. A reported loss goes ahead of the run's error, which may just follow from it.
    if (auto lost = guard.stop()) result = result ? Join(*lost, *result) : *lost;

    auto [release_ctx, cancel] = ctx.WithoutCancel().WithTimeout(kCleanupLimit);
    Status released = (*lease)->release(release_ctx);
    cancel();
    if (!released) {
      // Logged separately, because the final line has room for one error code and this error is
      // joined last.
      LogLine(opts, LogLevel::kError, "database migration lock release failed",
              {{"operation", std::string("db.migration")},
               {"storage_id", opts.StorageID},
               {"error_code", std::string(kDBMigrationLockReleaseFailed)}});
      norva::Error release_error = failure(kDBMigrationLockReleaseFailed, opts.StorageID, 0, released.error());
      result = result ? Join(*result, release_error) : release_error;
    }
  }

  std::int64_t reported = 0;
  // The order matters: LockedDatabase looks at the code that Reclassify has settled, and the log
  // gets the error before NameTheLock wraps it.
  result = Reclassify(std::move(result), opts, &reported);
  const std::optional<lockedDatabase> locked = LockedDatabase(result, opts, step);
  LogOutcome(opts, result, reported, snapshot_result, snapshot_path, started, locked);
  if (result && locked) return Fail(NameTheLock(*result, *locked));
  if (result) return Fail(*result);
  return Ok();
}

// Taken by value because migrateWith replaces the legacy policy in its options; the caller's own
// stay as they were.
Status Migrate(const Context& ctx, sqldb::Db* db, MigrationOptions options) {
  return migrateWith(ctx, db, std::move(options), acquireLifecycle);
}

}  // namespace norva::dbmigrate
