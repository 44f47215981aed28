// The statements of manual delivery orders: the projection revision row of each opened order, the
// journal check of its opening event, and the current-checkpoint jobs.

#include "backend/delivery/store/repository.h"
#include "backend/outbox/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/tx/tx.h"

namespace norva::delivery::store {

namespace manual_repository {

using namespace domainerror;

// The order of these columns is the order of the arguments in ScanJob. Both job listings and the
// single read select them, so a column added or moved here must be added or moved there too.
constexpr std::string_view kJobColumns =
    "source_order_id, edge_order_id, restaurant_id, node_device_id, checkpoint_revision, based_on_manual_revision, "
    "source_order_version, queue_generation, status, reason_code, queued_at, captured_at, updated_at";

// True when the context carries a transaction's runner. Queueing and completing a checkpoint
// refuse to run without one; blocking and the reads do not ask.
bool InTx(const Context& ctx) { return tx::RunnerFromContext(ctx) != nullptr; }

// A safe reason code: 1 to 64 of a-z, 0-9 and "_".
bool SafeReason(std::string_view code) {
  // The length is checked first, so at most 64 characters are looked at below.
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    // Compares against plain ASCII ranges, so the result does not depend on a locale: "too_large"
    // passes, while "Too-large" fails at its first letter.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Takes either a single Row or the Rows cursor, so the one-row read and the listings decode a job
// in the same way. A timestamp that does not parse fails the scan with a message naming the
// column's role; it is not replaced by a zero time.
template <class Source>
Status ScanJob(Source& source, ManualCurrentCheckpointJob& job) {
  // The times arrive as text and are parsed afterwards. The capture time is optional because its
  // column can be null.
  std::string queued_at, updated_at;
  std::optional<std::string> captured_at;
  NORVA_TRY_VOID(source.Scan(job.SourceOrderID, job.EdgeOrderID, job.RestaurantID, job.NodeDeviceID,
                             job.CheckpointRevision, job.BasedOnManualRevision, job.SourceOrderVersion,
                             job.QueueGeneration, job.Status, job.SafeReasonCode, queued_at, captured_at,
                             updated_at));
  auto queued = ParseRFC3339(queued_at);
  if (!queued) return Fail(Error::New("parse checkpoint queued timestamp: " + queued.error().message()));
  job.QueuedAt = *queued;
  auto updated = ParseRFC3339(updated_at);
  if (!updated) return Fail(Error::New("parse checkpoint update timestamp: " + updated.error().message()));
  job.UpdatedAt = *updated;
  // A null capture time is not an error: the field of the job is simply not touched.
  if (captured_at) {
    auto captured = ParseRFC3339(*captured_at);
    if (!captured) return Fail(Error::New("parse checkpoint capture timestamp: " + captured.error().message()));
    job.CapturedAt = *captured;
  }
  return Ok();
}

// The common path of the two listings. The statement passed in must select kJobColumns in their
// order, because every row goes through ScanJob.
Result<std::vector<ManualCurrentCheckpointJob>> Jobs(sqldb::Runner& runner, const Context& ctx, const std::string& sql,
                                                     const sqldb::Args& args) {
  return sqlite::NormalizeErr(sqlite::QueryAll<ManualCurrentCheckpointJob>(
      runner, ctx, sql, args, [](sqldb::Rows& rows, ManualCurrentCheckpointJob& job) { return ScanJob(rows, job); }));
}

}  // namespace manual_repository

// ---------------------------------------------------------------------------------------------
// the manual projection revision

Status Repository::CreateManualProjectionState(const Context& ctx, std::string_view order_id,
                                               std::string_view edge_order_id, Time at) {
  // The zero Time counts as no time given and is refused like an empty id, before any statement
  // runs.
  if (order_id.empty() || edge_order_id.empty() || at == Time{}) {
    return Fail(domainerror::kErrInvalidDomainOperation);
  }
  // The revision starts at 1. The INSERT has no conflict clause, so calling this for an order that
  // already has a row cannot set its revision back to 1.
  return sqlite::Exec(sqlite::StatementRunner(ctx, *db_), ctx,
                      "INSERT INTO delivery_manual_projection_state (order_id, edge_order_id, revision, updated_at) "
                      "VALUES (?, ?, 1, ?)",
                      {order_id, edge_order_id, sqlite::DBTime(at)});
}

// Raises the revision and returns the new value from the same UPDATE, so no other write can slip
// in between the change and the read: a row at 4 becomes 5 and 5 is returned. Both ids must belong
// to the same row.
Result<std::int64_t> Repository::AdvanceManualProjectionRevision(const Context& ctx, std::string_view order_id,
                                                                 std::string_view edge_order_id, Time at) {
  using namespace domainerror;
  if (order_id.empty() || edge_order_id.empty() || at == Time{}) return Fail(kErrInvalidDomainOperation);
  // The bound in the WHERE stops the counter: a row that has reached it no longer matches and
  // gives no result, just as an unknown pair of ids does.
  auto revision = sqlite::QueryOne<std::int64_t>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE delivery_manual_projection_state SET revision = revision + 1, updated_at = ? "
      "WHERE order_id = ? AND edge_order_id = ? AND revision < 9007199254740991 RETURNING revision",
      {sqlite::DBTime(at), order_id, edge_order_id}, [](sqldb::Row& row, std::int64_t& out) { return row.Scan(out); });
  // No matching row is turned from not-found into a broken invariant, because the row is expected
  // to have been created by CreateManualProjectionState before the first advance.
  if (!revision && Is(revision.error(), kErrNotFound)) {
    return Fail(kErrDomainInvariantViolation, "manual delivery projection is not initialized");
  }
  return revision;
}

// Reads without changing. Unlike AdvanceManualProjectionRevision it passes a not-found on as it
// is, so the caller can tell an order without a projection from a failure.
Result<std::int64_t> Repository::ManualProjectionRevision(const Context& ctx, std::string_view order_id,
                                                          std::string_view edge_order_id) {
  if (order_id.empty() || edge_order_id.empty()) return Fail(domainerror::kErrInvalidDomainOperation);
  return sqlite::QueryOne<std::int64_t>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT revision FROM delivery_manual_projection_state WHERE order_id = ? AND edge_order_id = ?",
      {order_id, edge_order_id}, [](sqldb::Row& row, std::int64_t& out) { return row.Scan(out); });
}

