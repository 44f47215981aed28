#pragma once
// The records of the sync exchange with the cloud: what one exchange request carries up (edge events,
// the master-data stream cursors, the acknowledgements of applied packages and, in protocol version 3,
// the delivery command section), what its answer brings back, the cloud's verdict on each sent outbox
// row, and the three classes of failure of a cloud call that the sender treats differently:
//
//   - non-retryable: repeating the same request cannot cure it (an error carrying NonRetryableError);
//   - update required: the cloud refuses this release (kErrEdgeUpdateRequired);
//   - transient: everything else (the way to the cloud or the cloud itself is down or busy).
//
// Raw JSON members are held as their text, byte for byte as they were received or stored. The request's
// members are listed once, in the record tables below; its wire form is written from them
// (sync_exchange_json.h), the answer's is read in backend/exchange/httpclient.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exchange/domain/master_data.h"
#include "common/platform/base/error.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::exchange {

inline constexpr char kSyncExchangeV2[] = "sync_exchange.v2";
inline constexpr char kSyncExchangeV3[] = "sync_exchange.v3";

// The master-data streams in the fixed order their cursors are sent in.
inline constexpr std::array<std::string_view, 17> kExchangeStreams = {
    "currencies",        "restaurants",       "devices",         "staff",        "floor",
    "catalog",           "menu",              "pricing_policy",  "recipes",      "inventory_reference",
    "proposal_feedback", "receipt_templates", "printers",        "sales_points", "restaurant_sections",
    "payment_methods",   "suppliers"};

// True for one of the 17 stream names (exact comparison).
bool IsExchangeStream(std::string_view name);

// ---- The request ---------------------------------------------------------------------------------

// One outbox row as the exchange carries it: its id and its stored event envelope.
struct SyncExchangeEdgeEvent {
  std::string ClientItemID;
  std::string Payload;  // raw JSON
};
NORVA_JSON_RECORD(SyncExchangeEdgeEvent, (ClientItemID, "client_item_id"), (Payload, "payload", kRawJSON));

// The node's position in one master-data stream.
struct SyncExchangeStreamRequest {
  std::string StreamName;
  std::int64_t LastCloudVersion = 0;
  std::string CheckpointToken;  // left out of the JSON when empty
};
NORVA_JSON_RECORD(SyncExchangeStreamRequest, (StreamName, "stream_name"), (LastCloudVersion, "last_cloud_version"),
                  (CheckpointToken, "checkpoint_token", kOmitEmpty));

struct SyncExchangeV3Handshake {
  std::string ProtocolVersion;
  std::vector<std::int64_t> CommandSchemaVersions;
  std::vector<std::string> CalculatorVersions;
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
  std::vector<std::string> CommandCapabilities;
  int SyncDiagnosticsVersion = 0;  // left out of the JSON when 0
};
NORVA_JSON_RECORD(SyncExchangeV3Handshake, (ProtocolVersion, "protocol_version"),
                  (CommandSchemaVersions, "command_schema_versions"), (CalculatorVersions, "calculator_versions"),
                  (TargetNodeID, "target_node_id"), (AssignmentGeneration, "assignment_generation"),
                  (CommandCapabilities, "command_capabilities"),
                  (SyncDiagnosticsVersion, "sync_diagnostics_version", kOmitEmpty));

struct DeliverySyncDiagnosticACK {
  std::string DeliveryOrderID;
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
  std::int64_t SourceOrderVersion = 0;
  std::int64_t LatestFactSequence = 0;
  std::int64_t LatestEventSequence = 0;
  std::string DiagnosticHash;
};
NORVA_JSON_RECORD(DeliverySyncDiagnosticACK, (DeliveryOrderID, "delivery_order_id"), (TargetNodeID, "target_node_id"),
                  (AssignmentGeneration, "assignment_generation"), (SourceOrderVersion, "source_order_version"),
                  (LatestFactSequence, "latest_fact_sequence"), (LatestEventSequence, "latest_event_sequence"),
                  (DiagnosticHash, "diagnostic_hash"));

struct SyncExchangeV3Fence {
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
};
NORVA_JSON_RECORD(SyncExchangeV3Fence, (TargetNodeID, "target_node_id"), (AssignmentGeneration, "assignment_generation"));

// The delivery command section of a version 3 request; the delivery lists are the delivery channel's
// own JSON values, sent unchanged.
struct SyncExchangeV3RequestCommands {
  SyncExchangeV3Handshake Capabilities;
  int MaxCommands = 0;
  std::vector<std::string> Results;              // raw JSON values
  std::vector<std::string> PendingCommandIDs;
  std::vector<std::string> DeliveryProjections;  // raw JSON values
  std::optional<std::vector<DeliverySyncDiagnosticACK>> SyncDiagnosticACKs;
  std::optional<SyncExchangeV3Fence> FenceReceipt;
};
NORVA_JSON_RECORD(SyncExchangeV3RequestCommands, (Capabilities, "capabilities"), (MaxCommands, "max_commands"),
                  (Results, "results", kRawJSON), (PendingCommandIDs, "pending_command_ids"),
                  (DeliveryProjections, "delivery_projections", kRawJSON),
                  (SyncDiagnosticACKs, "sync_diagnostic_acks", kOmitEmpty), (FenceReceipt, "fence_receipt", kOmitEmpty));

