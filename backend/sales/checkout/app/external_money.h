#pragma once
// The records of provider money: the payment and reversal facts a delivery provider reports, what
// applying one hands back, a compensation's state as operators see it, the two operator commands on
// compensations and the external financial state of a provider order with its hash.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/payment/domain/evidence.h"
#include "backend/sales/checkout/domain/financial.h"
#include "backend/platform/commandmeta/command_meta.h"
#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::checkout::app {

// The same provider fact reported again with other content. Refines the invariant-violation kind, so
// a caller finds it in the chain with Is().
inline constexpr ErrorKind kErrExternalEvidenceIdentityConflict{"external payment evidence identity conflict",
                                                                &domainerror::kErrDomainInvariantViolation};

// A provider payment fact. Filled in code; no JSON form.
struct ExternalSettlementCommand {
  std::string CommandID;
  std::string NodeDeviceID;
  std::string RestaurantID;
  std::string DeliveryOrderID;
  std::string IntegrationID;
  std::string ProviderID;
  std::string MerchantAccountID;
  std::string TransactionID;
  std::string MethodCode;
  std::int64_t Amount = 0;
  std::string Currency;
  Time OccurredAt{};
  std::string PayloadHash;  // 64 characters
  // A code the reporter has already decided: the fact is parked with it.
  std::string ReconciliationCode;
  // Set only by an operator's confirmation of a provider fact: the evidence is then operator evidence.
  std::string operatorActorID;
  std::string operatorReason;
};

// A provider refund or void of an earlier payment fact.
struct ExternalCompensationCommand : ExternalSettlementCommand {
  payment::EvidenceFactType FactType;  // "refund" or "void"
  std::string OriginalTransactionID;
};

// One payment of a compensation's snapshot and what was given back of it.
struct CompensationPart {
  std::string PaymentID;
  std::string Scope;
  std::string Method;
  std::int64_t Amount = 0;
  std::int64_t Confirmed = 0;
  bool operator==(const CompensationPart&) const = default;
};
NORVA_JSON_RECORD(CompensationPart, (PaymentID, "payment_id"), (Scope, "settlement_scope"), (Method, "method_code"),
                  (Amount, "amount_minor"), (Confirmed, "confirmed_minor"));

inline constexpr char kCompensationPending[] = "pending";
inline constexpr char kCompensationCompleted[] = "completed";

struct CompensationState {
  std::string ID;
  std::string Type;
  std::int64_t Amount = 0;
  std::int64_t Confirmed = 0;
  std::int64_t RestaurantRemaining = 0;
  std::int64_t ExternalRemaining = 0;
  std::string Currency;
  std::string State;
  std::string ReopenedOrderID;
  std::vector<CompensationPart> Parts;
  bool operator==(const CompensationState&) const = default;
};
NORVA_JSON_RECORD(CompensationState, (ID, "id"), (Type, "operation_type"), (Amount, "amount_minor"),
                  (Confirmed, "confirmed_minor"), (RestaurantRemaining, "restaurant_remaining_minor"),
                  (ExternalRemaining, "external_remaining_minor"), (Currency, "currency"), (State, "state"),
                  (ReopenedOrderID, "reopened_order_id", kOmitEmpty), (Parts, "parts"));

// What applying (or replaying) a provider fact hands back. Compensation is set only by reversals.
struct ExternalSettlementResult {
  payment::PaymentEvidence Evidence;
  std::optional<CompensationState> Compensation;
  std::string PaymentID;
  std::string CheckID;
  bool Replayed = false;
};

struct RequestFullCompensationCommand : shared::CommandMeta {
  std::string DeliveryOrderID;
  std::string ExpectedOrderHash;
  std::string Type;
  std::string Reason;
};
NORVA_JSON_RECORD(RequestFullCompensationCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (DeliveryOrderID, "delivery_order_id", kOmitEmpty),
                  (ExpectedOrderHash, "expected_order_hash"), (Type, "operation_type"), (Reason, "reason"));

struct ConfirmRestaurantCompensationCommand : shared::CommandMeta {
  std::string CompensationID;
  std::string Reason;
};
NORVA_JSON_RECORD(ConfirmRestaurantCompensationCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (CompensationID, "compensation_id", kOmitEmpty),
                  (Reason, "reason"));

