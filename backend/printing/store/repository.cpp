/*
 * Keeps the print queue, printers, receipt templates, print routes and physical bindings in
 * SQLite. A document is one print_jobs row with a print_job_targets row per destination; a worker
 * claims a target, then reports success or failure under the lease that the claim wrote. Job
 * status is derived from the targets, so queue methods that change a target's status or due time
 * run recomputeJob afterwards in the same transaction, except where a claim or a cancellation
 * makes that unnecessary. Code inside WithinTx hands the callback's context c, not the outer ctx,
 * to the helpers it calls, so that their statements belong to the transaction. Reads pair a
 * column-list macro with a Scan function, and the two must agree in order.
 */
#include "backend/printing/store/repository.h"

#include <algorithm>
#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::printing::store {

namespace repository {

using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;

// Column lists in table order, shared by every read of a table.
#define NORVA_PRINT_JOB_COLUMNS                                                                         \
  "id, restaurant_id, document_type, scope_id, source_kind, source_id, status, attempts, max_attempts, " \
  "printer_class, last_error, next_attempt_at, locked_by, locked_at, printed_at, created_at, updated_at"
// This order is shared by three places: ScanTarget reads by position, TargetArgs binds by
// position, and the insert below has one placeholder for each of the 20 columns. A new column has
// to be added to all of them and to the prefixed list that follows, at the same place.
#define NORVA_PRINT_TARGET_COLUMNS                                                                         \
  "id, print_job_id, restaurant_id, printer_id, scope_type, scope_id, status, attempts, max_attempts, "    \
  "is_required, last_error, next_attempt_at, locked_by, locked_at, printed_at, created_at, updated_at, "   \
  "reason_code, dispatched_at, expires_at"
// The same columns in the same order, so ScanTarget reads them too. The prefix is needed where
// targets are joined to print_jobs, as both tables have columns such as id, status and created_at
// and a bare name would be ambiguous.
#define NORVA_PRINT_TARGET_COLUMNS_OF_T                                                                        \
  "t.id, t.print_job_id, t.restaurant_id, t.printer_id, t.scope_type, t.scope_id, t.status, t.attempts, "      \
  "t.max_attempts, t.is_required, t.last_error, t.next_attempt_at, t.locked_by, t.locked_at, t.printed_at, "   \
  "t.created_at, t.updated_at, t.reason_code, t.dispatched_at, t.expires_at"
// synced_at is left out: the printer writes set it, but the Printer read back does not carry it.
#define NORVA_PRINTER_COLUMNS \
  "id, restaurant_id, name, type, address, port, codepage, paper_cut_type, cpl, is_active, origin, cloud_version"
// The template insert reuses this list and appends synced_at, so it binds one value more than
// ScanTemplate reads.
#define NORVA_TEMPLATE_COLUMNS \
  "id, restaurant_id, document_type, name, content, level, cpl, printer_class, is_default, version"
// Used by the selects and also after RETURNING, so that ScanRoute can read a row straight from the
// insert or update that wrote it.
#define NORVA_ROUTE_COLUMNS                                                                                 \
  "id, restaurant_id, scope_type, scope_id, printer_id, is_required, sort_order, origin, is_active, "      \
  "created_at, updated_at"
// Serves the insert as well as the select, so the argument order in CreatePrinterPhysicalBinding
// depends on it just as ScanBinding does.
#define NORVA_BINDING_COLUMNS \
  "printer_id, adapter_kind, binding_ref, transport, display_label, bound_at, bound_by_employee_id"

// A macro and not a constant, because adjacent string literals are joined at compile time and the
// second statement adds its conflict clause that way.
#define NORVA_PRINT_INSERT_TARGET                               \
  "INSERT INTO print_job_targets (" NORVA_PRINT_TARGET_COLUMNS \
  ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
// The strict form: a target that clashes with a stored one is an error. It is used when a job's
// targets have just been deleted, where a clash can only come from the new list itself.
constexpr char kInsertTargetSQL[] = NORVA_PRINT_INSERT_TARGET;
// The same insert, skipping a target the job already has for that printer and scope.
constexpr char kAddTargetSQL[] = NORVA_PRINT_INSERT_TARGET " ON CONFLICT DO NOTHING";

// The job's status, attempts, last error, next attempt and print time from its targets (see
// recomputeJob). ?1 is the job id, ?2 the time. Plain correlated subqueries: SQLite runs an UPDATE
// that carries a WITH clause and changes an indexed column (status, next_attempt_at) far slower.
#define NORVA_PRINT_REQUIRED "FROM print_job_targets t WHERE t.print_job_id = ?1 AND t.is_required = 1"
// True when a required target has failed with its attempts used up. Failed at 3 of 3 fails the
// job; failed at 2 of 3 does not, and neither does an optional target.
#define NORVA_PRINT_FAILED \
  "EXISTS (SELECT 1 " NORVA_PRINT_REQUIRED " AND t.status = 'failed' AND t.attempts >= t.max_attempts)"
// The first EXISTS matters: over no rows the NOT EXISTS alone is true, and a job without required
// targets would count as succeeded. With it, such a job stays pending.
#define NORVA_PRINT_SUCCEEDED                        \
  "(EXISTS (SELECT 1 " NORVA_PRINT_REQUIRED ") AND " \
  "NOT EXISTS (SELECT 1 " NORVA_PRINT_REQUIRED " AND t.status <> 'succeeded'))"
// The required target that failed most recently, with the id as tie-breaker so that the choice is
// stable. It does not look at max_attempts, so a job can show a last_error while its status is
// still pending.
#define NORVA_PRINT_LAST_FAILED \
  NORVA_PRINT_REQUIRED " AND t.status = 'failed' ORDER BY norva_instant(t.updated_at) DESC, t.id DESC LIMIT 1"
// Failure is tested before success. Say required target A succeeded at attempt 1: if required B
// failed at 3 of 3, the job is failed with attempts 3 and B's error; if B succeeded at attempt 2,
// the job is succeeded with attempts 2, the larger count, and printed_at ?2. Otherwise it is
// pending and keeps its stored attempts. next_attempt_at is the earliest time among pending
// targets, optional ones included, or NULL if none has a time. The last condition makes
// cancellation final: no recomputation can revive a cancelled job.
constexpr char kRecomputeJobSQL[] =
    "UPDATE print_jobs SET "
    "  status = CASE WHEN " NORVA_PRINT_FAILED " THEN 'failed' WHEN " NORVA_PRINT_SUCCEEDED
    "                THEN 'succeeded' ELSE 'pending' END, "
    "  attempts = CASE WHEN " NORVA_PRINT_FAILED " THEN (SELECT t.attempts " NORVA_PRINT_LAST_FAILED ") "
    "                  WHEN " NORVA_PRINT_SUCCEEDED " THEN (SELECT MAX(t.attempts) " NORVA_PRINT_REQUIRED ") "
    "                  ELSE attempts END, "
    "  last_error = (SELECT t.last_error " NORVA_PRINT_LAST_FAILED "), "
    "  next_attempt_at = (SELECT t.next_attempt_at FROM print_job_targets t WHERE t.print_job_id = ?1 "
    "                     AND t.status = 'pending' AND t.next_attempt_at IS NOT NULL "
    "                     ORDER BY norva_instant(t.next_attempt_at) LIMIT 1), "
    "  locked_by = NULL, locked_at = NULL, "
    "  printed_at = CASE WHEN NOT " NORVA_PRINT_FAILED " AND " NORVA_PRINT_SUCCEEDED " THEN ?2 ELSE printed_at END, "
    "  updated_at = ?2 "
    "WHERE id = ?1 AND status <> 'cancelled'";
#undef NORVA_PRINT_LAST_FAILED
#undef NORVA_PRINT_SUCCEEDED
#undef NORVA_PRINT_FAILED
#undef NORVA_PRINT_REQUIRED

// An empty text (after trimming where the caller trims) is bound as NULL.
sqldb::Arg NullIfBlank(std::string_view text) { return sqlite::NullIfEmpty(std::string(text)); }
sqldb::Arg TimeArg(const std::optional<Time>& t) { return sqldb::Arg(sqlite::DBTimePtr(t)); }

using sqlite::Exec;

// For writes whose caller must know whether the WHERE found a row. SQLite counts a matched row
// even when its values stay the same, so zero means that nothing matched, not that nothing
// differed.
Result<std::int64_t> ExecCount(sqldb::Runner& runner, const Context& ctx, std::string_view sql,
                               const sqldb::Args& args) {
  auto r = runner.ExecContext(ctx, sql, args);
  if (!r) return Fail(sqlite::NormalizeErr(r.error()));
  return r->rows_affected;
}

// Source is a sqldb::Row or a sqldb::Rows, so single reads and lists share one mapping. The
// arguments of Scan follow NORVA_PRINT_JOB_COLUMNS by position; swapping two text columns would
// compile and fill the wrong fields.
template <class Source>
Status ScanJob(Source& source, PrintJob& j) {
  // Times are stored as text, so they are scanned into strings first and converted below. The
  // nullable columns need an optional here, while created_at and updated_at are expected to hold a
  // value.
  std::optional<std::string> next_attempt_at, locked_at, printed_at;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(j.ID, j.RestaurantID, j.DocumentType, j.ScopeID, j.SourceKind, j.SourceID, j.Status,
                             j.Attempts, j.MaxAttempts, j.PrinterClass, j.LastError, next_attempt_at, j.LockedBy,
                             locked_at, printed_at, created_at, updated_at));
  j.NextAttemptAt = sqlite::TimePtr(next_attempt_at);
  j.LockedAt = sqlite::TimePtr(locked_at);
  j.PrintedAt = sqlite::TimePtr(printed_at);
  j.CreatedAt = sqlite::ParseDBTime(created_at);
  j.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// Reads the columns of either target list, plain or prefixed, by position.
template <class Source>
Status ScanTarget(Source& source, PrintJobTarget& t) {
  std::optional<std::string> next_attempt_at, locked_at, printed_at, dispatched_at, expires_at;
  std::string created_at, updated_at;
  std::int64_t is_required = 0;
  NORVA_TRY_VOID(source.Scan(t.ID, t.PrintJobID, t.RestaurantID, t.PrinterID, t.ScopeType, t.ScopeID, t.Status,
                             t.Attempts, t.MaxAttempts, is_required, t.LastError, next_attempt_at, t.LockedBy,
                             locked_at, printed_at, created_at, updated_at, t.ReasonCode, dispatched_at, expires_at));
  // The flag is read as an integer, and just 1 counts as required, which is the same test the
  // recompute statement makes in SQL.
  t.IsRequired = is_required == 1;
  t.NextAttemptAt = sqlite::TimePtr(next_attempt_at);
  t.LockedAt = sqlite::TimePtr(locked_at);
  t.PrintedAt = sqlite::TimePtr(printed_at);
  t.CreatedAt = sqlite::ParseDBTime(created_at);
  t.UpdatedAt = sqlite::ParseDBTime(updated_at);
  t.DispatchedAt = sqlite::TimePtr(dispatched_at);
  t.ExpiresAt = sqlite::TimePtr(expires_at);
  return Ok();
}

// Turns a stored printer into its domain form: a NULL address becomes an empty one, and address,
// codepage and cut type lose surrounding blanks. The writes below do the reverse for the address
// and store an empty one as NULL.
template <class Source>
Status ScanPrinter(Source& source, Printer& p) {
  std::optional<std::string> address;
  std::int64_t is_active = 0;
  NORVA_TRY_VOID(source.Scan(p.ID, p.RestaurantID, p.Name, p.Type, address, p.Port, p.Codepage, p.PaperCutType, p.CPL,
                             is_active, p.Origin, p.CloudVersion));
  p.Address = std::string(TrimSpace(address.value_or("")));
  p.Codepage = std::string(TrimSpace(p.Codepage));
  p.PaperCutType = std::string(TrimSpace(p.PaperCutType));
  p.IsActive = is_active != 0;
  return Ok();
}

// A template that belongs to no restaurant is stored with a NULL restaurant_id and comes out with
// an empty RestaurantID. ReplaceMasterReceiptTemplates makes the opposite conversion when it
// writes.
template <class Source>
Status ScanTemplate(Source& source, Template& t) {
  std::optional<std::string> restaurant_id;
  std::int64_t is_default = 0;
  NORVA_TRY_VOID(source.Scan(t.ID, restaurant_id, t.DocumentType, t.Name, t.Content, t.Level, t.CPL, t.PrinterClass,
                             is_default, t.Version));
  t.RestaurantID = std::string(TrimSpace(restaurant_id.value_or("")));
  t.IsDefault = is_default != 0;
  return Ok();
}

// Follows NORVA_ROUTE_COLUMNS by position. The two flags count as set only when they are 1, in
// line with the is_active = 1 filter of ListActivePrintRoutes.
template <class Source>
Status ScanRoute(Source& source, PrintRoute& r) {
  std::int64_t is_required = 0, is_active = 0;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(r.ID, r.RestaurantID, r.ScopeType, r.ScopeID, r.PrinterID, is_required, r.SortOrder,
                             r.Origin, is_active, created_at, updated_at));
  r.IsRequired = is_required == 1;
  r.IsActive = is_active == 1;
  r.CreatedAt = sqlite::ParseDBTime(created_at);
  r.UpdatedAt = sqlite::ParseDBTime(updated_at);
  return Ok();
}

