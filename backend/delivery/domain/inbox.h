#pragma once
// The delivery inbox's records and the reading of the delivery documents the cloud and the edge
// exchange: the command envelope the cloud sends, the result of each command and the projection of
// each delivery order that the edge reports (their wire records, exchange::DeliveryResult and
// exchange::DeliveryProjection, are the sync exchange's), the provider fulfilment journal, and the
// amendment price approvals. Every document is bounded in size before it is read and decoded
// strictly: only the members its record defines, each once, nothing after the value; number texts
// are kept as written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/exchange/domain/sync_exchange.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::delivery::inbox {

// The largest command envelope, result or projection document read.
inline constexpr std::size_t kMaxDeliveryDocumentBytes = 1048576;
// The largest integer a delivery document carries where it must be exact (2^53 - 1).
inline constexpr std::int64_t kMaxExactInteger = 9007199254740991;

// Inbox row states.
inline constexpr char kCommandReceived[] = "received";
inline constexpr char kCommandResultPending[] = "result_pending";
inline constexpr char kCommandResultAcked[] = "result_acked";

// A UUID of version 7 in its canonical text: 36 characters, lower-case hexadecimal digits, hyphens
// after the 8th, 12th, 16th and 20th digit, version digit 7. The variant is not examined.
bool IsUUIDv7Text(std::string_view text);
// Exactly 64 characters, each 0-9 or a-f.
bool IsHex64(std::string_view text);

// One inbox entry as parsed or read.
struct DeliveryCommand {
  std::string CommandID;
  std::string CommandType;
  std::string TenantID;
  std::string ServerID;
  std::string IntegrationID;
  std::string DeliveryOrderID;
  std::string RestaurantID;
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
  std::int64_t ExpectedVersion = 0;
  std::string PayloadHash;
  std::string EnvelopeSHA256;
  std::string EnvelopeJSON;  // the compact envelope
  Time IssuedAt{};
  Time ExpiresAt{};
  std::string State;
};

// What storing an envelope gave: the entry as read back and whether this call inserted it.
struct PersistedCommand {
  DeliveryCommand Command;
  bool Inserted = false;
};

// Whether the delivery order of a command can still reach this node, for a fact about an order the
// node has no order of (yet). No create of the order came: one may still come, until the command's
// generation is fenced, after which the inbox takes no command of it. A create came and this node
// rejected it or let it expire: no order is ever made of it here.
enum class OrderArrival {
  kMayCome,    // the create came and was not refused, or it has not come and still may
  kRefused,    // the create came and was rejected or expired here
  kNeverCame,  // no create came, and the command's generation is fenced
};

// One provider fulfilment fact as the fulfilment-fact executor settled it.
struct ExternalFulfillmentFact {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string IntegrationID;
  std::string ProviderID;
  std::string MerchantID;  // stored as merchant_account_id
  std::string ExternalEventID;
  std::string PayloadHash;
  std::string ShipmentKey;
  std::string Kind;
  std::int64_t ObservedVersion = 0;
  Time OccurredAt{};
  std::string Disposition;
  std::string ReasonCode;  // empty: none
  std::optional<std::int64_t> Version;  // stored as fulfillment_version
  Time RecordedAt{};
};

// One fulfilment-fact command of a delivery order as the status listing reports it and operators
// see it.
struct ExternalFulfillmentStatus {
  std::string CommandID;
  std::string Kind;
  std::string State;
  std::string ReasonCode;
  std::string ReceiptState;
  Time OccurredAt{};
  Time RecordedAt{};

  bool operator==(const ExternalFulfillmentStatus&) const = default;
};
NORVA_JSON_RECORD(ExternalFulfillmentStatus, (CommandID, "command_id"), (Kind, "kind"), (State, "state"),
                  (ReasonCode, "reason_code", kOmitEmpty), (ReceiptState, "receipt_state", kOmitEmpty),
                  (OccurredAt, "occurred_at"), (RecordedAt, "recorded_at"));

// One amendment's price decision, pending or taken.
struct AmendmentPriceApproval {
  std::string CommandID;
  std::string DeliveryOrderID;
  std::string RestaurantID;
  std::string BaseProjectionID;
  std::string BaseProjectionHash;
  std::string ComparisonHash;
  std::string ComparisonJSON;
  std::string State;  // "pending", "approved" or "rejected"
  Time CreatedAt{};
  std::optional<Time> DecidedAt;
  std::optional<std::string> DecidedEmployeeID;
  std::optional<std::string> Reason;
};

// Validates a command envelope against the restaurant, node and generation of the exchange that
// carried it and gives the entry it stores (state "received"). A decoding error and a time that does
// not parse come back as such; every other refusal is kErrInvalidDomainOperation.
Result<DeliveryCommand> ParseDeliveryCommand(std::string_view envelope, std::string_view restaurant_id,
                                             std::string_view target_node_id, std::int64_t assignment_generation);

// A validated result document: the revision to store and what it is checked against.
struct ParsedDeliveryResult {
  exchange::DeliveryResult Result;  // without AckedAt
  std::string DeliveryOrderID;
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
  std::string State;
  std::string IntakeStatus;
  std::string CommittedAt;  // as written
};
// A decoding error and a committed_at that does not parse come back as such; every other refusal is
// kErrInvalidDomainOperation.
Result<ParsedDeliveryResult> ParseDeliveryResult(std::string_view document);

// A validated projection document.
struct ParsedDeliveryProjection {
  exchange::DeliveryProjection Projection;
  std::string RestaurantID;
  std::string TargetNodeID;
  std::int64_t AssignmentGeneration = 0;
  std::optional<std::string> CauseCommandID;
  std::string OccurredAt;  // as written
};
// Every refusal is kErrInvalidDomainOperation (its detail says which rule).
Result<ParsedDeliveryProjection> ParseDeliveryProjection(std::string_view document);

// The "state" member of a stored result document, or empty.
std::string ResultDocumentState(std::string_view result_json);

}  // namespace norva::delivery::inbox