// The money picture of a provider order's local order; OrderHash fingerprints what it was made of.
struct ExternalFinancialState {
  std::optional<CompensationState> Compensation;
  std::string OrderID;
  std::string OrderHash;
  std::string Currency;
  std::int64_t Total = 0;
  std::int64_t Paid = 0;
  std::int64_t Remaining = 0;
};
NORVA_JSON_RECORD(ExternalFinancialState, (Compensation, "compensation", kOmitEmpty), (OrderID, "order_id"),
                  (OrderHash, "order_hash"), (Currency, "currency"), (Total, "total_minor"), (Paid, "paid_minor"),
                  (Remaining, "remaining_minor"));

// ---------------------------------------------------------------------------------------------
// operators on provider money: the evidence view, its resolution, hand-entered facts and commissions

// One payment evidence row as the operators' screens show it. Resolution is filled only by the
// evidence list; State is the stored state, not the effective one.
struct ExternalEvidenceView {
  std::optional<payment::EvidenceResolution> Resolution;
  std::optional<std::string> OriginalTransactionID;
  std::string ID;
  std::optional<std::string> DeliveryOrderID;
  std::optional<std::string> OrderID;
  std::string ProviderID;
  std::string MerchantAccountID;
  std::string TransactionID;
  std::string FactType;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string MethodCode;
  Time OccurredAt{};
  Time ReceivedAt{};
  std::string BusinessDateLocal;
  std::string SourceKind;
  std::string State;
  std::optional<std::string> ReconciliationCode;
  std::optional<std::string> PaymentID;
  std::optional<std::string> OperatorReason;
  bool operator==(const ExternalEvidenceView&) const = default;
};
NORVA_JSON_RECORD(ExternalEvidenceView, (Resolution, "resolution", kOmitEmpty),
                  (OriginalTransactionID, "original_transaction_id"), (ID, "id"),
                  (DeliveryOrderID, "delivery_order_id"), (OrderID, "order_id"), (ProviderID, "provider_id"),
                  (MerchantAccountID, "merchant_account_id"), (TransactionID, "external_transaction_id"),
                  (FactType, "fact_type"), (Amount, "amount_minor"), (Currency, "currency"),
                  (MethodCode, "method_code"), (OccurredAt, "occurred_at"), (ReceivedAt, "received_at"),
                  (BusinessDateLocal, "business_date_local"), (SourceKind, "source_kind"),
                  (State, "application_state"), (ReconciliationCode, "reconciliation_code"),
                  (PaymentID, "payment_id"), (OperatorReason, "operator_reason"));

// The view of an evidence row, field by field, without its resolution.
ExternalEvidenceView EvidenceView(const payment::PaymentEvidence& evidence);

// What an operator decides a parked payment fact on; StateHash fingerprints the rest of it.
struct EvidenceResolutionState {
  ExternalEvidenceView Evidence;
  std::vector<ExternalEvidenceView> Related;
  std::optional<payment::EvidenceResolution> Resolution;
  std::optional<ExternalFinancialState> Financial;
  std::string DeliveryOrderID;
  std::string IntegrationID;
  std::string StateHash;
};
NORVA_JSON_RECORD(EvidenceResolutionState, (Evidence, "evidence"), (Related, "related"),
                  (Resolution, "resolution"), (Financial, "financial"), (DeliveryOrderID, "delivery_order_id"),
                  (IntegrationID, "integration_id"), (StateHash, "state_hash"));

struct ResolveExternalEvidenceCommand : shared::CommandMeta {
  std::string EvidenceID;
  std::string DeliveryOrderID;
  std::string ExpectedStateHash;
  std::string Action;
  std::optional<std::vector<std::string>> RelatedEvidenceIDs;  // absent and empty differ in the hash
  std::string DocumentReference;
  std::string Reason;
};
NORVA_JSON_RECORD(ResolveExternalEvidenceCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (EvidenceID, "evidence_id", kOmitEmpty),
                  (DeliveryOrderID, "delivery_order_id", kOmitEmpty), (ExpectedStateHash, "expected_state_hash"),
                  (Action, "action"), (RelatedEvidenceIDs, "related_evidence_ids", kOmitEmpty),
                  (DocumentReference, "document_reference"), (Reason, "reason"));

