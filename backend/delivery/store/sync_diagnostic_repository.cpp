/*
 * Stores delivery sync diagnostics in SQLite and reads them back for the sync exchange and for
 * operators. A diagnostic is parsed and matched to its assignment, checked against stored rows
 * inside one transaction, then inserted without an acknowledgement time, which makes it pending.
 * The exchange lists pending rows and later hands the same identities back to be acknowledged.
 * Writes take their runner from the transaction's context, while reads go to the shared handle.
 * The operators' reads share one column list and one row scanner, so those two have to change
 * together.
 */
#include "backend/delivery/store/sync_diagnostic_repository.h"

#include <utility>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/strings.h"

namespace norva::delivery::store {

namespace delivery_sync_diagnostic_repository {

using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrIdempotencyKeyReused;
using domainerror::kErrInvalidDomainOperation;

// Refusals about the arguments or the document use this kind; conflicts with rows already stored
// use Violation below, so callers can tell the two apart with Is.
Error Invalid(std::string_view detail) { return Wrap(kErrInvalidDomainOperation, detail); }
Error Violation(std::string_view detail) { return Wrap(kErrDomainInvariantViolation, detail); }

// A runner in the context means the caller is inside a transaction. The reads guarded by this are
// given *db_ itself, not the runner that StatementRunner picks for the writes, so such a call is
// refused before it queries.
Status RequireNoTx(const Context& ctx) {
  if (tx::RunnerFromContext(ctx) != nullptr) return Fail(Invalid("the read runs outside any transaction"));
  return Ok();
}

}  // namespace delivery_sync_diagnostic_repository

namespace dsdr = delivery_sync_diagnostic_repository;

// db is copied into both members, so the plain reads and the transactions work on the same handle
// and share its ownership.
SyncDiagnosticRepository::SyncDiagnosticRepository(std::shared_ptr<sqldb::Db> db) : db_(db), tx_(db, nullptr) {}

std::shared_ptr<SyncDiagnosticRepository> NewSyncDiagnosticRepository(std::shared_ptr<sqldb::Db> db) {
  return std::make_shared<SyncDiagnosticRepository>(std::move(db));
}

// Works in four steps whose order matters: match the document to the arguments, refuse another
// owner, settle a repeat of the same key, refuse crossing sequences, and then insert. A repeat is
// settled before the crossing check, so storing the same diagnostic again succeeds whatever else
// its chain holds by then.
Status SyncDiagnosticRepository::PersistDiagnostic(const Context& ctx, std::string_view document,
                                                   std::string_view restaurant_id, std::string_view node_id,
                                                   std::int64_t assignment_generation, Time received_at) {
  // Parsing comes before the transaction, so a malformed document returns its error without any
  // database work.
  NORVA_TRY(SyncDiagnostic d, ParseDeliverySyncDiagnostic(document));
  // The document names its own restaurant, node and generation. They must equal the caller's,
  // otherwise a diagnostic could be filed under an assignment other than the one it was received
  // for.
  if (d.RestaurantID != restaurant_id || d.TargetNodeID != node_id || d.AssignmentGeneration != assignment_generation) {
    return Fail(dsdr::Invalid("the diagnostic is about another restaurant, node or generation"));
  }
  // A default Time stands for "not set". It is refused because received_at decides the order in
  // which acknowledgements are listed.
  if (received_at == Time{}) return Fail(dsdr::Invalid("received_at is not set"));
  // The checks and the insert share one transaction. If they ran separately, another writer could
  // store a conflicting row after the checks had passed.
  return tx_.WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& r = sqlite::StatementRunner(c, *db_);
    // The order here fixes the numbers in the next statement: ?1 restaurant, ?2 order, ?3 node, ?4
    // generation, ?5 tenant, ?6 server, ?7 integration. The later statements bind the tenant
    // first, so this list can't be reused for them.
    const sqldb::Args assignment{d.RestaurantID, d.DeliveryOrderID, d.TargetNodeID, d.AssignmentGeneration,
                                 d.TenantID,     d.ServerID,        d.IntegrationID};
    std::int64_t foreign_commands = 0, foreign_diagnostics = 0;
    // Counts rows for the same restaurant, order, node and generation where at least one of the
    // three owner columns differs, once among create commands and once among diagnostics. With
    // integration A stored, a diagnostic from integration B gives a count above zero, and one from
    // A gives zero.
    NORVA_TRY_VOID(sqlite::NormalizeErr(
        r.QueryRowContext(c,
                          "SELECT (SELECT COUNT(*) FROM delivery_command_inbox WHERE command_type = 'delivery.create' "
                          "AND restaurant_id = ?1 AND target_node_id = ?3 AND assignment_generation = ?4 "
                          "AND delivery_order_id = ?2 AND (tenant_id <> ?5 OR server_id <> ?6 OR integration_id <> ?7)), "
                          "(SELECT COUNT(*) FROM delivery_sync_diagnostics WHERE restaurant_id = ?1 "
                          "AND delivery_order_id = ?2 AND target_node_id = ?3 AND assignment_generation = ?4 "
                          "AND (tenant_id <> ?5 OR server_id <> ?6 OR integration_id <> ?7))",
                          assignment)
            .Scan(foreign_commands, foreign_diagnostics)));
    // Either source is enough to refuse: the create command may have arrived before any
    // diagnostic, or a diagnostic may be stored without its create command.
    if (foreign_commands > 0 || foreign_diagnostics > 0) {
      return Fail(dsdr::Violation("the delivery order belongs to another tenant, server or integration"));
    }
    std::string stored_hash;
    // The key is the owner, the assignment, the order version and both sequences. The hash is read
    // rather than matched in the WHERE clause, so that a changed document under a known key can be
    // told from a new key.
    Status same = r.QueryRowContext(c,
                                    "SELECT diagnostic_hash FROM delivery_sync_diagnostics WHERE tenant_id = ? AND "
                                    "server_id = ? AND integration_id = ? AND restaurant_id = ? AND "
                                    "delivery_order_id = ? AND target_node_id = ? AND assignment_generation = ? AND "
                                    "source_order_version = ? AND latest_fact_sequence = ? AND "
                                    "latest_event_sequence = ?",
                                    {d.TenantID, d.ServerID, d.IntegrationID, d.RestaurantID, d.DeliveryOrderID,
                                     d.TargetNodeID, d.AssignmentGeneration, d.SourceOrderVersion,
                                     d.LatestFactSequence, d.LatestEventSequence})
                      .Scan(stored_hash);
    // Success means a row with this key exists. An equal hash is a repeated delivery and ends here
    // with nothing written, so the first received_at stays.
    if (same) {
      if (stored_hash == d.DiagnosticHash) return Ok();
      return Fail(Error(dsdr::kErrIdempotencyKeyReused));
    }
    // No row is the normal path for a new diagnostic. Any other error ends the call, since going
    // on would treat a failed lookup as a new key.
    if (!Is(same.error(), sqldb::kErrNoRows)) return Fail(same.error());
    // Within one order version, the fact and event sequences may not move in opposite directions.
    // With 5/9 stored (fact/event), 6/8 and 4/10 cross it, while 6/10 does not. The comparisons
    // are strict, so 5/10 does not cross either.
    std::int64_t crossing = 0;
    // The eight plain placeholders take numbers 1 to 8 in SQLite, so ?9 and ?10 are the fact and
    // event sequences. Adding a plain placeholder before them would shift this.
    NORVA_TRY_VOID(sqlite::NormalizeErr(
        r.QueryRowContext(c,
                          "SELECT COUNT(*) FROM delivery_sync_diagnostics WHERE tenant_id = ? AND server_id = ? AND "
                          "integration_id = ? AND restaurant_id = ? AND delivery_order_id = ? AND target_node_id = ? "
                          "AND assignment_generation = ? AND source_order_version = ? AND "
                          "((latest_fact_sequence < ?9 AND latest_event_sequence > ?10) OR "
                          "(latest_fact_sequence > ?9 AND latest_event_sequence < ?10))",
                          {d.TenantID, d.ServerID, d.IntegrationID, d.RestaurantID, d.DeliveryOrderID, d.TargetNodeID,
                           d.AssignmentGeneration, d.SourceOrderVersion, d.LatestFactSequence,
                           d.LatestEventSequence})
            .Scan(crossing)));
    if (crossing > 0) return Fail(dsdr::Violation("the diagnostic's sequences cross a stored one"));
    // Columns and values pair up by position. acknowledged_at is left out, so the row starts as
    // pending. diagnostic_json takes the text exactly as received, not a rewritten form of the
    // parsed fields.
    return sqlite::Exec(r, c,
                        "INSERT INTO delivery_sync_diagnostics (tenant_id, server_id, integration_id, restaurant_id, "
                        "delivery_order_id, target_node_id, assignment_generation, source_order_version, "
                        "latest_fact_sequence, latest_event_sequence, sync_state, source_event_id, sync_fact_id, "
                        "stage, reason_code, diagnostic_hash, diagnostic_json, received_at) "
                        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                        {d.TenantID, d.ServerID, d.IntegrationID, d.RestaurantID, d.DeliveryOrderID, d.TargetNodeID,
                         d.AssignmentGeneration, d.SourceOrderVersion, d.LatestFactSequence, d.LatestEventSequence,
                         d.SyncState, d.SourceEventID, d.SyncFactID,
                         d.Stage, d.ReasonCode, d.DiagnosticHash,
                         std::string(document), sqlite::DBTime(received_at)});
  });
}