// Follows NORVA_BINDING_COLUMNS by position; only the bind time needs converting from text.
template <class Source>
Status ScanBinding(Source& source, PrinterPhysicalBinding& b) {
  std::string bound_at;
  NORVA_TRY_VOID(source.Scan(b.PrinterID, b.AdapterKind, b.BindingRef, b.Transport, b.DisplayLabel, bound_at,
                             b.BoundByEmployeeID));
  b.BoundAt = sqlite::ParseDBTime(bound_at);
  return Ok();
}

// One row of a query read by scan, its error normalised (no row: kErrNotFound).
template <class T, class ScanFn>
Result<T> QueryOne(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args,
                   ScanFn&& scan) {
  T out{};
  // The query call gives a row and not a Result, so a failed statement shows up when scan reads
  // it. That holds for an UPDATE or INSERT with RETURNING too, which is why the writes below can
  // go through here and report a missing row as not found.
  sqldb::Row row = runner.QueryRowContext(ctx, sql, args);
  if (Status s = scan(row, out); !s) return Fail(sqlite::NormalizeErr(s.error()));
  return out;
}

// Values in the order of NORVA_PRINT_TARGET_COLUMNS for the two insert statements. The job id is a
// separate parameter and t.PrintJobID is ignored, because an enqueue may attach the target to a
// job that was stored earlier under another id.
sqldb::Args TargetArgs(const PrintJobTarget& t, std::string_view job_id) {
  return {t.ID,
          job_id,
          t.RestaurantID,
          t.PrinterID,
          t.ScopeType,
          sqldb::Arg(t.ScopeID),
          t.Status,
          t.Attempts,
          t.MaxAttempts,
          t.IsRequired,
          sqldb::Arg(t.LastError),
          TimeArg(t.NextAttemptAt),
          sqldb::Arg(t.LockedBy),
          TimeArg(t.LockedAt),
          TimeArg(t.PrintedAt),
          sqlite::DBTime(t.CreatedAt),
          sqlite::DBTime(t.UpdatedAt),
          sqldb::Arg(t.ReasonCode),
          TimeArg(t.DispatchedAt),
          TimeArg(t.ExpiresAt)};
}

