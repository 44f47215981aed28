// Gap recovery of the outbox service: look up the local event of a producer sequence, rebuild its
// missing outbox row from it, and put the row of a producer sequence back in the queue.

#include <optional>

#include "backend/outbox/outbox.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/commandkit/audit.h"
#include "backend/outbox/envelope_json.h"
#include "backend/commandkit/operator_session.h"
#include "backend/outbox/app/outbox_service.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/raw_json.h"

namespace norva::shared {

using domainerror::kErrDomainInvariantViolation;
using domainerror::kErrForbidden;
using domainerror::kErrInvalidDomainOperation;
using domainerror::kErrNotFound;

namespace outbox_recovery_internal {

// Labels written to the audit entries: the operation is common to the three operator commands
// below, and the outbox name is the data object of the two that write.
constexpr char kOperation[] = "edge.outbox";
constexpr char kPosSyncOutbox[] = "pos_sync_outbox";

// Each command builds this once and passes it to both its request entry and its outcome entry, so
// the two agree on action, object and command metadata.
Audit RecoveryAuditTemplate(std::string_view action, std::string_view data_object, std::string_view direction,
               const CommandMeta& meta) {
  Audit audit;
  audit.Operation = kOperation;
  audit.Action = std::string(action);
  audit.DataObject = std::string(data_object);
  audit.DataDirection = std::string(direction);
  audit.Meta = meta;
  return audit;
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The canonical 8-4-4-4-12 form (either letter case, white space around it ignored) with version 7.
bool IsUUIDv7(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // 32 hex digits and 4 hyphens. The length check also keeps the fixed index at the end within
  // bounds.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHex(s[i])) {
      return false;
    }
  }
  // Index 14 is the first character of the third group (8 + 1 + 4 + 1), where a UUID carries its
  // version.
  return s[14] == '7';
}

// 8 to 500 code points after trimming, none below 32 and none 127.
bool SafeReason(std::string_view text) {
  std::string_view s = TrimSpace(text);
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t rune = 0;
    std::size_t len = DecodeRune(s, i, &rune);
    // A length of 0 means that the bytes here do not decode. They are taken one byte at a time as
    // U+FFFD, so the loop always moves forward and each such byte counts as one character.
    if (len == 0) {
      len = 1;
      rune = 0xFFFD;
    }
    // Rejects tabs and line breaks inside the text as well; those at either end are gone after the
    // trim.
    if (rune < 32 || rune == 127) return false;
    i += len;
    ++count;
  }
  // Counts code points, not bytes: eight two-byte letters take 16 bytes but count as 8 and just
  // pass.
  return count >= 8 && count <= 500;
}

// Used for hex digests, where "AB" and "ab" stand for the same value.
bool EqualFoldASCII(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// Keeps the domain error underneath, so callers can still match its kind while the detail says
// which check failed.
Error Invariant(std::string_view detail) { return Wrap(kErrDomainInvariantViolation, detail); }

// The first field of the stored envelope that disagrees with the event row, or nothing.
std::optional<std::string_view> EnvelopeMismatch(const SyncEnvelope& env, const exchange::LocalEvent& event) {
  // Each returned name is a string literal, so the view stays valid after the call.
  // ProveRecoverable puts it into its error message.
  if (env.Version != event.EnvelopeVersion) return "envelope_version";
  if (env.EventID != event.EventID) return "event_id";
  if (env.CommandID != event.CommandID) return "command_id";
  if (env.ProducerID != event.ProducerID) return "producer_id";
  if (env.ProducerEpochID != event.ProducerEpochID) return "producer_epoch_id";
  if (env.ProducerSequence != event.ProducerSequence) return "producer_sequence";
  // The one comparison that ignores letter case, since a hex digest may be written either way; all
  // other fields must match exactly.
  if (!EqualFoldASCII(env.PayloadSHA256Hex, event.PayloadSHA256Hex)) return "payload_sha256_hex";
  if (env.EventType != event.EventType) return "event_type";
  if (env.AggregateType != event.AggregateType) return "aggregate_type";
  if (env.AggregateID != event.AggregateID) return "aggregate_id";
  if (env.RestaurantID != event.RestaurantID) return "restaurant_id";
  if (env.DeviceID != event.DeviceID) return "device_id";
  if (env.NodeDeviceID != event.NodeDeviceID) return "node_device_id";
  if (env.ClientDeviceID != event.ClientDeviceID) return "client_device_id";
  if (env.ShiftID != event.ShiftID) return "shift_id";
  if (env.ActorEmployeeID != event.ActorEmployeeID) return "actor_employee_id";
  if (env.SessionID != event.SessionID) return "session_id";
  if (env.OccurredAt != event.OccurredAt) return "occurred_at";
  return std::nullopt;
}

// Whether the payload object of the envelope is an admissible edge-to-cloud payload of the event.
bool AdmissiblePayload(const json::Json& payload, const exchange::LocalEvent& event) {
  if (!payload.is_object()) return false;
  // Exactly two members are allowed, "origin" and "data". This loop refuses extras and the checks
  // below require both.
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it.key() != "origin" && it.key() != "data") return false;
  }
  auto origin = payload.find("origin");
  if (origin == payload.end() || !origin->is_string()) return false;
  // The type was tested just above, which get_ref relies on.
  if (origin->get_ref<const std::string&>() != exchange::kOriginEdgeDevice) return false;
  // Only the presence of "data" is required here; its value is not examined.
  if (!payload.contains("data")) return false;
  // The origin alone is not enough: the pair of aggregate type and event type must also be one
  // that travels from edge to cloud.
  return exchange::DirectionForOutbox(exchange::kOriginEdgeDevice, event.AggregateType, event.EventType) ==
         exchange::kDirectionEdgeToCloud;
}

