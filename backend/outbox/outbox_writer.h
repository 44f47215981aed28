#pragma once
// The two functions that bracket every state-changing command: EnsureCommandNotProcessed refuses a
// command id that already left a row in the outbox (every command is idempotent by its id), and
// WriteOutbox records what the command did, as one local event and one outbox row carrying the same
// versioned event envelope, inside the command's own transaction. Neither opens, commits or rolls back
// a transaction: a service calls the first early in its transaction, the second after its own writes,
// and commits only when WriteOutbox succeeded.
//
// Encoding payloads and envelopes needs the JSON library: backend/outbox/envelope_json.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/clock/clock.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/outbox/writer_repositories.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/raw_value.h"
#include "common/platform/json/record.h"

namespace norva::shared {

// What a service hands to WriteOutbox.
struct OutboxWrite {
  CommandMeta Meta;
  std::string RestaurantID;   // may be empty
  std::string ShiftID;        // may be empty
  std::string AggregateType;  // "Order"
  std::string AggregateID;
  std::string EventType;  // "OrderLineAdded"; also the outbox row's command type
  json::RawJSON Payload;  // the event's data
  // The smaller data written instead of Payload when an edge-to-cloud envelope carrying Payload would
  // exceed kMaxEdgeToCloudEnvelopeBytes; without it such an envelope is refused.
  std::optional<json::RawJSON> LeanPayload;
};

// The event envelope, one compact JSON object with its members in this order. The producer members
// and the hash are present only for "edge_to_cloud" events; Payload is {"origin": ..., "data": ...}.
struct SyncEnvelope {
  std::string Version;
  std::string EventID;
  std::string CommandID;
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
  std::string PayloadSHA256Hex;
  std::string EventType;
  std::string AggregateType;
  std::string AggregateID;
  std::optional<std::string> RestaurantID;
  std::string DeviceID;
  std::string NodeDeviceID;
  std::optional<std::string> ClientDeviceID;
  std::optional<std::string> ShiftID;
  std::optional<std::string> ActorEmployeeID;
  std::optional<std::string> SessionID;
  Time OccurredAt{};
  json::RawJSON Payload;
};
NORVA_JSON_RECORD(SyncEnvelope, (Version, "version"), (EventID, "event_id"), (CommandID, "command_id"),
                  (ProducerID, "producer_id", kOmitEmpty), (ProducerEpochID, "producer_epoch_id", kOmitEmpty),
                  (ProducerSequence, "producer_sequence", kOmitEmpty),
                  (PayloadSHA256Hex, "payload_sha256_hex", kOmitEmpty), (EventType, "event_type"),
                  (AggregateType, "aggregate_type"), (AggregateID, "aggregate_id"),
                  (RestaurantID, "restaurant_id", kOmitEmpty), (DeviceID, "device_id"),
                  (NodeDeviceID, "node_device_id"), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ShiftID, "shift_id", kOmitEmpty), (ActorEmployeeID, "actor_employee_id", kOmitEmpty),
                  (SessionID, "session_id", kOmitEmpty), (OccurredAt, "occurred_at"), (Payload, "payload"));

inline constexpr char kEnvelopeVersion[] = "1";

// The largest edge-to-cloud envelope the sync exchange carries (its compact JSON text, in bytes). A
// larger one would be suspended by the sender and never reach the cloud, so the writer refuses it.
inline constexpr std::size_t kMaxEdgeToCloudEnvelopeBytes = 2'097'152;

// The trial-write mark: a caller that writes inside a trial (an evaluation it will roll back) marks its
// context; WriteOutbox then writes the rows but not its log line.
Context WithTrialWrite(const Context& ctx);
bool IsTrialWrite(const Context& ctx);

// Refuses a command id (trimmed) that already has an outbox row: "duplicate command: <id>". A blank id
// is not guarded. Other read errors pass through.
Status EnsureCommandNotProcessed(const Context& ctx, CommandOutboxReader& repo, std::string_view command_id);

// Appends the local event and the outbox row of one command, in the transaction the context carries.
// "edge_to_cloud" events take the node's next producer sequence and carry the SHA-256 of their payload
// member; every row starts "pending". Logs "domain action committed" at INFO unless the context carries
// the trial-write mark. Errors are returned unchanged and nothing is logged for them. An edge-to-cloud
// envelope longer than kMaxEdgeToCloudEnvelopeBytes carries the write's LeanPayload instead of its
// Payload, under the same producer sequence; without one, or when that is too long as well, it is
// refused (invalid operation "sync exchange envelope exceeds 2 MiB") before any row is written, and a
// payload that alone is too long is refused before the producer sequence is drawn.
// The pending outbox row that carries a local event's envelope: every shared member copied from the
// event, the command type its event type, the sequence number its producer sequence (0: the store picks
// the next one), no attempts yet.
exchange::OutboxMessage OutboxRowForEvent(const exchange::LocalEvent& event, std::string id, std::string origin,
                                          std::string direction, Time now);

Status WriteOutbox(const Context& ctx, EventOutboxRepository& repo, idgen::Generator& ids, const clock::Clock& clock,
                   const OutboxWrite& write);

}  // namespace norva::shared
