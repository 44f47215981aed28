/*
 * Keeps the edge's journals of delivery commands, the results and projections they cause, and the
 * fences that close an assignment generation. Persist stores a command; RecordResult and
 * RecordProjection append numbered revisions in the caller's transaction; the pending listings
 * hand out what is not yet acknowledged, and the acknowledge methods mark it. ObserveFence stops
 * new commands of a generation, ConfirmFence closes it once everything is acknowledged, and
 * RecordAssignmentHint moves to a later generation only after that. Provider shipment facts and
 * amendment price approvals have tables of their own beside these journals.
 */
#include "backend/delivery/store/inbox_repository.h"

#include <optional>
#include <utility>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/tx/tx.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/raw_json.h"
#include "common/syncjson/delivery_canonical.h"

namespace norva::delivery::store {

namespace delivery_inbox_repository {

using domainerror::kErrDeliveryPriceComparisonChanged;
using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrExpectedVersionStale;
using domainerror::kErrIdempotencyKeyReused;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;
using domainerror::kErrStateTransitionNotAllowed;

// The four refusals used below: malformed arguments, a conflict with stored rows, a key or
// revision that comes again with other content, and a revision or base that is no longer the
// expected one. Callers tell them apart by the wrapped domain error, not by the detail text.
Error Invalid(std::string_view detail) { return Wrap(kErrInvalidDomainOperation, detail); }
Error Violation(std::string_view detail) { return Wrap(kErrDomainInvariantViolation, detail); }
Error Idempotency() { return Error(kErrIdempotencyKeyReused); }
Error Stale() { return Error(kErrExpectedVersionStale); }

// Guards the methods whose writes or checks hold only together with the caller's other statements.
// The runner carried by the context is the sign of an open transaction; without one the method
// refuses before it touches a row.
Status RequireTx(const Context& ctx) {
  if (tx::RunnerFromContext(ctx) == nullptr) return Fail(Invalid("the operation needs the caller's transaction"));
  return Ok();
}

// The reads that always use the handle: the caller's transaction would hold its only connection.
Status RequireNoTx(const Context& ctx) {
  if (tx::RunnerFromContext(ctx) != nullptr) return Fail(Invalid("the read runs outside any transaction"));
  return Ok();
}

// Both ends are included, so with max 50 the limits 1 and 50 pass. A limit of 0 is refused; it
// means neither "no limit" nor a default.
bool ValidLimit(int limit, int max) { return limit >= 1 && limit <= max; }

// A default-constructed Time counts as "not set". The writing methods test for it so that a
// forgotten time is refused instead of being stored as a real instant.
bool IsZero(Time t) { return t == Time{}; }

// Where the delivery order of inbox command i stands (inbox::OrderArrival), as SQL over the row i:
// the listing of waiting commands and the arrival of one command use the same two conditions.
// Refused: a create of the order came and its current result says the intake was rejected or
// expired, and no order was made of the delivery order.
constexpr char kOrderRefusedSQL[] =
    "(EXISTS (SELECT 1 FROM delivery_command_inbox c WHERE c.delivery_order_id = i.delivery_order_id "
    "AND c.command_type = 'delivery.create' AND c.result_revision > 0 "
    "AND json_extract(c.result_json, '$.intake_status') IN ('rejected', 'expired')) "
    "AND NOT EXISTS (SELECT 1 FROM system_delivery_order_creations s WHERE s.delivery_order_id = i.delivery_order_id))";
// Never came: no create of the order is in the inbox, and the command's generation has a fence, so the
// inbox takes no command of it any more.
constexpr char kOrderNeverCameSQL[] =
    "(NOT EXISTS (SELECT 1 FROM delivery_command_inbox c WHERE c.delivery_order_id = i.delivery_order_id "
    "AND c.command_type = 'delivery.create') "
    "AND EXISTS (SELECT 1 FROM delivery_command_fences f WHERE f.restaurant_id = i.restaurant_id "
    "AND f.target_node_id = i.target_node_id AND f.assignment_generation = i.assignment_generation))";

// The column order is the order in which ScanCommand reads. A column added or moved here needs the
// same change there, because the scan goes by position and not by name.
constexpr std::string_view kCommandColumns =
    "SELECT command_id, command_type, tenant_id, server_id, integration_id, delivery_order_id, restaurant_id, "
    "target_node_id, assignment_generation, expected_version, payload_hash, envelope_sha256, envelope_json, "
    "issued_at, expires_at, state FROM delivery_command_inbox ";

// Builds a command from one row of kCommandColumns. The times are stored as RFC 3339 text and
// parsed here, so a row with an unreadable time fails the read. The scan error goes through
// NormalizeErr; places that branch on sqldb::kErrNoRows test the raw error instead.
Result<inbox::DeliveryCommand> ScanCommand(sqldb::Row& row) {
  inbox::DeliveryCommand c;
  std::string issued, expires;
  NORVA_TRY_VOID(sqlite::NormalizeErr(row.Scan(c.CommandID, c.CommandType, c.TenantID, c.ServerID, c.IntegrationID,
                                               c.DeliveryOrderID, c.RestaurantID, c.TargetNodeID,
                                               c.AssignmentGeneration, c.ExpectedVersion, c.PayloadHash,
                                               c.EnvelopeSHA256, c.EnvelopeJSON, issued, expires, c.State)));
  NORVA_TRY(c.IssuedAt, ParseRFC3339(issued));
  NORVA_TRY(c.ExpiresAt, ParseRFC3339(expires));
  return c;
}

// An absent column gives an empty optional. A text that is present but does not parse is an error
// and is not taken for absent, so a damaged acknowledgement or decision time cannot pass as "not
// yet".
Result<std::optional<Time>> ParseOptionalTime(const std::optional<std::string>& text) {
  if (!text) return std::optional<Time>();
  NORVA_TRY(Time t, ParseRFC3339(*text));
  return std::optional<Time>(t);
}

// Reads the four columns both pending result listings select, in their order. AckedAt stays unset,
// which is right for these listings because they select only rows without an acknowledgement.
Status ScanResult(sqldb::Rows& rows, exchange::DeliveryResult& r) {
  return rows.Scan(r.CommandID, r.Revision, r.Hash, r.JSON);
}

// Reads the five columns of the two pending projection listings by position; their SELECT lists
// must keep this order.
Status ScanProjection(sqldb::Rows& rows, exchange::DeliveryProjection& p) {
  return rows.Scan(p.ProjectionID, p.DeliveryOrderID, p.Revision, p.Hash, p.JSON);
}

// GetPriceApproval scans these columns by position, so the list and that scan change together.
constexpr std::string_view kApprovalColumns =
    "SELECT command_id, delivery_order_id, restaurant_id, base_projection_id, base_projection_hash, comparison_hash, "
    "comparison_json, state, created_at, decided_at, decided_employee_id, reason "
    "FROM delivery_amendment_price_approvals ";

// FindExternalFulfillmentEvent scans these columns by position. reason_code may be NULL and is
// read through an optional there.
constexpr std::string_view kFactColumns =
    "SELECT command_id, delivery_order_id, integration_id, provider_id, merchant_account_id, external_event_id, "
    "payload_hash, shipment_key, kind, observed_version, occurred_at, disposition, reason_code, fulfillment_version, "
    "recorded_at FROM delivery_external_fulfillment_facts ";

}  // namespace delivery_inbox_repository

namespace dir = delivery_inbox_repository;

// db_ and tx_ work on the same database handle: db_ serves direct statements, tx_ the methods that
// wrap their own steps in a transaction.
InboxRepository::InboxRepository(std::shared_ptr<sqldb::Db> db) : db_(db), tx_(db, nullptr) {}

// Methods that may run inside a transaction take their statements from here, always with the
// context they were handed. Inside a WithinTx block that has to be the inner context c, since it
// is the one that carries the transaction. Methods that call RequireNoTx use db_ directly.
sqldb::Runner& InboxRepository::runner(const Context& ctx) const { return sqlite::StatementRunner(ctx, *db_); }

// ---- Command inbox -----------------------------------------------------------------------------

Result<inbox::PersistedCommand> InboxRepository::Persist(const Context& ctx, std::string_view envelope,
                                                         std::string_view restaurant_id,
                                                         std::string_view target_node_id,
                                                         std::int64_t assignment_generation, Time received_at) {
  // The parser gets the assignment the caller works for along with the text, and the row is later
  // filled only from the parsed command, not from these arguments.
  auto parsed = inbox::ParseDeliveryCommand(envelope, restaurant_id, target_node_id, assignment_generation);
  if (!parsed) {
    // Whatever the parser reports, the caller sees kErrInvalidDomainOperation: an error that
    // already is one passes unchanged, so it is not wrapped twice, and another is wrapped.
    if (Is(parsed.error(), dir::kErrInvalidDomainOperation)) return Fail(parsed.error());
    return Fail(Wrap(dir::kErrInvalidDomainOperation, parsed.error()));
  }
  if (dir::IsZero(received_at)) return Fail(dir::Invalid("received_at is not set"));
  const inbox::DeliveryCommand command = std::move(*parsed);
  // The fence check, the insert and the read-back share one transaction. Were they separate, a
  // fence could be observed between the check and the insert, and the closed generation would
  // still gain a command.
  return tx_.WithinTx(ctx, [&](const Context& c) -> Result<inbox::PersistedCommand> {
    sqldb::Runner& r = runner(c);
    std::int64_t existing = 0;
    NORVA_TRY_VOID(sqlite::NormalizeErr(
        r.QueryRowContext(c, "SELECT COUNT(*) FROM delivery_command_inbox WHERE command_id = ?", {command.CommandID})
            .Scan(existing)));
    // The fence matters only for a command id that is not stored yet. A command delivered again
    // after its generation was fenced skips this check and goes on to the comparison, so the
    // sender still gets the stored command back. A fence in either state, required or confirmed,
    // refuses a new one.
    if (existing == 0) {
      std::int64_t fences = 0;
      NORVA_TRY_VOID(sqlite::NormalizeErr(
          r.QueryRowContext(c,
                            "SELECT COUNT(*) FROM delivery_command_fences WHERE restaurant_id = ? AND "
                            "target_node_id = ? AND assignment_generation = ?",
                            {command.RestaurantID, command.TargetNodeID, command.AssignmentGeneration})
              .Scan(fences)));
      if (fences > 0) return Fail(dir::Violation("the assignment generation is fenced"));
    }
    const std::string at = sqlite::DBTime(received_at);
    // On a repeated command id the insert does nothing, so the first row keeps its received_at.
    // The pending listings order by that time, and a redelivery must not move a command to the
    // back. A new row gets the same time in received_at and updated_at.
    NORVA_TRY(sqldb::ExecResult inserted,
              r.ExecContext(c,
                            "INSERT INTO delivery_command_inbox (command_id, command_type, tenant_id, server_id, "
                            "integration_id, delivery_order_id, restaurant_id, target_node_id, assignment_generation, "
                            "expected_version, payload_hash, envelope_sha256, envelope_json, issued_at, expires_at, "
                            "received_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                            "ON CONFLICT (command_id) DO NOTHING",
                            {command.CommandID, command.CommandType, command.TenantID, command.ServerID,
                             command.IntegrationID, command.DeliveryOrderID, command.RestaurantID,
                             command.TargetNodeID, command.AssignmentGeneration, command.ExpectedVersion,
                             command.PayloadHash, command.EnvelopeSHA256, command.EnvelopeJSON,
                             sqlite::DBTime(command.IssuedAt), sqlite::DBTime(command.ExpiresAt), at, at}));
    // Read back whether or not the insert took effect, so a first delivery and a repeat go through
    // the same comparison.
    NORVA_TRY(inbox::DeliveryCommand stored, getCommand(c, command.CommandID));
    // A command id stands for one exact envelope. The stored text is compared as well as the
    // hashes and the assignment, so an envelope that differs only in spacing is refused as a
    // reused key too.
    if (stored.EnvelopeSHA256 != command.EnvelopeSHA256 || stored.PayloadHash != command.PayloadHash ||
        stored.TargetNodeID != command.TargetNodeID || stored.AssignmentGeneration != command.AssignmentGeneration ||
        stored.DeliveryOrderID != command.DeliveryOrderID || stored.EnvelopeJSON != command.EnvelopeJSON) {
      return Fail(dir::Idempotency());
    }
    // Inserted tells a first delivery from a repeat: one affected row gives true, the skipped
    // insert affects none and gives false. Both return the command as stored.
    return inbox::PersistedCommand{.Command = std::move(stored), .Inserted = inserted.rows_affected == 1};
  });
}

// The lookup without an argument check, for callers in this class. It reads through runner(ctx),
// so inside Persist's transaction it sees the row that was inserted just before.
Result<inbox::DeliveryCommand> InboxRepository::getCommand(const Context& ctx, std::string_view command_id) {
  sqldb::Row row = runner(ctx).QueryRowContext(ctx, std::string(dir::kCommandColumns) + "WHERE command_id = ?",
                                               {command_id});
  return dir::ScanCommand(row);
}

Result<inbox::DeliveryCommand> InboxRepository::Get(const Context& ctx, std::string_view command_id) {
  // Only a blank id is refused; the id is then looked up as given, without trimming.
  if (TrimSpace(command_id).empty()) return Fail(dir::Invalid("command id is empty"));
  return getCommand(ctx, command_id);
}

Result<std::vector<inbox::DeliveryCommand>> InboxRepository::pendingCommands(
    const Context& ctx, std::string_view command_type, std::string_view restaurant_id, std::string_view target_node_id,
    std::int64_t assignment_generation, int limit, int offset) {
  // The shared listing behind the payment and the fulfilment commands; the two public methods
  // differ only in the command type and in whether they page. The offset counts commands that are
  // pending at the time of the call.
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  if (restaurant_id.empty() || target_node_id.empty() || assignment_generation < 1 || !dir::ValidLimit(limit, 50) ||
      offset < 0) {
    return Fail(dir::Invalid("pending command listing arguments are out of range"));
  }
  // A waiting command is listed once something it waits for has changed: its order was made, or it
  // will never be (refused here, or never came before the generation's fence), so that the fence,
  // which waits for its final result, can close.
  static const std::string statement =
      std::string("SELECT i.envelope_json FROM delivery_command_inbox i "
                  "WHERE i.restaurant_id = ? AND i.target_node_id = ? AND i.assignment_generation = ? "
                  "AND i.command_type = ? "
                  "AND (i.result_revision = 0 OR json_extract(i.result_json, '$.state') = 'awaiting_action') "
                  "AND (i.result_revision = 0 "
                  "  OR EXISTS (SELECT 1 FROM system_delivery_order_creations s "
                  "             WHERE s.delivery_order_id = i.delivery_order_id) OR ") +
      dir::kOrderRefusedSQL + " OR " + dir::kOrderNeverCameSQL +
      ") AND NOT EXISTS (SELECT 1 FROM delivery_command_fences f WHERE f.restaurant_id = i.restaurant_id "
      "  AND f.target_node_id = i.target_node_id AND f.assignment_generation = i.assignment_generation "
      "  AND f.state = 'confirmed') "
      "ORDER BY norva_instant(i.received_at), i.command_id LIMIT ? OFFSET ?";
  // The values follow the placeholders, where the command type comes fourth. A command without a
  // result (result_revision 0) is listed at once. One at revision 1 in state awaiting_action is
  // left out while its order may still come, and is listed again when a creation row for the order
  // appears, the order is refused, or it can no longer come. A confirmed fence hides all commands
  // of its generation.
  NORVA_TRY(std::vector<std::string> envelopes,
            sqlite::QueryAll<std::string>(
                *db_, ctx, statement,
                {restaurant_id, target_node_id, assignment_generation, command_type, limit, offset},
                [](sqldb::Rows& rows, std::string& envelope) { return rows.Scan(envelope); }));
  std::vector<inbox::DeliveryCommand> out;
  out.reserve(envelopes.size());
  // Each stored envelope is parsed again for the same assignment. One that does not parse fails
  // the whole listing; it is not skipped, because a skipped command would stay pending unnoticed.
  for (const std::string& envelope : envelopes) {
    NORVA_TRY(inbox::DeliveryCommand c,
              inbox::ParseDeliveryCommand(envelope, restaurant_id, target_node_id, assignment_generation));
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<inbox::DeliveryCommand>> InboxRepository::PendingPaymentCommands(const Context& ctx,
                                                                                    std::string_view restaurant_id,
                                                                                    std::string_view target_node_id,
                                                                                    std::int64_t assignment_generation,
                                                                                    int limit) {
  // Payment commands are not paged: with offset 0 the caller gets the pending commands received
  // first, up to the limit, on each call.
  return pendingCommands(ctx, exchange::kDeliveryPaymentFact, restaurant_id, target_node_id, assignment_generation,
                         limit, 0);
}

Result<std::vector<inbox::DeliveryCommand>> InboxRepository::PendingFulfillmentCommands(
    const Context& ctx, std::string_view restaurant_id, std::string_view target_node_id,
    std::int64_t assignment_generation, int limit, int offset) {
  // The offset lets the caller go past fulfilment commands that stay pending, which would
  // otherwise fill each page. With limit 50, offset 50 starts at the 51st pending command.
  return pendingCommands(ctx, exchange::kDeliveryFulfillmentFact, restaurant_id, target_node_id, assignment_generation,
                         limit, offset);
}

Result<std::string> InboxRepository::PaymentIntakeStatus(const Context& ctx, std::string_view delivery_order_id) {
  std::optional<std::string> status;
  // The status comes from the current result of the order's delivery.create command, the one
  // received first if there are several. It is scanned into an optional because json_extract gives
  // NULL for a command without a result or a result without that member.
  Status s = runner(ctx)
                 .QueryRowContext(ctx,
                                  "SELECT json_extract(result_json, '$.intake_status') FROM delivery_command_inbox "
                                  "WHERE delivery_order_id = ? AND command_type = 'delivery.create' "
                                  "ORDER BY norva_instant(received_at), command_id LIMIT 1",
                                  {delivery_order_id})
                 .Scan(status);
  if (!s) {
    // No create command has arrived yet, which reads the same as one that has no answer: the
    // intake is still pending at the edge. Other errors are passed on, so a failing read is not
    // taken for a pending intake.
    if (Is(s.error(), sqldb::kErrNoRows)) return std::string("pending_edge");
    return Fail(s.error());
  }
  // Covers a create command that is stored but has no result, and a result whose intake_status is
  // missing or empty.
  if (!status || status->empty()) return std::string("pending_edge");
  return *status;
}

Result<inbox::OrderArrival> InboxRepository::DeliveryOrderArrival(const Context& ctx, std::string_view command_id) {
  if (TrimSpace(command_id).empty()) return Fail(dir::Invalid("command id is empty"));
  static const std::string statement = std::string("SELECT ") + dir::kOrderRefusedSQL + ", " +
                                       dir::kOrderNeverCameSQL + " FROM delivery_command_inbox i WHERE i.command_id = ?";
  // SQLite gives the two conditions as 0 or 1. They cannot both be 1, since the refusal needs a
  // create command of the order and the other needs there to be none. An unknown command id yields
  // no row and fails here.
  std::int64_t refused = 0, never_came = 0;
  NORVA_TRY_VOID(
      sqlite::NormalizeErr(runner(ctx).QueryRowContext(ctx, statement, {command_id}).Scan(refused, never_came)));
  if (refused != 0) return inbox::OrderArrival::kRefused;
  if (never_came != 0) return inbox::OrderArrival::kNeverCame;
  // The remaining case covers an order that already exists as well as one still on its way. With
  // no create command and no fence the answer is kMayCome; once ObserveFence has stored a fence
  // for the generation, the same command gives kNeverCame.
  return inbox::OrderArrival::kMayCome;
}

// ---- Provider fulfilment journal ---------------------------------------------------------------

Status InboxRepository::BindExternalShipment(const Context& ctx, const inbox::ExternalFulfillmentFact& fact) {
  // Ties a provider's shipment to one delivery order. The caller's transaction is needed so that
  // the binding goes or stays together with the fact that caused it.
  NORVA_TRY_VOID(dir::RequireTx(ctx));
  sqldb::Runner& r = runner(ctx);
  // The first order to name the shipment key wins. A repeat, or another order naming the same key,
  // leaves the row as it is, and the read below tells the two apart.
  NORVA_TRY_VOID(r.ExecContext(ctx,
                               "INSERT INTO delivery_external_shipments (integration_id, provider_id, "
                               "merchant_account_id, shipment_key, delivery_order_id, created_at) "
                               "VALUES (?,?,?,?,?,?) ON CONFLICT DO NOTHING",
                               {fact.IntegrationID, fact.ProviderID, fact.MerchantID, fact.ShipmentKey,
                                fact.DeliveryOrderID, sqlite::DBTime(fact.RecordedAt)}));
  std::string bound;
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      r.QueryRowContext(ctx,
                        "SELECT delivery_order_id FROM delivery_external_shipments WHERE integration_id = ? AND "
                        "provider_id = ? AND merchant_account_id = ? AND shipment_key = ?",
                        {fact.IntegrationID, fact.ProviderID, fact.MerchantID, fact.ShipmentKey})
          .Scan(bound)));
  // The same order binding its shipment again passes. If the key is held by order A, a fact for
  // order B is refused here, and the caller should let its transaction roll back.
  if (bound != fact.DeliveryOrderID) return Fail(dir::Violation("the shipment is bound to another delivery order"));
  return Ok();
}

Status InboxRepository::RecordExternalFulfillmentFact(const Context& ctx, const inbox::ExternalFulfillmentFact& fact) {
  NORVA_TRY_VOID(dir::RequireTx(ctx));
  // The insert has no conflict clause, so a row the table's constraints refuse comes back as an
  // error and is not taken for a replay. A caller that expects repeated events looks them up first
  // with FindExternalFulfillmentEvent.
  NORVA_TRY_VOID(runner(ctx).ExecContext(
      ctx,
      "INSERT INTO delivery_external_fulfillment_facts (command_id, delivery_order_id, integration_id, provider_id, "
      "merchant_account_id, external_event_id, payload_hash, shipment_key, kind, observed_version, occurred_at, "
      "disposition, reason_code, fulfillment_version, recorded_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {fact.CommandID, fact.DeliveryOrderID, fact.IntegrationID, fact.ProviderID, fact.MerchantID,
       fact.ExternalEventID, fact.PayloadHash, fact.ShipmentKey, fact.Kind, fact.ObservedVersion,
       sqlite::DBTime(fact.OccurredAt), fact.Disposition, fact.ReasonCode, fact.Version,
       sqlite::DBTime(fact.RecordedAt)}));
  return Ok();
}