// Builds acknowledgements from the stored rows without changing them, so the same rows are listed
// again until AcknowledgeDiagnosticACKs marks them.
Result<std::vector<exchange::DeliverySyncDiagnosticACK>> SyncDiagnosticRepository::PendingDiagnosticACKs(
    const Context& ctx, std::string_view restaurant_id, std::string_view node_id, std::int64_t assignment_generation,
    int limit) {
  NORVA_TRY_VOID(dsdr::RequireNoTx(ctx));
  // Generations start at 1, and a limit outside 1 to 50 is an error instead of being cut to fit.
  if (restaurant_id.empty() || node_id.empty() || assignment_generation < 1 || limit < 1 || limit > 50) {
    return Fail(dsdr::Invalid("pending diagnostic listing arguments are out of range"));
  }
  // Stored times drop trailing zeros, so they are ordered as instants, not as texts.
  return sqlite::QueryAll<exchange::DeliverySyncDiagnosticACK>(
      *db_, ctx,
      "SELECT delivery_order_id, target_node_id, assignment_generation, source_order_version, latest_fact_sequence, "
      "latest_event_sequence, diagnostic_hash FROM delivery_sync_diagnostics WHERE restaurant_id = ? AND "
      "target_node_id = ? AND assignment_generation = ? AND acknowledged_at IS NULL ORDER BY "
      "norva_instant(received_at), delivery_order_id, source_order_version, latest_fact_sequence, "
      "latest_event_sequence LIMIT ?",
      {restaurant_id, node_id, assignment_generation, limit},
      [](sqldb::Rows& rows, exchange::DeliverySyncDiagnosticACK& a) {
        // Scan fills the fields by position, so this order must follow the SELECT list above.
        return rows.Scan(a.DeliveryOrderID, a.TargetNodeID, a.AssignmentGeneration, a.SourceOrderVersion,
                         a.LatestFactSequence, a.LatestEventSequence, a.DiagnosticHash);
      });
}

