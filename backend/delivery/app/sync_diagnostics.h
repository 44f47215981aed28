#pragma once
// The cloud's sync diagnostics of delivery orders as operators read them: the newest diagnostic of one
// order, and pages with one entry per reported order version (per tenant, server, integration, node
// and assignment generation). The rows are the delivery sync's (table delivery_sync_diagnostics); the
// reader over them is attached to the delivery service at start-up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::delivery::app {

// The reason codes shown as stored; any other stored code is shown as "SYNC_REASON_UNAVAILABLE".
inline constexpr char kSyncReasonUnavailable[] = "SYNC_REASON_UNAVAILABLE";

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

// The reason code as operators see it: one of the six known codes as stored, any other as
// "SYNC_REASON_UNAVAILABLE".
std::string ShownSyncReasonCode(std::string_view stored);

class SyncDiagnosticReader {
 public:
  virtual ~SyncDiagnosticReader() = default;
  // The newest diagnostic of the order; not found without one.
  virtual Result<SyncDiagnostic> GetLatestSyncDiagnostic(const Context& ctx, std::string_view restaurant_id,
                                                         std::string_view delivery_order_id) = 0;
  // One page (limit 1..200) after the cursor; not found when the order has none and no cursor is given.
  virtual Result<SyncDiagnosticPage> ListSyncDiagnostics(const Context& ctx, std::string_view restaurant_id,
                                                         std::string_view delivery_order_id, int limit,
                                                         std::string_view cursor) = 0;
};

}  // namespace norva::delivery::app