// Takes the caller's runner so that it reads inside the caller's transaction. The Mark methods use
// it only for its error, to tell a target that does not exist from one whose lease has moved on.
Result<PrintJobTarget> ReadTarget(sqldb::Runner& runner, const Context& ctx, std::string_view id) {
  return QueryOne<PrintJobTarget>(runner, ctx, "SELECT " NORVA_PRINT_TARGET_COLUMNS " FROM print_job_targets WHERE id = ?",
                                  {id}, [](sqldb::Row& row, PrintJobTarget& t) { return ScanTarget(row, t); });
}

// Gives the route as it stands before a change, read on the same runner as the change that
// follows.
Result<PrintRoute> ReadRoute(sqldb::Runner& runner, const Context& ctx, std::string_view id) {
  return QueryOne<PrintRoute>(runner, ctx, "SELECT " NORVA_ROUTE_COLUMNS " FROM print_routes WHERE id = ?", {id},
                              [](sqldb::Row& row, PrintRoute& r) { return ScanRoute(row, r); });
}

// The route audit row of a change: the route's scope as stored after it, the routes as JSON.
Status InsertRouteAudit(sqldb::Runner& runner, const Context& ctx, std::string_view audit_id,
                        std::string_view actor_employee_id, std::string_view action, const PrintRoute& stored,
                        const std::optional<PrintRoute>& before, bool with_after, Time at) {
  const std::string when = sqlite::DBTime(at);
  // The two JSON columns show the kind of change: a creation has only the after text, an update
  // has both, and a deactivation has only the before text. The side that does not apply is bound
  // as NULL.
  sqldb::Arg before_json = before ? sqldb::Arg(json::EncodeText(*before, false)) : sqldb::Arg();
  sqldb::Arg after_json = with_after ? sqldb::Arg(json::EncodeText(stored, false)) : sqldb::Arg();
  return Exec(runner, ctx,
              "INSERT INTO printer_route_override_audit (id, restaurant_id, actor_employee_id, action, route_id, "
              "scope_type, scope_id, before_json, after_json, outbox_command_id, occurred_at, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?)",
              {TrimSpace(audit_id), TrimSpace(stored.RestaurantID), NullIfBlank(actor_employee_id), action, stored.ID,
               stored.ScopeType, sqldb::Arg(stored.ScopeID), before_json, after_json, when, when});
}

// The ids of a printer list as one JSON array, for "id IN (SELECT value FROM json_each(?))".
std::string IDList(const std::vector<Printer>& printers) {
  // Packing the ids into one text keeps the SQL constant whatever the number of printers, with no
  // placeholder per id. Printers p1 and p2 become the JSON array of those two strings, which
  // json_each turns back into two rows.
  std::vector<std::string> ids;
  ids.reserve(printers.size());
  for (const Printer& p : printers) ids.push_back(p.ID);
  return json::EncodeText(ids, false);
}

}  // namespace repository

using namespace repository;

// Both handles are shared with the caller. The methods take transactions from tx and statements
// from db together, so the manager has to work on this same database.
std::shared_ptr<Repository> NewRepository(std::shared_ptr<sqldb::Db> db, std::shared_ptr<tx::Manager> tx) {
  return std::make_shared<Repository>(std::move(db), std::move(tx));
}

// ---------------------------------------------------------------------------------------------
// the print queue

Status Repository::recomputeJob(const Context& ctx, std::string_view job_id, Time at) {
  // Has to run after the target rows are written and in the same transaction, since the statement
  // reads them as they are at that moment. An unknown or cancelled job matches no row, and the
  // call still succeeds.
  return Exec(sqlite::StatementRunner(ctx, *db_), ctx, kRecomputeJobSQL, {job_id, sqlite::DBTime(at)});
}

// Enqueuing is repeatable, with document type and source id as the key. Suppose J1 is stored for a
// ticket with a target on printer A, and the same ticket comes again as J2 with targets on A and B
// in the same scope: J1 stays, J2 is not stored, the target on A is skipped, and the one on B is
// added under J1.
Status Repository::EnqueuePrintJobWithTargets(const Context& ctx, const PrintJob& job,
                                              const std::vector<PrintJobTarget>& targets) {
  // Checked before the transaction opens, so an invalid job costs no database work.
  NORVA_TRY_VOID(ValidateForCreate(job));
  return tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    // The conflict clause names its key, so it covers just a repeated document; another violated
    // constraint, such as a reused job id, is still an error. On a conflict the stored row keeps
    // its own status, attempts and times.
    NORVA_TRY_VOID(Exec(runner, c,
                        "INSERT INTO print_jobs (" NORVA_PRINT_JOB_COLUMNS
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                        "ON CONFLICT (document_type, source_id) DO NOTHING",
                        {job.ID, TrimSpace(job.RestaurantID), job.DocumentType, sqldb::Arg(job.ScopeID),
                         TrimSpace(job.SourceKind), TrimSpace(job.SourceID), job.Status, job.Attempts, job.MaxAttempts,
                         job.PrinterClass, sqldb::Arg(job.LastError), TimeArg(job.NextAttemptAt),
                         sqldb::Arg(job.LockedBy), TimeArg(job.LockedAt), TimeArg(job.PrintedAt),
                         sqlite::DBTime(job.CreatedAt), sqlite::DBTime(job.UpdatedAt)}));
    // After a conflict the stored id differs from job.ID, so the row is read back by its key.
    // Targets must hang on stored_id; with job.ID they would point at a job that was not written.
    std::string stored_id, stored_status;
    const sqldb::Args key{job.DocumentType, TrimSpace(job.SourceID)};
    if (Status s = runner.QueryRowContext(c, "SELECT id, status FROM print_jobs WHERE document_type = ? AND source_id = ?",
                                          key)
                       .Scan(stored_id, stored_status);
        !s) {
      return Fail(sqlite::NormalizeErr(s.error()));
    }
    // A cancelled document stays cancelled: a later enqueue of it prints nothing.
    if (targets.empty() || stored_status == kPrintCancelled) return Ok();
    for (const PrintJobTarget& t : targets) {
      NORVA_TRY_VOID(Exec(runner, c, kAddTargetSQL, TargetArgs(t, stored_id)));
    }
    // A target added to a finished job opens it again: if the job had succeeded and the new
    // required target is pending, the status returns to pending.
    return recomputeJob(c, stored_id, job.UpdatedAt);
  });
}

// Also called by the claim and the retries with their transaction's context, where it must see the
// changes they have just made.
Result<PrintJob> Repository::GetPrintJob(const Context& ctx, std::string_view id) {
  return QueryOne<PrintJob>(sqlite::StatementRunner(ctx, *db_), ctx,
                            "SELECT " NORVA_PRINT_JOB_COLUMNS " FROM print_jobs WHERE id = ?", {TrimSpace(id)},
                            [](sqldb::Row& row, PrintJob& j) { return ScanJob(row, j); });
}