// Proves that a local event is intact and belongs to the restaurant and node of the operator; the
// first failing check decides. A foreign event is reported as missing.
Status ProveRecoverable(const exchange::LocalEvent& event, std::string_view restaurant_id,
                        std::string_view node_device_id) {
  // Comes first, so that a foreign event never reaches the more telling messages below. Node,
  // device and producer must all be the operator's node, and an event without a restaurant also
  // counts as foreign.
  if (!event.RestaurantID || *event.RestaurantID != restaurant_id || event.NodeDeviceID != node_device_id ||
      event.DeviceID != node_device_id || event.ProducerID != node_device_id) {
    return Fail(Error(kErrNotFound));
  }
  // Blank values are refused here because the comparison further down would not notice them: a
  // blank field in both the row and the envelope counts as equal.
  if (event.EnvelopeVersion != kEnvelopeVersion || event.ProducerSequence <= 0 || !IsUUIDv7(event.EventID) ||
      !IsUUIDv7(event.ProducerEpochID) || Blank(event.CommandID) || Blank(event.EventType) ||
      Blank(event.AggregateType) || Blank(event.AggregateID)) {
    return Fail(Invariant("local event envelope metadata is invalid"));
  }

  // Only the first JSON value is read at this point. An envelope followed by more text gets this
  // far and fails at the whole-text parse below, with its own message.
  Result<json::Json> parsed = json::ParseFirstValue(event.PayloadJSON);
  if (!parsed) return Fail(Invariant("local event envelope is invalid"));
  Result<SyncEnvelope> envelope = json::DecodeValue<SyncEnvelope>(*parsed);
  if (!envelope) return Fail(Invariant("local event envelope is invalid"));
  if (!json::ParseWhole(event.PayloadJSON)) return Fail(Invariant("local event envelope contains trailing data"));

  // From here on the columns of the event row and the stored envelope are known to agree, so later
  // steps may use either.
  if (std::optional<std::string_view> field = EnvelopeMismatch(*envelope, event)) {
    return Fail(Invariant("local event " + std::string(*field) + " does not match the stored envelope"));
  }

  // Points into the parsed document, which lives until the end of the function. The contains test
  // goes first because at() does not accept a missing name.
  const json::Json* payload = parsed->is_object() && parsed->contains("payload") ? &parsed->at("payload") : nullptr;
  if (payload == nullptr || !AdmissiblePayload(*payload, event)) {
    return Fail(Invariant("local event is not an admissible Edge-to-Cloud envelope"));
  }

  // The payload member's bytes as stored (the last one when the name repeats), without white space.
  Result<std::vector<json::RawMember>> members = json::RawObjectMembers(event.PayloadJSON);
  // The hash depends on the exact bytes, such as member order and the spelling of numbers, so the
  // payload is cut from the stored text and not written out again from the parsed value. A failed
  // split leaves the view empty and is refused next.
  const std::string_view raw = members ? json::RawMemberValue(*members, "payload") : std::string_view();
  if (raw.empty()) return Fail(Invariant("local event payload is invalid"));
  // Removing white space makes {"data": 1} and {"data":1} hash alike.
  Result<std::string> compact = json::CompactJSON(raw);
  if (!compact) return Fail(Invariant("local event payload is invalid"));
  // The envelope's digest was already matched with the row's, so this ties all three together:
  // payload bytes, envelope and event row.
  if (!EqualFoldASCII(SHA256Hex(*compact), event.PayloadSHA256Hex)) {
    return Fail(Invariant("local event payload hash mismatch"));
  }
  return Ok();
}

