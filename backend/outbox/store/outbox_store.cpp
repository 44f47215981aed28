// The outbox store's SQL: the local event journal, the producer sequence, the sync outbox and the
// recovery audit.

#include <algorithm>

#include <fmt/format.h>

#include "backend/outbox/store/local_event_page_sql.h"
#include "backend/outbox/store/local_event_rows.h"
#include "backend/outbox/store/repository.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "common/platform/base/strings.h"

namespace norva::outbox::store {

namespace outbox_store {

using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;
using exchange::LocalEvent;
using exchange::OutboxMessage;
using exchange::OutboxRecoveryAudit;

// Column lists in table order, shared by every read of the table.
#define NORVA_OUTBOX_STORE_EVENT_COLUMNS NORVA_LOCAL_EVENT_COLUMNS
// The 29 columns are bound by position in three places that must change together: ScanOutbox, the
// argument list in CreateOutboxMessage and the placeholders of its two inserts. sequence_no has to
// stay third, because the numbering insert puts its COALESCE expression at that place.
#define NORVA_OUTBOX_STORE_OUTBOX_COLUMNS                                                                     \
  "id, command_id, sequence_no, origin, restaurant_id, device_id, node_device_id, client_device_id, "         \
  "actor_employee_id, session_id, aggregate_type, aggregate_id, command_type, sync_direction, payload_json, " \
  "status, attempts, next_retry_at, locked_at, locked_by, sent_at, last_error, created_at, updated_at, "      \
  "producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex, event_id"
// Thirteen columns, in the order in which ScanAudit reads them and CreateOutboxRecoveryAudit binds
// them. A new column needs a change in all three places.
#define NORVA_OUTBOX_STORE_AUDIT_COLUMNS                                                                 \
  "command_id, producer_id, producer_epoch_id, producer_sequence, event_id, outbox_id, node_device_id, " \
  "restaurant_id, actor_employee_id, session_id, reason, result, created_at"

// List reads take at most 500 rows; a limit outside 1..500 counts as 100.
int ListLimit(int limit) { return limit >= 1 && limit <= 500 ? limit : 100; }

// Empty text and non-positive sequences are stored as NULL.
sqldb::Arg NullUnlessPositive(std::int64_t n) { return n > 0 ? sqldb::Arg(n) : sqldb::Arg(); }

// Exactly 64 hexadecimal digits, either case.
bool IsSHA256Hex(std::string_view text) {
  // The length is tested first because all_of is true for an empty range: without it, empty text
  // would pass as a hash. 63 or 65 valid digits fail as well.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Gives the journal scan the same shape as ScanOutbox and ScanAudit, so that it can be passed as a
// function for either a single sqldb::Row or the sqldb::Rows of a list read.
template <class Source>
Status ScanEvent(Source& source, LocalEvent& e) {
  return ScanLocalEvent(source, e);
}

// Reads one row selected with NORVA_OUTBOX_STORE_OUTBOX_COLUMNS. Scan fills its targets by
// position, so two swapped targets of the same type would exchange their values without an error.
template <class Source>
Status ScanOutbox(Source& source, OutboxMessage& m) {
  // These columns can hold NULL, so they are read into optionals first and turned into the
  // message's own fields after the scan has succeeded.
  std::optional<std::string> next_retry_at, locked_at, sent_at, producer_id, producer_epoch_id, payload_sha256_hex,
      event_id;
  std::optional<std::int64_t> producer_sequence;
  std::string created_at, updated_at;
  NORVA_TRY_VOID(source.Scan(m.ID, m.CommandID, m.SequenceNo, m.Origin, m.RestaurantID, m.DeviceID, m.NodeDeviceID,
                             m.ClientDeviceID, m.ActorEmployeeID, m.SessionID, m.AggregateType, m.AggregateID,
                             m.CommandType, m.SyncDirection, m.PayloadJSON, m.Status, m.Attempts, next_retry_at,
                             locked_at, m.LockedBy, sent_at, m.LastError, created_at, updated_at, producer_id,
                             producer_epoch_id, producer_sequence, payload_sha256_hex, event_id));
  // These three times stay optional in the message because their absence has a meaning: a row
  // without next_retry_at, for example, is due at once for ClaimPendingOutbox. The creation and
  // update times below are plain values.
  m.NextRetryAt = sqlite::TimePtr(next_retry_at);
  m.LockedAt = sqlite::TimePtr(locked_at);
  m.SentAt = sqlite::TimePtr(sent_at);
  m.CreatedAt = sqlite::ParseDBTime(created_at);
  m.UpdatedAt = sqlite::ParseDBTime(updated_at);
  // NULL comes back as empty text or 0, the reverse of NullIfEmpty and NullUnlessPositive in
  // CreateOutboxMessage, so a row without producer data reads back the way it was given.
  m.ProducerID = producer_id.value_or("");
  m.ProducerEpochID = producer_epoch_id.value_or("");
  m.ProducerSequence = producer_sequence.value_or(0);
  m.PayloadSHA256Hex = payload_sha256_hex.value_or("");
  m.EventID = event_id.value_or("");
  return Ok();
}

// Reads one row selected with NORVA_OUTBOX_STORE_AUDIT_COLUMNS. Only created_at needs a
// conversion; the other twelve values go straight into the record.
template <class Source>
Status ScanAudit(Source& source, OutboxRecoveryAudit& a) {
  std::string created_at;
  NORVA_TRY_VOID(source.Scan(a.CommandID, a.ProducerID, a.ProducerEpochID, a.ProducerSequence, a.EventID, a.OutboxID,
                             a.NodeDeviceID, a.RestaurantID, a.ActorEmployeeID, a.SessionID, a.Reason, a.Result,
                             created_at));
  a.CreatedAt = sqlite::ParseDBTime(created_at);
  return Ok();
}

// One row read with scan; no row is kErrNotFound, other errors are normalised.
template <class T, class ScanFn>
Result<T> QueryOne(sqldb::Runner& runner, const Context& ctx, std::string_view sql, const sqldb::Args& args,
                   ScanFn scan) {
  // Nothing is checked here: a failed query and a missing row both show up when the row is
  // scanned, so the one check on the scan covers both.
  sqldb::Row row = runner.QueryRowContext(ctx, sql, args);
  T item{};
  NORVA_TRY_VOID(sqlite::NormalizeErr(scan(row, item)));
  return item;
}

// For statements that return one integer in one row. COUNT(*) without GROUP BY gives a row even
// for an empty table, so an empty table counts as 0 and not as kErrNotFound.
Result<std::int64_t> Count(sqldb::Runner& runner, const Context& ctx, std::string_view sql) {
  std::int64_t n = 0;
  NORVA_TRY_VOID(sqlite::NormalizeErr(runner.QueryRowContext(ctx, sql).Scan(n)));
  return n;
}

}  // namespace outbox_store

// ---------------------------------------------------------------------------------------------
// Local event journal

Status Repository::CreateLocalEvent(const Context& ctx, exchange::LocalEvent& event) {
  // The default is written into the caller's event, so after the call it holds the same node as
  // the row. Lookups that match on node_device_id, such as FindCommandLocalEvent, depend on the
  // column being filled.
  if (event.NodeDeviceID.empty()) event.NodeDeviceID = event.DeviceID;
  const std::string occurred_at = sqlite::DBTime(event.OccurredAt);  // usually also the creation time
  // The 21 values stand in the order of NORVA_LOCAL_EVENT_COLUMNS. The producer fields and the
  // hash become NULL when they are not set, which ScanLocalEvent turns back into empty text or 0.
  return sqlite::Exec(
                                   execer(ctx), ctx,
                                   "INSERT INTO local_event_log (" NORVA_OUTBOX_STORE_EVENT_COLUMNS
                                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                   {event.ID,
                                    event.EventID,
                                    event.CommandID,
                                    event.EnvelopeVersion,
                                    event.EventType,
                                    event.AggregateType,
                                    event.AggregateID,
                                    event.RestaurantID,
                                    event.DeviceID,
                                    event.NodeDeviceID,
                                    event.ClientDeviceID,
                                    event.ShiftID,
                                    event.ActorEmployeeID,
                                    event.SessionID,
                                    event.PayloadJSON,
                                    occurred_at,
                                    event.CreatedAt == event.OccurredAt ? occurred_at : sqlite::DBTime(event.CreatedAt),
                                    sqlite::NullIfEmpty(event.ProducerID),
                                    sqlite::NullIfEmpty(event.ProducerEpochID),
                                    outbox_store::NullUnlessPositive(event.ProducerSequence),
                                    sqlite::NullIfEmpty(event.PayloadSHA256Hex)});
}

// The newest-first page of the journal: local_event_page_sql.h says how it is read.
Result<std::vector<exchange::LocalEvent>> Repository::ListLocalEvents(const Context& ctx, int limit,
                                                                      std::string_view event_type) {
  // A type of nothing but blanks counts as no filter. The result is a view into the caller's text,
  // so no copy is made.
  const std::string_view type = TrimSpace(event_type);
  // Newest first by instant: the stored text drops trailing zeros of the fraction, so its text order
  // is not the time order within a second.
  if (type.empty()) {
    return sqlite::QueryAll<exchange::LocalEvent>(queryer(ctx), ctx, kNewestLocalEventsSQL,
                                                  {outbox_store::ListLimit(limit)},
                                                  outbox_store::ScanEvent<sqldb::Rows>);
  }
  // The limit is bound first and the type second, so the statement's parameters have to keep that
  // order.
  return sqlite::QueryAll<exchange::LocalEvent>(queryer(ctx), ctx, kNewestLocalEventsOfTypeSQL,
                                                {outbox_store::ListLimit(limit), type},
                                                outbox_store::ScanEvent<sqldb::Rows>);
}

// Reads the journal forward from a row number in short heads instead of whole events. The limit
// follows ListLimit, so a request for 1000 heads yields at most 100, not 500; a caller that pages
// has to go on from the rows it really received.
Result<std::vector<exchange::LocalEventHead>> Repository::ListLocalEventHeadsAfter(const Context& ctx,
                                                                                  std::int64_t after_row, int limit) {
  return sqlite::QueryAll<exchange::LocalEventHead>(
      queryer(ctx), ctx, kLocalEventHeadsAfterSQL, {after_row, outbox_store::ListLimit(limit)},
      [](sqldb::Rows& rows, exchange::LocalEventHead& head) {
        // The four targets follow the select list of kLocalEventHeadsAfterSQL; a change to one
        // needs the same change to the other.
        return rows.Scan(head.Row, head.ID, head.EventType, head.AggregateID);
      });
}

// Finds an event by the producer, epoch and number it was written with. CreateLocalEvent stores a
// non-positive number as NULL, and NULL equals nothing in SQL, so asking for 0 does not find the
// events that have no number but ends in kErrNotFound.
Result<exchange::LocalEvent> Repository::GetLocalEventByProducerSequence(const Context& ctx,
                                                                         std::string_view producer_id,
                                                                         std::string_view producer_epoch_id,
                                                                         std::int64_t producer_sequence) {
  return outbox_store::QueryOne<exchange::LocalEvent>(
      queryer(ctx), ctx,
      "SELECT " NORVA_OUTBOX_STORE_EVENT_COLUMNS
      " FROM local_event_log WHERE producer_id = ? AND producer_epoch_id = ? AND "
      "producer_sequence = ?",
      {TrimSpace(producer_id), TrimSpace(producer_epoch_id), producer_sequence}, outbox_store::ScanEvent<sqldb::Row>);
}

// The same lookup, held to one restaurant and one node. An event that exists under another
// restaurant or node gives kErrNotFound, exactly like one that does not exist, so the caller
// cannot tell the two cases apart.
Result<exchange::LocalEvent> Repository::GetLocalEventByProducerSequenceForScope(
    const Context& ctx, std::string_view restaurant_id, std::string_view node_device_id, std::string_view producer_id,
    std::string_view producer_epoch_id, std::int64_t producer_sequence) {
  return outbox_store::QueryOne<exchange::LocalEvent>(
      queryer(ctx), ctx,
      "SELECT " NORVA_OUTBOX_STORE_EVENT_COLUMNS
      " FROM local_event_log WHERE restaurant_id = ? AND node_device_id = ? AND "
      "producer_id = ? AND producer_epoch_id = ? AND producer_sequence = ?",
      {TrimSpace(restaurant_id), TrimSpace(node_device_id), TrimSpace(producer_id), TrimSpace(producer_epoch_id),
       producer_sequence},
      outbox_store::ScanEvent<sqldb::Row>);
}

// Looks for the event that a command has already written for one aggregate. All six key fields
// must match as given, without trimming. The key needs the node as stored: where an event came in
// without one, CreateLocalEvent put its device id there.
Result<exchange::LocalEvent> Repository::FindCommandLocalEvent(const Context& ctx,
                                                               const exchange::CommandEventKey& key) {
  return outbox_store::QueryOne<exchange::LocalEvent>(
      queryer(ctx), ctx,
      "SELECT " NORVA_OUTBOX_STORE_EVENT_COLUMNS
      " FROM local_event_log WHERE command_id = ? AND event_type = ? AND aggregate_type = ? AND aggregate_id = ? "
      "AND restaurant_id = ? AND node_device_id = ? LIMIT 1",
      {key.CommandID, key.EventType, key.AggregateType, key.AggregateID, key.RestaurantID, key.NodeDeviceID},
      outbox_store::ScanEvent<sqldb::Row>);
}

// All three filters are exact matches on the text as given. An empty event_type is not a wildcard
// here, unlike in ListLocalEvents, where it selects every type.
Result<std::vector<exchange::LocalEvent>> Repository::ListLocalEventsByActor(const Context& ctx,
                                                                             std::string_view restaurant_id,
                                                                             std::string_view actor_employee_id,
                                                                             std::string_view event_type, int limit) {
  return sqlite::QueryAll<exchange::LocalEvent>(
      queryer(ctx), ctx,
      "SELECT " NORVA_OUTBOX_STORE_EVENT_COLUMNS
      " FROM local_event_log WHERE restaurant_id = ? AND actor_employee_id = ? AND event_type = ?"
      " ORDER BY occurred_at DESC, id DESC LIMIT ?",
      {restaurant_id, actor_employee_id, event_type, outbox_store::ListLimit(limit)},
      outbox_store::ScanEvent<sqldb::Rows>);
}

Result<std::int64_t> Repository::CountLocalEvents(const Context& ctx) {
  return outbox_store::Count(queryer(ctx), ctx, "SELECT COUNT(*) FROM local_event_log");
}

// ---------------------------------------------------------------------------------------------
// Producer sequence

Status Repository::EnsureEdgeSyncProducer(const Context& ctx, std::string_view node_device_id,
                                          std::string_view epoch_id, std::string_view now) {
  // The trimmed node id serves both as producer_id and as node_device_id in the row, which is why
  // AllocateEdgeSyncSequence can find the producer with the node id alone.
  const std::string_view node = TrimSpace(node_device_id);
  const std::string_view epoch = TrimSpace(epoch_id);
  // Checked before the insert, so a call with a blank node, epoch or time leaves no half-filled
  // producer behind. Blanks around the text count as empty.
  if (node.empty() || epoch.empty() || TrimSpace(now).empty()) {
    return Fail(domainerror::kErrInvalidDomainOperation,
                "edge sync producer requires node_device_id, epoch_id and time");
  }
  // An existing producer keeps its epoch and its counter.
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO edge_sync_producer (producer_id, node_device_id, epoch_id, last_sequence_no, created_at, "
      "updated_at) VALUES (?, ?, ?, 0, ?, ?) ON CONFLICT(producer_id) DO NOTHING",
      {node, node, epoch, now, now});
}

// Takes the next number of a node's producer. EnsureEdgeSyncProducer must have created the row
// before; it starts the counter at 0, so the first allocation returns 1, the lowest number
// CreateOutboxMessage accepts for an edge-to-cloud row.
Result<exchange::EdgeSyncSequenceAllocation> Repository::AllocateEdgeSyncSequence(const Context& ctx,
                                                                                  std::string_view node_device_id,
                                                                                  std::string_view now) {
  const std::string_view node = TrimSpace(node_device_id);
  if (node.empty()) return Fail(domainerror::kErrInvalidDomainOperation, "edge sync sequence requires node_device_id");
  // One increment-and-return statement inside the caller's transaction: a rolled-back command gives
  // its number back, and no two commands receive the same one.
  exchange::EdgeSyncSequenceAllocation a;
  // The update goes through execer because it writes, although it is read like a query: RETURNING
  // hands back the row after the increment. With last_sequence_no at 41, the row then holds 42 and
  // the caller receives 42.
  Status s = execer(ctx)
                 .QueryRowContext(ctx,
                                  "UPDATE edge_sync_producer SET last_sequence_no = last_sequence_no + 1, "
                                  "updated_at = ? WHERE producer_id = ? AND node_device_id = ? "
                                  "RETURNING producer_id, epoch_id, last_sequence_no",
                                  {now, node, node})
                 .Scan(a.ProducerID, a.ProducerEpochID, a.ProducerSequence);
  // If the node has no producer row, the update changes nothing and returns no row. That comes out
  // here as an error instead of an allocation with number 0.
  if (!s) return Fail(sqlite::NormalizeErr(s.error()));
  return a;
}

// ---------------------------------------------------------------------------------------------
// Outbox rows

Status Repository::CreateOutboxMessage(const Context& ctx, exchange::OutboxMessage& message) {
  // Like the direction and the sequence number below, this default is written into the caller's
  // message, so that the message matches the stored row after a successful call.
  if (message.NodeDeviceID.empty()) message.NodeDeviceID = message.DeviceID;
  // A direction given by the caller is kept; only an empty one is derived. This has to come before
  // the next check, because a derived edge_to_cloud direction brings the same producer
  // requirements as a given one.
  if (message.SyncDirection.empty()) {
    message.SyncDirection =
        std::string(exchange::DirectionForOutbox(message.Origin, message.AggregateType, message.CommandType));
  }
  // Rows bound for the cloud are claimed in the order of producer, epoch and producer sequence, so
  // a row without them would have no defined place. Rows of other directions may leave these
  // fields empty, and they are then stored as NULL.
  if (message.SyncDirection == exchange::kDirectionEdgeToCloud) {
    if (TrimSpace(message.ProducerID).empty() || TrimSpace(message.ProducerEpochID).empty() ||
        message.ProducerSequence < 1 || !outbox_store::IsSHA256Hex(message.PayloadSHA256Hex)) {
      return Fail(domainerror::kErrInvalidDomainOperation,
                  "edge_to_cloud outbox requires producer_id, producer_epoch_id, producer_sequence and a "
                  "payload_sha256_hex of 64 hexadecimal digits");
    }
    // The producer's number replaces whatever sequence the caller set: with ProducerSequence 42
    // and SequenceNo 7, the row gets 42. As the number is at least 1 here, an edge-to-cloud row
    // takes the plain insert below.
    message.SequenceNo = message.ProducerSequence;
  }
  // Only rows of other directions can still fail here. 0 is allowed and means that the insert
  // chooses the number.
  if (message.SequenceNo < 0) {
    return Fail(domainerror::kErrInvalidDomainOperation, "outbox sequence_no must not be negative");
  }

  // Both times are usually the same instant: formatted once.
  const std::string created_at = sqlite::DBTime(message.CreatedAt);
  const std::string updated_at =
      message.UpdatedAt == message.CreatedAt ? created_at : sqlite::DBTime(message.UpdatedAt);
  // Both inserts share this list, so its order and its 29 values must fit both. A SequenceNo of 0
  // is bound as NULL, which makes the COALESCE of the numbering insert fall through to its
  // subquery.
  const sqldb::Args args{message.ID,
                         message.CommandID,
                         message.SequenceNo == 0 ? sqldb::Arg() : sqldb::Arg(message.SequenceNo),
                         message.Origin,
                         message.RestaurantID,
                         message.DeviceID,
                         message.NodeDeviceID,
                         message.ClientDeviceID,
                         message.ActorEmployeeID,
                         message.SessionID,
                         message.AggregateType,
                         message.AggregateID,
                         message.CommandType,
                         message.SyncDirection,
                         message.PayloadJSON,
                         message.Status,
                         message.Attempts,
                         sqlite::DBTimePtr(message.NextRetryAt),
                         sqlite::DBTimePtr(message.LockedAt),
                         message.LockedBy,
                         sqlite::DBTimePtr(message.SentAt),
                         message.LastError,
                         created_at,
                         updated_at,
                         sqlite::NullIfEmpty(message.ProducerID),
                         sqlite::NullIfEmpty(message.ProducerEpochID),
                         outbox_store::NullUnlessPositive(message.ProducerSequence),
                         sqlite::NullIfEmpty(message.PayloadSHA256Hex),
                         sqlite::NullIfEmpty(message.EventID)};

  // A given sequence number (every edge-to-cloud row's) is stored as it stands: a plain insert, with
  // nothing to read back.
  if (message.SequenceNo > 0) {
    // The message already holds the stored number, so it needs no update after this insert.
    return sqlite::Exec(execer(ctx), ctx,
                        "INSERT INTO \"pos_sync_outbox\" (" NORVA_OUTBOX_STORE_OUTBOX_COLUMNS
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        args);
  }

  // Sequence number 0: the next after the highest in the table, whatever its direction. The highest is
  // read from the (status, sequence_no) index one status at a time (a row has one of five): five seeks
  // instead of a walk over the whole index, which grows with the outbox.
  std::int64_t stored_sequence = 0;
  // MAX skips the NULL of a status without rows. With 12 as the highest pending number, 40 as the
  // highest sent one and no other rows, the new row gets 41; in an empty table it gets 1. A
  // further status would need its own branch here, or its numbers would be left out and could be
  // given again. Choosing and inserting in one statement leaves no gap in which another writer
  // could take the same number.
  Status s =
      execer(ctx)
          .QueryRowContext(
              ctx,
              "INSERT INTO \"pos_sync_outbox\" (" NORVA_OUTBOX_STORE_OUTBOX_COLUMNS
              ") VALUES (?, ?, COALESCE(?, (SELECT COALESCE(MAX(highest), 0) + 1 FROM ("
              "SELECT MAX(sequence_no) AS highest FROM \"pos_sync_outbox\" WHERE status = 'pending' UNION ALL "
              "SELECT MAX(sequence_no) FROM \"pos_sync_outbox\" WHERE status = 'processing' UNION ALL "
              "SELECT MAX(sequence_no) FROM \"pos_sync_outbox\" WHERE status = 'sent' UNION ALL "
              "SELECT MAX(sequence_no) FROM \"pos_sync_outbox\" WHERE status = 'failed' UNION ALL "
              "SELECT MAX(sequence_no) FROM \"pos_sync_outbox\" WHERE status = 'suspended'))), "
              "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING sequence_no",
              args)
          .Scan(stored_sequence);
  // On failure the message keeps SequenceNo 0, so a repeated call asks for a new number again. The
  // node and direction filled in above stay set.
  if (!s) return Fail(sqlite::NormalizeErr(s.error()));
  message.SequenceNo = stored_sequence;
  return Ok();
}

Result<exchange::OutboxMessage> Repository::GetOutboxByID(const Context& ctx, std::string_view id) {
  return outbox_store::QueryOne<exchange::OutboxMessage>(
      queryer(ctx), ctx, "SELECT " NORVA_OUTBOX_STORE_OUTBOX_COLUMNS " FROM \"pos_sync_outbox\" WHERE id = ?", {id},
      outbox_store::ScanOutbox<sqldb::Row>);
}

// Rows created without an event id hold NULL in this column, which no comparison with = matches,
// so they cannot be found this way.
Result<exchange::OutboxMessage> Repository::GetOutboxByEventID(const Context& ctx, std::string_view event_id) {
  return outbox_store::QueryOne<exchange::OutboxMessage>(
      queryer(ctx), ctx, "SELECT " NORVA_OUTBOX_STORE_OUTBOX_COLUMNS " FROM \"pos_sync_outbox\" WHERE event_id = ?",
      {TrimSpace(event_id)}, outbox_store::ScanOutbox<sqldb::Row>);
}

// Takes the same three-part key as RetryOutboxByProducerSequence, so a caller can look at a row
// and then retry exactly that one. Both trim the producer and the epoch but not the number.
Result<exchange::OutboxMessage> Repository::GetOutboxByProducerSequence(const Context& ctx,
                                                                        std::string_view producer_id,
                                                                        std::string_view producer_epoch_id,
                                                                        std::int64_t producer_sequence) {
  return outbox_store::QueryOne<exchange::OutboxMessage>(
      queryer(ctx), ctx,
      "SELECT " NORVA_OUTBOX_STORE_OUTBOX_COLUMNS
      " FROM \"pos_sync_outbox\" WHERE producer_id = ? AND producer_epoch_id = ? AND "
      "producer_sequence = ?",
      {TrimSpace(producer_id), TrimSpace(producer_epoch_id), producer_sequence}, outbox_store::ScanOutbox<sqldb::Row>);
}

// One command can have several rows. The one with the lowest sequence_no is returned, and id
// decides between equal numbers, so repeated calls give the same row as long as the table does not
// change.
Result<exchange::OutboxMessage> Repository::GetOutboxByCommandID(const Context& ctx, std::string_view command_id) {
  return outbox_store::QueryOne<exchange::OutboxMessage>(
      queryer(ctx), ctx,
      "SELECT " NORVA_OUTBOX_STORE_OUTBOX_COLUMNS
      " FROM \"pos_sync_outbox\" WHERE command_id = ? ORDER BY sequence_no, id LIMIT 1",
      {command_id}, outbox_store::ScanOutbox<sqldb::Row>);
}

// Lowest sequence number first, across all directions and statuses. With more rows than the limit,
// the highest numbers are the ones left out.
Result<std::vector<exchange::OutboxMessage>> Repository::ListOutbox(const Context& ctx, int limit) {
  return sqlite::QueryAll<exchange::OutboxMessage>(
      queryer(ctx), ctx,
      "SELECT " NORVA_OUTBOX_STORE_OUTBOX_COLUMNS " FROM \"pos_sync_outbox\" ORDER BY sequence_no, id LIMIT ?",
      {outbox_store::ListLimit(limit)}, outbox_store::ScanOutbox<sqldb::Rows>);
}

// Highest sequence number first, the reverse of ListOutbox, so the limit keeps the latest rows of
// the type.
Result<std::vector<exchange::OutboxMessage>> Repository::ListOutboxByCommandType(const Context& ctx,
                                                                                 std::string_view command_type,
                                                                                 int limit) {
  return sqlite::QueryAll<exchange::OutboxMessage>(queryer(ctx), ctx,
                                                   "SELECT " NORVA_OUTBOX_STORE_OUTBOX_COLUMNS
                                                   " FROM \"pos_sync_outbox\" WHERE command_type = ? "
                                                   "ORDER BY sequence_no DESC, id DESC LIMIT ?",
                                                   {command_type, outbox_store::ListLimit(limit)},
                                                   outbox_store::ScanOutbox<sqldb::Rows>);
}

// Puts the status together from three reads: the edge-to-cloud rows counted by status, the lowest
// pending producer sequence, and the latest cloud version applied on this side. The first two
// leave out rows of other directions; the third reads a different table. An error in one of them
// fails the whole call, so no partly filled status is returned.
Result<exchange::SyncStatus> Repository::GetSyncStatus(const Context& ctx) {
  exchange::SyncStatus status;
  {
    // The inner block ends the life of the result set before the next two queries run.
    NORVA_TRY(sqldb::Rows rows, queryer(ctx).QueryContext(ctx,
                                                          "SELECT status, COUNT(*) FROM \"pos_sync_outbox\" "
                                                          "WHERE sync_direction = 'edge_to_cloud' GROUP BY status"));
    while (rows.Next()) {
      std::string name;
      std::int64_t n = 0;
      if (Status s = rows.Scan(name, n); !s) {
        rows.Close();
        return Fail(s.error());
      }
      // GROUP BY returns no row for a status that has none, so that field keeps its initial value.
      if (name == exchange::kOutboxPending) status.Pending = n;
      if (name == exchange::kOutboxProcessing) status.Processing = n;
      if (name == exchange::kOutboxSent) status.Sent = n;
      if (name == exchange::kOutboxFailed) status.Failed = n;
      if (name == exchange::kOutboxSuspended) status.Suspended = n;
      // Added for each group, whatever its name, so a status that matches none of the five names
      // would still count in the total. 3 pending, 1 failed and 10 sent rows give 14.
      status.Total += n;
    }
    // Next also returns false when reading breaks off, so the error has to be asked for after the
    // loop. Otherwise counts from half a result would look complete.
    Status done = rows.Err();
    rows.Close();
    if (!done) return Fail(done.error());
  }
  // MIN over no rows still returns one row, holding NULL. The optional therefore stays empty when
  // nothing is pending, and that is not treated as an error.
  std::optional<std::int64_t> oldest;
  if (Status s = queryer(ctx)
                     .QueryRowContext(ctx,
                                      "SELECT MIN(producer_sequence) FROM \"pos_sync_outbox\" "
                                      "WHERE sync_direction = 'edge_to_cloud' AND status = 'pending'")
                     .Scan(oldest);
      !s) {
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  status.OldestPendingSequenceNo = oldest;
  // COALESCE turns "nothing applied yet" into version 0.
  if (Status s = queryer(ctx)
                     .QueryRowContext(ctx,
                                      "SELECT COALESCE(MAX(last_cloud_version), 0) FROM cloud_master_sync_state "
                                      "WHERE direction = 'cloud_to_edge' AND status = 'applied'")
                     .Scan(status.LastCloudVersion);
      !s) {
    return Fail(sqlite::NormalizeErr(s.error()));
  }
  return status;
}

Result<std::int64_t> Repository::CountOutbox(const Context& ctx) {
  return outbox_store::Count(queryer(ctx), ctx, "SELECT COUNT(*) FROM \"pos_sync_outbox\"");
}

// Everything not yet sent to the cloud counts, including failed and suspended rows that no sender
// will pick up until they are retried.
Result<std::int64_t> Repository::CountUnsentOutbox(const Context& ctx) {
  return outbox_store::Count(queryer(ctx), ctx, kUnsentOutboxCountSQL);
}

// Only pending and processing rows are looked at, so the age can be 0 while CountUnsentOutbox is
// above 0, for example when all unsent rows are suspended. julianday counts in days, so the
// difference is multiplied by 86400: a row created half a day ago gives 43200.
Result<double> Repository::OldestWaitingOutboxAgeSeconds(const Context& ctx) {
  double age_seconds = 0;
  NORVA_TRY_VOID(queryer(ctx).QueryRowContext(ctx, kOldestWaitingOutboxAgeSQL).Scan(age_seconds));
  return age_seconds;
}

// ---------------------------------------------------------------------------------------------
// Operator retries

Result<std::int64_t> Repository::RetryFailedOutbox(const Context& ctx, std::string_view now) {
  // Applies to every failed or suspended row, whatever its direction or producer. Setting attempts
  // to 0 gives the row its full number of tries again; otherwise the next failure could suspend it
  // at once. Clearing next_retry_at makes it due immediately. The sequence numbers stay, so the
  // rows keep their place in the sending order.
  return sqlite::ExecChanged(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'pending', attempts = 0, next_retry_at = NULL, locked_at = NULL, "
      "locked_by = NULL, last_error = NULL, updated_at = ? WHERE status IN ('failed', 'suspended')",
      {now});
}

Result<std::int64_t> Repository::RetryOutboxByProducerSequence(const Context& ctx, std::string_view producer_id,
                                                               std::string_view producer_epoch_id,
                                                               std::int64_t producer_sequence, std::string_view now) {
  // The status condition keeps the retry away from rows that are pending, already sent or held by
  // a sender. For those, as for an unknown key, the result is 0 changed rows and not an error.
  return sqlite::ExecChanged(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'pending', attempts = 0, next_retry_at = NULL, locked_at = NULL, "
      "locked_by = NULL, last_error = NULL, updated_at = ? WHERE producer_id = ? AND producer_epoch_id = ? AND "
      "producer_sequence = ? AND status IN ('failed', 'suspended')",
      {now, TrimSpace(producer_id), TrimSpace(producer_epoch_id), producer_sequence});
}

// ---------------------------------------------------------------------------------------------
// The sender's lease

Result<std::vector<exchange::OutboxMessage>> Repository::ClaimPendingOutbox(const Context& ctx, int limit,
                                                                            std::string_view locked_by,
                                                                            std::string_view now) {
  // One statement selects and leases, so two senders never hold the same row. Due times compare as
  // instants: ".5Z" is before ".50001Z" although it sorts after it as text.
  auto claimed = sqlite::QueryAll<exchange::OutboxMessage>(
      execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'processing', locked_at = ?, locked_by = ?, updated_at = ? "
      "WHERE id IN (SELECT id FROM \"pos_sync_outbox\" WHERE sync_direction = 'edge_to_cloud' "
      "AND status = 'pending' AND (next_retry_at IS NULL OR norva_instant(next_retry_at) <= norva_instant(?)) "
      "ORDER BY producer_id, producer_epoch_id, producer_sequence LIMIT ?) "
      "RETURNING " NORVA_OUTBOX_STORE_OUTBOX_COLUMNS,
      {now, locked_by, now, now, outbox_store::ListLimit(limit)}, outbox_store::ScanOutbox<sqldb::Rows>);
  // From here on the rows are leased in the database. Each has to be settled by one of the Mark or
  // Suspend methods, or handed back by ReleaseProcessingOutbox; otherwise it stays in processing
  // until ReclaimStaleProcessingOutbox returns it.
  if (!claimed) return Fail(sqlite::NormalizeErr(claimed.error()));
  // The database returns updated rows in no set order.
  auto key = [](const exchange::OutboxMessage& m) { return m.ProducerID + '\0' + m.ProducerEpochID; };
  // The ORDER BY in the subquery only decides which rows fall within the limit. This sort gives
  // the result the same order, so the caller gets each producer's rows in ascending sequence.
  std::stable_sort(claimed->begin(), claimed->end(),
                   [&](const exchange::OutboxMessage& a, const exchange::OutboxMessage& b) {
                     // The zero character between producer and epoch keeps different pairs apart:
                     // without it, "ab" with "c" and "a" with "bc" would give the same key and
                     // their sequences would be mixed.
                     const std::string ka = key(a), kb = key(b);
                     if (ka != kb) return ka < kb;
                     // Compared as numbers, so 9 comes before 10.
                     return a.ProducerSequence < b.ProducerSequence;
                   });
  return claimed;
}

Result<std::int64_t> Repository::ReleaseProcessingOutbox(const Context& ctx, std::string_view locked_by,
                                                         std::string_view now) {
  // Returns only the rows leased under this name, so other senders keep theirs. attempts and
  // next_retry_at are not touched: the release uses up no try, and because the row was due when it
  // was claimed, it can be claimed again right away.
  return sqlite::ExecChanged(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'pending', locked_at = NULL, locked_by = NULL, updated_at = ? "
      "WHERE status = 'processing' AND locked_by = ?",
      {now, locked_by});
}

Result<std::int64_t> Repository::ReclaimStaleProcessingOutbox(const Context& ctx, std::string_view stale_before,
                                                              std::string_view now) {
  // Frees leases of any holder that were taken at or before stale_before; the caller works out
  // that limit from the lease time it allows. With 12:00:00 as the limit, a row locked at 11:59:58
  // goes back to pending and one locked at 12:00:01 stays. The times are compared as instants for
  // the same reason as in ClaimPendingOutbox. attempts stays as it was.
  return sqlite::ExecChanged(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'pending', locked_at = NULL, locked_by = NULL, updated_at = ? "
      "WHERE status = 'processing' AND locked_at IS NOT NULL AND norva_instant(locked_at) <= norva_instant(?)",
      {now, stale_before});
}

// ---------------------------------------------------------------------------------------------
// Settling an attempt

Status Repository::MarkOutboxSent(const Context& ctx, std::string_view id, std::string_view now) {
  // Clears the lease, the retry time and the last error together, so a sent row carries nothing
  // left over from earlier tries except attempts, which still shows how many were counted as
  // failed.
  return sqlite::ExecChangingRow(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'sent', sent_at = ?, updated_at = ?, locked_at = NULL, "
      "locked_by = NULL, next_retry_at = NULL, last_error = NULL WHERE id = ?",
      {now, now, id});
}

// The shared step behind MarkOutboxRetryableFailure and MarkOutboxFailed, which differ only in the
// status used within the maximum. With max_attempts 3, a row at attempts 2 goes to 3 and takes the
// given status; at attempts 3 it goes to 4, is suspended and loses its retry time. max_attempts is
// bound twice because both CASE expressions test it.
Status Repository::markAttemptFailed(const Context& ctx, std::string_view id, std::string_view error_text,
                                     const std::optional<std::string>& next_retry_at, std::string_view now,
                                     int max_attempts, std::string_view status_within_maximum) {
  // SET expressions read the row as it was, so attempts + 1 is the new count throughout.
  return sqlite::ExecChangingRow(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET "
      "status = CASE WHEN attempts + 1 > ? THEN 'suspended' ELSE ? END, "
      "next_retry_at = CASE WHEN attempts + 1 > ? THEN NULL ELSE ? END, "
      "attempts = attempts + 1, last_error = ?, updated_at = ?, locked_at = NULL, locked_by = NULL WHERE id = ?",
      {max_attempts, status_within_maximum, max_attempts, next_retry_at, error_text, now, id});
}

// Within the maximum the row goes back to pending, and ClaimPendingOutbox takes it again once
// next_retry_at has come. Without a retry time it is due at once.
Status Repository::MarkOutboxRetryableFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                              std::optional<std::string> next_retry_at, std::string_view now,
                                              int max_attempts) {
  return markAttemptFailed(ctx, id, error_text, next_retry_at, now, max_attempts, exchange::kOutboxPending);
}

// Within the maximum the row becomes failed, which ClaimPendingOutbox does not select, even when a
// retry time is stored. It goes out again only after one of the operator retries has set it to
// pending.
Status Repository::MarkOutboxFailed(const Context& ctx, std::string_view id, std::string_view error_text,
                                    std::optional<std::string> next_retry_at, std::string_view now, int max_attempts) {
  return markAttemptFailed(ctx, id, error_text, next_retry_at, now, max_attempts, exchange::kOutboxFailed);
}

Status Repository::SuspendOutboxMessage(const Context& ctx, std::string_view id, std::string_view reason,
                                        std::string_view now) {
  // Suspends the row whatever its number of attempts, and leaves that number as it is. The reason
  // takes the place of the last error. Like a row that has passed its maximum, it comes back
  // through the operator retries, which also clear the reason.
  return sqlite::ExecChangingRow(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'suspended', last_error = ?, next_retry_at = NULL, "
      "locked_at = NULL, locked_by = NULL, updated_at = ? WHERE id = ?",
      {reason, now, id});
}

// Cloud sync: the accepted rows of one answer in one statement (the ids travel as one JSON array, so
// the statement text stays fixed), and a failure of the way to the cloud that uses up no attempt.
Result<std::int64_t> Repository::MarkOutboxSentMany(const Context& ctx, const std::vector<std::string>& ids,
                                                    std::string_view now) {
  // The array is built by hand: the ids a and b"c become ["a","b\"c"]. No ids give [], from which
  // json_each yields no rows, so the update changes nothing and returns 0.
  std::string list = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) list += ',';
    list += '"';
    // The bytes are read as unsigned because plain char can be signed: the bytes of a non-ASCII
    // character would then be negative, fall below 0x20 and be escaped as control characters.
    for (unsigned char c : ids[i]) {
      if (c == '"' || c == '\\') {
        list += '\\';
        list += static_cast<char>(c);
      } else if (c < 0x20) {
        list += fmt::format("\\u{:04x}", c);
      } else {
        // All other bytes pass unchanged, so UTF-8 text stays as it is.
        list += static_cast<char>(c);
      }
    }
    list += '"';
  }
  list += ']';
  // Returns the number of rows changed, which is smaller than the number of ids when an id is
  // unknown or occurs twice, since IN matches a row once. The columns are set as in
  // MarkOutboxSent, and the two need to stay alike.
  return sqlite::ExecChanged(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'sent', sent_at = ?, updated_at = ?, locked_at = NULL, "
      "locked_by = NULL, next_retry_at = NULL, last_error = NULL WHERE id IN (SELECT value FROM json_each(?))",
      {now, now, list});
}