// Answers in two steps: fulfilment to accepting command, then command to its opening event in the
// outbox. A not-found at either step means false; any other error is returned and must not be read
// as "no event".
Result<bool> Repository::HasManualOpenEvent(const Context& ctx, std::string_view fulfillment_id,
                                            std::string_view restaurant_id, std::string_view node_device_id,
                                            std::string_view edge_order_id) {
  // The command that accepted the fulfillment (its first step), then that command's opening event.
  auto accepted = sqlite::QueryOne<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT command_id FROM fulfillment_events WHERE fulfillment_id = ? AND version = 1 AND action = 'accept'",
      {fulfillment_id}, [](sqldb::Row& row, std::string& out) { return row.Scan(out); });
  if (!accepted && Is(accepted.error(), domainerror::kErrNotFound)) return false;
  if (!accepted) return Fail(accepted.error());
  // The event must match on type, order, restaurant and node as well as on the command, so an
  // event the same command raised for something else does not count.
  auto opened = outbox::store::Repository(db_).FindCommandLocalEvent(
      ctx, {.CommandID = *accepted,
            .EventType = "DeliveryManualOpened",
            .AggregateType = "DeliveryOrder",
            .AggregateID = std::string(edge_order_id),
            .RestaurantID = std::string(restaurant_id),
            .NodeDeviceID = std::string(node_device_id)});
  if (!opened && Is(opened.error(), domainerror::kErrNotFound)) return false;
  if (!opened) return Fail(opened.error());
  return true;
}

// ---------------------------------------------------------------------------------------------
// current checkpoint jobs