Result<inbox::ExternalFulfillmentFact> InboxRepository::FindExternalFulfillmentEvent(
    const Context& ctx, const inbox::ExternalFulfillmentFact& key) {
  // Only the integration, provider, merchant account and event id of the key are used. Its
  // PayloadHash is not compared, so the caller has to check the returned hash to tell a repeated
  // event from one whose content changed. Among several facts of the event the one recorded first
  // is returned.
  sqldb::Row row = runner(ctx).QueryRowContext(
      ctx,
      std::string(dir::kFactColumns) +
          "WHERE integration_id = ? AND provider_id = ? AND merchant_account_id = ? AND external_event_id = ? "
          "ORDER BY rowid LIMIT 1",
      {key.IntegrationID, key.ProviderID, key.MerchantID, key.ExternalEventID});
  inbox::ExternalFulfillmentFact f;
  std::string occurred, recorded;
  std::optional<std::string> reason;
  NORVA_TRY_VOID(sqlite::NormalizeErr(row.Scan(f.CommandID, f.DeliveryOrderID, f.IntegrationID, f.ProviderID,
                                               f.MerchantID, f.ExternalEventID, f.PayloadHash, f.ShipmentKey, f.Kind,
                                               f.ObservedVersion, occurred, f.Disposition, reason, f.Version,
                                               recorded)));
  // A NULL reason and an empty one both read as an empty text.
  f.ReasonCode = reason.value_or("");
  NORVA_TRY(f.OccurredAt, ParseRFC3339(occurred));
  NORVA_TRY(f.RecordedAt, ParseRFC3339(recorded));
  return f;
}

