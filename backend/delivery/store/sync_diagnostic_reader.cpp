/*
 * Reads the stored sync diagnostics of one restaurant's order, either the single latest row or a
 * page of entries. Both queries select the same column list and pass their rows to one scanner,
 * which parses the times and filters the reason code. Paging keeps no state between calls: the
 * cursor carries the sort key of the last entry shown, and the next query takes what sorts after
 * it. An order without rows is reported as not found, while running past the end of a list gives
 * an empty page.
 */
#include "backend/delivery/store/sync_diagnostic_reader.h"

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"

namespace norva::delivery::store {

namespace sync_diagnostic_reader {

// Every column but diagnostic_json, in the record's order.
constexpr std::string_view kColumns =
    "tenant_id, server_id, integration_id, restaurant_id, delivery_order_id, target_node_id, assignment_generation, "
    "source_order_version, latest_fact_sequence, latest_event_sequence, sync_state, source_event_id, sync_fact_id, "
    "stage, reason_code, diagnostic_hash, received_at, acknowledged_at";

// Columns are read by position, so the arguments must stay in the order of kColumns, and a column
// added to one belongs at the same place in the other. The times arrive as text and are parsed
// afterwards; one that does not parse fails the read instead of yielding a record with a wrong
// time.
Status Scan(sqldb::Rows& rows, app::SyncDiagnostic& d) {
  std::string received;
  std::optional<std::string> acknowledged;
  NORVA_TRY_VOID(rows.Scan(d.TenantID, d.ServerID, d.IntegrationID, d.RestaurantID, d.DeliveryOrderID, d.TargetNodeID,
                           d.AssignmentGeneration, d.SourceOrderVersion, d.LatestFactSequence, d.LatestEventSequence,
                           d.SyncState, d.SourceEventID, d.SyncFactID, d.Stage, d.ReasonCode, d.DiagnosticHash,
                           received, acknowledged));
  // A NULL code stays absent. A stored one is replaced by what the app allows operators to see, so
  // an unknown code does not reach them as written.
  if (d.ReasonCode) d.ReasonCode = app::ShownSyncReasonCode(*d.ReasonCode);
  auto at = ParseRFC3339(received);
  if (!at) return Fail(Wrap("parse delivery sync diagnostic received_at", at.error()));
  d.ReceivedAt = *at;
  // NULL means there is no acknowledgement, and AcknowledgedAt is then left alone.
  if (acknowledged) {
    auto ack = ParseRFC3339(*acknowledged);
    if (!ack) return Fail(Wrap("parse delivery sync diagnostic acknowledged_at", ack.error()));
    d.AcknowledgedAt = *ack;
  }
  return Ok();
}

}  // namespace sync_diagnostic_reader

namespace sdr = sync_diagnostic_reader;

// The order version decides first, then the sequences and the generation; the time only breaks
// ties among those. Compared as text, 09:00:00.5Z would sort before 09:00:00Z, since a dot is
// below Z, hence the conversion to an instant. The id columns at the end keep the choice definite
// when all else is equal.
Result<app::SyncDiagnostic> SyncDiagnosticStore::GetLatestSyncDiagnostic(const Context& ctx,
                                                                         std::string_view restaurant_id,
                                                                         std::string_view delivery_order_id) {
  // Stored times drop trailing zeros: received_at is ordered as an instant.
  NORVA_TRY(std::vector<app::SyncDiagnostic> rows,
            sqlite::QueryAll<app::SyncDiagnostic>(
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

// The tuple compared with the cursor and the final ORDER BY name the same columns in the same
// order, all descending, which is why later rows are the smaller ones. The two must change
// together with the cursor's fields, or pages would skip or repeat entries.
Result<app::SyncDiagnosticPage> SyncDiagnosticStore::ListSyncDiagnostics(const Context& ctx,
                                                                         std::string_view restaurant_id,
                                                                         std::string_view delivery_order_id,
                                                                         int limit, std::string_view cursor) {
  // The trimming below relies on this: with a limit of 0, one fetched row would count as more, the
  // list would be cut to nothing and rows.back() would have no element.
  if (limit < 1 || limit > 200) return Fail(Error(domainerror::kErrInvalidDomainOperation));
  // Decoding takes the restaurant and order too, so a cursor issued for another order is refused.
  // An empty text means the first page.
  NORVA_TRY(std::optional<app::SyncDiagnosticCursor> after,
            app::DecodeSyncDiagnosticCursor(cursor, restaurant_id, delivery_order_id));
  // Without a cursor these defaults are still bound, but ?3 = 0 makes the condition true whatever
  // they hold.
  const app::SyncDiagnosticCursor c = after.value_or(app::SyncDiagnosticCursor{});
  // One entry per (tenant, server, integration, node, generation, version): its row of the highest
  // sequences. Rows after the cursor compare as tuples, numbers as numbers and texts by their bytes.
  NORVA_TRY(std::vector<app::SyncDiagnostic> rows,
            sqlite::QueryAll<app::SyncDiagnostic>(
                *db_, ctx,
                "SELECT " + std::string(sdr::kColumns) + " FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY "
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
  if (rows.empty() && !after) return Fail(Error(domainerror::kErrNotFound));
  app::SyncDiagnosticPage page;
  // One row beyond the limit was asked for. With a limit of 2, a third row proves that another
  // page exists; it is dropped here and comes back as the first entry of that page.
  const bool more = static_cast<int>(rows.size()) > limit;
  if (more) rows.resize(static_cast<std::size_t>(limit));
  if (more) {
    // Read after the trim, so the cursor names the last entry shown. Built from the extra row it
    // would lose that entry, because the next page starts strictly after the cursor. It must also
    // be encoded before rows is moved away, as last refers into it.
    const app::SyncDiagnostic& last = rows.back();
    page.NextCursor = app::EncodeSyncDiagnosticCursor({last.RestaurantID, last.DeliveryOrderID,
                                                       last.SourceOrderVersion, last.AssignmentGeneration,
                                                       last.TargetNodeID, last.TenantID, last.ServerID,
                                                       last.IntegrationID});
  }
  page.Items = std::move(rows);
  return page;
}

}  // namespace norva::delivery::store
