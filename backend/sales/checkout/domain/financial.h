#pragma once
// Financial operations: the append-only record of money given back after a check was finalized, a
// refund or a cancellation, with its items, its breakdown by payment method and a frozen snapshot.
// A finalized check, its payments and its order are never changed by a correction; each correction
// is one new operation. Money is a signed 64-bit count of minor units of the operation's currency.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/sales/checkout/domain/precheck.h"
#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::checkout {

using OperationType = std::string;
inline constexpr char kOperationRefund[] = "refund";
inline constexpr char kOperationCancellation[] = "cancellation";

using OperationKind = std::string;
inline constexpr char kOperationFull[] = "full";
inline constexpr char kOperationPartial[] = "partial";

// "recorded" is the only status.
using OperationStatus = std::string;
inline constexpr char kOperationRecorded[] = "recorded";

// What happens to the goods; recorded only, no stock moves here.
using InventoryDisposition = std::string;
inline constexpr char kNoStockEffect[] = "no_stock_effect";
inline constexpr char kReturnToStock[] = "return_to_stock";
inline constexpr char kWriteOffWaste[] = "write_off_waste";
inline constexpr char kManualReview[] = "manual_review";

using OperationItemScope = std::string;
inline constexpr char kItemWholeCheck[] = "whole_check";
inline constexpr char kItemOrderLine[] = "order_line";
inline constexpr char kItemModifierLine[] = "modifier_line";
inline constexpr char kItemServiceCharge[] = "service_charge";
inline constexpr char kItemTip[] = "tip";
inline constexpr char kItemPayment[] = "payment";

// Money held by the restaurant (through a cash session) or settled by a delivery provider.
inline constexpr char kSettlementRestaurant[] = "restaurant";
inline constexpr char kSettlementExternal[] = "external";

struct OperationItem {
  std::string ID;
  std::string OperationID;
  OperationItemScope Scope;
  std::optional<std::string> OrderLineID;  // required for "order_line"
  std::optional<std::string> PaymentID;    // required for "payment"
  std::optional<std::int64_t> Quantity;    // positive when present
  std::int64_t Amount = 0;                 // positive
  std::string Currency;
  std::int64_t TaxAmount = 0;  // contained in the amount, not negative
  RawJSON Snapshot;            // what the item refers to, frozen ("whole_check": the check's snapshot)
  Time CreatedAt{};

  // Against the owning operation's id and currency; errors wrap kErrInvalidDomainOperation.
  Status Validate(std::string_view operation_id, std::string_view operation_currency) const;
};
NORVA_JSON_RECORD(OperationItem, (ID, "id"), (OperationID, "operation_id"), (Scope, "scope"),
                  (OrderLineID, "order_line_id", kOmitEmpty), (PaymentID, "payment_id", kOmitEmpty),
                  (Quantity, "quantity", kOmitEmpty), (Amount, "amount"), (Currency, "currency"),
                  (TaxAmount, "tax_amount"), (Snapshot, "snapshot", kOmitEmpty), (CreatedAt, "created_at"));

struct PaymentBreakdownEntry {
  std::string Method;
  std::int64_t Amount = 0;
};
NORVA_JSON_RECORD(PaymentBreakdownEntry, (Method, "method"), (Amount, "amount"));

struct Operation {
  std::string SettlementScope;  // empty means "restaurant"
  std::string CompensationID;
  std::string OriginPaymentID;
  std::string EvidenceID;
  std::string ID;
  std::string EdgeOperationID;
  std::string RestaurantID;
  std::string DeviceID;         // node device through which the money goes back
  std::string CashSessionID;    // cash session through which it goes back
  std::string ShiftID;          // that cash session's shift
  std::string OriginalShiftID;  // shift in which the corrected sale was taken
  std::string CheckID;
  std::string PrecheckID;
  std::string ReopenedOrderID;
  OperationType Type;
  OperationKind Kind;
  OperationStatus Status;
  std::int64_t Amount = 0;  // the sum of the items
  std::int64_t DiscountTotal = 0;
  std::int64_t SurchargeTotal = 0;
  std::int64_t TaxTotal = 0;
  std::string Currency;
  std::string BusinessDateLocal;  // the day the operation is recorded on
  checkout::InventoryDisposition InventoryDisposition;
  std::string Reason;
  std::string CreatedByEmployeeID;
  std::optional<std::string> ApprovedByEmployeeID;
  RawJSON Snapshot;  // carries "discount_total", "surcharge_total" and "tax_total" at its top level
  std::vector<OperationItem> Items;
  // Absent (JSON null) only when an operation was stored without one.
  std::optional<std::vector<PaymentBreakdownEntry>> PaymentBreakdown;
  Time CreatedAt{};