// A provider payment an operator enters by hand from the provider's proof.
struct ConfirmExternalPaymentCommand : shared::CommandMeta {
  std::string ExpectedOrderHash;
  std::string DeliveryOrderID;
  std::string ProviderID;
  std::string MerchantAccountID;
  std::string TransactionID;
  std::string MethodCode;
  std::int64_t Amount = 0;
  std::string Currency;
  Time OccurredAt{};
  std::string Reason;
};
NORVA_JSON_RECORD(ConfirmExternalPaymentCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ExpectedOrderHash, "expected_order_hash"),
                  (DeliveryOrderID, "delivery_order_id", kOmitEmpty), (ProviderID, "provider_id"),
                  (MerchantAccountID, "merchant_account_id"), (TransactionID, "external_transaction_id"),
                  (MethodCode, "method_code"), (Amount, "amount_minor"), (Currency, "currency"),
                  (OccurredAt, "occurred_at"), (Reason, "reason"));

// A provider refund or void an operator enters by hand.
struct ConfirmExternalCompensationCommand : ConfirmExternalPaymentCommand {
  std::string FactType;
  std::string OriginalTransactionID;
};
NORVA_JSON_RECORD(ConfirmExternalCompensationCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (ExpectedOrderHash, "expected_order_hash"),
                  (DeliveryOrderID, "delivery_order_id", kOmitEmpty), (ProviderID, "provider_id"),
                  (MerchantAccountID, "merchant_account_id"), (TransactionID, "external_transaction_id"),
                  (MethodCode, "method_code"), (Amount, "amount_minor"), (Currency, "currency"),
                  (OccurredAt, "occurred_at"), (Reason, "reason"), (FactType, "fact_type"),
                  (OriginalTransactionID, "original_transaction_id"));

// The provider commission of an externally priced sale order with its guest-settlement children.
struct ProviderCommissionState {
  std::string OrderID;
  std::string DeliveryOrderID;
  std::string SourceConnectionID;
  std::string Status;
  std::string Currency;
  std::int64_t GuestTotalMinor = 0;
  std::int64_t EstimatedProviderCommissionMinor = 0;
  std::int64_t ProviderCommissionMinor = 0;
  std::int64_t NetAfterExtractionMinor = 0;
  std::optional<checkout::ProviderCommissionProof> Confirmation;
  std::string StateHash;
};
NORVA_JSON_RECORD(ProviderCommissionState, (OrderID, "order_id"), (DeliveryOrderID, "delivery_order_id"),
                  (SourceConnectionID, "source_connection_id"), (Status, "status"), (Currency, "currency"),
                  (GuestTotalMinor, "guest_total_minor"),
                  (EstimatedProviderCommissionMinor, "estimated_provider_commission_minor"),
                  (ProviderCommissionMinor, "provider_commission_minor"),
                  (NetAfterExtractionMinor, "net_after_extraction_minor"), (Confirmation, "confirmation"),
                  (StateHash, "state_hash"));

struct ConfirmProviderCommissionCommand : shared::CommandMeta {
  std::string DeliveryOrderID;
  std::string ExpectedStateHash;
  std::optional<std::int64_t> Amount;  // absent is refused
  std::string Currency;
  std::string ProviderID;
  std::string MerchantAccountID;
  std::string DocumentReference;
  Time ConfirmedAt{};
  std::string Reason;
};
NORVA_JSON_RECORD(ConfirmProviderCommissionCommand, (CommandID, "command_id", kOmitEmpty),
                  (NodeDeviceID, "node_device_id", kOmitEmpty), (ClientDeviceID, "client_device_id", kOmitEmpty),
                  (ActorEmployeeID, "actor_employee_id", kOmitEmpty), (SessionID, "session_id", kOmitEmpty),
                  (Origin, "origin", kOmitEmpty), (DeliveryOrderID, "delivery_order_id", kOmitEmpty),
                  (ExpectedStateHash, "expected_state_hash"), (Amount, "amount_minor"), (Currency, "currency"),
                  (ProviderID, "provider_id"), (MerchantAccountID, "merchant_account_id"),
                  (DocumentReference, "document_reference"), (ConfirmedAt, "confirmed_at"), (Reason, "reason"));

// value × numerator / denominator rounded half up, computed exactly (the product is held in 128 bits).
std::int64_t compensationRatio(std::int64_t value, std::int64_t numerator, std::int64_t denominator);

// SHA-256 of the value's JSON text (the codec's output) as 64 lower-case hexadecimal digits; compared
// only with hashes made here on this node.
Result<std::string> compensationCommandHash(const std::vector<std::string>& value);

// The checks of a payment fact and of a reversal fact before anything is read or written.
Status validateExternalSettlement(const ExternalSettlementCommand& cmd);
Status validateExternalCompensation(const ExternalCompensationCommand& cmd);

}  // namespace norva::checkout::app
