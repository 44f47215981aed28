#pragma once
// The cloud's sync diagnostic of one delivery order: how far the cloud has synchronised the order
// (source order version, latest fact and event sequences, a sync state, the stage and reason of the
// latest sync fact), sent with the delivery exchanges that ask for it, stored once by the edge and
// shown to operators: the newest diagnostic of one order, and pages with one entry per reported order
// version (per tenant, server, integration, node and assignment generation). Its acknowledgement
// (exchange::DeliverySyncDiagnosticACK) names one stored diagnostic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::delivery {

// The largest diagnostic document read.
inline constexpr std::size_t kMaxSyncDiagnosticBytes = 8192;

// One diagnostic as received (ReceivedAt and AcknowledgedAt unset) or as stored.
struct SyncDiagnostic {
  std::string TenantID;
  std::string ServerID;
  std::string IntegrationID;
  std::string RestaurantID;
  std::string DeliveryOrderID;
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
  std::int64_t SourceOrderVersion = 0;
  std::int64_t LatestFactSequence = 0;
  std::int64_t LatestEventSequence = 0;
  std::string SyncState;
  std::optional<std::string> SourceEventID;
  std::optional<std::string> SyncFactID;
  std::optional<std::string> Stage;
  std::optional<std::string> ReasonCode;
  std::string DiagnosticHash;
  Time ReceivedAt{};
  std::optional<Time> AcknowledgedAt;
};
NORVA_JSON_RECORD(SyncDiagnostic, (TenantID, "tenant_id"), (ServerID, "server_id"), (IntegrationID, "integration_id"),
                  (RestaurantID, "restaurant_id"), (DeliveryOrderID, "delivery_order_id"),
                  (TargetNodeID, "target_node_id"), (AssignmentGeneration, "assignment_generation"),
                  (SourceOrderVersion, "source_order_version"), (LatestFactSequence, "latest_fact_sequence"),
                  (LatestEventSequence, "latest_event_sequence"), (SyncState, "sync_state"),
                  (SourceEventID, "source_event_id", kOmitEmpty), (SyncFactID, "sync_fact_id", kOmitEmpty),
                  (Stage, "stage", kOmitEmpty), (ReasonCode, "reason_code", kOmitEmpty),
                  (DiagnosticHash, "diagnostic_hash"), (ReceivedAt, "received_at"),
                  (AcknowledgedAt, "acknowledged_at", kOmitEmpty));

// Validates a diagnostic document: at most 8192 bytes of exactly one JSON object with only the
// diagnostic's members, each once; the member rules; the sequence, stage and reason rules; and the
// hash over the canonical form of the document without diagnostic_hash. Every refusal is
// kErrInvalidDomainOperation.
Result<SyncDiagnostic> ParseDeliverySyncDiagnostic(std::string_view document);

// Whether the text is a reason code: an upper-case letter, then up to 99 of upper-case letters,
// digits, "_", "." and "-".
bool IsSyncReasonCode(std::string_view text);

// The reason codes shown as stored; any other stored code is shown as "SYNC_REASON_UNAVAILABLE".
inline constexpr char kSyncReasonUnavailable[] = "SYNC_REASON_UNAVAILABLE";

// The reason code as operators see it: one of the six known codes as stored, any other as
// "SYNC_REASON_UNAVAILABLE".
std::string ShownSyncReasonCode(std::string_view stored);

struct SyncDiagnosticPage {
  std::vector<SyncDiagnostic> Items;
  std::string NextCursor;  // empty: no further page
};
NORVA_JSON_RECORD(SyncDiagnosticPage, (Items, "items"), (NextCursor, "next_cursor"));

// The position a list cursor names: the last entry of the previous page.
struct SyncDiagnosticCursor {
  std::string RestaurantID;
  std::string DeliveryOrderID;
  std::int64_t SourceOrderVersion = 0;
  std::int64_t AssignmentGeneration = 0;
  std::string TargetNodeID;
  std::string TenantID;
  std::string ServerID;
  std::string IntegrationID;
};

// The longest cursor text read.
inline constexpr std::size_t kMaxSyncDiagnosticCursor = 16384;

// {"v":1,"r","o","sv","ag","n","t","s","i"} in URL-safe base64 without padding.
std::string EncodeSyncDiagnosticCursor(const SyncDiagnosticCursor& cursor);
// The cursor of the restaurant's delivery order; none for an empty text. A text that is too long, not
// URL-safe base64 without padding, not the cursor's JSON object, of another version, restaurant or
// order, or with a non-positive number or an empty text member is the bare invalid-operation error.
// Members the cursor does not define are ignored.
Result<std::optional<SyncDiagnosticCursor>> DecodeSyncDiagnosticCursor(std::string_view text,
                                                                       std::string_view restaurant_id,
                                                                       std::string_view delivery_order_id);

}  // namespace norva::delivery