Result<std::string> InboxRepository::LatestAppliedExternalShipment(const Context& ctx,
                                                                   std::string_view delivery_order_id) {
  std::string key;
  // "Latest" goes by the order of recording (rowid), not by occurred_at: an applied fact that
  // arrives late still counts as the latest even if it happened earlier. Facts with another
  // disposition do not count, and an order without an applied fact gives the scan's error, not an
  // empty key.
  NORVA_TRY_VOID(sqlite::NormalizeErr(runner(ctx)
                                          .QueryRowContext(ctx,
                                                           "SELECT shipment_key FROM delivery_external_fulfillment_facts "
                                                           "WHERE delivery_order_id = ? AND disposition = 'applied' "
                                                           "ORDER BY rowid DESC LIMIT 1",
                                                           {delivery_order_id})
                                          .Scan(key)));
  return key;
}

Result<bool> InboxRepository::HasUnresolvedExternalFulfillment(const Context& ctx, std::string_view delivery_order_id) {
  std::int64_t found = 0;
  // EXISTS always gives one row holding 0 or 1, so an order without facts reads as false and not
  // as a missing row. One fact marked reconciliation_required is enough for true, whatever was
  // recorded after it; no method of this class changes a stored disposition.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      runner(ctx)
          .QueryRowContext(ctx,
                           "SELECT EXISTS (SELECT 1 FROM delivery_external_fulfillment_facts WHERE delivery_order_id = ? "
                           "AND disposition = 'reconciliation_required')",
                           {delivery_order_id})
          .Scan(found)));
  return found != 0;
}

Result<std::vector<inbox::ExternalFulfillmentStatus>> InboxRepository::ListExternalFulfillmentStatuses(
    const Context& ctx, std::string_view restaurant_id, std::string_view delivery_order_id) {
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  // One row as the query returns it. The optional members can be NULL: the fact's columns when the
  // command has no fact, the result's when there is no result or it lacks the member, and the
  // envelope's when the payload lacks it.
  struct Row {
    std::string CommandID;
    std::optional<std::string> Kind, Disposition, ResultState, FactReason, ResultCode, AckedAt, OccurredAt;
    std::int64_t Revision = 0;
    std::string ReceivedAt;
  };
  // The listing starts from the inbox and joins the facts on the left, so a command that has not
  // been worked on yet is shown too. It gives the newest 100 rows by time of receipt, with the
  // command id as tie-breaker.
  NORVA_TRY(std::vector<Row> rows,
            sqlite::QueryAll<Row>(
                *db_, ctx,
                "SELECT i.command_id, json_extract(i.envelope_json, '$.payload.kind'), f.disposition, "
                "i.result_revision, json_extract(i.result_json, '$.state'), f.reason_code, "
                "json_extract(i.result_json, '$.error.code'), i.result_acked_at, "
                "json_extract(i.envelope_json, '$.payload.occurred_at'), i.received_at "
                "FROM delivery_command_inbox i "
                "LEFT JOIN delivery_external_fulfillment_facts f ON f.command_id = i.command_id "
                "WHERE i.restaurant_id = ? AND i.delivery_order_id = ? "
                "AND i.command_type = 'delivery.fulfillment_fact' "
                "ORDER BY norva_instant(i.received_at) DESC, i.command_id DESC LIMIT 100",
                {restaurant_id, delivery_order_id}, [](sqldb::Rows& rows, Row& r) {
                  return rows.Scan(r.CommandID, r.Kind, r.Disposition, r.Revision, r.ResultState, r.FactReason,
                                   r.ResultCode, r.AckedAt, r.OccurredAt, r.ReceivedAt);
                }));
  std::vector<inbox::ExternalFulfillmentStatus> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    inbox::ExternalFulfillmentStatus s;
    s.CommandID = r.CommandID;
    s.Kind = r.Kind.value_or("");
    // The fact's disposition comes first, since it says what became of the provider's event.
    // Without a fact the state is "pending" at revision 0, else the state in the result. A command
    // at revision 1 without a fact, whose result says awaiting_action, is shown as
    // awaiting_action.
    if (r.Disposition) {
      s.State = *r.Disposition;
    } else if (r.Revision == 0) {
      s.State = "pending";
    } else {
      s.State = r.ResultState.value_or("unknown");
    }
    // The fact's reason goes before the result's error code; an empty reason counts as none, so
    // the error code still shows.
    if (r.FactReason && !r.FactReason->empty()) {
      s.ReasonCode = *r.FactReason;
    } else {
      s.ReasonCode = r.ResultCode.value_or("");
    }
    // The receipt is that of the current result, so it stays at its default while there is no
    // result to acknowledge. RecordResult clears result_acked_at, which turns "acked" back into
    // "pending" for a new revision.
    if (r.Revision > 0) s.ReceiptState = r.AckedAt ? "acked" : "pending";
    // RecordedAt is when the command was received, not the recorded_at of the fact, so it is there
    // for commands without a fact as well.
    NORVA_TRY(s.RecordedAt, ParseRFC3339(r.ReceivedAt));
    // An envelope without occurred_at is shown with the time of receipt; a value that is present
    // but unreadable fails the listing.
    NORVA_TRY(s.OccurredAt, ParseRFC3339(r.OccurredAt.value_or(r.ReceivedAt)));
    out.push_back(std::move(s));
  }
  return out;
}

// ---- Results and projections -------------------------------------------------------------------