// Follows a ticket unit to the check it belongs to, the same link ListPrintJobTargetsForCheck
// follows in the other direction. An unknown unit is reported as an error, not as an empty id.
Result<std::string> Repository::GetTicketUnitCheckID(const Context& ctx, std::string_view ticket_unit_id) {
  std::string check_id;
  const sqldb::Args args{TrimSpace(ticket_unit_id)};
  if (Status s = sqlite::StatementRunner(ctx, *db_)
                     .QueryRowContext(ctx, "SELECT check_id FROM ticket_units WHERE id = ?", args)
                     .Scan(check_id);
      !s) {
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  return check_id;
}

Result<std::vector<PrintJob>> Repository::ListPrintJobs(const Context& ctx, const PrintJobListQuery& query) {
  // A limit outside 1 to 200 is replaced by the default and not cut to the nearest bound: 200
  // stays 200, while 0 and 500 both become 100.
  const std::int64_t limit = query.Limit >= 1 && query.Limit <= 200 ? query.Limit : 100;
  const std::string_view restaurant_id = TrimSpace(query.RestaurantID);
  // A restaurant narrows the read through its index; the other filters apply when given.
#define NORVA_PRINT_JOB_LIST_FILTERS \
  "(?2 = '' OR status = ?2) AND (?3 = '' OR document_type = ?3) ORDER BY norva_instant(created_at) DESC, id DESC LIMIT ?4"
  // Both texts take the same four numbered arguments. The first has no restaurant filter, and its
  // test of ?1 is there so that the argument is still used; it holds because that branch is taken
  // only for an empty id. An empty status or document type switches its own filter off in the same
  // way.
  const std::string_view sql =
      restaurant_id.empty()
          ? "SELECT " NORVA_PRINT_JOB_COLUMNS " FROM print_jobs WHERE ?1 = '' AND " NORVA_PRINT_JOB_LIST_FILTERS
          : "SELECT " NORVA_PRINT_JOB_COLUMNS " FROM print_jobs WHERE restaurant_id = ?1 AND " NORVA_PRINT_JOB_LIST_FILTERS;
#undef NORVA_PRINT_JOB_LIST_FILTERS
  return sqlite::NormalizeErr(sqlite::QueryAll<PrintJob>(
      sqlite::StatementRunner(ctx, *db_), ctx, sql, {restaurant_id, query.Status, query.DocumentType, limit},
      [](sqldb::Rows& rows, PrintJob& j) { return ScanJob(rows, j); }));
}

// A job that does not exist gives an empty list and not an error, since the job row itself is not
// read. The id settles the order of targets created at the same instant, which is usual for
// targets enqueued together.
Result<std::vector<PrintJobTarget>> Repository::ListPrintJobTargets(const Context& ctx, std::string_view print_job_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<PrintJobTarget>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " NORVA_PRINT_TARGET_COLUMNS
      " FROM print_job_targets WHERE print_job_id = ? ORDER BY norva_instant(created_at), id",
      {TrimSpace(print_job_id)}, [](sqldb::Rows& rows, PrintJobTarget& t) { return ScanTarget(rows, t); }));
}

// A check prints in two ways: as the check document itself, whose source id is the check, and as
// tickets, whose source ids are ticket units of that check. The two branches need different
// document types, so a target cannot appear twice. Targets are returned whatever their status.
Result<std::vector<PrintJobTarget>> Repository::ListPrintJobTargetsForCheck(const Context& ctx,
                                                                            std::string_view check_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<PrintJobTarget>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " NORVA_PRINT_TARGET_COLUMNS_OF_T
      " FROM print_job_targets t JOIN print_jobs j ON j.id = t.print_job_id "
      "WHERE (j.document_type = 'check_nonfiscal' AND j.source_kind = 'check' AND j.source_id = ?1) "
      "   OR (j.document_type = 'ticket' AND j.source_kind = 'ticket' "
      "       AND j.source_id IN (SELECT id FROM ticket_units WHERE check_id = ?1)) "
      "ORDER BY norva_instant(j.created_at), norva_instant(t.created_at), t.id",
      {TrimSpace(check_id)}, [](sqldb::Rows& rows, PrintJobTarget& t) { return ScanTarget(rows, t); }));
}

// Gives a worker its next target, or a not-found error when nothing is due, which callers must
// treat as an idle queue. If printer A has a target in processing, A's pending targets are passed
// over and the oldest due one of printer B is taken. The worker id and now are written as the
// lock, and the same two values must come back as the lease when the result is reported.
Result<ClaimedPrintTarget> Repository::ClaimDuePrintJobTarget(const Context& ctx, std::string_view worker_id, Time now) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<ClaimedPrintTarget> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    // The due target of the first printer (by id) that has none in "processing": one update, so the
    // choice and the one-per-printer rule are a single step.
    NORVA_TRY(PrintJobTarget target,
              QueryOne<PrintJobTarget>(
                  runner, c,
                  "UPDATE print_job_targets SET status = 'processing', locked_by = ?1, locked_at = ?2, updated_at = ?2 "
                  "WHERE id = (SELECT t.id FROM print_job_targets t "
                  "            WHERE t.status = 'pending' "
                  "              AND (t.next_attempt_at IS NULL "
                  "                   OR norva_instant(t.next_attempt_at) <= norva_instant(?2)) "
                  "              AND NOT EXISTS (SELECT 1 FROM print_job_targets p "
                  "                              WHERE p.status = 'processing' AND p.printer_id = t.printer_id) "
                  "            ORDER BY t.printer_id, norva_instant(t.created_at), t.id LIMIT 1) "
                  "  AND status = 'pending' "
                  "RETURNING " NORVA_PRINT_TARGET_COLUMNS,
                  {TrimSpace(worker_id), sqlite::DBTime(now)},
                  [](sqldb::Row& row, PrintJobTarget& t) { return ScanTarget(row, t); }));
    // Read in the claim's transaction, so a failure here fails the claim as well and does not
    // leave a locked target that no worker knows of. The job row itself is not changed by a claim:
    // with a target in processing its status remains pending.
    NORVA_TRY(PrintJob job, GetPrintJob(c, target.PrintJobID));
    return ClaimedPrintTarget{.Job = std::move(job), .Target = std::move(target)};
  });
}

// Holds back what is waiting for one printer, apart from the target given. A due time is only ever
// moved later: with until at 10:05, targets with no time or with 10:02 move to 10:05, and one set
// for 10:10 stays. Targets already in processing are not touched.
Result<std::int64_t> Repository::DeferDuePrintJobTargetsOfPrinter(const Context& ctx, std::string_view printer_id,
                                                                 std::string_view except_target_id, Time until,
                                                                 Time now) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<std::int64_t> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string until_text = sqlite::DBTime(until);
    // The update returns one job id for each target it moved, so a job with several targets on
    // this printer appears several times.
    NORVA_TRY(std::vector<std::string> job_ids,
              sqlite::NormalizeErr(sqlite::QueryAll<std::string>(
                  runner, c,
                  "UPDATE print_job_targets SET next_attempt_at = ?1, updated_at = ?2 "
                  "WHERE printer_id = ?3 AND id <> ?4 AND status = 'pending' "
                  "  AND (next_attempt_at IS NULL OR norva_instant(next_attempt_at) < norva_instant(?1)) "
                  "RETURNING print_job_id",
                  {until_text, sqlite::DBTime(now), TrimSpace(printer_id), TrimSpace(except_target_id)},
                  [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); })));
    // Counted before duplicates are dropped, because the result is the number of targets and not
    // of jobs. For J1, J2, J1 the result is 3, and two jobs are recomputed.
    const auto moved = static_cast<std::int64_t>(job_ids.size());
    // std::unique drops only equal neighbours, so the ids must be sorted first. Each job then has
    // its next_attempt_at recomputed once.
    std::sort(job_ids.begin(), job_ids.end());
    job_ids.erase(std::unique(job_ids.begin(), job_ids.end()), job_ids.end());
    for (const std::string& job_id : job_ids) NORVA_TRY_VOID(recomputeJob(c, job_id, now));
    return moved;
  });
}