struct SyncExchangeRequest {
  std::string ProtocolVersion;
  std::string NodeDeviceID;
  std::string RestaurantID;
  // The node's cloud credential: the Authorization header, never part of the body.
  std::string AuthToken;
  std::vector<SyncExchangeEdgeEvent> EdgeEvents;
  std::vector<SyncExchangeStreamRequest> Streams;
  std::vector<MasterDataPackageACK> PackageACKs;  // left out of the JSON when empty
  std::string EdgeAppVersion;                     // left out of the JSON when empty
  std::optional<SyncExchangeV3RequestCommands> CommandExchange;
};
// The credential is not in the table: it never reaches the body.
NORVA_JSON_RECORD(SyncExchangeRequest, (ProtocolVersion, "protocol_version"), (NodeDeviceID, "node_device_id"),
                  (RestaurantID, "restaurant_id"), (EdgeEvents, "edge_events"), (Streams, "streams"),
                  (PackageACKs, "package_acks", kOmitEmpty), (EdgeAppVersion, "edge_app_version", kOmitEmpty),
                  (CommandExchange, "command_exchange", kOmitEmpty));

// ---- The answer ----------------------------------------------------------------------------------

// One master-data package as the cloud sent it.
struct CloudPackage {
  std::string PackageID;
  std::string StreamName;
  std::string NodeDeviceID;
  std::string RestaurantID;
  std::string SyncMode;
  std::string FullSnapshotReason;
  std::int64_t CloudVersion = 0;
  std::int64_t FromRevision = 0;
  std::int64_t ToRevision = 0;
  bool SnapshotReplace = false;
  int SchemaVersion = 0;
  std::string PayloadSHA256;
  std::string CanonicalSHA256;
  int ItemCount = 0;
  std::int64_t PayloadSizeBytes = 0;
  std::string CheckpointToken;
  std::string CloudUpdatedAt;
  std::string PayloadJSON;  // raw JSON, the bytes as received (empty when the key was absent)
};

// The node's name and lifecycle as the cloud assigns them.
struct TerminalIdentity {
  std::string DisplayName;
  std::int64_t DisplayNameVersion = 0;
  std::string LifecycleState;
};

struct SyncExchangeV3FenceDirective {
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
  std::string State;  // "required" or "confirmed"
};

struct DeliveryAssignmentHint {
  std::string State;  // "unassigned", "active" or "fencing"
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
};

struct DeliveryResultACK {
  std::string CommandID;
  std::int64_t ResultRevision = 0;
  std::string ResultHash;
  Time CommittedAt{};
};

struct DeliveryProjectionACK {
  std::string ProjectionID;
  std::int64_t EdgeRevision = 0;
  std::string ProjectionHash;
  Time CommittedAt{};
};

// The types of the delivery commands the cloud sends.
inline constexpr char kDeliveryCreate[] = "delivery.create";
inline constexpr char kDeliveryAmend[] = "delivery.amend";
inline constexpr char kDeliveryCancel[] = "delivery.cancel";
inline constexpr char kDeliveryPaymentFact[] = "delivery.payment_fact";
inline constexpr char kDeliveryFulfillmentFact[] = "delivery.fulfillment_fact";

// One result revision of a delivery command, as the edge sends it.
struct DeliveryResult {
  std::string CommandID;
  std::int64_t Revision = 0;
  std::string Hash;
  std::string JSON;  // the compact document
  std::optional<Time> AckedAt;
};

// One projection revision of a delivery order, as the edge sends it.
struct DeliveryProjection {
  std::string ProjectionID;
  std::string DeliveryOrderID;
  std::int64_t Revision = 0;  // the edge revision
  std::string Hash;
  std::string JSON;  // the compact document
  std::optional<Time> AckedAt;
};

// The cloud's verdict on one sent outbox row.
inline constexpr char kBatchAccepted[] = "accepted";
inline constexpr char kBatchRejected[] = "rejected";
inline constexpr char kBatchRetryable[] = "retryable";

struct BatchSendResult {
  std::string OutboxID;
  std::string Status;  // "accepted", "rejected" or "retryable", compared exactly
  std::string Reason;  // empty for accepted rows
};

struct SyncExchangeResponse {
  std::string Status;
  std::vector<BatchSendResult> EdgeAcks;
  std::vector<CloudPackage> CloudPackages;
  std::vector<std::string> ConfirmedPackageACKs;
  std::string CloudAppVersion;
  std::optional<exchange::TerminalIdentity> TerminalIdentity;
  // Version 3 only: the delivery command section and the node's assignment hint.
  std::optional<SyncExchangeV3FenceDirective> Fence;
  std::optional<DeliveryAssignmentHint> DeliveryAssignment;
  std::vector<std::string> Commands;  // raw JSON objects
  std::vector<DeliveryResultACK> ResultACKs;
  std::vector<DeliveryProjectionACK> ProjectionACKs;
  // Present (possibly empty) exactly when the answer carried the list.
  std::optional<std::vector<std::string>> SyncDiagnostics;  // raw JSON objects
};

// ---- Failure classes of a cloud call ---------------------------------------------------------------

// The cloud refuses this release (an exchange answered 426, or release identities that do not fit).
inline constexpr ErrorKind kErrEdgeUpdateRequired{"EDGE_UPDATE_REQUIRED"};

// The payload of a failure that sending the same request again cannot cure; the error's text is the
// reason. Found anywhere in an error's wrap chain with NonRetryableOf.
struct NonRetryableError {
  std::string Reason;
};

Error NewNonRetryableError(std::string reason);
// The non-retryable payload in the error's chain, or null.
const NonRetryableError* NonRetryableOf(const Error& err);
// Neither non-retryable nor update required: the cloud or the way to it is unavailable for now
// (transport failures and time-outs, 429 and 5xx answers, answers that did not arrive whole), or the
// call was cancelled.
bool IsTransientSyncError(const Error& err);

}  // namespace norva::exchange