// Whether an existing outbox row is the message WriteOutbox wrote for the event.
bool EquivalentRow(const exchange::OutboxMessage& row, const exchange::LocalEvent& event) {
  // The event's sequence must appear in both ProducerSequence and SequenceNo, its type in
  // CommandType, and its stored text byte for byte in PayloadJSON. The row's own ID is not
  // compared; the caller reads it from the row that matched.
  return row.EventID == event.EventID && row.CommandID == event.CommandID && row.ProducerID == event.ProducerID &&
         row.ProducerEpochID == event.ProducerEpochID && row.ProducerSequence == event.ProducerSequence &&
         row.SequenceNo == event.ProducerSequence && EqualFoldASCII(row.PayloadSHA256Hex, event.PayloadSHA256Hex) &&
         row.Origin == exchange::kOriginEdgeDevice && row.RestaurantID == event.RestaurantID &&
         row.DeviceID == event.DeviceID && row.NodeDeviceID == event.NodeDeviceID &&
         row.ClientDeviceID == event.ClientDeviceID && row.ActorEmployeeID == event.ActorEmployeeID &&
         row.SessionID == event.SessionID && row.AggregateType == event.AggregateType &&
         row.AggregateID == event.AggregateID && row.CommandType == event.EventType &&
         row.SyncDirection == exchange::kDirectionEdgeToCloud && row.PayloadJSON == event.PayloadJSON;
}

// Builds the answer from the recovery audit alone. A fresh recovery and a replay both pass through
// here, so repeating a command returns what the first call returned.
OutboxReconstructionResult FromAudit(const exchange::OutboxRecoveryAudit& audit) {
  OutboxReconstructionResult result;
  result.CommandID = audit.CommandID;
  result.ProducerID = audit.ProducerID;
  result.ProducerEpochID = audit.ProducerEpochID;
  result.ProducerSequence = audit.ProducerSequence;
  result.EventID = audit.EventID;
  result.OutboxID = audit.OutboxID;
  result.Status = exchange::kOutboxPending;
  result.Result = audit.Result;
  result.RecoveredFrom = kRecoveredFromLocalEventLog;
  return result;
}

// The outbox row rebuilt from a proven local event: what WriteOutbox wrote for it.
}  // namespace outbox_recovery_internal

using outbox_recovery_internal::Blank;
using outbox_recovery_internal::RecoveryAuditTemplate;