Status Repository::EnqueueManualCurrentCheckpoint(const Context& ctx, std::string_view source_order_id,
                                                  std::string_view trigger, Time at) {
  using namespace domainerror;
  // The trigger is what tells a repeated call from a new one, so it may not be empty, and it is
  // limited to 128 bytes. The transaction must already be open; this method does not start one.
  if (source_order_id.empty() || trigger.empty() || trigger.size() > 128 || at == Time{} ||
      !manual_repository::InTx(ctx)) {
    return Fail(kErrInvalidDomainOperation);
  }
  // One statement: the row of a qualifying manual order inserted, or the existing row re-queued by a
  // new trigger (left as it is by the same one) while its identity holds.
  auto queued = sqlite::QueryOne<std::string>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "INSERT INTO delivery_manual_current_checkpoint_state (source_order_id, edge_order_id, restaurant_id, "
      "node_device_id, status, last_trigger_command_id, queued_at, updated_at) "
      "SELECT o.id, o.edge_order_id, o.restaurant_id, o.device_id, 'pending', ?2, ?3, ?3 FROM orders o "
      "JOIN fulfillments f ON f.order_id = o.id AND f.restaurant_id = o.restaurant_id "
      "WHERE o.id = ?1 AND o.purpose = 'sale' AND COALESCE(o.edge_order_id, '') <> '' "
      "AND COALESCE(o.device_id, '') <> '' AND o.fulfillment_mode IN ('delivery', 'pickup') "
      "AND f.origin = 'manual' AND f.delivery_order_id IS NULL "
      "ON CONFLICT (source_order_id) DO UPDATE SET "
      "queue_generation = CASE WHEN last_trigger_command_id = excluded.last_trigger_command_id "
      "THEN queue_generation ELSE queue_generation + 1 END, "
      "status = CASE WHEN last_trigger_command_id = excluded.last_trigger_command_id THEN status ELSE 'pending' END, "
      "reason_code = CASE WHEN last_trigger_command_id = excluded.last_trigger_command_id "
      "THEN reason_code ELSE '' END, "
      "queued_at = CASE WHEN last_trigger_command_id = excluded.last_trigger_command_id "
      "THEN queued_at ELSE excluded.queued_at END, "
      "updated_at = CASE WHEN last_trigger_command_id = excluded.last_trigger_command_id "
      "THEN updated_at ELSE excluded.updated_at END, "
      "last_trigger_command_id = excluded.last_trigger_command_id "
      "WHERE edge_order_id = excluded.edge_order_id AND restaurant_id = excluded.restaurant_id "
      "AND node_device_id = excluded.node_device_id "
      "AND (last_trigger_command_id = excluded.last_trigger_command_id OR queue_generation < 9007199254740991) "
      "RETURNING source_order_id",
      {source_order_id, trigger, sqlite::DBTime(at)},
      [](sqldb::Row& row, std::string& out) { return row.Scan(out); });
  // No returned row covers several cases: the order does not qualify as a manual sale with an edge
  // order and device, the stored row has another identity, or a new trigger meets a generation at
  // its bound. A repeated trigger is not among them: its update still matches and returns the id,
  // with the row's state kept.
  if (!queued) {
    if (Is(queued.error(), kErrNotFound)) {
      return Fail(kErrDomainInvariantViolation, "manual current checkpoint cannot be queued");
    }
    return Fail(queued.error());
  }
  // Suppose the row is at generation 3, queued by trigger A. A again leaves it at 3 with its
  // status; B makes it 4 and pending, with the reason cleared. Work still holding generation 3 can
  // then neither complete nor block the job, since both compare the generation.
  return Ok();
}

// True for a row in any status, not just a pending one.
Result<bool> Repository::HasManualCurrentCheckpointState(const Context& ctx, std::string_view source_order_id) {
  return sqlite::QueryOne<bool>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT EXISTS (SELECT 1 FROM delivery_manual_current_checkpoint_state WHERE source_order_id = ?)",
      {source_order_id}, [](sqldb::Row& row, bool& out) -> Status {
        // EXISTS yields one row holding 0 or 1 even when nothing matches, so an absent state comes
        // out as false and not as not-found.
        std::int64_t found = 0;
        NORVA_TRY_VOID(row.Scan(found));
        out = found != 0;
        return Ok();
      });
}