Result<exchange::DeliveryResult> InboxRepository::RecordResult(const Context& ctx, std::string_view document) {
  // Appends one revision to the result journal and makes it the inbox row's current result. The
  // two writes need one transaction: if only the first took effect, the journal would be a
  // revision ahead of the inbox row and the next attempt would fail on the insert.
  NORVA_TRY_VOID(dir::RequireTx(ctx));
  auto parsed = inbox::ParseDeliveryResult(document);
  if (!parsed) {
    if (Is(parsed.error(), dir::kErrInvalidDomainOperation)) return Fail(parsed.error());
    return Fail(Wrap(dir::kErrInvalidDomainOperation, parsed.error()));
  }
  const inbox::ParsedDeliveryResult& doc = *parsed;
  sqldb::Runner& r = runner(ctx);
  std::string restaurant_id, delivery_order_id, target_node_id;
  std::int64_t generation = 0, current = 0;
  // The inbox row supplies the current revision and the assignment the result must match. A result
  // for a command that was never stored finds no row and ends here.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      r.QueryRowContext(ctx,
                        "SELECT restaurant_id, delivery_order_id, target_node_id, assignment_generation, "
                        "result_revision FROM delivery_command_inbox WHERE command_id = ?",
                        {doc.Result.CommandID})
          .Scan(restaurant_id, delivery_order_id, target_node_id, generation, current)));
  if (doc.DeliveryOrderID != delivery_order_id || doc.TargetNodeID != target_node_id ||
      doc.AssignmentGeneration != generation) {
    return Fail(dir::Violation("the result belongs to another delivery order, node or generation"));
  }
  // A revision at or below the current one is a repeat and must equal the journal row of that
  // revision, not the current result: with current at 3, a document of revision 2 is compared with
  // row 2. This comes before the fence check, so a repeat still gets its answer after the
  // generation is closed.
  if (doc.Result.Revision <= current) {
    std::string stored_hash, stored_json;
    Status s = r.QueryRowContext(ctx,
                                 "SELECT result_hash, result_json FROM delivery_command_results "
                                 "WHERE command_id = ? AND result_revision = ?",
                                 {doc.Result.CommandID, doc.Result.Revision})
                   .Scan(stored_hash, stored_json);
    if (!s) {
      // The revision is not above the current one but the journal does not hold it, so there is
      // nothing the document could be a repeat of.
      if (Is(s.error(), sqldb::kErrNoRows)) return Fail(dir::Idempotency());
      return Fail(s.error());
    }
    // Both the hash and the text must match. On success the stored text is returned and nothing is
    // written, so an acknowledgement already given for the revision stays.
    if (stored_hash != doc.Result.Hash || stored_json != doc.Result.JSON) return Fail(dir::Idempotency());
    return exchange::DeliveryResult{.CommandID = doc.Result.CommandID,
                                    .Revision = doc.Result.Revision,
                                    .Hash = doc.Result.Hash,
                                    .JSON = std::move(stored_json)};
  }
  std::int64_t confirmed = 0;
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      r.QueryRowContext(ctx,
                        "SELECT COUNT(*) FROM delivery_command_fences WHERE restaurant_id = ? AND target_node_id = ? "
                        "AND assignment_generation = ? AND state = 'confirmed'",
                        {restaurant_id, target_node_id, generation})
          .Scan(confirmed)));
  // ConfirmFence only passes when all results are final and acknowledged. A new revision after
  // that would reopen a generation that has been reported as finished.
  if (confirmed > 0) return Fail(dir::Violation("the fence of the generation is confirmed"));
  // Revisions have no gaps: the first result of a command is 1, and with current at 1 only 2 is
  // taken, while 3 is refused as stale.
  if (doc.Result.Revision != current + 1) return Fail(dir::Stale());
  NORVA_TRY_VOID(r.ExecContext(ctx,
                               "INSERT INTO delivery_command_results (command_id, result_revision, result_hash, "
                               "result_json, committed_at) VALUES (?,?,?,?,?)",
                               {doc.Result.CommandID, doc.Result.Revision, doc.Result.Hash, doc.Result.JSON,
                                doc.CommittedAt}));
  // Clearing the acknowledgement and setting result_pending makes the command count as open again
  // in fenceReceiptReady until this revision is acknowledged. The condition on the old revision
  // lets the update take effect only if nobody has moved the row since it was read.
  NORVA_TRY(sqldb::ExecResult updated,
            r.ExecContext(ctx,
                          "UPDATE delivery_command_inbox SET result_revision = ?, result_hash = ?, result_json = ?, "
                          "result_acked_at = NULL, state = 'result_pending', updated_at = ? "
                          "WHERE command_id = ? AND result_revision = ?",
                          {doc.Result.Revision, doc.Result.Hash, doc.Result.JSON, doc.CommittedAt,
                           doc.Result.CommandID, current}));
  // No row changed, so the revision read above is no longer current. The error is to make the
  // caller roll back, which also removes the journal row just inserted.
  if (updated.rows_affected != 1) return Fail(dir::Stale());
  return doc.Result;
}

Result<exchange::DeliveryProjection> InboxRepository::RecordProjection(const Context& ctx, std::string_view document) {
  // Appends one revision to an order's projection journal. Revisions are counted per order, node
  // and generation, so a new generation starts again at 1. The caller's transaction lets the
  // projection commit together with the result that goes with it.
  NORVA_TRY_VOID(dir::RequireTx(ctx));
  NORVA_TRY(inbox::ParsedDeliveryProjection doc, inbox::ParseDeliveryProjection(document));
  const exchange::DeliveryProjection& p = doc.Projection;
  sqldb::Runner& r = runner(ctx);
  {
    // A projection already stored at this revision makes the call a repeat: the same id and hash
    // return the stored row, another id or hash is a reused revision.
    std::string stored_id, stored_hash, stored_json;
    Status s = r.QueryRowContext(ctx,
                                 "SELECT projection_id, projection_hash, projection_json FROM delivery_projections "
                                 "WHERE delivery_order_id = ? AND target_node_id = ? AND assignment_generation = ? "
                                 "AND edge_revision = ?",
                                 {p.DeliveryOrderID, doc.TargetNodeID, doc.AssignmentGeneration, p.Revision})
                   .Scan(stored_id, stored_hash, stored_json);
    if (s) {
      if (stored_id != p.ProjectionID || stored_hash != p.Hash) return Fail(dir::Idempotency());
      return exchange::DeliveryProjection{.ProjectionID = std::move(stored_id),
                                          .DeliveryOrderID = p.DeliveryOrderID,
                                          .Revision = p.Revision,
                                          .Hash = std::move(stored_hash),
                                          .JSON = std::move(stored_json)};
    }
    // Only a missing row means the revision is new; another error must not lead to an insert.
    if (!Is(s.error(), sqldb::kErrNoRows)) return Fail(s.error());
  }
  std::int64_t same_id = 0;
  // A projection id is used once in the whole journal. The revision is free at this point, so an
  // id that is found belongs to another revision, order or assignment.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      r.QueryRowContext(ctx, "SELECT COUNT(*) FROM delivery_projections WHERE projection_id = ?", {p.ProjectionID})
          .Scan(same_id)));
  if (same_id > 0) return Fail(dir::Idempotency());
  std::int64_t highest = 0;
  std::optional<std::string> highest_restaurant;
  // The added row (0, NULL) makes sure there is one to scan when the order has no projection yet.
  // Sorting by revision, highest first, puts a real revision before it: with 1 and 2 stored the
  // result is 2, with none it is 0.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      r.QueryRowContext(ctx,
                        "SELECT edge_revision, restaurant_id FROM delivery_projections WHERE delivery_order_id = ? "
                        "AND target_node_id = ? AND assignment_generation = ? "
                        "UNION ALL SELECT 0, NULL ORDER BY 1 DESC LIMIT 1",
                        {p.DeliveryOrderID, doc.TargetNodeID, doc.AssignmentGeneration})
          .Scan(highest, highest_restaurant)));
  // Only the next number is taken, so the journal has no gaps: after 2 comes 3, and the first is
  // 1.
  if (p.Revision != highest + 1) return Fail(dir::Stale());
  // At revision 0 there is no restaurant to compare with. From then on the order stays with the
  // restaurant of its highest stored revision for this node and generation.
  if (highest > 0 && highest_restaurant.value_or("") != doc.RestaurantID) {
    return Fail(dir::Violation("the projection moves to another restaurant"));
  }
  if (doc.CauseCommandID) {
    // The cause must be a stored command for the same order, restaurant, node and generation. A
    // cause that is not in the inbox fails at the lookup, so a projection cannot point to a
    // command the edge does not hold.
    NORVA_TRY(inbox::DeliveryCommand cause, getCommand(ctx, *doc.CauseCommandID));
    if (cause.DeliveryOrderID != p.DeliveryOrderID || cause.RestaurantID != doc.RestaurantID ||
        cause.TargetNodeID != doc.TargetNodeID || cause.AssignmentGeneration != doc.AssignmentGeneration) {
      return Fail(dir::Violation("the cause command does not match the projection"));
    }
  } else if (highest == 0) {
    // The first projection of an order under a node and generation has to come from a command.
    // Later revisions may go without one.
    return Fail(dir::Violation("the first projection revision needs its cause command"));
  }
  NORVA_TRY_VOID(r.ExecContext(ctx,
                               "INSERT INTO delivery_projections (projection_id, delivery_order_id, restaurant_id, "
                               "target_node_id, assignment_generation, edge_revision, cause_command_id, "
                               "projection_hash, projection_json, occurred_at) VALUES (?,?,?,?,?,?,?,?,?,?)",
                               {p.ProjectionID, p.DeliveryOrderID, doc.RestaurantID, doc.TargetNodeID,
                                doc.AssignmentGeneration, p.Revision, doc.CauseCommandID, p.Hash, p.JSON,
                                doc.OccurredAt}));
  return p;
}

Result<exchange::DeliveryResult> InboxRepository::LatestResult(const Context& ctx, std::string_view command_id) {
  if (!inbox::IsUUIDv7Text(command_id)) return Fail(dir::Invalid("command id is not a UUIDv7"));
  exchange::DeliveryResult out;
  std::optional<std::string> acked;
  // Takes the highest revision whether or not it has been acknowledged, and fills AckedAt to show
  // which, unlike the pending listings. A command without a result ends in the scan's error.
  NORVA_TRY_VOID(sqlite::NormalizeErr(runner(ctx)
                                          .QueryRowContext(ctx,
                                                           "SELECT command_id, result_revision, result_hash, "
                                                           "result_json, acked_at FROM delivery_command_results "
                                                           "WHERE command_id = ? ORDER BY result_revision DESC LIMIT 1",
                                                           {command_id})
                                          .Scan(out.CommandID, out.Revision, out.Hash, out.JSON, acked)));
  NORVA_TRY(out.AckedAt, dir::ParseOptionalTime(acked));
  return out;
}