  // The tests in their fixed order; the first failure wraps kErrInvalidDomainOperation.
  norva::Status Validate() const;
};
NORVA_JSON_RECORD(Operation, (SettlementScope, "settlement_scope", kOmitEmpty),
                  (CompensationID, "compensation_id", kOmitEmpty), (OriginPaymentID, "origin_payment_id", kOmitEmpty),
                  (EvidenceID, "evidence_id", kOmitEmpty), (ID, "id"), (EdgeOperationID, "edge_operation_id"),
                  (RestaurantID, "restaurant_id"), (DeviceID, "device_id"), (CashSessionID, "cash_session_id"),
                  (ShiftID, "shift_id"), (OriginalShiftID, "original_shift_id"), (CheckID, "check_id"),
                  (PrecheckID, "precheck_id"), (ReopenedOrderID, "reopened_order_id", kOmitEmpty),
                  (Type, "operation_type"), (Kind, "operation_kind"), (Status, "status"), (Amount, "amount"),
                  (DiscountTotal, "discount_total"), (SurchargeTotal, "surcharge_total"), (TaxTotal, "tax_total"),
                  (Currency, "currency"), (BusinessDateLocal, "business_date_local"),
                  (InventoryDisposition, "inventory_disposition"), (Reason, "reason"),
                  (CreatedByEmployeeID, "created_by_employee_id"),
                  (ApprovedByEmployeeID, "approved_by_employee_id", kOmitEmpty), (Snapshot, "snapshot", kOmitEmpty),
                  (Items, "items", kOmitEmpty), (PaymentBreakdown, "payment_breakdown"), (CreatedAt, "created_at"));

// Filters of the operation list; a blank text filters nothing.
struct OperationListQuery {
  std::string RestaurantID;
  std::string CheckID;
  std::string BusinessDateFrom;
  std::string BusinessDateTo;
  checkout::OperationType OperationType;  // compared as given
  std::string ShiftID;
  std::string OriginalShiftID;
  int Limit = 0;
  int Offset = 0;
};

}  // namespace norva::checkout

namespace norva::checkout {

// An operator's hand-entered provider fact: which command made which evidence row. Written once,
// after the fact was applied, parked or replayed in the same transaction; never changed.
struct ExternalConfirmation {
  std::string CommandID;
  std::string RestaurantID;
  std::string ActorEmployeeID;
  std::string DeliveryOrderID;
  std::string RequestHash;  // 64 lower-case hexadecimal digits
  std::string EvidenceID;
  std::string Reason;  // trimmed
  Time CreatedAt{};
  bool operator==(const ExternalConfirmation&) const = default;
};

// The provider's real commission of an order, as an operator verified it against the provider's
// document. Source is not stored: every proof read or made says "operator_verified_provider".
inline constexpr char kCommissionSourceOperatorVerified[] = "operator_verified_provider";
struct ProviderCommissionProof {
  std::string ID;
  std::int64_t Amount = 0;
  std::string Currency;
  std::string ProviderID;
  std::string MerchantAccountID;
  std::string DocumentReference;
  Time ConfirmedAt{};
  Time RecordedAt{};
  std::string ActorEmployeeID;
  std::string Source;
  bool operator==(const ProviderCommissionProof&) const = default;
};
NORVA_JSON_RECORD(ProviderCommissionProof, (ID, "id"), (Amount, "amount_minor"), (Currency, "currency"),
                  (ProviderID, "provider_id"), (MerchantAccountID, "merchant_account_id"),
                  (DocumentReference, "document_reference"), (ConfirmedAt, "confirmed_at"),
                  (RecordedAt, "recorded_at"), (ActorEmployeeID, "actor_employee_id"), (Source, "source"));

// The stored confirmation: the proof and what binds it to one order. At most one per order.
struct ProviderCommissionConfirmation : ProviderCommissionProof {
  std::string RestaurantID;
  std::string IntegrationID;
  std::string DeliveryOrderID;
  std::string OrderID;
  std::string CommandID;
  std::string RequestHash;
  std::string Reason;  // trimmed
  bool operator==(const ProviderCommissionConfirmation&) const = default;
};

// The settlement report of a restaurant over an inclusive range of business dates (YYYY-MM-DD).
struct SettlementReportQuery {
  std::string RestaurantID;
  std::string BusinessDateFrom;
  std::string BusinessDateTo;
};

struct SalesTotal {
  std::string Currency;
  std::int64_t CheckCount = 0;
  std::int64_t GrossMinor = 0;
  bool operator==(const SalesTotal&) const = default;
};
NORVA_JSON_RECORD(SalesTotal, (Currency, "currency"), (CheckCount, "check_count"), (GrossMinor, "gross_minor"));

// The money of one settlement scope, payment method and currency; Net = captured − refunded − voided.
struct SettlementTotal {
  std::string SettlementScope;
  std::string Method;
  std::string Currency;
  std::int64_t CapturedMinor = 0;
  std::int64_t RefundedMinor = 0;
  std::int64_t VoidedMinor = 0;
  std::int64_t NetMinor = 0;
  bool operator==(const SettlementTotal&) const = default;
};
NORVA_JSON_RECORD(SettlementTotal, (SettlementScope, "settlement_scope"), (Method, "method"), (Currency, "currency"),
                  (CapturedMinor, "captured_minor"), (RefundedMinor, "refunded_minor"),
                  (VoidedMinor, "voided_minor"), (NetMinor, "net_minor"));

struct SettlementReport {
  std::vector<SalesTotal> Sales;
  std::vector<SettlementTotal> Settlements;
  std::int64_t PendingCompensationsCount = 0;
  bool operator==(const SettlementReport&) const = default;
};
NORVA_JSON_RECORD(SettlementReport, (Sales, "sales"), (Settlements, "settlements"),
                  (PendingCompensationsCount, "pending_compensations_count"));

}  // namespace norva::checkout