// Pages by key and not by offset: pass "" for the first page and then the last id received. With
// jobs a, b and c and a limit of 2, "" gives a and b, and "b" gives c. Jobs completed between two
// pages do not shift the later ones.
Result<std::vector<ManualCurrentCheckpointJob>> Repository::PendingManualCurrentCheckpointJobs(
    const Context& ctx, std::string_view after, int limit) {
  // A limit outside 1 to 25 is refused, not clamped, so callers must keep within it.
  if (limit < 1 || limit > 25) return Fail(domainerror::kErrInvalidDomainOperation);
  // INDEXED BY binds the query to that index: SQLite fails the statement if the index is gone or
  // cannot serve it, so a migration that renames the index has to change this text as well.
  return manual_repository::Jobs(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(manual_repository::kJobColumns) +
          " FROM delivery_manual_current_checkpoint_state INDEXED BY delivery_manual_current_checkpoint_pending "
          "WHERE status = 'pending' AND source_order_id > ? ORDER BY source_order_id LIMIT ?",
      {after, limit});
}

// Marks a pending job as emitted and returns its new checkpoint revision: with 2 expected and
// stored, 3 comes back. The caller states everything its checkpoint was built on, and the single
// UPDATE takes effect if all of it still holds.
Result<std::int64_t> Repository::CompleteManualCurrentCheckpoint(const Context& ctx, std::string_view source_order_id,
                                                                 std::string_view edge_order_id,
                                                                 std::int64_t generation, std::int64_t expected,
                                                                 std::int64_t manual_revision,
                                                                 std::int64_t version, Time at) {
  using namespace domainerror;
  // The expected checkpoint revision may be 0, while the generation, manual revision and order
  // version start at 1. The two last are also held to kMaxManualRevision before they can reach the
  // table.
  if (source_order_id.empty() || edge_order_id.empty() || at == Time{} || generation <= 0 || expected < 0 ||
      manual_revision <= 0 || version <= 0 || manual_revision > kMaxManualRevision || version > kMaxManualRevision ||
      !manual_repository::InTx(ctx)) {
    return Fail(kErrInvalidDomainOperation);
  }
  // Formatted once and bound to both captured_at and updated_at, so the two are identical after a
  // completion.
  const std::string now = sqlite::DBTime(at);
  // The projection and the order must stand at exactly the given revision and version; if either
  // has moved on, the captured content is out of date and the row stays pending. The comparisons
  // with the stored based_on_manual_revision and source_order_version keep both from going
  // backwards.
  auto revision = sqlite::QueryOne<std::int64_t>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "UPDATE delivery_manual_current_checkpoint_state AS s SET checkpoint_revision = checkpoint_revision + 1, "
      "based_on_manual_revision = ?5, source_order_version = ?6, status = 'emitted', reason_code = '', "
      "captured_at = ?7, updated_at = ?7 "
      "WHERE s.source_order_id = ?1 AND s.edge_order_id = ?2 AND s.status = 'pending' AND s.queue_generation = ?3 "
      "AND s.checkpoint_revision = ?4 AND s.checkpoint_revision < 9007199254740991 "
      "AND s.based_on_manual_revision <= ?5 AND s.source_order_version <= ?6 "
      "AND EXISTS (SELECT 1 FROM delivery_manual_projection_state p WHERE p.order_id = s.source_order_id "
      "AND p.edge_order_id = s.edge_order_id AND p.revision = ?5) "
      "AND EXISTS (SELECT 1 FROM orders o JOIN fulfillments f ON f.order_id = o.id AND f.restaurant_id = o.restaurant_id "
      "WHERE o.id = s.source_order_id AND o.version = ?6 AND o.restaurant_id = s.restaurant_id "
      "AND o.device_id = s.node_device_id AND o.purpose = 'sale' AND o.fulfillment_mode IN ('delivery', 'pickup') "
      "AND f.origin = 'manual' AND f.delivery_order_id IS NULL) "
      "RETURNING checkpoint_revision",
      {source_order_id, edge_order_id, generation, expected, manual_revision, version, now},
      [](sqldb::Row& row, std::int64_t& out) { return row.Scan(out); });
  // The statement cannot say which condition failed, so a missing job, an old generation and a
  // changed order all come back as a stale version. The caller has to read the state again before
  // another try.
  if (!revision && Is(revision.error(), kErrNotFound)) return Fail(kErrExpectedVersionStale);
  return revision;
}