// Takes identities as PendingDiagnosticACKs returned them and marks each row in one transaction.
// An empty list succeeds and changes nothing.
Status SyncDiagnosticRepository::AcknowledgeDiagnosticACKs(const Context& ctx, std::string_view restaurant_id,
                                                           std::string_view node_id, std::int64_t assignment_generation,
                                                           const std::vector<exchange::DeliverySyncDiagnosticACK>& acks,
                                                           Time acknowledged_at) {
  if (acknowledged_at == Time{}) return Fail(dsdr::Invalid("acknowledged_at is not set"));
  // Formatted once, so the rows newly acknowledged by this call carry the same time.
  const std::string at = sqlite::DBTime(acknowledged_at);
  return tx_.WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& r = sqlite::StatementRunner(c, *db_);
    for (const exchange::DeliverySyncDiagnosticACK& a : acks) {
      // The restaurant is bound from the argument in the update, but node and generation are bound
      // from the ACK, so they are compared with the arguments first. A mismatch fails the whole
      // transaction, including updates made earlier in the loop.
      if (a.TargetNodeID != node_id || a.AssignmentGeneration != assignment_generation) {
        return Fail(dsdr::Invalid("the diagnostic ACK names another node or generation"));
      }
      // coalesce keeps a time that is already set, so acknowledging again succeeds and the first
      // time stays. The hash is part of the WHERE clause, so an ACK for different content under
      // the same key matches no row.
      NORVA_TRY(std::int64_t changed,
                sqlite::ExecChanged(r, c,
                                    "UPDATE delivery_sync_diagnostics SET acknowledged_at = coalesce(acknowledged_at, "
                                    "?) WHERE restaurant_id = ? AND delivery_order_id = ? AND target_node_id = ? AND "
                                    "assignment_generation = ? AND source_order_version = ? AND "
                                    "latest_fact_sequence = ? AND latest_event_sequence = ? AND diagnostic_hash = ?",
                                    {at, restaurant_id, a.DeliveryOrderID, a.TargetNodeID, a.AssignmentGeneration,
                                     a.SourceOrderVersion, a.LatestFactSequence, a.LatestEventSequence,
                                     a.DiagnosticHash}));
      // SQLite counts a matched row as changed even if its value stays the same, so a repeated ACK
      // still gives 1. Zero means that no stored diagnostic has this identity.
      if (changed != 1) return Fail(Error::New("diagnostic ACK identity is not stored"));
    }
    return Ok();
  });
}

