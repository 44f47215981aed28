#pragma once
// The cloud's sync diagnostic of one delivery order: how far the cloud has synchronised the order
// (source order version, latest fact and event sequences, a sync state, the stage and reason of the
// latest sync fact), sent with the delivery exchanges that ask for it and stored once by the edge.
// Its acknowledgement (DeliverySyncDiagnosticACK, sync_exchange.h) names one stored diagnostic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::exchange {

// The largest diagnostic document read.
inline constexpr std::size_t kMaxSyncDiagnosticBytes = 8192;

struct DeliverySyncDiagnostic {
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
};

// Validates a diagnostic document: at most 8192 bytes of exactly one JSON object with only the
// diagnostic's members, each once; the member rules; the sequence, stage and reason rules; and the
// hash over the canonical form of the document without diagnostic_hash. Every refusal is
// kErrInvalidDomainOperation.
Result<DeliverySyncDiagnostic> ParseDeliverySyncDiagnostic(std::string_view document);

// Whether the text is a reason code: an upper-case letter, then up to 99 of upper-case letters,
// digits, "_", "." and "-".
bool IsSyncReasonCode(std::string_view text);

}  // namespace norva::exchange