// Finds targets locked before the given time, the longest held first; a lock taken exactly at that
// time is not included. It only reads: the targets stay in processing. LockedBy and LockedAt of
// each result hold the values that a PrintLease is compared with.
Result<std::vector<PrintJobTarget>> Repository::ListStaleProcessingPrintJobTargets(const Context& ctx,
                                                                                   Time locked_before) {
  return sqlite::NormalizeErr(sqlite::QueryAll<PrintJobTarget>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " NORVA_PRINT_TARGET_COLUMNS " FROM print_job_targets "
      "WHERE status = 'processing' AND locked_at IS NOT NULL AND norva_instant(locked_at) < norva_instant(?) "
      "ORDER BY norva_instant(locked_at), id",
      {sqlite::DBTime(locked_before)}, [](sqldb::Rows& rows, PrintJobTarget& t) { return ScanTarget(rows, t); }));
}

// True means that the success was recorded. False means that the target exists but is no longer
// held under this lease, for example because it was retried or cancelled meanwhile; nothing is
// changed then. An unknown target is an error.
Result<bool> Repository::MarkPrintJobTargetSucceeded(const Context& ctx, std::string_view target_id,
                                                     const PrintLease& lease, std::int64_t attempts, Time now) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<bool> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string at = sqlite::DBTime(now);
    std::string job_id;
    // The lock time is compared as text with what the claim wrote through the same DBTime
    // conversion. The caller must therefore hand back the LockedAt it was given; a time taken
    // again from the clock would not match.
    const sqldb::Args args{attempts, at, TrimSpace(target_id), TrimSpace(lease.WorkerID), sqlite::DBTime(lease.LockedAt)};
    // The lease test and the write are one statement, so no other change can come between them.
    // Status, worker and lock time must all match: the worker id alone would also accept a late
    // result from an earlier claim by the same worker.
    Status updated = runner
                         .QueryRowContext(c,
                                          "UPDATE print_job_targets SET status = 'succeeded', attempts = ?1, "
                                          "printed_at = ?2, updated_at = ?2, last_error = NULL, next_attempt_at = NULL, "
                                          "locked_by = NULL, locked_at = NULL "
                                          "WHERE id = ?3 AND status = 'processing' AND locked_by = ?4 AND locked_at = ?5 "
                                          "RETURNING print_job_id",
                                          args)
                         .Scan(job_id);
    // No returned row can mean a lost lease or a wrong id, so any other error is passed on first
    // and the extra read then tells these two apart.
    if (!updated) {
      if (!Is(updated.error(), sqldb::kErrNoRows)) return Fail(sqlite::NormalizeErr(updated.error()));
      NORVA_TRY_VOID(ReadTarget(runner, c, TrimSpace(target_id)));  // no such target: not found
      return false;
    }
    NORVA_TRY_VOID(recomputeJob(c, job_id, now));
    return true;
  });
}

// Records a failed send under the same lease rule and with the same three outcomes as a success.
// The caller decides what comes next, as status, attempts and time are stored as given. With
// pending, attempts 1 and 10:01, the target waits for another claim from 10:01; with failed and
// attempts 3 of 3, a required target makes the whole job failed.
Result<bool> Repository::MarkPrintJobTargetFailedAttempt(const Context& ctx, std::string_view target_id,
                                                         const PrintLease& lease, std::int64_t attempts,
                                                         std::string_view status,
                                                         const std::optional<Time>& next_attempt_at,
                                                         std::string_view error_text, Time now) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<bool> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    std::string job_id;
    // The error text passes through SafePrintError before it is stored. That matters beyond this
    // row, because recomputeJob can copy the target's last_error into the job.
    const sqldb::Args args{status,
                           attempts,
                           SafePrintError(error_text),
                           TimeArg(next_attempt_at),
                           sqlite::DBTime(now),
                           TrimSpace(target_id),
                           TrimSpace(lease.WorkerID),
                           sqlite::DBTime(lease.LockedAt)};
    Status updated = runner
                         .QueryRowContext(c,
                                          "UPDATE print_job_targets SET status = ?1, attempts = ?2, last_error = ?3, "
                                          "next_attempt_at = ?4, updated_at = ?5, locked_by = NULL, locked_at = NULL "
                                          "WHERE id = ?6 AND status = 'processing' AND locked_by = ?7 AND locked_at = ?8 "
                                          "RETURNING print_job_id",
                                          args)
                         .Scan(job_id);
    if (!updated) {
      if (!Is(updated.error(), sqldb::kErrNoRows)) return Fail(sqlite::NormalizeErr(updated.error()));
      NORVA_TRY_VOID(ReadTarget(runner, c, TrimSpace(target_id)));
      return false;
    }
    // Passes the new due time or the final failure on to the job, which would otherwise keep
    // showing its state from before the attempt.
    NORVA_TRY_VOID(recomputeJob(c, job_id, now));
    return true;
  });
}

// Guarded by the lease like the Mark methods, but a lease that no longer holds is not reported:
// the update matches nothing and the call succeeds. The target's status does not change, so the
// job is not recomputed.
Status Repository::SetPrintJobTargetReasonCode(const Context& ctx, std::string_view target_id, const PrintLease& lease,
                                               const std::optional<std::string>& reason_code, Time now) {
  return Exec(sqlite::StatementRunner(ctx, *db_), ctx,
              "UPDATE print_job_targets SET reason_code = ?, updated_at = ? "
              "WHERE id = ? AND status = 'processing' AND locked_by = ? AND locked_at = ?",
              {sqldb::Arg(reason_code), sqlite::DBTime(now), TrimSpace(target_id), TrimSpace(lease.WorkerID),
               sqlite::DBTime(lease.LockedAt)});
}

// Takes no lease and matches by id alone, so the time is stored whatever the target's status. An
// unknown id is not an error. The job's status does not depend on this column, so there is no
// recomputation.
Status Repository::SetPrintJobTargetDispatchedAt(const Context& ctx, std::string_view target_id, Time dispatched_at,
                                                 Time now) {
  return Exec(sqlite::StatementRunner(ctx, *db_), ctx,
              "UPDATE print_job_targets SET dispatched_at = ?, updated_at = ? WHERE id = ?",
              {sqlite::DBTime(dispatched_at), sqlite::DBTime(now), TrimSpace(target_id)});
}

// Puts one target back to the start of the queue with no attempts and no waiting time. A target in
// processing may be reset too: its lock is cleared, so the worker that held it gets false when it
// reports its result. The job id is part of the match, so a target of another job is not found.
Result<PrintJob> Repository::RetryPrintJobTarget(const Context& ctx, std::string_view print_job_id,
                                                 std::string_view target_id, Time now) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrintJob> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string_view job_id = TrimSpace(print_job_id);
    NORVA_TRY(std::int64_t reset,
              ExecCount(runner, c,
                        "UPDATE print_job_targets SET status = 'pending', attempts = 0, updated_at = ?, "
                        "last_error = NULL, next_attempt_at = NULL, locked_by = NULL, locked_at = NULL, printed_at = NULL "
                        "WHERE id = ? AND print_job_id = ? AND status IN ('pending', 'failed', 'processing')",
                        {sqlite::DBTime(now), TrimSpace(target_id), job_id}));
    // Zero rows can mean a wrong id or a status that does not allow a retry, such as succeeded or
    // cancelled. The second read separates them: no row gives a not-found error, a row gives its
    // status for the message.
    if (reset == 0) {
      std::string status;
      const sqldb::Args key{TrimSpace(target_id), job_id};
      if (Status s = runner.QueryRowContext(c, "SELECT status FROM print_job_targets WHERE id = ? AND print_job_id = ?", key)
                         .Scan(status);
          !s) {
        return Fail(sqlite::NormalizeErr(s.error()));
      }
      return Fail(kErrDomainInvariantViolation, "print job target is " + status + " and cannot be retried");
    }
    // A failed job goes back to pending once its last exhausted target is reset. Its attempts
    // value stays, for example at 3, until the job is failed or succeeded again, because the
    // recomputation leaves the count alone while a job is pending.
    NORVA_TRY_VOID(recomputeJob(c, job_id, now));
    return GetPrintJob(c, job_id);
  });
}