// Reads one event and returns its envelope as stored, without the proof that a rebuild demands.
// Every exit after the session check writes an outcome entry, including those for refused and
// failed requests.
Result<EventRecoveryLookup> OutboxService::LookupLocalEventBySequenceAsOperator(const Context& ctx,
                                                                                const EventRecoveryCommand& cmd) {
  const Audit audit = RecoveryAuditTemplate("local_event.recovery_lookup", "local_event_log", "read", cmd);
  AuditTrace(ctx, audit, "local event recovery lookup requested", {{"producer_sequence", cmd.ProducerSequence}});
  // The result has two levels: a failure means that the session was refused, while a success
  // holding no session means that the command carries no operator. Both must be tested before the
  // session is used.
  auto op = EnsureOperatorSession(ctx, *repo_, sessions_, cmd, "sync.gap.diagnose");
  if (!op) {
    AuditOutcome(ctx, audit, "local event recovery lookup denied", op.error());
    return Fail(op.error());
  }
  if (Blank(cmd.ProducerID) || Blank(cmd.ProducerEpochID) || cmd.ProducerSequence <= 0) {
    Error err = Wrap(kErrInvalidDomainOperation, "producer_id, producer_epoch_id and producer_sequence are required");
    AuditOutcome(ctx, audit, "local event recovery lookup rejected", err);
    return Fail(err);
  }
  // Needed before the dereference below, and because the search scope comes from the session.
  if (!op->has_value()) {
    Error err = Wrap(kErrForbidden, "operator session is required");
    AuditOutcome(ctx, audit, "local event recovery lookup denied", err);
    return Fail(err);
  }
  const auth::AuthSession& session = (*op)->Session;
  // Restaurant and node are taken from the session and not from the command, so an operator can
  // only find events of their own node.
  Result<exchange::LocalEvent> event = repo_->GetLocalEventByProducerSequenceForScope(
      ctx, session.RestaurantID, session.NodeDeviceID, cmd.ProducerID, cmd.ProducerEpochID, cmd.ProducerSequence);
  // An event that is not found ends here too, and is audited with its error.
  if (!event) {
    AuditOutcome(ctx, audit, "local event recovery lookup completed", event.error());
    return Fail(event.error());
  }
  EventRecoveryLookup lookup;
  lookup.ProducerID = event->ProducerID;
  lookup.ProducerEpochID = event->ProducerEpochID;
  lookup.ProducerSequence = event->ProducerSequence;
  lookup.EventID = event->EventID;
  lookup.CommandID = event->CommandID;
  lookup.EventType = event->EventType;
  lookup.PayloadSHA256Hex = event->PayloadSHA256Hex;
  lookup.EnvelopeJSON = event->PayloadJSON;
  lookup.RecoveredFrom = kRecoveredFromLocalEventLog;
  AuditOutcome(ctx, audit, "local event recovery lookup completed", std::nullopt,
               {{"event_type", lookup.EventType}, {"event_id", lookup.EventID}});
  return lookup;
}

// Checks session and input first, then does all database work of the rebuild in one transaction
// through RebuildOutboxRow, and audits the outcome last.
Result<OutboxReconstructionResult> OutboxService::ReconstructOutboxBySequenceAsOperator(
    const Context& ctx, const EventRecoveryCommand& cmd) {
  using namespace outbox_recovery_internal;
  const Audit audit = RecoveryAuditTemplate("outbox.reconstruct", kPosSyncOutbox, "write", cmd);
  // Notes only whether a reason was given, not its text.
  AuditAttempt(ctx, audit, "outbox reconstruction requested",
               {{"producer_sequence", cmd.ProducerSequence}, {"reason_provided", !Blank(cmd.Reason)}});
  auto op = EnsureOperatorSession(ctx, *repo_, sessions_, cmd, "sync.gap.resolve");
  if (!op) {
    AuditOutcome(ctx, audit, "outbox reconstruction denied", op.error());
    return Fail(op.error());
  }
  if (!op->has_value()) {
    Error err = Wrap(kErrForbidden, "operator session is required");
    AuditOutcome(ctx, audit, "outbox reconstruction denied", err);
    return Fail(err);
  }
  // The checks run from missing values to malformed ids to the reason, and the first failure
  // decides the message. Collecting it here gives all three one audit and return path.
  std::optional<Error> rejected;
  if (Blank(cmd.ProducerID) || Blank(cmd.ProducerEpochID) || cmd.ProducerSequence <= 0 || Blank(cmd.CommandID)) {
    rejected =
        Wrap(kErrInvalidDomainOperation, "command_id, producer_id, producer_epoch_id and producer_sequence are required");
  } else if (!IsUUIDv7(cmd.CommandID) || !IsUUIDv7(cmd.ProducerEpochID)) {
    rejected = Wrap(kErrInvalidDomainOperation, "command_id and producer_epoch_id must be UUIDv7");
  } else if (!SafeReason(cmd.Reason)) {
    rejected = Wrap(kErrInvalidDomainOperation, "reason must contain 8-500 safe characters");
  }
  if (rejected) {
    AuditOutcome(ctx, audit, "outbox reconstruction rejected", rejected);
    return Fail(*rejected);
  }

  const auth::AuthSession session = (*op)->Session;
  // One transaction spans the replay check, the proof, the new outbox row and the recovery record,
  // so a row cannot be stored without the record that binds its command id.
  Result<OutboxReconstructionResult> result =
      tx_->WithinTx(ctx, [&](const Context& tx_ctx) { return RebuildOutboxRow(tx_ctx, cmd, session); });
  // After a failure the audit fields come from an empty result, which avoids reading a value that
  // is not there.
  const OutboxReconstructionResult answered = result ? *result : OutboxReconstructionResult{};
  // Uses the outer context, after the transaction has ended, so the entry can tell how it ended.
  AuditLifecycleOutcome(ctx, audit, "outbox reconstruction completed", result,
                        {{"producer_sequence", cmd.ProducerSequence},
                         {"result", answered.Result},
                         {"event_id", answered.EventID},
                         {"outbox_id", answered.OutboxID}});
  return result;
}