Result<std::vector<exchange::DeliveryResult>> InboxRepository::PendingResultsForAssignment(
    const Context& ctx, std::string_view restaurant_id, std::string_view target_node_id,
    std::int64_t assignment_generation, int limit) {
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(target_node_id) || assignment_generation < 1 ||
      !dir::ValidLimit(limit, 50)) {
    return Fail(dir::Invalid("pending result listing arguments are out of range"));
  }
  // Each unacknowledged revision is listed, not just the current one: with revisions 1 and 2 open,
  // both come, 1 before 2. Commands come in the order of receipt, so results go out in the order
  // the commands came in.
  return sqlite::QueryAll<exchange::DeliveryResult>(
      *db_, ctx,
      "SELECT r.command_id, r.result_revision, r.result_hash, r.result_json FROM delivery_command_results r "
      "JOIN delivery_command_inbox i ON i.command_id = r.command_id "
      "WHERE r.acked_at IS NULL AND i.restaurant_id = ? AND i.target_node_id = ? AND i.assignment_generation = ? "
      "ORDER BY norva_instant(i.received_at), i.command_id, r.result_revision LIMIT ?",
      {restaurant_id, target_node_id, assignment_generation, limit}, dir::ScanResult);
}

Result<std::vector<exchange::DeliveryResult>> InboxRepository::PendingResults(const Context& ctx, int limit) {
  if (!dir::ValidLimit(limit, 50)) return Fail(dir::Invalid("limit is out of range"));
  // Covers all restaurants, nodes and generations. It reads through runner(ctx) and has no
  // RequireNoTx, so it may also be called inside the caller's transaction, unlike
  // PendingResultsForAssignment.
  return sqlite::QueryAll<exchange::DeliveryResult>(
      runner(ctx), ctx,
      "SELECT r.command_id, r.result_revision, r.result_hash, r.result_json FROM delivery_command_results r "
      "JOIN delivery_command_inbox i ON i.command_id = r.command_id WHERE r.acked_at IS NULL "
      "ORDER BY norva_instant(i.received_at), i.command_id, r.result_revision LIMIT ?",
      {limit}, dir::ScanResult);
}

Result<exchange::DeliveryProjection> InboxRepository::LatestProjectionForDeliveryOrder(
    const Context& ctx, std::string_view delivery_order_id) {
  if (!inbox::IsUUIDv7Text(delivery_order_id)) return Fail(dir::Invalid("delivery order id is not a UUIDv7"));
  exchange::DeliveryProjection p;
  // Ordered by journal_sequence and not by edge_revision, because revisions start again with each
  // node and generation. If generation 1 reached revision 5 and generation 2 then recorded
  // revision 1, the latter is the latest projection and is returned.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      runner(ctx)
          .QueryRowContext(ctx,
                           "SELECT projection_id, delivery_order_id, edge_revision, projection_hash, projection_json "
                           "FROM delivery_projections WHERE delivery_order_id = ? "
                           "ORDER BY journal_sequence DESC LIMIT 1",
                           {delivery_order_id})
          .Scan(p.ProjectionID, p.DeliveryOrderID, p.Revision, p.Hash, p.JSON)));
  return p;
}

Result<std::vector<exchange::DeliveryProjection>> InboxRepository::PendingProjectionsForAssignment(
    const Context& ctx, std::string_view restaurant_id, std::string_view target_node_id,
    std::int64_t assignment_generation, int limit) {
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(target_node_id) || assignment_generation < 1 ||
      !dir::ValidLimit(limit, 50)) {
    return Fail(dir::Invalid("pending projection listing arguments are out of range"));
  }
  // The order of the journal is kept, so an order's projections are handed out in the order they
  // were recorded. Acknowledging a row takes it out of the listing; there is no cursor to keep.
  return sqlite::QueryAll<exchange::DeliveryProjection>(
      *db_, ctx,
      "SELECT projection_id, delivery_order_id, edge_revision, projection_hash, projection_json "
      "FROM delivery_projections WHERE acked_at IS NULL AND restaurant_id = ? AND target_node_id = ? "
      "AND assignment_generation = ? ORDER BY journal_sequence LIMIT ?",
      {restaurant_id, target_node_id, assignment_generation, limit}, dir::ScanProjection);
}

Result<std::vector<exchange::DeliveryProjection>> InboxRepository::PendingProjections(const Context& ctx, int limit) {
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  if (!dir::ValidLimit(limit, 50)) return Fail(dir::Invalid("limit is out of range"));
  // The same listing across all restaurants, nodes and generations.
  return sqlite::QueryAll<exchange::DeliveryProjection>(
      *db_, ctx,
      "SELECT projection_id, delivery_order_id, edge_revision, projection_hash, projection_json "
      "FROM delivery_projections WHERE acked_at IS NULL ORDER BY journal_sequence LIMIT ?",
      {limit}, dir::ScanProjection);
}

Result<std::vector<std::int64_t>> InboxRepository::PendingOutcomeAssignments(const Context& ctx,
                                                                             std::string_view restaurant_id,
                                                                             std::string_view target_node_id,
                                                                             std::int64_t cursor_generation,
                                                                             int limit) {
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(target_node_id) || cursor_generation < 0 ||
      !dir::ValidLimit(limit, 50)) {
    return Fail(dir::Invalid("pending outcome listing arguments are out of range"));
  }
  // Finds the generations after the cursor that still have unacknowledged results or projections.
  // Each inner listing may stop at the limit, since the smallest values of the union are among the
  // smallest of each side; UNION drops duplicates. With results open in 2 and 3, projections in 3
  // and 5, cursor 0 and limit 2, the answer is 2 and 3; cursor 3 then gives 5.
  return sqlite::QueryAll<std::int64_t>(
      *db_, ctx,
      "SELECT g FROM ("
      " SELECT g FROM (SELECT DISTINCT i.assignment_generation AS g FROM delivery_command_results r "
      "  JOIN delivery_command_inbox i ON i.command_id = r.command_id WHERE r.acked_at IS NULL "
      "  AND i.restaurant_id = ? AND i.target_node_id = ? AND i.assignment_generation > ? ORDER BY g LIMIT ?) "
      " UNION "
      " SELECT g FROM (SELECT DISTINCT assignment_generation AS g FROM delivery_projections WHERE acked_at IS NULL "
      "  AND restaurant_id = ? AND target_node_id = ? AND assignment_generation > ? ORDER BY g LIMIT ?)"
      ") ORDER BY g LIMIT ?",
      {restaurant_id, target_node_id, cursor_generation, limit, restaurant_id, target_node_id, cursor_generation,
       limit, limit},
      [](sqldb::Rows& rows, std::int64_t& g) { return rows.Scan(g); });
}

Status InboxRepository::AcknowledgeResult(const Context& ctx, std::string_view command_id, std::int64_t result_revision,
                                          std::string_view result_hash, Time acked_at) {
  // The acknowledgement has to name the revision and its hash, so it can only apply to the content
  // the other side has actually received.
  if (!inbox::IsUUIDv7Text(command_id) || result_revision < 1 || !inbox::IsHex64(result_hash) ||
      dir::IsZero(acked_at)) {
    return Fail(dir::Invalid("result acknowledgement is malformed"));
  }
  // The journal row and the inbox row's state are changed in one transaction, so the command
  // cannot show as acknowledged while its revision is still open.
  return tx_.WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& r = runner(c);
    std::string stored_hash;
    std::optional<std::string> stored_ack;
    NORVA_TRY_VOID(sqlite::NormalizeErr(r.QueryRowContext(c,
                                                          "SELECT result_hash, acked_at FROM delivery_command_results "
                                                          "WHERE command_id = ? AND result_revision = ?",
                                                          {command_id, result_revision})
                                            .Scan(stored_hash, stored_ack)));
    // The revision exists but with another content than the one acknowledged. Nothing is marked,
    // and the result stays in the pending listings.
    if (stored_hash != result_hash) return Fail(dir::Idempotency());
    // A repeated acknowledgement succeeds without a write and keeps the time of the first one.
    if (stored_ack) return Ok();
    const std::string at = sqlite::DBTime(acked_at);
    NORVA_TRY_VOID(r.ExecContext(c,
                                 "UPDATE delivery_command_results SET acked_at = ? WHERE command_id = ? AND "
                                 "result_revision = ? AND result_hash = ? AND acked_at IS NULL",
                                 {at, command_id, result_revision, result_hash}));
    // Runs after the journal update because it looks for revisions that are still open. If 1 and 2
    // are open and 2 is acknowledged first, the inbox row stays result_pending; it becomes
    // result_acked with 1. fenceReceiptReady relies on this state to know that no revision of the
    // command is outstanding.
    NORVA_TRY_VOID(r.ExecContext(c,
                                 "UPDATE delivery_command_inbox SET state = 'result_acked', result_acked_at = ?, "
                                 "updated_at = ? WHERE command_id = ? AND NOT EXISTS (SELECT 1 FROM "
                                 "delivery_command_results WHERE command_id = ? AND acked_at IS NULL)",
                                 {at, at, command_id, command_id}));
    return Ok();
  });
}

Status InboxRepository::AcknowledgeProjection(const Context& ctx, std::string_view projection_id,
                                              std::int64_t edge_revision, std::string_view projection_hash,
                                              Time acked_at) {
  if (!inbox::IsUUIDv7Text(projection_id) || edge_revision < 1 || !inbox::IsHex64(projection_hash) ||
      dir::IsZero(acked_at)) {
    return Fail(dir::Invalid("projection acknowledgement is malformed"));
  }
  // Works like AcknowledgeResult but touches only the journal row, as projections have no inbox
  // state to follow. Each projection is acknowledged by itself, in whatever order. The mark counts
  // for ConfirmFence, and GetAcknowledgedAmendmentBase accepts only a base that has it.
  return tx_.WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& r = runner(c);
    std::string stored_hash;
    std::optional<std::string> stored_ack;
    NORVA_TRY_VOID(sqlite::NormalizeErr(r.QueryRowContext(c,
                                                          "SELECT projection_hash, acked_at FROM delivery_projections "
                                                          "WHERE projection_id = ? AND edge_revision = ?",
                                                          {projection_id, edge_revision})
                                            .Scan(stored_hash, stored_ack)));
    if (stored_hash != projection_hash) return Fail(dir::Idempotency());
    // The first acknowledgement stands; a repeat is accepted and leaves its time unchanged.
    if (stored_ack) return Ok();
    NORVA_TRY_VOID(r.ExecContext(c,
                                 "UPDATE delivery_projections SET acked_at = ? WHERE projection_id = ? AND "
                                 "edge_revision = ? AND projection_hash = ? AND acked_at IS NULL",
                                 {sqlite::DBTime(acked_at), projection_id, edge_revision, projection_hash}));
    return Ok();
  });
}