// For failures that are not the row's own fault, such as a lost connection. attempts is left
// alone, so a long outage cannot push rows over the maximum and suspend them. Unlike in the other
// failure methods, a retry time is required, which keeps the row from being claimed again at once.
Status Repository::MarkOutboxTransientFailure(const Context& ctx, std::string_view id, std::string_view error_text,
                                              std::string_view next_retry_at, std::string_view now) {
  return sqlite::ExecChangingRow(execer(ctx), ctx,
      "UPDATE \"pos_sync_outbox\" SET status = 'pending', next_retry_at = ?, last_error = ?, updated_at = ?, "
      "locked_at = NULL, locked_by = NULL WHERE id = ?",
      {next_retry_at, error_text, now, id});
}

// ---------------------------------------------------------------------------------------------
// Recovery audit

Status Repository::CreateOutboxRecoveryAudit(const Context& ctx, const exchange::OutboxRecoveryAudit& audit) {
  // Values are bound as given, without the change from empty to NULL that the outbox insert makes;
  // ScanAudit accordingly reads these columns without optionals.
  return sqlite::Exec(
      execer(ctx), ctx,
      "INSERT INTO edge_outbox_recovery_audit (" NORVA_OUTBOX_STORE_AUDIT_COLUMNS
      ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {audit.CommandID, audit.ProducerID, audit.ProducerEpochID, audit.ProducerSequence, audit.EventID, audit.OutboxID,
       audit.NodeDeviceID, audit.RestaurantID, audit.ActorEmployeeID, audit.SessionID, audit.Reason, audit.Result,
       sqlite::DBTime(audit.CreatedAt)});
}

// Tells whether a recovery command has already been recorded, and with what result. kErrNotFound
// means there is no audit row for that command id.
Result<exchange::OutboxRecoveryAudit> Repository::GetOutboxRecoveryAuditByCommandID(const Context& ctx,
                                                                                    std::string_view command_id) {
  return outbox_store::QueryOne<exchange::OutboxRecoveryAudit>(
      queryer(ctx), ctx,
      "SELECT " NORVA_OUTBOX_STORE_AUDIT_COLUMNS " FROM edge_outbox_recovery_audit WHERE command_id = ?",
      {TrimSpace(command_id)}, outbox_store::ScanAudit<sqldb::Row>);
}

#undef NORVA_OUTBOX_STORE_EVENT_COLUMNS
#undef NORVA_OUTBOX_STORE_OUTBOX_COLUMNS
#undef NORVA_OUTBOX_STORE_AUDIT_COLUMNS

}  // namespace norva::outbox::store