// Must run inside the caller's transaction, since it decides from several reads and then writes up
// to two rows. It either replays an earlier answer, confirms an existing outbox row or creates the
// missing one.
Result<OutboxReconstructionResult> OutboxService::RebuildOutboxRow(const Context& ctx, const EventRecoveryCommand& cmd,
                                                                   const auth::AuthSession& session) {
  using namespace outbox_recovery_internal;
  // The checks before ignored white space around these values. Trimming them here makes a padded
  // command id and a plain one the same id, for storing as well as for the replay lookup.
  const std::string command_id(TrimSpace(cmd.CommandID));
  const std::string producer_id(TrimSpace(cmd.ProducerID));
  const std::string producer_epoch_id(TrimSpace(cmd.ProducerEpochID));
  const std::string reason(TrimSpace(cmd.Reason));

  // A recovery command id is bound for ever to the first request that used it.
  Result<exchange::OutboxRecoveryAudit> replay = repo_->GetOutboxRecoveryAuditByCommandID(ctx, command_id);
  if (replay) {
    // Employee, session and reason belong to the request too: the same command id sent again from
    // a new session is refused, even with the same producer sequence.
    const bool same_request = replay->ProducerID == producer_id && replay->ProducerEpochID == producer_epoch_id &&
                              replay->ProducerSequence == cmd.ProducerSequence &&
                              replay->NodeDeviceID == session.NodeDeviceID &&
                              replay->RestaurantID == session.RestaurantID &&
                              replay->ActorEmployeeID == session.EmployeeID && replay->SessionID == session.ID &&
                              replay->Reason == reason;
    if (!same_request) return Fail(Invariant("outbox recovery command_id is already bound to another request"));
    // Returns before the event is read, so a replay neither repeats the proof nor writes anything.
    return FromAudit(*replay);
  }
  // Not found is the normal case of a first use. Any other error must stop here, or a used id
  // could be taken for a new one.
  if (!Is(replay.error(), kErrNotFound)) return Fail(replay.error());

  NORVA_TRY(exchange::LocalEvent event,
            repo_->GetLocalEventByProducerSequenceForScope(ctx, session.RestaurantID, session.NodeDeviceID, producer_id,
                                                          producer_epoch_id, cmd.ProducerSequence));
  // Comes before every outbox lookup and write, so a damaged event can neither confirm a row nor
  // produce one.
  NORVA_TRY_VOID(ProveRecoverable(event, session.RestaurantID, session.NodeDeviceID));
  // Read once, so a new outbox row and its recovery record carry the same time.
  const Time now = clock_->Now();

  std::string outbox_id;
  std::string outcome;
  Result<exchange::OutboxMessage> by_sequence =
      repo_->GetOutboxByProducerSequence(ctx, event.ProducerID, event.ProducerEpochID, event.ProducerSequence);
  if (by_sequence) {
    // A different row on the same sequence is a conflict for a person to settle; it is neither
    // overwritten nor accepted.
    if (!EquivalentRow(*by_sequence, event)) return Fail(Invariant("conflicting outbox row for producer sequence"));
    outbox_id = by_sequence->ID;
    outcome = kRecoveryAlreadyPresent;
  } else if (!Is(by_sequence.error(), kErrNotFound)) {
    return Fail(by_sequence.error());
  } else {
    // The sequence is free, but the event may already sit in the outbox under another one.
    // EquivalentRow compares the sequence as well, so such a row ends as a conflict and the event
    // is not queued twice.
    Result<exchange::OutboxMessage> by_event = repo_->GetOutboxByEventID(ctx, event.EventID);
    if (by_event) {
      if (!EquivalentRow(*by_event, event)) return Fail(Invariant("conflicting outbox row for event_id"));
      outbox_id = by_event->ID;
      outcome = kRecoveryAlreadyPresent;
    } else if (!Is(by_event.error(), kErrNotFound)) {
      // Only a clear "not found" from both lookups may lead to a new row.
      return Fail(by_event.error());
    } else {
      exchange::OutboxMessage row = OutboxRowForEvent(event, std::string(command_id), exchange::kOriginEdgeDevice,
                                                        exchange::kDirectionEdgeToCloud, now);
      NORVA_TRY_VOID(repo_->CreateOutboxMessage(ctx, row));
      outbox_id = row.ID;
      outcome = kRecoveryReconstructed;
    }
  }

  // Written also when the row was already present, so the command id is bound in either case and a
  // repeat gives the same outcome.
  exchange::OutboxRecoveryAudit record;
  record.CommandID = command_id;
  record.ProducerID = event.ProducerID;
  record.ProducerEpochID = event.ProducerEpochID;
  record.ProducerSequence = event.ProducerSequence;
  record.EventID = event.EventID;
  record.OutboxID = outbox_id;
  record.NodeDeviceID = session.NodeDeviceID;
  record.RestaurantID = session.RestaurantID;
  record.ActorEmployeeID = session.EmployeeID;
  record.SessionID = session.ID;
  // The trimmed reason is stored, since that is the form a replay is compared with.
  record.Reason = reason;
  record.Result = outcome;
  record.CreatedAt = now;
  // A failure here fails the whole call, so the command is not reported as done without its
  // record.
  NORVA_TRY_VOID(repo_->CreateOutboxRecoveryAudit(ctx, record));
  return FromAudit(record);
}