// ---- Assignments and fences --------------------------------------------------------------------

Status InboxRepository::RecordAssignmentHint(const Context& ctx, std::string_view restaurant_id,
                                             std::string_view node_id, const exchange::DeliveryAssignmentHint& hint,
                                             Time observed_at) {
  // Records which generation the restaurant's deliveries are assigned under, one row per
  // restaurant. The shape of the hint is checked first, without the database; the rules that
  // depend on the stored row follow inside the transaction.
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(node_id) || dir::IsZero(observed_at)) {
    return Fail(dir::Invalid("assignment hint arguments are malformed"));
  }
  const bool unassigned = hint.State == "unassigned";
  if (unassigned) {
    // Leaving an assignment carries no node or generation of its own; the generation that was left
    // is taken from the stored row further down.
    if (!hint.TargetNodeID.empty() || hint.AssignmentGeneration != 0) {
      return Fail(dir::Invalid("an unassigned hint names no node or generation"));
    }
  } else if (hint.State == "active" || hint.State == "fencing") {
    // An active or fencing hint must be for this very node, with a generation from 1 up to
    // kMaxExactInteger.
    if (hint.TargetNodeID != node_id || hint.AssignmentGeneration < 1 ||
        hint.AssignmentGeneration > inbox::kMaxExactInteger) {
      return Fail(dir::Invalid("the hint names another node or an invalid generation"));
    }
  } else {
    return Fail(dir::Invalid("the hint state is unknown"));
  }
  return tx_.WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& r = runner(c);
    std::string stored_node, stored_state;
    std::int64_t g = 0;
    const std::string at = sqlite::DBTime(observed_at);
    Status s = r.QueryRowContext(c,
                                 "SELECT node_device_id, assignment_generation, state FROM delivery_assignment_discovery "
                                 "WHERE restaurant_id = ?",
                                 {restaurant_id})
                   .Scan(stored_node, g, stored_state);
    if (!s) {
      if (!Is(s.error(), sqldb::kErrNoRows)) return Fail(s.error());
      // The first hint has nothing to conflict with and is stored as it is. An unassigned one
      // stores generation 0, which stands for "never assigned" in the checks below.
      NORVA_TRY_VOID(r.ExecContext(c,
                                   "INSERT INTO delivery_assignment_discovery (restaurant_id, node_device_id, "
                                   "assignment_generation, state, observed_at) VALUES (?,?,?,?,?)",
                                   {restaurant_id, node_id, hint.AssignmentGeneration, hint.State, at}));
      return Ok();
    }
    // The stored row belongs to the node that wrote it. Another node id on the same database is
    // refused and does not take the assignment over.
    if (stored_node != node_id) return Fail(dir::Violation("the assignment was recorded by another node"));
    // An unassigned hint keeps the stored generation, so the row remembers how far the numbering
    // has come. From generation 4 it becomes (4, unassigned), and a later hint for generation 3 is
    // still refused as a decrease.
    const std::int64_t next = unassigned ? g : hint.AssignmentGeneration;
    if (next < g) return Fail(dir::Violation("the assignment generation would decrease"));
    // Fencing goes one way within a generation: after it, the restaurant becomes active again only
    // with a higher number. The same state repeated passes.
    if (stored_state == "fencing" && hint.State == "active" && next == g) {
      return Fail(dir::Violation("a fencing generation cannot become active again"));
    }
    // A generation that was left stays closed for fencing as well as active hints. From (4,
    // unassigned) generation 4 is refused, while 5 goes on to the fence check. With g at 0 nothing
    // has been left yet.
    if (stored_state == "unassigned" && g > 0 && !unassigned && next == g) {
      return Fail(dir::Violation("a left generation cannot be taken up again"));
    }
    // Leaving a generation, by a higher number or by becoming unassigned, needs its confirmed
    // fence; otherwise its unacknowledged results and projections would be left behind. Active 4
    // to fencing 4 needs none, active 4 to active 5 needs the fence of 4. A repeated unassigned
    // hint leaves nothing and skips the check.
    if (g > 0 && (next > g || (unassigned && stored_state != "unassigned"))) {
      std::int64_t confirmed = 0;
      NORVA_TRY_VOID(sqlite::NormalizeErr(
          r.QueryRowContext(c,
                            "SELECT COUNT(*) FROM delivery_command_fences WHERE restaurant_id = ? AND "
                            "target_node_id = ? AND assignment_generation = ? AND state = 'confirmed'",
                            {restaurant_id, node_id, g})
              .Scan(confirmed)));
      if (confirmed == 0) return Fail(dir::Violation("the stored generation has no confirmed fence"));
    }
    // A repeated hint also gets here and only refreshes observed_at.
    NORVA_TRY_VOID(r.ExecContext(c,
                                 "UPDATE delivery_assignment_discovery SET assignment_generation = ?, state = ?, "
                                 "observed_at = ? WHERE restaurant_id = ? AND node_device_id = ?",
                                 {next, hint.State, at, restaurant_id, node_id}));
    return Ok();
  });
}

Result<exchange::DeliveryAssignmentHint> InboxRepository::CurrentAssignment(const Context& ctx,
                                                                            std::string_view restaurant_id,
                                                                            std::string_view node_id) {
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(node_id))
    return Fail(dir::Invalid("ids are not UUIDv7s"));
  // This value answers three cases: no hint was recorded, the stored state is unassigned, or the
  // stored generation has a confirmed fence.
  const exchange::DeliveryAssignmentHint none{.State = "unassigned", .TargetNodeID = "", .AssignmentGeneration = 0};
  std::string stored_node, state;
  std::int64_t g = 0, confirmed = 0;
  // The assignment and its fence are read in one statement, so the answer cannot mix an old
  // assignment with a newer fence. The fence is counted for the asking node, the first of the two
  // values.
  Status s = db_->QueryRowContext(ctx,
                                  "SELECT d.node_device_id, d.assignment_generation, d.state, "
                                  "(SELECT COUNT(*) FROM delivery_command_fences f WHERE f.restaurant_id = "
                                  "d.restaurant_id AND f.target_node_id = ? AND f.assignment_generation = "
                                  "d.assignment_generation AND f.state = 'confirmed') "
                                  "FROM delivery_assignment_discovery d WHERE d.restaurant_id = ?",
                                  {node_id, restaurant_id})
                 .Scan(stored_node, g, state, confirmed);
  if (!s) {
    if (Is(s.error(), sqldb::kErrNoRows)) return none;
    return Fail(s.error());
  }
  // Tested before the node, so a row left unassigned by another node reads as no assignment and
  // not as a violation.
  if (state == "unassigned") return none;
  if (stored_node != node_id) return Fail(dir::Violation("the assignment was recorded by another node"));
  // Once the fence is confirmed the generation is over, even while the stored state still says
  // active or fencing because no later hint has come.
  if (confirmed > 0) return none;
  return exchange::DeliveryAssignmentHint{
      .State = state, .TargetNodeID = std::string(node_id), .AssignmentGeneration = g};
}

Status InboxRepository::ObserveFence(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                     std::int64_t assignment_generation, Time observed_at) {
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(node_id) || assignment_generation < 1 ||
      dir::IsZero(observed_at)) {
    return Fail(dir::Invalid("fence arguments are malformed"));
  }
  // Stores the demand to close a generation. From then on Persist takes no new command of it,
  // while the commands already stored can still get results. Calling it again for the same
  // generation and node changes nothing.
  return tx_.WithinTx(ctx, [&](const Context& c) -> Status {
    sqldb::Runner& r = runner(c);
    std::int64_t required = 0;
    Status s = r.QueryRowContext(c,
                                 "SELECT assignment_generation FROM delivery_command_fences WHERE restaurant_id = ? "
                                 "AND state = 'required'",
                                 {restaurant_id})
                   .Scan(required);
    // A restaurant closes one generation at a time. If 4 is still required, observing 5 is refused
    // until ConfirmFence has closed 4; confirmed fences do not count here.
    if (s && required != assignment_generation) {
      return Fail(dir::Violation("another generation of the restaurant is still fenced"));
    }
    // A missing row is the normal case, with no fence waiting. A failed read must stop here, or a
    // second open fence could be stored.
    if (!s && !Is(s.error(), sqldb::kErrNoRows)) return Fail(s.error());
    // An existing fence stays untouched, so a late repeat cannot turn a confirmed one back to
    // required.
    NORVA_TRY_VOID(r.ExecContext(c,
                                 "INSERT INTO delivery_command_fences (restaurant_id, target_node_id, "
                                 "assignment_generation, state, observed_at) VALUES (?,?,?,'required',?) "
                                 "ON CONFLICT (restaurant_id, assignment_generation) DO NOTHING",
                                 {restaurant_id, node_id, assignment_generation, sqlite::DBTime(observed_at)}));
    std::string target;
    NORVA_TRY_VOID(sqlite::NormalizeErr(r.QueryRowContext(c,
                                                          "SELECT target_node_id FROM delivery_command_fences WHERE "
                                                          "restaurant_id = ? AND assignment_generation = ?",
                                                          {restaurant_id, assignment_generation})
                                            .Scan(target)));
    // The conflict is on restaurant and generation, without the node. The read-back therefore
    // finds a fence that was stored earlier for another node, which the skipped insert would have
    // hidden.
    if (target != node_id) return Fail(dir::Violation("the fence belongs to another node"));
    return Ok();
  });
}

Result<bool> InboxRepository::AssignmentFenced(const Context& ctx, std::string_view restaurant_id,
                                               std::string_view node_id, std::int64_t assignment_generation) {
  std::int64_t found = 0;
  // A required fence counts as much as a confirmed one, because both keep new commands out. The
  // ids are not checked for form: malformed ones match nothing and give false.
  NORVA_TRY_VOID(sqlite::NormalizeErr(runner(ctx)
                                          .QueryRowContext(ctx,
                                                           "SELECT EXISTS (SELECT 1 FROM delivery_command_fences WHERE "
                                                           "restaurant_id = ? AND target_node_id = ? AND "
                                                           "assignment_generation = ?)",
                                                           {restaurant_id, node_id, assignment_generation})
                                          .Scan(found)));
  return found != 0;
}