// Retries a whole job against a new list of targets, for example after its routes have changed.
// The old targets are removed and not merged, so what the list leaves out will not print.
Result<PrintJob> Repository::ResetPrintJobForRetryWithTargets(const Context& ctx, std::string_view print_job_id,
                                                              const std::vector<PrintJobTarget>& targets, Time now) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrintJob> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string_view job_id = TrimSpace(print_job_id);
    // Read first so that an unknown job ends here as not found, and so that its status is at hand
    // for the message further down.
    NORVA_TRY(PrintJob job, GetPrintJob(c, job_id));
    // A target still being sent would be deleted under the worker: its printer could print the
    // document twice, and the send's result would be lost.
    std::int64_t in_flight = 0;
    if (Status s = runner.QueryRowContext(c,
                                          "SELECT COUNT(*) FROM print_job_targets WHERE print_job_id = ? "
                                          "AND status = 'processing'",
                                          {job_id})
                       .Scan(in_flight);
        !s) {
      return Fail(sqlite::NormalizeErr(s.error()));
    }
    if (in_flight > 0) return Fail(kErrDomainInvariantViolation, "print job has a target in processing");
    // Clears the job's own columns, which recomputeJob would not do in full: it keeps the old
    // attempts of a pending job. A cancelled job is not in the accepted list, so its targets are
    // still in place when the retry is refused.
    NORVA_TRY(std::int64_t reset,
              ExecCount(runner, c,
                        "UPDATE print_jobs SET status = 'pending', attempts = 0, updated_at = ?, last_error = NULL, "
                        "next_attempt_at = NULL, locked_by = NULL, locked_at = NULL, printed_at = NULL "
                        "WHERE id = ? AND status IN ('pending', 'failed', 'succeeded')",
                        {sqlite::DBTime(now), job_id}));
    if (reset == 0) return Fail(kErrDomainInvariantViolation, "print job is " + job.Status + " and cannot be retried");
    NORVA_TRY_VOID(Exec(runner, c, "DELETE FROM print_job_targets WHERE print_job_id = ?", {job_id}));
    // The plain insert is right here because the old targets are gone, so a clash means that the
    // list names the same target twice, and that fails the retry. The targets are bound to job_id
    // whatever PrintJobID they carry.
    for (const PrintJobTarget& t : targets) NORVA_TRY_VOID(Exec(runner, c, kInsertTargetSQL, TargetArgs(t, job_id)));
    // Brings in what the new targets say, such as the earliest next attempt. Without targets there
    // is nothing to derive, and the job stays pending as reset above.
    if (!targets.empty()) NORVA_TRY_VOID(recomputeJob(c, job_id, now));
    return GetPrintJob(c, job_id);
  });
}

// Cancels the documents of one type by their sources. Jobs that have already succeeded or failed
// are left as they are, and a source without an open job is skipped without an error.
Status Repository::CancelPendingPrintJobsBySource(const Context& ctx, std::string_view document_type,
                                                  const std::vector<std::string>& source_ids, Time now) {
  // With no sources there is nothing to write, so no transaction is opened.
  if (source_ids.empty()) return Ok();
  return tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string at = sqlite::DBTime(now);
    for (const std::string& source_id : source_ids) {
      // Targets have to go first: they are picked through jobs that are still pending or
      // processing, and once the job is cancelled this statement would find none. A worker still
      // sending such a target gets false from the Mark methods, as these require status
      // processing.
      NORVA_TRY_VOID(Exec(runner, c,
                          "UPDATE print_job_targets SET status = 'cancelled', updated_at = ?1 "
                          "WHERE print_job_id IN (SELECT id FROM print_jobs WHERE document_type = ?2 "
                          "                       AND source_id = ?3 AND status IN ('pending', 'processing'))",
                          {at, document_type, source_id}));
      // The status is set directly, since the recompute statement cannot produce cancelled and
      // does not touch a job that has it.
      NORVA_TRY_VOID(Exec(runner, c,
                          "UPDATE print_jobs SET status = 'cancelled', updated_at = ?1 "
                          "WHERE document_type = ?2 AND source_id = ?3 AND status IN ('pending', 'processing')",
                          {at, document_type, source_id}));
    }
    return Ok();
  });
}

// ---------------------------------------------------------------------------------------------
// printers and templates

Status Repository::ReplaceMasterReceiptPrinters(const Context& ctx, std::string_view restaurant_id,
                                                const std::vector<Printer>& printers, std::string_view synced_at) {
  // The steps depend on each other: printers that have left the list are deleted or switched off
  // first, then the listed ones are written. One transaction covers them, so readers do not see a
  // half-replaced list. Printers with another origin than cloud are outside the first three
  // statements.
  return tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string_view restaurant = TrimSpace(restaurant_id);
    const std::string ids = IDList(printers);
    // The cloud printers the list leaves out. One that a route or a print target still names is kept,
    // inactive, so that nothing printed or routed loses its printer; the others go with their binding.
#define NORVA_PRINT_DROPPED_PRINTERS                                                                   \
  "SELECT p.id FROM receipt_printers p WHERE p.restaurant_id = ?1 AND p.origin = 'cloud' "             \
  "AND p.id NOT IN (SELECT value FROM json_each(?2)) "                                                 \
  "AND NOT EXISTS (SELECT 1 FROM print_routes r WHERE r.printer_id = p.id) "                           \
  "AND NOT EXISTS (SELECT 1 FROM print_job_targets t WHERE t.printer_id = p.id)"
    // Bindings go before the printers because both deletes pick their rows with the same query on
    // receipt_printers. After the printers were deleted it would find nothing, and the bindings
    // would be left behind.
    NORVA_TRY_VOID(Exec(runner, c,
                        "DELETE FROM printer_physical_bindings WHERE printer_id IN (" NORVA_PRINT_DROPPED_PRINTERS ")",
                        {restaurant, ids}));
    NORVA_TRY_VOID(
        Exec(runner, c, "DELETE FROM receipt_printers WHERE id IN (" NORVA_PRINT_DROPPED_PRINTERS ")", {restaurant, ids}));
#undef NORVA_PRINT_DROPPED_PRINTERS
    // After the deletes, the cloud printers missing from the list are just those that a route or a
    // target still names. Switching them off takes them out of ListAllReceiptPrinters, while
    // GetReceiptPrinter can still read them.
    NORVA_TRY_VOID(Exec(runner, c,
                        "UPDATE receipt_printers SET is_active = 0, synced_at = ?3 "
                        "WHERE restaurant_id = ?1 AND origin = 'cloud' AND id NOT IN (SELECT value FROM json_each(?2))",
                        {restaurant, ids, synced_at}));
    for (const Printer& p : printers) {
      // One argument list serves both statements below. The id comes last to fit the WHERE of the
      // update, and the insert names its columns in the same unusual order for that reason.
      const sqldb::Args values{p.RestaurantID, p.Name,      p.Type,         sqlite::NullIfEmpty(p.Address), sqldb::Arg(p.Port),
                               p.Codepage,     p.PaperCutType, p.CPL,     p.IsActive,            p.CloudVersion,
                               synced_at,      p.ID};
      // Updating in place keeps the row, and with it the routes, targets and binding that refer to
      // its id. A printer switched off earlier takes its active flag from the list again when it
      // returns, and a row with another origin becomes a cloud printer.
      NORVA_TRY(std::int64_t updated,
                ExecCount(runner, c,
                          "UPDATE receipt_printers SET restaurant_id = ?, name = ?, type = ?, address = ?, port = ?, "
                          "codepage = ?, paper_cut_type = ?, cpl = ?, is_active = ?, origin = 'cloud', "
                          "cloud_version = ?, synced_at = ? WHERE id = ?",
                          values));
      // The row existed, so the insert must be skipped. This also makes an id listed twice
      // harmless: the second entry updates what the first one wrote.
      if (updated > 0) continue;
      NORVA_TRY_VOID(Exec(runner, c,
                          "INSERT INTO receipt_printers (restaurant_id, name, type, address, port, codepage, "
                          "paper_cut_type, cpl, is_active, origin, cloud_version, synced_at, id) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'cloud', ?, ?, ?)",
                          values));
    }
    return Ok();
  });
}

