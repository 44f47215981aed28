#pragma once
// Payment evidence: the edge's durable record of one money movement a delivery provider reported (a
// payment, a refund or a void). The fact columns are written once and never change; only the
// application columns record what the edge did with it. An evidence resolution is an operator's
// final decision on parked evidence, stored beside the rows it covers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::payment {

using EvidenceFactType = std::string;
inline constexpr char kFactPayment[] = "payment";
inline constexpr char kFactRefund[] = "refund";
inline constexpr char kFactVoid[] = "void";

using EvidenceSourceKind = std::string;
inline constexpr char kSourceIntegration[] = "integration";
inline constexpr char kSourceOperator[] = "operator";

using EvidenceState = std::string;
inline constexpr char kEvidenceReceived[] = "received";
inline constexpr char kEvidencePendingOrder[] = "pending_order";
inline constexpr char kEvidenceApplied[] = "applied";
inline constexpr char kEvidenceReconciliationRequired[] = "reconciliation_required";

struct PaymentEvidence {
  std::string ID;
  std::string RestaurantID;
  std::optional<std::string> IntegrationID;
  std::optional<std::string> DeliveryOrderID;
  std::string ProviderID;
  std::string MerchantAccountID;
  std::string ExternalTransactionID;
  EvidenceFactType FactType;
  std::optional<std::string> OriginalTransactionID;  // refunds and voids: the payment fact they reverse
  std::int64_t Amount = 0;
  std::string Currency;
  std::string MethodCode;
  Time OccurredAt{};
  Time ReceivedAt{};
  std::string BusinessDateLocal;
  std::optional<std::string> OrderID;
  std::string PayloadHash;
  EvidenceSourceKind SourceKind;
  std::optional<std::string> ActorEmployeeID;
  std::optional<std::string> OperatorReason;
  EvidenceState State;
  std::optional<std::string> ReconciliationCode;  // present exactly when parked
  std::optional<std::string> AppliedPaymentID;
  std::optional<Time> AppliedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool operator==(const PaymentEvidence&) const = default;
};

// One identity names at most one evidence row.
struct EvidenceIdentity {
  std::string RestaurantID;
  std::string ProviderID;
  std::string MerchantAccountID;
  std::string ExternalTransactionID;
  EvidenceFactType FactType;
};

inline EvidenceIdentity IdentityOf(const PaymentEvidence& e) {
  return EvidenceIdentity{e.RestaurantID, e.ProviderID, e.MerchantAccountID, e.ExternalTransactionID, e.FactType};
}

inline constexpr char kResolutionApplyPayment[] = "apply_payment";
inline constexpr char kResolutionExternalReturnCompleted[] = "external_return_completed";

struct EvidenceResolution {
  std::string ID;
  std::string CommandID;
  std::string RestaurantID;
  std::string IntegrationID;
  std::string DeliveryOrderID;
  std::string OrderID;
  std::string Action;
  std::vector<std::string> EvidenceIDs;
  std::string PaymentID;
  std::string CheckID;
  std::string RequestHash;
  std::string DocumentReference;
  std::string Reason;
  std::string ActorEmployeeID;
  Time CreatedAt{};
  bool operator==(const EvidenceResolution&) const = default;
};
NORVA_JSON_RECORD(EvidenceResolution, (ID, "id"), (IntegrationID, "integration_id"),
                  (DeliveryOrderID, "delivery_order_id"), (OrderID, "order_id"), (Action, "action"),
                  (EvidenceIDs, "evidence_ids"), (PaymentID, "payment_id"), (CheckID, "check_id"),
                  (DocumentReference, "document_reference"), (Reason, "reason"),
                  (ActorEmployeeID, "actor_employee_id"), (CreatedAt, "created_at"));

}  // namespace norva::payment
