#pragma once
// The local event journal and the sync outbox: what every committed command records, in the same
// transaction as its change. Rows of direction "edge_to_cloud" carry this node's producer identity and
// a SHA-256 of their payload; the others stay on the node.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/commandmeta/command_meta.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::exchange {

// CommandOrigin values: the command metadata's.
using shared::kOriginCloudSync;
using shared::kOriginEdgeDevice;
using shared::kOriginSystemSeed;

// The aggregate type of the auth session events. Their aggregate id is the session id, a bearer
// credential, so the writer masks it in its log line like the session id.
inline constexpr char kAuthSessionAggregate[] = "AuthSession";

// SyncDirection values.
inline constexpr char kDirectionEdgeToCloud[] = "edge_to_cloud";
inline constexpr char kDirectionCloudToEdge[] = "cloud_to_edge";
inline constexpr char kDirectionLocalOnly[] = "local_only";

// OutboxStatus values.
inline constexpr char kOutboxPending[] = "pending";
inline constexpr char kOutboxProcessing[] = "processing";
inline constexpr char kOutboxSent[] = "sent";
inline constexpr char kOutboxFailed[] = "failed";
inline constexpr char kOutboxSuspended[] = "suspended";

// One local_event_log row. ProducerSequence is 0 when the event has none.
struct LocalEvent {
  std::string ID;
  std::string EventID;
  std::string CommandID;
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
  std::string PayloadSHA256Hex;
  std::string EnvelopeVersion;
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
  std::string PayloadJSON;
  Time OccurredAt{};
  Time CreatedAt{};
};
NORVA_JSON_RECORD(LocalEvent, (ID, "id"), (EventID, "event_id"), (CommandID, "command_id"),
                  (ProducerID, "producer_id"), (ProducerEpochID, "producer_epoch_id"),
                  (ProducerSequence, "producer_sequence"), (PayloadSHA256Hex, "payload_sha256_hex"),
                  (EnvelopeVersion, "envelope_version"), (EventType, "event_type"),
                  (AggregateType, "aggregate_type"), (AggregateID, "aggregate_id"),
                  (RestaurantID, "restaurant_id", kOmitEmpty), (DeviceID, "device_id"),
                  (NodeDeviceID, "node_device_id"), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ShiftID, "shift_id", kOmitEmpty), (ActorEmployeeID, "actor_employee_id", kOmitEmpty),
                  (SessionID, "session_id", kOmitEmpty), (PayloadJSON, "payload_json"),
                  (OccurredAt, "occurred_at"), (CreatedAt, "created_at"));

// What names a local event without its payload: its id, type and aggregate, and its row number in
// the journal (rowid: each new event takes the next).
struct LocalEventHead {
  std::int64_t Row = 0;
  std::string ID;
  std::string EventType;
  std::string AggregateID;
  bool operator==(const LocalEventHead&) const = default;
};

// Which journal rows a read of one command's event looks for: the command, the event type, the
// aggregate, and the restaurant and node the event was written for.
struct CommandEventKey {
  std::string CommandID;
  std::string EventType;
  std::string AggregateType;
  std::string AggregateID;
  std::string RestaurantID;
  std::string NodeDeviceID;
};