// Replaces the whole table, whatever restaurant a template belongs to, so the caller must pass the
// complete set; an empty list leaves no templates. The delete and the inserts share one
// transaction, so no reader finds the table empty in between.
Status Repository::ReplaceMasterReceiptTemplates(const Context& ctx, const std::vector<Template>& templates,
                                                 std::string_view synced_at) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    NORVA_TRY_VOID(Exec(runner, c, "DELETE FROM receipt_templates", {}));
    for (const Template& t : templates) {
      // A blank restaurant id is stored as NULL, the form that ScanTemplate turns back into an
      // empty one.
      NORVA_TRY_VOID(Exec(runner, c,
                          "INSERT INTO receipt_templates (" NORVA_TEMPLATE_COLUMNS
                          ", synced_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {t.ID, NullIfBlank(TrimSpace(t.RestaurantID)), t.DocumentType, t.Name, t.Content, t.Level,
                           t.CPL, t.PrinterClass, t.IsDefault, t.Version, synced_at}));
    }
    return Ok();
  });
}

// Origin and cloud version are fixed in the statement, whatever p carries. With origin edge the
// printer is passed over when ReplaceMasterReceiptPrinters drops or switches off cloud printers.
// The result is read back, so it has the trimmed form that ScanPrinter produces.
Result<Printer> Repository::CreateEdgeReceiptPrinter(const Context& ctx, const Printer& p, std::string_view synced_at) {
  NORVA_TRY_VOID(Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO receipt_printers (id, restaurant_id, name, type, address, port, codepage, "
                      "paper_cut_type, cpl, is_active, origin, cloud_version, synced_at) "
                      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'edge', 0, ?)",
                      {p.ID, p.RestaurantID, p.Name, p.Type, sqlite::NullIfEmpty(p.Address), sqldb::Arg(p.Port), p.Codepage,
                       p.PaperCutType, p.CPL, p.IsActive, synced_at}));
  return GetReceiptPrinter(ctx, p.ID);
}

// Changes the settings but leaves restaurant_id, origin and cloud_version as stored, even if p has
// other values. Fields are not merged: an empty address in p clears the stored one.
Result<Printer> Repository::UpdateEdgeReceiptPrinter(const Context& ctx, const Printer& p, std::string_view synced_at) {
  const std::string_view id = TrimSpace(p.ID);
  NORVA_TRY(std::int64_t updated,
            ExecCount(sqlite::StatementRunner(ctx, *db_), ctx,
                      "UPDATE receipt_printers SET name = ?, type = ?, address = ?, port = ?, codepage = ?, "
                      "paper_cut_type = ?, cpl = ?, is_active = ?, synced_at = ? WHERE id = ?",
                      {p.Name, p.Type, sqlite::NullIfEmpty(p.Address), sqldb::Arg(p.Port), p.Codepage, p.PaperCutType, p.CPL,
                       p.IsActive, synced_at, id}));
  // Ends here for an unknown id, since an update that matches nothing is not an error in SQL.
  if (updated == 0) return Fail(kErrNotFound);
  return GetReceiptPrinter(ctx, id);
}

// Returns a printer whether or not it is active, so a job or route that names a switched-off
// printer can still be resolved.
Result<Printer> Repository::GetReceiptPrinter(const Context& ctx, std::string_view id) {
  return QueryOne<Printer>(sqlite::StatementRunner(ctx, *db_), ctx,
                           "SELECT " NORVA_PRINTER_COLUMNS " FROM receipt_printers WHERE id = ?", {TrimSpace(id)},
                           [](sqldb::Row& row, Printer& p) { return ScanPrinter(row, p); });
}

// Lists the active printers of one restaurant; those that a sync kept but switched off do not
// appear. The id makes the order stable when two printers share a name.
Result<std::vector<Printer>> Repository::ListAllReceiptPrinters(const Context& ctx, std::string_view restaurant_id) {
  return sqlite::NormalizeErr(sqlite::QueryAll<Printer>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " NORVA_PRINTER_COLUMNS
      " FROM receipt_printers WHERE restaurant_id = ? AND is_active = 1 ORDER BY name, id",
      {TrimSpace(restaurant_id)}, [](sqldb::Rows& rows, Printer& p) { return ScanPrinter(rows, p); }));
}

// Returns the templates of all restaurants together with those that belong to none; choosing the
// right one is left to the caller.
Result<std::vector<Template>> Repository::ListReceiptTemplates(const Context& ctx) {
  return sqlite::NormalizeErr(sqlite::QueryAll<Template>(
      sqlite::StatementRunner(ctx, *db_), ctx, "SELECT " NORVA_TEMPLATE_COLUMNS " FROM receipt_templates ORDER BY id",
      {}, [](sqldb::Rows& rows, Template& t) { return ScanTemplate(rows, t); }));
}

// ---------------------------------------------------------------------------------------------
// print routes

Result<std::vector<PrintRoute>> Repository::ListPrintRoutes(const Context& ctx, std::string_view restaurant_id) {
  // Inactive routes are included, unlike in the list below. COALESCE sorts a route without a scope
  // id as an empty text, ahead of the named scopes of its type.
  return sqlite::NormalizeErr(sqlite::QueryAll<PrintRoute>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " NORVA_ROUTE_COLUMNS
      " FROM print_routes WHERE restaurant_id = ? ORDER BY scope_type, COALESCE(scope_id, ''), sort_order, id",
      {TrimSpace(restaurant_id)}, [](sqldb::Rows& rows, PrintRoute& r) { return ScanRoute(rows, r); }));
}