// Takes a job out of the pending state without a checkpoint, recording why. The checkpoint
// revision is left as it is, and a later enqueue with a new trigger makes the job pending again
// and clears the reason.
Status Repository::BlockManualCurrentCheckpoint(const Context& ctx, std::string_view source_order_id,
                                                std::int64_t generation, std::string_view status,
                                                std::string_view reason_code, Time at) {
  using namespace domainerror;
  // Just the two blocking statuses are accepted, so this method cannot mark a job as emitted or
  // put it back to pending.
  if (source_order_id.empty() || generation <= 0 || at == Time{} ||
      (status != kCheckpointGap && status != kCheckpointBlockedOversize) ||
      !manual_repository::SafeReason(reason_code)) {
    return Fail(kErrInvalidDomainOperation);
  }
  // The generation guards against a late answer: if the job was queued again and moved from 4 to
  // 5, blocking 4 changes no row and the new request stays pending.
  NORVA_TRY(std::int64_t changed,
            sqlite::ExecChanged(sqlite::StatementRunner(ctx, *db_), ctx,
                                "UPDATE delivery_manual_current_checkpoint_state SET status = ?, reason_code = ?, "
                                "updated_at = ? WHERE source_order_id = ? AND queue_generation = ? AND status = 'pending'",
                                {status, reason_code, sqlite::DBTime(at), source_order_id, generation}));
  // Zero changed rows means that the job is absent, no longer pending or at another generation.
  if (changed != 1) return Fail(kErrExpectedVersionStale);
  return Ok();
}

// The restaurant is part of the lookup, so the id of another restaurant's order gives not-found
// and not that order's job.
Result<ManualCurrentCheckpointJob> Repository::GetManualCurrentCheckpointState(const Context& ctx,
                                                                               std::string_view restaurant_id,
                                                                               std::string_view source_order_id) {
  if (restaurant_id.empty() || source_order_id.empty()) return Fail(domainerror::kErrInvalidDomainOperation);
  return sqlite::QueryOne<ManualCurrentCheckpointJob>(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(manual_repository::kJobColumns) +
          " FROM delivery_manual_current_checkpoint_state WHERE restaurant_id = ? AND source_order_id = ?",
      {restaurant_id, source_order_id},
      [](sqldb::Row& row, ManualCurrentCheckpointJob& job) { return manual_repository::ScanJob(row, job); });
}

// Lists the jobs of one restaurant in any status, paged by id in the same way as the pending
// listing; the caller reads the status from each job.
Result<std::vector<ManualCurrentCheckpointJob>> Repository::ListManualCurrentCheckpointStates(
    const Context& ctx, std::string_view restaurant_id, std::string_view after, int limit) {
  // The cursor is not checked, since an empty one is the valid start of the first page.
  if (restaurant_id.empty() || limit < 1 || limit > 101) return Fail(domainerror::kErrInvalidDomainOperation);
  return manual_repository::Jobs(
      sqlite::StatementRunner(ctx, *db_), ctx,
      "SELECT " + std::string(manual_repository::kJobColumns) +
          " FROM delivery_manual_current_checkpoint_state INDEXED BY delivery_manual_current_checkpoint_scope_page "
          "WHERE restaurant_id = ? AND source_order_id > ? ORDER BY source_order_id LIMIT ?",
      {restaurant_id, after, limit});
}

}  // namespace norva::delivery::store