// Lists generations in ascending order, strictly above after_generation. A caller can go through
// them in steps by passing the last value it got, starting with 0.
Result<std::vector<std::int64_t>> SyncDiagnosticRepository::KnownDiagnosticAssignments(const Context& ctx,
                                                                                       std::string_view restaurant_id,
                                                                                       std::string_view node_id,
                                                                                       std::int64_t after_generation,
                                                                                       int limit) {
  NORVA_TRY_VOID(dsdr::RequireNoTx(ctx));
  if (restaurant_id.empty() || node_id.empty() || after_generation < 0 || limit < 1 || limit > 50) {
    return Fail(dsdr::Invalid("known diagnostic generation arguments are out of range"));
  }
  // Each source is cut to the limit before the merge, which loses nothing because the smallest
  // values overall are among the smallest of each source. UNION drops duplicates. With creates 2
  // and 6, diagnostics 3, 6 and 9, start 0 and limit 2, the sources give 2, 6 and 3, 6, and the
  // result is 2, 3.
  return sqlite::QueryAll<std::int64_t>(
      *db_, ctx,
      "SELECT g FROM ("
      " SELECT g FROM (SELECT DISTINCT assignment_generation AS g FROM delivery_command_inbox "
      "  WHERE command_type = 'delivery.create' AND restaurant_id = ?1 AND target_node_id = ?2 "
      "  AND assignment_generation > ?3 ORDER BY g LIMIT ?4) "
      " UNION "
      " SELECT g FROM (SELECT DISTINCT assignment_generation AS g FROM delivery_sync_diagnostics "
      "  WHERE restaurant_id = ?1 AND target_node_id = ?2 AND assignment_generation > ?3 ORDER BY g LIMIT ?4)"
      ") ORDER BY g LIMIT ?4",
      {restaurant_id, node_id, after_generation, limit},
      [](sqldb::Rows& rows, std::int64_t& g) { return rows.Scan(g); });
}

