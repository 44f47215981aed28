/*
 * Turns the outcome of one command into a JSON envelope and stores that same text in a local event
 * and in an outbox row. WriteOutbox settles identity and direction first, then encodes the
 * payload, draws a producer sequence if the event goes to the cloud, builds the envelope and
 * writes the event before the row copied from it. Failures are handed back as they come, so
 * undoing a half-done write is left to the caller's transaction. The log line comes last and is
 * skipped for a context that carries the trial mark.
 */
#include "backend/outbox/outbox_writer.h"

#include "backend/outbox/outbox.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/logging/logging.h"
#include "backend/outbox/envelope_json.h"
#include "common/platform/base/strings.h"
#include "common/platform/json/raw_json.h"

namespace norva::shared {

namespace outbox_writer_internal {

// The context key of the trial-write mark.
struct trialWriteKey {
  bool value = false;
};

// Blank text becomes nullopt, which the envelope leaves out as a member; " rest-1 " becomes
// "rest-1".
std::optional<std::string> OptionalTrimmed(std::string_view s) {
  std::string_view trimmed = TrimSpace(s);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The refusal of an envelope the sync exchange would never send.
Error EnvelopeTooLarge() {
  return Wrap(domainerror::kErrInvalidDomainOperation, "sync exchange envelope exceeds 2 MiB");
}

}  // namespace outbox_writer_internal

// The mark travels in the returned context; the context passed in stays unmarked.
Context WithTrialWrite(const Context& ctx) { return ctx.WithValue(outbox_writer_internal::trialWriteKey{true}); }

bool IsTrialWrite(const Context& ctx) {
  const auto* mark = ctx.Value<outbox_writer_internal::trialWriteKey>();
  return mark != nullptr && mark->value;
}

// The lookup is read in reverse: a row found is the refusal and kErrNotFound is the success.
// Another read error must not count as "not found", or a command could run twice while the store
// is failing.
Status EnsureCommandNotProcessed(const Context& ctx, CommandOutboxReader& repo, std::string_view command_id) {
  std::string_view id = TrimSpace(command_id);
  if (id.empty()) return Ok();
  Result<exchange::OutboxMessage> existing = repo.GetOutboxByCommandID(ctx, id);
  if (existing) return Fail(domainerror::kErrDuplicateCommand, id);
  if (Is(existing.error(), domainerror::kErrNotFound)) return Ok();
  return Fail(existing.error());
}

exchange::OutboxMessage OutboxRowForEvent(const exchange::LocalEvent& event, std::string id, std::string origin,
                                          std::string direction, Time now) {
  exchange::OutboxMessage row;
  row.ID = std::move(id);
  row.EventID = event.EventID;
  row.CommandID = event.CommandID;
  row.SequenceNo = event.ProducerSequence;
  row.ProducerID = event.ProducerID;
  row.ProducerEpochID = event.ProducerEpochID;
  row.ProducerSequence = event.ProducerSequence;
  row.PayloadSHA256Hex = event.PayloadSHA256Hex;
  row.Origin = std::move(origin);
  row.RestaurantID = event.RestaurantID;
  // Both device members take the event's NodeDeviceID, not its DeviceID; WriteOutbox gives the
  // event the same value in both.
  row.DeviceID = event.NodeDeviceID;
  row.NodeDeviceID = event.NodeDeviceID;
  row.ClientDeviceID = event.ClientDeviceID;
  row.ActorEmployeeID = event.ActorEmployeeID;
  row.SessionID = event.SessionID;
  row.AggregateType = event.AggregateType;
  row.AggregateID = event.AggregateID;
  row.CommandType = event.EventType;
  row.SyncDirection = std::move(direction);
  row.PayloadJSON = event.PayloadJSON;
  row.Status = exchange::kOutboxPending;
  row.Attempts = 0;
  row.CreatedAt = now;
  row.UpdatedAt = now;
  return row;
}

Status WriteOutbox(const Context& ctx, EventOutboxRepository& repo, idgen::Generator& ids, const clock::Clock& clock,
                   const OutboxWrite& write) {
  using outbox_writer_internal::OptionalTrimmed;

  // The caller's write is const, so the device members are normalised in a copy; the ids, the
  // envelope and the log fields below read this copy.
  CommandMeta meta = write.Meta;
  NormalizeDeviceMeta(meta);
  std::string command_id(TrimSpace(meta.CommandID));
  // Ids are drawn in a fixed order: the command id if blank, the event id, the local event's row
  // id, the outbox row's id. The tests compare exact ids and depend on it.
  if (command_id.empty()) command_id = ids.NewID();
  const std::string origin = meta.Origin.empty() ? std::string(exchange::kOriginEdgeDevice) : meta.Origin;
  const std::string node_device_id = EffectiveNodeDeviceID(meta);
  const std::string direction(exchange::DirectionForOutbox(origin, write.AggregateType, write.EventType));
  const bool edge_to_cloud = direction == exchange::kDirectionEdgeToCloud;
  const std::string event_id = ids.NewID();
  // One clock reading serves the sequence allocation, occurred_at and the creation times, so they
  // agree.
  const Time now = clock.Now();

  // The payload member is written once, as the writer would dump {"origin": ..., "data": ...}; the same
  // bytes are hashed and spliced into the envelope as its last member.
  std::string payload_text;
  auto write_payload = [&](const json::RawJSON& data) -> Status {
    // Text that is not JSON fails here, before a sequence is drawn or a row is written.
    NORVA_TRY(std::string data_text, json::DumpedText(data.Text));
    payload_text = EnvelopePayloadText(EnvelopePayload{origin, json::RawJSON{std::move(data_text)}});
    return Ok();
  };
  NORVA_TRY_VOID(write_payload(write.Payload));
  bool lean = false;
  // The envelope contains the payload, so a payload over the bound can be judged before the
  // sequence is drawn. One of exactly 2,097,152 bytes passes here and is caught by the envelope
  // check below, as the other members add to it.
  if (edge_to_cloud && payload_text.size() > kMaxEdgeToCloudEnvelopeBytes) {
    if (!write.LeanPayload) return Fail(outbox_writer_internal::EnvelopeTooLarge());
    NORVA_TRY_VOID(write_payload(*write.LeanPayload));
    // Records that payload_text already holds the lean data, so the later check refuses instead of
    // trying the same data again.
    lean = true;
    if (payload_text.size() > kMaxEdgeToCloudEnvelopeBytes) return Fail(outbox_writer_internal::EnvelopeTooLarge());
  }

  SyncEnvelope envelope;
  envelope.Version = kEnvelopeVersion;
  envelope.EventID = event_id;
  envelope.CommandID = command_id;
  // In the other directions the producer members stay empty and the sequence 0, which keeps them
  // out of the envelope text.
  if (edge_to_cloud) {
    NORVA_TRY(exchange::EdgeSyncSequenceAllocation allocation,
              repo.AllocateEdgeSyncSequence(ctx, node_device_id, DBTime(now)));
    envelope.ProducerID = allocation.ProducerID;
    envelope.ProducerEpochID = allocation.ProducerEpochID;
    envelope.ProducerSequence = allocation.ProducerSequence;
  }

  // Hashes the payload text as it stands after a possible swap to the lean data; hashing earlier
  // could leave a digest of bytes that are not sent.
  if (edge_to_cloud) envelope.PayloadSHA256Hex = SHA256Hex(payload_text);

  envelope.EventType = write.EventType;
  envelope.AggregateType = write.AggregateType;
  envelope.AggregateID = write.AggregateID;
  envelope.RestaurantID = OptionalTrimmed(write.RestaurantID);
  envelope.DeviceID = node_device_id;
  envelope.NodeDeviceID = node_device_id;
  envelope.ClientDeviceID = OptionalTrimmed(meta.ClientDeviceID);
  envelope.ShiftID = OptionalTrimmed(write.ShiftID);
  envelope.ActorEmployeeID = OptionalTrimmed(meta.ActorEmployeeID);
  envelope.SessionID = OptionalTrimmed(meta.SessionID);
  envelope.OccurredAt = now;
  // The envelope's own Payload member stays unset, because the text already hashed is passed
  // beside it and goes in unchanged.
  std::string envelope_text = EnvelopeText(envelope, payload_text);
  if (edge_to_cloud && envelope_text.size() > kMaxEdgeToCloudEnvelopeBytes) {
    if (lean || !write.LeanPayload) return Fail(outbox_writer_internal::EnvelopeTooLarge());
    // The same envelope with the lean data: its sequence is the one just drawn, its hash the new payload's.
    NORVA_TRY_VOID(write_payload(*write.LeanPayload));
    envelope.PayloadSHA256Hex = SHA256Hex(payload_text);
    envelope_text = EnvelopeText(envelope, payload_text);
    if (envelope_text.size() > kMaxEdgeToCloudEnvelopeBytes) return Fail(outbox_writer_internal::EnvelopeTooLarge());
  }

  exchange::LocalEvent event;
  // This is the id of the journal row; EventID is the one the envelope and the outbox row share.
  event.ID = ids.NewID();
  event.EventID = event_id;
  event.CommandID = command_id;
  event.ProducerID = envelope.ProducerID;
  event.ProducerEpochID = envelope.ProducerEpochID;
  event.ProducerSequence = envelope.ProducerSequence;
  event.PayloadSHA256Hex = envelope.PayloadSHA256Hex;
  event.EnvelopeVersion = kEnvelopeVersion;
  event.EventType = write.EventType;
  event.AggregateType = write.AggregateType;
  event.AggregateID = write.AggregateID;
  event.RestaurantID = envelope.RestaurantID;
  event.DeviceID = node_device_id;
  event.NodeDeviceID = node_device_id;
  event.ClientDeviceID = envelope.ClientDeviceID;
  event.ShiftID = envelope.ShiftID;
  event.ActorEmployeeID = envelope.ActorEmployeeID;
  event.SessionID = envelope.SessionID;
  // Despite the member's name, this holds the whole envelope, and the outbox row copies it from
  // here.
  event.PayloadJSON = envelope_text;
  event.OccurredAt = now;
  event.CreatedAt = now;
  NORVA_TRY_VOID(repo.CreateLocalEvent(ctx, event));

  exchange::OutboxMessage message = OutboxRowForEvent(event, ids.NewID(), origin, direction, now);
  NORVA_TRY_VOID(repo.CreateOutboxMessage(ctx, message));

  if (IsTrialWrite(ctx)) return Ok();
  // Nothing of the record is built when the logger would drop it.
  const std::shared_ptr<logging::Logger> logger = logging::Default();
  if (!logger->Enabled(ctx, logging::kLevelInfo)) return Ok();
  logging::LogFields fields;
  fields.Operation = "exchangedomain.write";
  fields.Action = write.EventType;
  fields.Result = "success";
  fields.NodeDeviceID = node_device_id;
  fields.ClientDeviceID = meta.ClientDeviceID;
  fields.SessionID = meta.SessionID;
  fields.ActorEmployeeID = meta.ActorEmployeeID;
  // The id of a session event's aggregate is the session id, which lets its holder act as the
  // operator: masked like the session id among the standard fields.
  std::string aggregate_id =
      write.AggregateType == exchange::kAuthSessionAggregate ? logging::MaskID(write.AggregateID) : write.AggregateID;
  std::vector<logging::Attr> attrs;
  attrs.reserve(5);
  // Moving the ids out is possible only because both rows are stored by now and nothing below
  // reads them.
  attrs.push_back({"command_id", std::move(command_id)});
  attrs.push_back({"event_id", std::move(event.EventID)});
  attrs.push_back({"aggregate_type", write.AggregateType});
  attrs.push_back({"aggregate_id", std::move(aggregate_id)});
  attrs.push_back({"origin", origin});
  logging::Log(ctx, logger.get(), logging::kLevelInfo, "domain action committed", std::move(attrs), fields);
  return Ok();
}

}  // namespace norva::shared