// One pos_sync_outbox row.
struct OutboxMessage {
  std::string ID;
  std::string EventID;
  std::string CommandID;
  std::int64_t SequenceNo = 0;
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
  std::string PayloadSHA256Hex;
  std::string Origin;
  std::optional<std::string> RestaurantID;
  std::string DeviceID;
  std::string NodeDeviceID;
  std::optional<std::string> ClientDeviceID;
  std::optional<std::string> ActorEmployeeID;
  std::optional<std::string> SessionID;
  std::string AggregateType;
  std::string AggregateID;
  std::string CommandType;
  std::string SyncDirection;
  std::string PayloadJSON;
  std::string Status;
  int Attempts = 0;
  std::optional<Time> NextRetryAt;
  std::optional<Time> LockedAt;
  std::optional<std::string> LockedBy;
  std::optional<Time> SentAt;
  std::optional<std::string> LastError;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(OutboxMessage, (ID, "id"), (EventID, "event_id"), (CommandID, "command_id"),
                  (SequenceNo, "sequence_no"), (ProducerID, "producer_id"), (ProducerEpochID, "producer_epoch_id"),
                  (ProducerSequence, "producer_sequence"), (PayloadSHA256Hex, "payload_sha256_hex"),
                  (Origin, "origin"), (RestaurantID, "restaurant_id", kOmitEmpty), (DeviceID, "device_id"),
                  (NodeDeviceID, "node_device_id"), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (AggregateType, "aggregate_type"), (AggregateID, "aggregate_id"), (CommandType, "command_type"),
                  (SyncDirection, "sync_direction"), (PayloadJSON, "payload_json"), (Status, "status"),
                  (Attempts, "attempts"), (NextRetryAt, "next_retry_at", kOmitEmpty),
                  (LockedAt, "locked_at", kOmitEmpty), (LockedBy, "locked_by", kOmitEmpty),
                  (SentAt, "sent_at", kOmitEmpty), (LastError, "last_error", kOmitEmpty),
                  (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// One edge_outbox_recovery_audit row: an operator's rebuild of a missing outbox row.
struct OutboxRecoveryAudit {
  std::string CommandID;
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
  std::string EventID;
  std::string OutboxID;
  std::string NodeDeviceID;
  std::string RestaurantID;
  std::string ActorEmployeeID;
  std::string SessionID;
  std::string Reason;
  std::string Result;  // "reconstructed" or "already_present"
  Time CreatedAt{};
};
NORVA_JSON_RECORD(OutboxRecoveryAudit, (CommandID, "command_id"), (ProducerID, "producer_id"),
                  (ProducerEpochID, "producer_epoch_id"), (ProducerSequence, "producer_sequence"),
                  (EventID, "event_id"), (OutboxID, "outbox_id"), (NodeDeviceID, "node_device_id"),
                  (RestaurantID, "restaurant_id"), (ActorEmployeeID, "actor_employee_id"),
                  (SessionID, "session_id"), (Reason, "reason"), (Result, "result"), (CreatedAt, "created_at"));

// The delivery channel as its latest delivery exchange left it, so the till can tell why provider
// orders are not arriving. State is "ok", "refusing" (it refused commands that no later pass can
// accept, and ran the others), "fence_waiting" (the cloud asked for the fence of the node's
// generation and it is not closed yet: the restaurant's delivery duty cannot move meanwhile) or
// "stalled" (a failure ended it before all offered commands ran), the later taking precedence.
// RefusedCommands and StalledCommands count the offered commands of that exchange refused for good
// and left unrun behind the failure; LastCause ("<CODE>: <message>") is the latest refusal or failure
// seen since start-up, whichever came last. WaitingCommands counts the generation's commands whose
// result waits (for their order, the kitchen, an operator's decision), each of which holds its fence;
// the oldest of them was received at OldestWaitingSince, OldestWaitingAgeSeconds before the exchange.
struct DeliveryChannelStatus {
  std::string State = "ok";
  std::int64_t RefusedCommands = 0;
  std::int64_t StalledCommands = 0;
  std::string LastCause;
  std::optional<Time> LastCauseAt;
  std::int64_t WaitingCommands = 0;
  std::optional<Time> OldestWaitingSince;
  std::optional<std::int64_t> OldestWaitingAgeSeconds;
};
NORVA_JSON_RECORD(DeliveryChannelStatus, (State, "state"), (RefusedCommands, "refused_commands"),
                  (StalledCommands, "stalled_commands"), (LastCause, "last_cause", kOmitEmpty),
                  (LastCauseAt, "last_cause_at", kOmitEmpty), (WaitingCommands, "waiting_commands"),
                  (OldestWaitingSince, "oldest_waiting_since", kOmitEmpty),
                  (OldestWaitingAgeSeconds, "oldest_waiting_age_seconds", kOmitEmpty));

// The edge-to-cloud queue in numbers. The store fills all but the cloud and delivery fields.
struct SyncStatus {
  std::string CloudConnection;  // "online", "offline" or "update_required"
  std::optional<Time> CloudObservedAt;
  // Absent until the sender has run a delivery exchange.
  std::optional<DeliveryChannelStatus> DeliveryChannel;
  std::int64_t Total = 0;
  std::int64_t Pending = 0;
  std::int64_t Processing = 0;
  std::int64_t Sent = 0;
  std::int64_t Failed = 0;
  std::int64_t Suspended = 0;
  std::optional<std::int64_t> OldestPendingSequenceNo;
  std::int64_t LastCloudVersion = 0;
};
NORVA_JSON_RECORD(SyncStatus, (CloudConnection, "cloud_connection", kOmitEmpty),
                  (CloudObservedAt, "cloud_observed_at", kOmitEmpty), (Total, "total"), (Pending, "pending"),
                  (Processing, "processing"), (Sent, "sent"), (Failed, "failed"), (Suspended, "suspended"),
                  (OldestPendingSequenceNo, "oldest_pending_sequence_no", kOmitEmpty),
                  (LastCloudVersion, "last_cloud_version", kOmitEmpty),
                  (DeliveryChannel, "delivery_channel", kOmitEmpty));

// The answer of one producer-sequence allocation.
struct EdgeSyncSequenceAllocation {
  std::string ProducerID;
  std::string ProducerEpochID;
  std::int64_t ProducerSequence = 0;
};

// The direction of a new row: "edge_to_cloud" for an edge device's event the cloud accepts,
// "cloud_to_edge" for cloud-owned data, else "local_only". Exact comparisons throughout.
std::string_view DirectionForOutbox(std::string_view origin, std::string_view aggregate_type,
                                    std::string_view command_type);

// Whether the command type is one of the edge events the cloud accepts (exact match).
bool IsEdgeToCloudCommandType(std::string_view command_type);

}  // namespace norva::exchange
