/*
 * Opens and migrates the printer store, then reads and writes its devices, print attempts and
 * begun markers. OpenDatabase comes first and MigrateDatabase next, since the Store methods expect
 * the tables to be there. For a print, BeginPrintSend leaves a marker, DropPrintSendBegun takes it
 * back if nothing went out, and RecordPrintSendAttempt numbers the outcome and clears the marker
 * on "sent". Store keeps no state of its own beside the database handle, so these facts outlive a
 * restart.
 */
#include "adapter/store/store.h"

#include <fmt/format.h>

#include "adapter/migrations/catalog.h"
#include "common/platform/base/strings.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/privatefs/privatefs.h"
#include "common/platform/sqldb/sqlite_open.h"
#include "common/platform/sqlitebackup/backup.h"

namespace norva::adapter::store {

namespace store_impl {

// The busy timeout first, so that the statements after it wait out a lock the database tool holds.
constexpr std::string_view kConfigure = "PRAGMA busy_timeout=5000; PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;";

// Used on job ids and binding refs both when they are stored and when they are looked up, so "
// job-1" and "job-1" reach the same row. Trimming on one side only would make rows unreachable.
std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Runs for a connection as it opens, because SQLite keeps the busy timeout and the foreign key
// switch per connection, not in the file. The path goes into the error so that a start that fails
// names the store.
Status Configure(const Context& ctx, sqldb::Runner& runner, const std::string& path) {
  if (auto r = runner.ExecContext(ctx, kConfigure); !r) {
    return Fail(Wrap(fmt::format("configure printer SQLite: {}", path), r.error()));
  }
  return Ok();
}

}  // namespace store_impl

Result<dbmigrate::Catalog> Catalog() {
  // LoadCatalog gets a pointer to this folder, so it is static: it is built once and still exists
  // after the function returns.
  static const embed::FileTree folder = migrations::Tree().Sub("sqlite");
  return dbmigrate::LoadCatalog(&folder, {{1, "00001_init.sql", std::string(dbmigrate::kPolicyRollbackSafe)}});
}

// Lists what the migration runner has to find in the store. The first three tables are migration
// bookkeeping; the others belong to the store itself and say in RequiredBy which feature needs
// them.
std::vector<dbmigrate::SchemaRequirement> RequiredSchema() {
  using R = dbmigrate::SchemaRequirement;
  std::vector<R> out;
  R r;
  r.Table = "goose_db_version";
  r.Columns = {"id", "version_id", "is_applied", "tstamp"};
  out.push_back(r);
  // Resetting r before the next table keeps optional fields from carrying over. Without the later
  // resets, print_send_begun would inherit the index that print_send_audit asks for.
  r = R{};
  r.Table = "db_migration_checksums";
  r.Columns = {"version", "checksum_sha256", "policy", "status", "applied_at"};
  out.push_back(r);
  r = R{};
  r.Table = "db_runtime_versions";
  r.Columns = {"module_name", "module_version", "schema_version", "checksum_sha256", "status", "applied_at", "updated_at"};
  out.push_back(r);
  r = R{};
  r.Table = "discovered_devices";
  r.Columns = {"binding_ref", "transport", "queue_state", "seen_at", "raw_device_path", "queue_name", "driver_name",
               "usb_port_name"};
  r.RequiredBy = "printer discovery";
  out.push_back(r);
  r = R{};
  r.Table = "print_send_state";
  r.Columns = {"job_id", "binding_ref", "status", "attempts", "first_msg_id", "last_msg_id", "first_seen_at",
               "last_seen_at"};
  r.RequiredBy = "print.send idempotency";
  out.push_back(r);
  r = R{};
  r.Table = "print_send_audit";
  r.Columns = {"job_id", "msg_id", "binding_ref", "attempt_no", "status", "created_at"};
  r.Indexes = {"print_send_audit_job_id"};
  r.RequiredBy = "print.send append-only audit trail";
  out.push_back(r);
  r = R{};
  r.Table = "print_send_begun";
  r.Columns = {"job_id", "msg_id", "binding_ref", "begun_at"};
  r.RequiredBy = "print.send copy marker after an interrupted write";
  // This table comes with the second migration, so the requirement is tied to version 2 and names
  // the file that creates it.
  r.MinimumVersion = 2;
  r.MigrationFile = "00002_print_send_begun.sql";
  out.push_back(r);
  return out;
}

// The catalogue must have version 1 as its first entry: front() is undefined on an empty one, and
// the mapping below pairs that entry with the old file name.
dbmigrate::LegacyPolicy Legacy(const dbmigrate::Catalog& catalog) {
  const auto& first = catalog.entries().front();
  dbmigrate::LegacyPolicy policy;
  policy.StorageID = std::string(kStorageID);
  // Name, checksum and policy are taken from the catalogue, so the mapping cannot drift from the
  // file that is compiled in.
  policy.Migrations = {{1, first.Name, "001_init.sql", first.Checksum, first.Policy}};
  // The first lineage lists no checksum of its own, while the second gives version 1 the CRLF
  // checksum. The same SQL with other line ends hashes differently and would otherwise look like a
  // changed migration.
  policy.Lineages = {{"frozen-printers-baseline-lf", {1}, {}},
                     {"orin-vale-printers-001-crlf", {1}, {{1, std::string(kCRLFLineageChecksum)}}}};
  return policy;
}

// The order is handle, file, trial connection, and both failures after the handle exists close it
// again. The hook captures path by value because it runs again for later connections, when the
// argument may be gone.
Result<std::shared_ptr<sqldb::Db>> OpenDatabase(const std::string& path) {
  // One connection, which waits out a lock held elsewhere from its very first statement; a connection
  // the pool opens again later gets the same settings.
  NORVA_TRY(std::shared_ptr<sqldb::Db> db,
            sqldb::OpenSQLite("sqlite", dbmigrate::SQLiteDSN(path), sqldb::kSQLiteBusyTimeout,
                              [path](const Context& ctx, sqldb::Conn& conn) { return store_impl::Configure(ctx, conn, path); }));
  // The store holds printer addresses and the adapter's bindings: a new file is made readable by the
  // owner only before SQLite first opens it (no connection is open before the first use), and SQLite
  // gives the -wal and -shm files it makes beside it the same bits, as the back-end's database has.
  if (!path.empty() && path != ":memory:") {
    // An empty path and ":memory:" do not get here, as they name no file to create.
    if (Status made = privatefs::CreateFileIfMissing(path, 0600); !made) {
      (void)db->Close();  // the refusal is the answer
      return Fail(made.error());
    }
  }
  // The first connection, configured as it opens; the configuration failure is the answer.
  Result<sqldb::Conn> first = db->GetConn(Context::Background());
  // Taking a connection now runs Configure, so a lock held past the timeout or a file that cannot
  // be opened fails the start and not some later query.
  if (!first) {
    (void)db->Close();
    return Fail(first.error());
  }
  (void)first->Close();  // only hands the connection back
  return db;
}

// Fills in the options for the shared runner and runs it once. A store that is already up to date
// passes as well, so this can be called at every start.
Status MigrateDatabase(const Context& ctx, const std::shared_ptr<sqldb::Db>& db, const std::string& path,
                       const std::string& module_version, const std::string& backup_dir, dbmigrate::LogFunc log) {
  NORVA_TRY(dbmigrate::Catalog catalog, Catalog());
  dbmigrate::MigrationOptions options;
  options.StorageID = std::string(kStorageID);
  options.ModuleVersion = module_version;
  options.Dialect = "sqlite3";
  // The options only point at the local catalogue, which works because Migrate has finished before
  // this function returns.
  options.Catalog = &catalog;
  options.Requirements = RequiredSchema();
  options.Legacy = Legacy(catalog);
  options.DBPath = path;
  options.DriverName = "sqlite";
  options.BackupDir = backup_dir;
  // The backup uses the connection it is handed. The pool has a single one, so asking it for
  // another here could wait without end.
  options.Backup = [](const Context& c, sqldb::Conn& conn, const std::string& dest) {
    return sqlitebackup::Backup(c, conn, dest);
  };
  options.Log = std::move(log);
  return dbmigrate::Migrate(ctx, db.get(), std::move(options));
}

// One row per trimmed binding ref: a second discovery of the device overwrites all its other
// columns, so the latest report wins even where a field has become empty. Transport and queue
// state are not checked here; a value the table refuses comes back as the database's error.
Status Store::UpsertDiscoveredDevice(const Context& ctx, const DiscoveredDevice& d) {
  NORVA_TRY_VOID(db_->ExecContext(
      ctx,
      "INSERT INTO discovered_devices (binding_ref, transport, display_vendor, display_model, display_label, "
      "queue_state, seen_at, raw_device_path, queue_name, driver_name, usb_port_name) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(binding_ref) DO UPDATE SET transport = excluded.transport, "
      "display_vendor = excluded.display_vendor, display_model = excluded.display_model, "
      "display_label = excluded.display_label, queue_state = excluded.queue_state, seen_at = excluded.seen_at, "
      "raw_device_path = excluded.raw_device_path, queue_name = excluded.queue_name, "
      "driver_name = excluded.driver_name, usb_port_name = excluded.usb_port_name",
      {store_impl::Trimmed(d.BindingRef), d.Transport, d.DisplayVendor, d.DisplayModel, d.DisplayLabel, d.QueueState,
       d.SeenAt, d.RawDevicePath, store_impl::Trimmed(d.QueueName), store_impl::Trimmed(d.DriverName),
       store_impl::Trimmed(d.PortName)}));
  return Ok();
}

Result<DiscoveredDevice> Store::GetDiscoveredDevice(const Context& ctx, std::string_view binding_ref) {
  DiscoveredDevice d;
  // Scan fills its arguments by position, so a column added to the SELECT needs its field at the
  // same place in the list.
  NORVA_TRY_VOID(db_->QueryRowContext(ctx,
                                      "SELECT binding_ref, transport, display_vendor, display_model, display_label, "
                                      "queue_state, seen_at, raw_device_path, queue_name, driver_name, usb_port_name "
                                      "FROM discovered_devices WHERE binding_ref = ?",
                                      {store_impl::Trimmed(binding_ref)})
                         .Scan(d.BindingRef, d.Transport, d.DisplayVendor, d.DisplayModel, d.DisplayLabel,
                               d.QueueState, d.SeenAt, d.RawDevicePath, d.QueueName, d.DriverName, d.PortName));
  return d;
}

Result<PrintSendState> Store::GetPrintSendState(const Context& ctx, std::string_view job_id) {
  PrintSendState s;
  // The error is passed on unwrapped, so a caller can recognise kErrNoRows as a job that has no
  // recorded attempt yet.
  NORVA_TRY_VOID(db_->QueryRowContext(ctx,
                                      "SELECT job_id, binding_ref, status, error_code, attempts, first_msg_id, "
                                      "last_msg_id, first_seen_at, last_seen_at FROM print_send_state WHERE job_id = ?",
                                      {store_impl::Trimmed(job_id)})
                         .Scan(s.JobID, s.BindingRef, s.Status, s.ErrorCode, s.Attempts, s.FirstMsgID, s.LastMsgID,
                               s.FirstSeenAt, s.LastSeenAt));
  return s;
}

// Looking for an earlier marker and writing a new one is a single statement, so two calls for the
// same job cannot both be told they are the first. The message id and time of the first begin
// survive later ones.
Result<bool> Store::BeginPrintSend(const Context& ctx, std::string_view job_id_in, std::string_view msg_id,
                                   std::string_view binding_ref, Time at) {
  const std::string job_id = store_impl::Trimmed(job_id_in);
  NORVA_TRY(sqldb::ExecResult inserted,
            db_->ExecContext(ctx,
                             "INSERT INTO print_send_begun (job_id, msg_id, binding_ref, begun_at) "
                             "VALUES (?, ?, ?, ?) ON CONFLICT (job_id) DO NOTHING",
                             {job_id, msg_id, binding_ref, FormatRFC3339(at)}));
  // For a new job, m-1 inserts one row and gets false; m-2 then hits the conflict, inserts none
  // and gets true.
  return inserted.rows_affected == 0;
}

Result<bool> Store::HasPrintSendBegun(const Context& ctx, std::string_view job_id) {
  std::int64_t n = 0;
  // count(*) yields a row even when nothing matches, so an unknown job reads as 0 and not as a
  // no-row error.
  NORVA_TRY_VOID(db_->QueryRowContext(ctx, "SELECT count(*) FROM print_send_begun WHERE job_id = ?",
                                      {store_impl::Trimmed(job_id)})
                     .Scan(n));
  return n > 0;
}

// Matching the message id as well keeps m-2 from removing the marker m-1 left. The id is compared
// untrimmed, so it must be the same text that BeginPrintSend got. Deleting nothing still returns
// Ok.
Status Store::DropPrintSendBegun(const Context& ctx, std::string_view job_id, std::string_view msg_id) {
  NORVA_TRY_VOID(db_->ExecContext(ctx, "DELETE FROM print_send_begun WHERE job_id = ? AND msg_id = ?",
                                  {store_impl::Trimmed(job_id), msg_id}));
  return Ok();
}

Result<std::int64_t> Store::RecordPrintSendAttempt(const Context& ctx, std::string_view job_id_in,
                                                   std::string_view msg_id, std::string_view binding_ref,
                                                   std::string_view status, std::string_view error_code, Time at) {
  const std::string job_id = store_impl::Trimmed(job_id_in);
  const std::string when = FormatRFC3339(at);
  // The transaction belongs to one connection, so the statements that follow all go through conn
  // and not through db_.
  NORVA_TRY(sqldb::Conn conn, db_->GetConn(ctx));
  // IMMEDIATE takes the write lock before the count is read. With a plain BEGIN, another process
  // could record an attempt between the read and the write, and the number would be taken twice or
  // the write refused.
  NORVA_TRY_VOID(conn.ExecContext(ctx, "BEGIN IMMEDIATE"));
  // The steps sit in a lambda so that an early return from NORVA_TRY leaves only the lambda; the
  // failure then still reaches the ROLLBACK below and does not leave the transaction open.
  auto work = [&]() -> Result<std::int64_t> {
    std::int64_t attempts = 0;
    std::string first_msg_id, first_seen_at;
    Status read = conn.QueryRowContext(ctx,
                                       "SELECT attempts, first_msg_id, first_seen_at FROM print_send_state "
                                       "WHERE job_id = ?",
                                       {job_id})
                      .Scan(attempts, first_msg_id, first_seen_at);
    std::int64_t attempt_no = 1;
    if (read) {
      attempt_no = attempts + 1;
      // The first message id and first-seen time are left out of the update on purpose of keeping
      // them: with 1 attempt stored, this writes attempts = 2 and changes only the latest values.
      NORVA_TRY_VOID(conn.ExecContext(ctx,
                                      "UPDATE print_send_state SET binding_ref = ?, status = ?, error_code = ?, "
                                      "attempts = ?, last_msg_id = ?, last_seen_at = ? WHERE job_id = ?",
                                      {binding_ref, status, error_code, attempt_no, msg_id, when, job_id}));
    } else if (Is(read.error(), sqldb::kErrNoRows)) {
      // The literal 1 matches the starting attempt_no, and the message and time fill both the
      // first and the last columns.
      NORVA_TRY_VOID(conn.ExecContext(ctx,
                                      "INSERT INTO print_send_state (job_id, binding_ref, status, error_code, attempts, "
                                      "first_msg_id, last_msg_id, first_seen_at, last_seen_at) "
                                      "VALUES (?, ?, ?, ?, 1, ?, ?, ?, ?)",
                                      {job_id, binding_ref, status, error_code, msg_id, msg_id, when, when}));
    } else {
      // Any other read error ends the attempt; treating it as a new job would restart the
      // numbering.
      return Fail(read.error());
    }
    // Written in the same transaction as the state row, so the count there and the highest attempt
    // number in the trail move together.
    NORVA_TRY_VOID(conn.ExecContext(ctx,
                                    "INSERT INTO print_send_audit (job_id, msg_id, binding_ref, attempt_no, status, "
                                    "error_code, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                    {job_id, msg_id, binding_ref, attempt_no, status, error_code, when}));
    // The job printed whole: no write of it is left unfinished.
    if (status == "sent") {
      // Deletes by job alone, unlike DropPrintSendBegun, because the marker may come from an
      // earlier message than the one that succeeded.
      NORVA_TRY_VOID(conn.ExecContext(ctx, "DELETE FROM print_send_begun WHERE job_id = ?", {job_id}));
    }
    return attempt_no;
  };
  Result<std::int64_t> result = work();
  if (result) {
    // A COMMIT that fails can leave the transaction open, for instance when the database is busy,
    // so it is turned into a failure and rolled back like the others.
    if (auto c = conn.ExecContext(ctx, "COMMIT"); !c) result = Fail(c.error());
  }
  if (!result) {
    // Uses a fresh context, since ctx may already be cancelled and the rollback has to run all the
    // same.
    if (auto rb = conn.ExecContext(Context::Background(), "ROLLBACK"); !rb) {
      conn.MarkBad();  // a connection whose transaction state is unknown is not handed out again
      return Fail(Join(result.error(), rb.error()));
    }
  }
  return result;
}

}  // namespace norva::adapter::store