Result<bool> InboxRepository::fenceReceiptReady(const Context& ctx, std::string_view restaurant_id,
                                                std::string_view node_id, std::int64_t assignment_generation) {
  // Tells whether the edge can report a generation as finished: no open command and no
  // unacknowledged projection. FenceReceiptReady exposes it as it is; ConfirmFence calls it inside
  // its own transaction.
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(node_id) || assignment_generation < 1) {
    return Fail(dir::Invalid("fence arguments are malformed"));
  }
  // One statement: whether the fence exists, and what keeps it from being ready.
  std::int64_t fence = 0, open_commands = 0, open_projections = 0;
  // The numbered placeholders let three values serve the three counts. A command is open unless
  // its results are acknowledged and its state is succeeded or rejected, so one that is
  // acknowledged in awaiting_action still counts. coalesce turns a missing state into an empty
  // text; NULL NOT IN (...) would be NULL and drop the command from the count.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      runner(ctx)
          .QueryRowContext(
              ctx,
              "SELECT (SELECT COUNT(*) FROM delivery_command_fences WHERE restaurant_id = ?1 AND target_node_id = ?2 "
              "AND assignment_generation = ?3), "
              "(SELECT COUNT(*) FROM delivery_command_inbox WHERE target_node_id = ?2 AND assignment_generation = ?3 "
              "AND restaurant_id = ?1 AND (state <> 'result_acked' OR coalesce(json_extract(result_json, '$.state'), "
              "'') NOT IN ('succeeded', 'rejected'))), "
              "(SELECT COUNT(*) FROM delivery_projections WHERE acked_at IS NULL AND restaurant_id = ?1 AND "
              "target_node_id = ?2 AND assignment_generation = ?3)",
              {restaurant_id, node_id, assignment_generation})
          .Scan(fence, open_commands, open_projections)));
  // A generation without a fence is an error and not "not ready", so the caller can tell that
  // ObserveFence has to come first.
  if (fence == 0) return Fail(Wrap(dir::kErrNotFound, "no fence of the generation"));
  return open_commands == 0 && open_projections == 0;
}

Result<exchange::outbound::DeliveryGenerationBacklog> InboxRepository::GenerationBacklog(
    const Context& ctx, std::string_view restaurant_id, std::string_view node_id, std::int64_t assignment_generation) {
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(node_id) || assignment_generation < 1) {
    return Fail(dir::Invalid("backlog arguments are malformed"));
  }
  exchange::outbound::DeliveryGenerationBacklog out;
  std::optional<std::string> oldest, fence;
  // Counts only commands whose current result is awaiting_action. One without a result has no
  // state to compare and is not counted. Count, oldest time and fence state come from one
  // statement, so they describe the same moment.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      db_->QueryRowContext(
             ctx,
             "SELECT (SELECT COUNT(*) FROM delivery_command_inbox WHERE target_node_id = ?2 AND "
             "assignment_generation = ?3 AND restaurant_id = ?1 AND json_extract(result_json, '$.state') = "
             "'awaiting_action'), "
             "(SELECT received_at FROM delivery_command_inbox WHERE target_node_id = ?2 AND assignment_generation = ?3 "
             "AND restaurant_id = ?1 AND json_extract(result_json, '$.state') = 'awaiting_action' "
             "ORDER BY norva_instant(received_at) LIMIT 1), "
             "(SELECT state FROM delivery_command_fences WHERE restaurant_id = ?1 AND target_node_id = ?2 AND "
             "assignment_generation = ?3)",
             {restaurant_id, node_id, assignment_generation})
          .Scan(out.WaitingCommands, oldest, fence)));
  // NULL means that no command is waiting; the time then stays at its default.
  if (oldest) {
    NORVA_TRY(out.OldestWaitingReceivedAt, ParseRFC3339(*oldest));
  }
  // Empty when the generation has no fence, else the stored state.
  out.FenceState = fence.value_or("");
  return out;
}

Result<bool> InboxRepository::FenceReceiptReady(const Context& ctx, std::string_view restaurant_id,
                                                std::string_view node_id, std::int64_t assignment_generation) {
  return fenceReceiptReady(ctx, restaurant_id, node_id, assignment_generation);
}

Status InboxRepository::ConfirmFence(const Context& ctx, std::string_view restaurant_id, std::string_view node_id,
                                     std::int64_t assignment_generation, Time confirmed_at) {
  if (dir::IsZero(confirmed_at)) return Fail(dir::Invalid("confirmed_at is not set"));
  // Readiness and the update share one transaction, so no result or projection can be added in
  // between. Confirming has wide effects: RecordResult refuses new revisions, the pending command
  // listings hide the generation, CurrentAssignment reports none, and RecordAssignmentHint may go
  // on to the next one.
  return tx_.WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY(bool ready, fenceReceiptReady(c, restaurant_id, node_id, assignment_generation));
    if (!ready) return Fail(dir::Violation("the fence receipt is not ready"));
    // coalesce keeps the first confirmation time, so confirming again succeeds and changes
    // nothing.
    NORVA_TRY_VOID(runner(c).ExecContext(c,
                                         "UPDATE delivery_command_fences SET state = 'confirmed', confirmed_at = "
                                         "coalesce(confirmed_at, ?) WHERE restaurant_id = ? AND target_node_id = ? "
                                         "AND assignment_generation = ?",
                                         {sqlite::DBTime(confirmed_at), restaurant_id, node_id,
                                          assignment_generation}));
    return Ok();
  });
}

Result<std::int64_t> InboxRepository::PendingFenceRecovery(const Context& ctx, std::string_view restaurant_id,
                                                           std::string_view node_id) {
  NORVA_TRY_VOID(dir::RequireNoTx(ctx));
  if (!inbox::IsUUIDv7Text(restaurant_id) || !inbox::IsUUIDv7Text(node_id))
    return Fail(dir::Invalid("ids are not UUIDv7s"));
  std::int64_t g = 0;
  // The aggregate gives one row even without a match, and coalesce makes it 0. That cannot be
  // mistaken for a generation, since ObserveFence takes none below 1. Callers use the number to
  // resume closing a fence that was observed but not confirmed.
  NORVA_TRY_VOID(sqlite::NormalizeErr(db_->QueryRowContext(ctx,
                                                           "SELECT coalesce(min(assignment_generation), 0) FROM "
                                                           "delivery_command_fences WHERE restaurant_id = ? AND "
                                                           "target_node_id = ? AND state = 'required'",
                                                           {restaurant_id, node_id})
                                          .Scan(g)));
  return g;
}

// ---- Amendment price approvals -----------------------------------------------------------------

Result<exchange::DeliveryProjection> InboxRepository::GetAcknowledgedAmendmentBase(const Context& ctx,
                                                                                   std::string_view command_id) {
  // Returns the projection an amendment was built on, but only while it is still the order's
  // latest and has been acknowledged. It runs in the caller's transaction so that the base is
  // still the latest when the caller writes what depends on it.
  NORVA_TRY_VOID(dir::RequireTx(ctx));
  if (!inbox::IsUUIDv7Text(command_id)) return Fail(dir::Invalid("command id is not a UUIDv7"));
  NORVA_TRY(inbox::DeliveryCommand command, getCommand(ctx, command_id));
  // The base members are read from the stored envelope, as the command row has no columns for
  // them. The values are raw JSON text: strings are decoded before use, and the schema version is
  // compared as the bare number 3, so a quoted one does not match.
  auto members = json::RawObjectMembers(command.EnvelopeJSON);
  if (!members) return Fail(Wrap(dir::kErrInvalidDomainOperation, members.error()));
  const std::string_view schema = json::RawMemberValue(*members, "schema_version");
  auto base_id = syncjson::delivery::DecodeJSONString(json::RawMemberValue(*members, "base_edge_projection_id"));
  auto base_hash = syncjson::delivery::DecodeJSONString(json::RawMemberValue(*members, "base_edge_projection_hash"));
  const std::string_view base_revision_text = json::RawMemberValue(*members, "base_edge_revision");
  std::int64_t base_revision = 0;
  std::size_t revision_end = 0;
  // The integer has to take up the whole value: the end position must equal the length of the
  // text, so digits followed by other characters are refused. A revision below 1 is refused as
  // well.
  const bool revision_ok = json::TakeWrittenInteger(base_revision_text, revision_end, base_revision) &&
                           revision_end == base_revision_text.size() && base_revision >= 1;
  if (command.CommandType != exchange::kDeliveryAmend || schema != "3" || !base_id || !inbox::IsUUIDv7Text(*base_id) ||
      !base_hash || !inbox::IsHex64(*base_hash) || !revision_ok) {
    return Fail(dir::Invalid("the command is not an amendment with a projection base"));
  }
  exchange::DeliveryProjection p;
  std::string restaurant_id, target_node_id;
  std::int64_t generation = 0;
  std::optional<std::string> acked;
  // Looks at the order's latest projection under whatever node or generation, and not for the one
  // the command names. That is how a newer projection is noticed.
  Status s = runner(ctx)
                 .QueryRowContext(ctx,
                                  "SELECT projection_id, delivery_order_id, edge_revision, projection_hash, "
                                  "projection_json, restaurant_id, target_node_id, assignment_generation, acked_at "
                                  "FROM delivery_projections WHERE delivery_order_id = ? "
                                  "ORDER BY journal_sequence DESC LIMIT 1",
                                  {command.DeliveryOrderID})
                 .Scan(p.ProjectionID, p.DeliveryOrderID, p.Revision, p.Hash, p.JSON, restaurant_id, target_node_id,
                       generation, acked);
  if (!s) {
    if (Is(s.error(), sqldb::kErrNoRows)) return Fail(dir::Violation("the delivery order has no projection"));
    return Fail(s.error());
  }
  // If the command names revision 4 and revision 5 has been recorded since, the base is stale. So
  // is one under another assignment, or one not acknowledged yet.
  if (p.ProjectionID != *base_id || p.Revision != base_revision || p.Hash != *base_hash ||
      restaurant_id != command.RestaurantID || target_node_id != command.TargetNodeID ||
      generation != command.AssignmentGeneration || !acked) {
    return Fail(dir::Stale());
  }
  auto doc = json::RawObjectMembers(p.JSON);
  if (!doc) return Fail(doc.error());
  auto status = syncjson::delivery::DecodeJSONString(json::RawMemberValue(*doc, "status"));
  auto edge_order_id = syncjson::delivery::DecodeJSONString(json::RawMemberValue(*doc, "edge_order_id"));
  // Only an accepted order that exists at the edge can be amended; the edge order id is the proof
  // of the latter.
  if (!status || *status != "accepted" || !edge_order_id || !inbox::IsUUIDv7Text(*edge_order_id)) {
    return Fail(dir::Violation("the base projection is not of an accepted order"));
  }
  return p;
}