// Works on a row that is already in the outbox and builds none; a missing row is the task of
// ReconstructOutboxBySequenceAsOperator. Returns the count that the repository reports.
Result<std::int64_t> OutboxService::RetryOutboxBySequenceAsOperator(const Context& ctx,
                                                                    const EventRecoveryCommand& cmd) {
  const Audit audit = RecoveryAuditTemplate("outbox.recovery_retry", outbox_recovery_internal::kPosSyncOutbox, "write", cmd);
  AuditAttempt(ctx, audit, "outbox recovery retry requested",
               {{"producer_sequence", cmd.ProducerSequence}, {"reason_provided", !Blank(cmd.Reason)}});
  // Asks for the same permission as the rebuild, as both change the queue; the lookup needs only
  // the diagnose one.
  auto op = EnsureOperatorSession(ctx, *repo_, sessions_, cmd, "sync.gap.resolve");
  if (!op) {
    AuditOutcome(ctx, audit, "outbox recovery retry denied", op.error());
    return Fail(op.error());
  }
  // Like the lookup and the rebuild, putting a row back in the queue is an operator's act: commands
  // that carry no operator (cloud-applied or seeded) may not do it.
  if (!op->has_value()) {
    Error err = Wrap(kErrForbidden, "operator session is required");
    AuditOutcome(ctx, audit, "outbox recovery retry denied", err);
    return Fail(err);
  }
  // Below 1 covers zero and negative numbers, the same bound as in the other two commands.
  if (Blank(cmd.ProducerID) || Blank(cmd.ProducerEpochID) || cmd.ProducerSequence < 1 || Blank(cmd.Reason)) {
    Error err = Wrap(kErrInvalidDomainOperation,
                     "producer_id, producer_epoch_id, producer_sequence and reason are required");
    AuditOutcome(ctx, audit, "outbox recovery retry rejected", err);
    return Fail(err);
  }
  // The clock is read inside the transaction body, so the time handed to the repository is that of
  // the actual attempt.
  Result<std::int64_t> retried = tx_->WithinTx(ctx, [&](const Context& tx_ctx) -> Result<std::int64_t> {
    return repo_->RetryOutboxByProducerSequence(tx_ctx, cmd.ProducerID, cmd.ProducerEpochID, cmd.ProducerSequence,
                                               DBTime(clock_->Now()));
  });
  // A failed retry is recorded with a count of 0, as there is no value to read.
  AuditLifecycleOutcome(ctx, audit, "outbox recovery retry completed", retried,
                        {{"retried_count", retried ? *retried : 0}});
  return retried;
}

}  // namespace norva::shared