Result<std::vector<std::int64_t>> SyncDiagnosticRepository::PendingDiagnosticAssignments(const Context& ctx,
                                                                                         std::string_view restaurant_id,
                                                                                         std::string_view node_id) {
  NORVA_TRY_VOID(dsdr::RequireNoTx(ctx));
  // A generation stays in the result while at least one of its rows lacks an acknowledgement time.
  // The lowest generations come first, so higher ones beyond the eighth appear once lower ones are
  // fully acknowledged.
  return sqlite::QueryAll<std::int64_t>(
      *db_, ctx,
      "SELECT DISTINCT assignment_generation FROM delivery_sync_diagnostics WHERE restaurant_id = ? AND "
      "target_node_id = ? AND acknowledged_at IS NULL ORDER BY assignment_generation LIMIT 8",
      {restaurant_id, node_id}, [](sqldb::Rows& rows, std::int64_t& g) { return rows.Scan(g); });
}

// ---- The operators' reads ----------------------------------------------------------------------

namespace sync_diagnostic_reads {

// Every column but diagnostic_json, in the record's order.
constexpr std::string_view kColumns =
    "tenant_id, server_id, integration_id, restaurant_id, delivery_order_id, target_node_id, assignment_generation, "
    "source_order_version, latest_fact_sequence, latest_event_sequence, sync_state, source_event_id, sync_fact_id, "
    "stage, reason_code, diagnostic_hash, received_at, acknowledged_at";

// Turns one row selected with kColumns into a record. The arguments of rows.Scan follow that list
// by position, and the two times pass through text because they have to be parsed.
Status Scan(sqldb::Rows& rows, SyncDiagnostic& d) {
  std::string received;
  // Null in the column means not acknowledged yet, and then d.AcknowledgedAt is left as it was.
  std::optional<std::string> acknowledged;
  NORVA_TRY_VOID(rows.Scan(d.TenantID, d.ServerID, d.IntegrationID, d.RestaurantID, d.DeliveryOrderID, d.TargetNodeID,
                           d.AssignmentGeneration, d.SourceOrderVersion, d.LatestFactSequence, d.LatestEventSequence,
                           d.SyncState, d.SourceEventID, d.SyncFactID, d.Stage, d.ReasonCode, d.DiagnosticHash,
                           received, acknowledged));
  // The code is replaced while reading, so both operator reads show the same form and the stored
  // row keeps the original.
  if (d.ReasonCode) d.ReasonCode = ShownSyncReasonCode(*d.ReasonCode);
  auto at = ParseRFC3339(received);
  if (!at) return Fail(Wrap("parse delivery sync diagnostic received_at", at.error()));
  d.ReceivedAt = *at;
  if (acknowledged) {
    auto ack = ParseRFC3339(*acknowledged);
    if (!ack) return Fail(Wrap("parse delivery sync diagnostic acknowledged_at", ack.error()));
    d.AcknowledgedAt = *ack;
  }
  return Ok();
}

}  // namespace sync_diagnostic_reads

namespace sdr = sync_diagnostic_reads;

// The highest order version wins first, then the highest sequences; the time of receipt only
// decides between rows equal in those and in generation. A late arrival of an older version
// therefore does not become the latest. The remaining columns make the choice the same on every
// call.
Result<SyncDiagnostic> SyncDiagnosticRepository::GetLatestSyncDiagnostic(const Context& ctx,
                                                                         std::string_view restaurant_id,
                                                                         std::string_view delivery_order_id) {
  // Stored times drop trailing zeros: received_at is ordered as an instant.
  NORVA_TRY(std::vector<SyncDiagnostic> rows,
            sqlite::QueryAll<SyncDiagnostic>(
                *db_, ctx,
                "SELECT " + std::string(sdr::kColumns) +
                    " FROM delivery_sync_diagnostics WHERE restaurant_id = ? AND delivery_order_id = ? "
                    "ORDER BY source_order_version DESC, latest_fact_sequence DESC, latest_event_sequence DESC, "
                    "assignment_generation DESC, norva_instant(received_at) DESC, target_node_id DESC, "
                    "tenant_id DESC, server_id DESC, integration_id DESC LIMIT 1",
                {restaurant_id, delivery_order_id}, sdr::Scan));
  if (rows.empty()) return Fail(Error(domainerror::kErrNotFound));
  return std::move(rows.front());
}