Status InboxRepository::RecordPendingPriceApproval(const Context& ctx, std::string_view command_id,
                                                   const exchange::DeliveryProjection& base,
                                                   std::string_view comparison_json, Time created_at) {
  NORVA_TRY_VOID(dir::RequireTx(ctx));
  if (!inbox::IsUUIDv7Text(command_id) || !inbox::IsUUIDv7Text(base.ProjectionID) || !inbox::IsHex64(base.Hash) ||
      dir::IsZero(created_at) || comparison_json.empty()) {
    return Fail(dir::Invalid("price approval arguments are malformed"));
  }
  // The compact form is what is stored and compared, so the same comparison sent again with other
  // spacing counts as a repeat and not as a conflict.
  auto compact = json::CompactJSON(comparison_json);
  auto members = json::RawObjectMembers(comparison_json);
  if (!compact || !members) return Fail(dir::Invalid("the comparison is not a JSON object"));
  // The hash is the comparison's own member. It goes into its own column, and DecidePriceApproval
  // matches the hash given with the decision against it.
  auto comparison_hash = syncjson::delivery::DecodeJSONString(json::RawMemberValue(*members, "hash"));
  if (!comparison_hash || !inbox::IsHex64(*comparison_hash))
    return Fail(dir::Invalid("the comparison hash is malformed"));
  NORVA_TRY(inbox::DeliveryCommand command, getCommand(ctx, command_id));
  if (command.CommandType != exchange::kDeliveryAmend || command.DeliveryOrderID != base.DeliveryOrderID) {
    return Fail(dir::Violation("the command is not an amendment of the base's delivery order"));
  }
  // The base passed in must be the one the stored command names and which is valid now. This keeps
  // an approval from being opened on prices compared with an outdated projection.
  NORVA_TRY(exchange::DeliveryProjection acknowledged, GetAcknowledgedAmendmentBase(ctx, command_id));
  if (acknowledged.ProjectionID != base.ProjectionID || acknowledged.Hash != base.Hash ||
      acknowledged.Revision != base.Revision) {
    return Fail(dir::Stale());
  }
  sqldb::Runner& r = runner(ctx);
  // There is at most one approval per command. A repeat leaves the first row in place, with its
  // created_at, and the read-back decides whether it is the same request.
  NORVA_TRY_VOID(r.ExecContext(ctx,
                               "INSERT INTO delivery_amendment_price_approvals (command_id, delivery_order_id, "
                               "restaurant_id, base_projection_id, base_projection_hash, comparison_hash, "
                               "comparison_json, state, created_at) VALUES (?,?,?,?,?,?,?,'pending',?) "
                               "ON CONFLICT (command_id) DO NOTHING",
                               {command_id, command.DeliveryOrderID, command.RestaurantID, base.ProjectionID,
                                base.Hash, *comparison_hash, *compact, sqlite::DBTime(created_at)}));
  NORVA_TRY(inbox::AmendmentPriceApproval stored, GetPriceApproval(ctx, command_id));
  // State and created_at are left out on purpose of the comparison: the same request sent again
  // passes even if the approval has been decided meanwhile. Another base or comparison for the
  // command is a reused key.
  if (stored.DeliveryOrderID != command.DeliveryOrderID || stored.RestaurantID != command.RestaurantID ||
      stored.BaseProjectionID != base.ProjectionID || stored.BaseProjectionHash != base.Hash ||
      stored.ComparisonHash != *comparison_hash || stored.ComparisonJSON != *compact) {
    return Fail(dir::Idempotency());
  }
  return Ok();
}

Result<inbox::AmendmentPriceApproval> InboxRepository::GetPriceApproval(const Context& ctx,
                                                                        std::string_view command_id) {
  if (!inbox::IsUUIDv7Text(command_id)) return Fail(dir::Invalid("command id is not a UUIDv7"));
  inbox::AmendmentPriceApproval a;
  std::string created;
  std::optional<std::string> decided;
  // The scan follows kApprovalColumns. An approval that is still pending has no decision time,
  // which leaves DecidedAt unset.
  NORVA_TRY_VOID(sqlite::NormalizeErr(
      runner(ctx)
          .QueryRowContext(ctx, std::string(dir::kApprovalColumns) + "WHERE command_id = ?", {command_id})
          .Scan(a.CommandID, a.DeliveryOrderID, a.RestaurantID, a.BaseProjectionID, a.BaseProjectionHash,
                a.ComparisonHash, a.ComparisonJSON, a.State, created, decided, a.DecidedEmployeeID, a.Reason)));
  NORVA_TRY(a.CreatedAt, ParseRFC3339(created));
  NORVA_TRY(a.DecidedAt, dir::ParseOptionalTime(decided));
  return a;
}

Result<std::vector<inbox::AmendmentPriceApproval>> InboxRepository::ListPendingPriceApprovals(
    const Context& ctx, std::string_view restaurant_id, int limit) {
  if (TrimSpace(restaurant_id).empty() || !dir::ValidLimit(limit, 200)) {
    return Fail(dir::Invalid("pending approval listing arguments are out of range"));
  }
  // Collects only the ids, oldest first, and then reads each approval through GetPriceApproval, so
  // that rows are decoded in one place. The listing is finished before the single reads start.
  NORVA_TRY(std::vector<std::string> ids,
            sqlite::QueryAll<std::string>(
                runner(ctx), ctx,
                "SELECT command_id FROM delivery_amendment_price_approvals WHERE restaurant_id = ? AND "
                "state = 'pending' ORDER BY norva_instant(created_at), command_id LIMIT ?",
                {restaurant_id, limit}, [](sqldb::Rows& rows, std::string& id) { return rows.Scan(id); }));
  std::vector<inbox::AmendmentPriceApproval> out;
  for (const std::string& id : ids) {
    NORVA_TRY(inbox::AmendmentPriceApproval a, GetPriceApproval(ctx, id));
    // Outside a transaction an approval can be decided between the two reads. Testing the state
    // again leaves it out, so the answer may be shorter than the limit although more are pending.
    if (a.State == "pending" && a.RestaurantID == restaurant_id) out.push_back(std::move(a));
  }
  return out;
}

Status InboxRepository::DecidePriceApproval(const Context& ctx, std::string_view command_id,
                                            std::string_view comparison_hash, std::string_view decision,
                                            std::string_view employee_id, std::string_view reason, Time decided_at) {
  // The reason is trimmed before it is checked, compared and stored. It must then hold 1 to 500
  // bytes, so letters of several bytes reach the limit sooner.
  const std::string trimmed(TrimSpace(reason));
  NORVA_TRY_VOID(dir::RequireTx(ctx));
  if (!inbox::IsUUIDv7Text(command_id) || !inbox::IsHex64(comparison_hash) ||
      (decision != "approved" && decision != "rejected") || !inbox::IsUUIDv7Text(employee_id) || trimmed.empty() ||
      trimmed.size() > 500 || dir::IsZero(decided_at)) {
    return Fail(dir::Invalid("price decision arguments are malformed"));
  }
  NORVA_TRY(inbox::AmendmentPriceApproval stored, GetPriceApproval(ctx, command_id));
  // Tested before the state: whoever decides must have seen the comparison that is stored. The
  // error of its own lets the caller show the current prices instead of reporting a conflict.
  if (stored.ComparisonHash != comparison_hash) return Fail(Error(dir::kErrDeliveryPriceComparisonChanged));
  // A decided approval is final. The same decision by the same employee with the same reason is a
  // repeat and succeeds without a write; "rejected" after "approved", or another employee or
  // reason, is refused. The decision time is not compared.
  if (stored.State != "pending") {
    if (stored.State == decision && stored.DecidedEmployeeID.value_or("") == employee_id &&
        stored.Reason.value_or("") == trimmed) {
      return Ok();
    }
    return Fail(dir::Idempotency());
  }
  // Time may have passed since the approval was opened, so the base is checked again. If the order
  // has got a newer projection, the compared prices no longer apply and the decision is stale.
  NORVA_TRY(exchange::DeliveryProjection base, GetAcknowledgedAmendmentBase(ctx, command_id));
  if (base.ProjectionID != stored.BaseProjectionID || base.Hash != stored.BaseProjectionHash) {
    return Fail(dir::Stale());
  }
  NORVA_TRY(exchange::DeliveryResult latest, LatestResult(ctx, command_id));
  // A decision fits only while the command is where the approval put it on hold: at its first
  // result, in awaiting_action. Once a second result is recorded the command has moved on and can
  // no longer be decided.
  if (latest.Revision != 1 || inbox::ResultDocumentState(latest.JSON) != "awaiting_action") {
    return Fail(Error(dir::kErrStateTransitionNotAllowed));
  }
  // The conditions repeat what was checked above, so the update takes effect only if the approval
  // is still pending with the same comparison; no changed row means it was decided or replaced
  // meanwhile.
  auto updated = runner(ctx).ExecContext(ctx,
                                         "UPDATE delivery_amendment_price_approvals SET state = ?, decided_at = ?, "
                                         "decided_employee_id = ?, reason = ? WHERE command_id = ? AND "
                                         "state = 'pending' AND comparison_hash = ?",
                                         {decision, sqlite::DBTime(decided_at), employee_id, trimmed, command_id,
                                          comparison_hash});
  if (!updated) return Fail(updated.error());
  if (updated->rows_affected != 1) return Fail(dir::Stale());
  return Ok();
}

}  // namespace norva::delivery::store