// Matches one scope exactly. Without a scope id it returns just the routes stored without one, and
// with S1 just those of S1; there is no fallback from one to the other, so a caller that wants one
// has to ask twice.
Result<std::vector<PrintRoute>> Repository::ListActivePrintRoutes(const Context& ctx, std::string_view restaurant_id,
                                                                  std::string_view scope_type,
                                                                  const std::optional<std::string>& scope_id) {
  // An absent scope id is bound as NULL. In SQL a comparison with NULL is not true even for
  // another NULL, so the query below needs its separate IS NULL branch to find routes without a
  // scope.
  sqldb::Arg scope = scope_id ? sqldb::Arg(TrimSpace(*scope_id)) : sqldb::Arg();
  return sqlite::NormalizeErr(sqlite::QueryAll<PrintRoute>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " NORVA_ROUTE_COLUMNS " FROM print_routes "
      "WHERE restaurant_id = ?1 AND scope_type = ?2 AND is_active = 1 "
      "  AND ((?3 IS NULL AND scope_id IS NULL) OR scope_id = ?3) "
      "ORDER BY sort_order, norva_instant(created_at), id",
      {TrimSpace(restaurant_id), TrimSpace(scope_type), scope},
      [](sqldb::Rows& rows, PrintRoute& r) { return ScanRoute(rows, r); }));
}

// The route and its audit row are written in one transaction, so a failed audit insert also fails
// the creation. Both timestamps come from at, and those carried by route are ignored.
Result<PrintRouteChange> Repository::CreatePrintRoute(const Context& ctx, const PrintRoute& route,
                                                      std::string_view audit_id, std::string_view actor_employee_id,
                                                      Time at) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrintRouteChange> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string when = sqlite::DBTime(at);
    NORVA_TRY(PrintRoute stored,
              QueryOne<PrintRoute>(runner, c,
                                   "INSERT INTO print_routes (id, restaurant_id, scope_type, scope_id, printer_id, "
                                   "is_required, sort_order, origin, is_active, created_at, updated_at) "
                                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING " NORVA_ROUTE_COLUMNS,
                                   {route.ID, route.RestaurantID, route.ScopeType, sqldb::Arg(route.ScopeID),
                                    route.PrinterID, route.IsRequired, route.SortOrder, route.Origin, route.IsActive,
                                    when, when},
                                   [](sqldb::Row& row, PrintRoute& r) { return ScanRoute(row, r); }));
    // There is no earlier state, so the before column stays NULL. The audit uses the route
    // returned by the insert, which is what the table really holds.
    NORVA_TRY_VOID(InsertRouteAudit(runner, c, audit_id, actor_employee_id, kRouteAuditCreate, stored, std::nullopt,
                                    true, at));
    return PrintRouteChange{.Previous = std::nullopt, .Stored = std::move(stored)};
  });
}

// Rewrites the scope, printer, flags, order and origin of a route. Its restaurant and creation
// time are not in the statement and stay as stored, even when route carries other values.
Result<PrintRouteChange> Repository::UpdatePrintRoute(const Context& ctx, const PrintRoute& route,
                                                      std::string_view audit_id, std::string_view actor_employee_id,
                                                      Time at) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrintRouteChange> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string_view id = TrimSpace(route.ID);
    // Must come before the update, or the audit and the returned Previous would show the new
    // values. It also ends the call with not found when the route does not exist.
    NORVA_TRY(PrintRoute previous, ReadRoute(runner, c, id));
    NORVA_TRY(PrintRoute stored,
              QueryOne<PrintRoute>(runner, c,
                                   "UPDATE print_routes SET scope_type = ?, scope_id = ?, printer_id = ?, "
                                   "is_required = ?, sort_order = ?, origin = ?, is_active = ?, updated_at = ? "
                                   "WHERE id = ? RETURNING " NORVA_ROUTE_COLUMNS,
                                   {route.ScopeType, sqldb::Arg(route.ScopeID), route.PrinterID, route.IsRequired,
                                    route.SortOrder, route.Origin, route.IsActive, sqlite::DBTime(at), id},
                                   [](sqldb::Row& row, PrintRoute& r) { return ScanRoute(row, r); }));
    // The scope columns of the audit row come from the route after the change. If a route moves
    // from scope S1 to S2, the row is filed under S2 and S1 appears only in the before JSON.
    NORVA_TRY_VOID(
        InsertRouteAudit(runner, c, audit_id, actor_employee_id, kRouteAuditUpdate, stored, previous, true, at));
    return PrintRouteChange{.Previous = std::move(previous), .Stored = std::move(stored)};
  });
}

// The row is kept with is_active 0, so ListActivePrintRoutes no longer returns it but
// ListPrintRoutes does. A kept route still names its printer, which protects that printer from
// deletion in ReplaceMasterReceiptPrinters. Deactivating a route a second time is accepted and
// writes another audit row.
Result<PrintRouteChange> Repository::DeactivatePrintRoute(const Context& ctx, std::string_view route_id,
                                                          std::string_view audit_id, std::string_view actor_employee_id,
                                                          Time at) {
  return tx_->WithinTx(ctx, [&](const Context& c) -> Result<PrintRouteChange> {
    sqldb::Runner& runner = sqlite::StatementRunner(c, *db_);
    const std::string_view id = TrimSpace(route_id);
    NORVA_TRY(PrintRoute previous, ReadRoute(runner, c, id));
    NORVA_TRY(PrintRoute stored,
              QueryOne<PrintRoute>(runner, c,
                                   "UPDATE print_routes SET is_active = 0, updated_at = ? WHERE id = ? "
                                   "RETURNING " NORVA_ROUTE_COLUMNS,
                                   {sqlite::DBTime(at), id},
                                   [](sqldb::Row& row, PrintRoute& r) { return ScanRoute(row, r); }));
    // Recorded under the delete action and without an after text, although the row still exists;
    // the result given to the caller does carry the stored route.
    NORVA_TRY_VOID(
        InsertRouteAudit(runner, c, audit_id, actor_employee_id, kRouteAuditDelete, stored, previous, false, at));
    return PrintRouteChange{.Previous = std::move(previous), .Stored = std::move(stored)};
  });
}

// ---------------------------------------------------------------------------------------------
// physical bindings

Result<PrinterPhysicalBinding> Repository::CreatePrinterPhysicalBinding(const Context& ctx,
                                                                        const PrinterPhysicalBinding& b) {
  // Runs before the write, so an invalid binding does not reach the table.
  NORVA_TRY_VOID(ValidateForCreate(b));
  // There is no conflict clause, so an existing binding is not overwritten by this call.
  NORVA_TRY_VOID(Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO printer_physical_bindings (" NORVA_BINDING_COLUMNS ") VALUES (?, ?, ?, ?, ?, ?, ?)",
                      {TrimSpace(b.PrinterID), TrimSpace(b.AdapterKind), TrimSpace(b.BindingRef), b.Transport,
                       sqldb::Arg(b.DisplayLabel), sqlite::DBTime(b.BoundAt), sqldb::Arg(b.BoundByEmployeeID)}));
  // The id was stored trimmed, and the read trims it in the same way, so both meet on the same
  // row.
  return GetPrinterPhysicalBinding(ctx, b.PrinterID);
}

// A printer without a binding gives a not-found error, so callers have to treat that as a normal
// state and not as a broken store.
Result<PrinterPhysicalBinding> Repository::GetPrinterPhysicalBinding(const Context& ctx, std::string_view printer_id) {
  return QueryOne<PrinterPhysicalBinding>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " NORVA_BINDING_COLUMNS " FROM printer_physical_bindings WHERE printer_id = ?", {TrimSpace(printer_id)},
      [](sqldb::Row& row, PrinterPhysicalBinding& b) { return ScanBinding(row, b); });
}

// The number of deleted rows is not checked, so removing a binding that does not exist also
// succeeds and the call can be repeated. The printer itself stays.
Status Repository::DeletePrinterPhysicalBinding(const Context& ctx, std::string_view printer_id) {
  return Exec(sqlite::StatementRunner(ctx, *db_), ctx, "DELETE FROM printer_physical_bindings WHERE printer_id = ?",
              {TrimSpace(printer_id)});
}

}  // namespace norva::printing::store