// Pages from the newest order version down. The tuple in the WHERE clause, the outer ORDER BY and
// the fields of the next cursor have to name the same columns in the same order, or pages would
// skip or repeat entries.
Result<SyncDiagnosticPage> SyncDiagnosticRepository::ListSyncDiagnostics(const Context& ctx,
                                                                         std::string_view restaurant_id,
                                                                         std::string_view delivery_order_id, int limit,
                                                                         std::string_view cursor) {
  if (limit < 1 || limit > 200) return Fail(Error(domainerror::kErrInvalidDomainOperation));
  // The cursor is decoded together with the restaurant and order of this call. No value means that
  // the listing starts at the first page.
  NORVA_TRY(std::optional<SyncDiagnosticCursor> after,
            DecodeSyncDiagnosticCursor(cursor, restaurant_id, delivery_order_id));
  // Without a cursor these default values are still bound, but ?3 is 0 then and the tuple
  // comparison doesn't decide anything.
  const SyncDiagnosticCursor c = after.value_or(SyncDiagnosticCursor{});
  // One entry per (tenant, server, integration, node, generation, version): its row of the highest
  // sequences. Rows after the cursor compare as tuples, numbers as numbers and texts by their bytes.
  NORVA_TRY(std::vector<SyncDiagnostic> rows,
            sqlite::QueryAll<SyncDiagnostic>(
                *db_, ctx,
                "SELECT " + std::string(sdr::kColumns) +
                    " FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "
                    "tenant_id, server_id, integration_id, restaurant_id, delivery_order_id, target_node_id, "
                    "assignment_generation, source_order_version ORDER BY latest_fact_sequence DESC, "
                    "latest_event_sequence DESC, assignment_generation DESC, norva_instant(received_at) DESC, "
                    "target_node_id DESC) AS entry FROM delivery_sync_diagnostics WHERE restaurant_id = ?1 AND "
                    "delivery_order_id = ?2) WHERE entry = 1 AND (?3 = 0 OR (source_order_version, "
                    "assignment_generation, target_node_id, tenant_id, server_id, integration_id) < "
                    "(?4, ?5, ?6, ?7, ?8, ?9)) ORDER BY source_order_version DESC, assignment_generation DESC, "
                    "target_node_id DESC, tenant_id DESC, server_id DESC, integration_id DESC LIMIT ?10",
                {restaurant_id, delivery_order_id, after.has_value() ? 1 : 0, c.SourceOrderVersion,
                 c.AssignmentGeneration, c.TargetNodeID, c.TenantID, c.ServerID, c.IntegrationID, limit + 1},
                sdr::Scan));
  // An empty first page means that the order has no diagnostics. After a cursor, an empty result
  // is a valid last page.
  if (rows.empty() && !after) return Fail(Error(domainerror::kErrNotFound));
  SyncDiagnosticPage page;
  // The query asks for limit + 1 rows, so one extra row proves that another page exists without a
  // count. With limit 2 and three rows back, the third is dropped here and comes first on the next
  // page.
  const bool more = static_cast<int>(rows.size()) > limit;
  if (more) rows.resize(static_cast<std::size_t>(limit));
  if (more) {
    // Taken after the extra row is dropped, so the cursor points at the last entry the caller
    // sees. rows may be moved into the page only after this reference has been used.
    const SyncDiagnostic& last = rows.back();
    page.NextCursor = EncodeSyncDiagnosticCursor({last.RestaurantID, last.DeliveryOrderID, last.SourceOrderVersion,
                                                  last.AssignmentGeneration, last.TargetNodeID, last.TenantID,
                                                  last.ServerID, last.IntegrationID});
  }
  page.Items = std::move(rows);
  return page;
}

}  // namespace norva::delivery::store
