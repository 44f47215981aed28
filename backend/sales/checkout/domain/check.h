#pragma once
// The check of a fully paid order, the saved payment drafts of an order, and the compensation
// records that payment capture reads. Money is a signed 64-bit count of minor units.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/payment/domain/payment.h"
#include "backend/sales/checkout/domain/precheck.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::checkout {

// Only "paid" is written; the table also admits "open", "refunded" and "voided".
using CheckStatus = std::string;
inline constexpr char kCheckPaid[] = "paid";

// "restaurant": numbered within the cash session of the closing capture; "external": numbered per
// restaurant and business date (paid entirely through a delivery provider).
using NumberingScope = std::string;
inline constexpr char kNumberingRestaurant[] = "restaurant";
inline constexpr char kNumberingExternal[] = "external";

// The final receipt of an order: one per order, never changed but for its print confirmation time.
struct Check {
  std::string ID;
  std::string OrderID;
  CheckStatus Status;
  std::string CurrencyCode;
  std::int64_t Subtotal = 0;
  std::int64_t DiscountTotal = 0;
  std::int64_t SurchargeTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t Total = 0;
  std::int64_t PaidTotal = 0;
  std::int64_t RemainingTotal = 0;
  std::string BusinessDateLocal;
  Time ClosedAt{};
  std::optional<Time> PrintConfirmedAt;
  std::string CashSessionID;             // restaurant numbering; else empty
  std::int64_t CashShiftSequence = 0;    // restaurant numbering; else 0
  std::string RestaurantID;
  checkout::NumberingScope NumberingScope;
  std::int64_t ExternalSequence = 0;     // external numbering; else 0
  RawJSON Snapshot;                      // the check snapshot, embedded as JSON
  std::vector<payment::Payment> Payments;  // never stored; attached by readers
  Time CreatedAt{};
  Time UpdatedAt{};
  bool operator==(const Check&) const = default;
};
NORVA_JSON_RECORD(Check, (ID, "id"), (OrderID, "order_id"), (Status, "status"), (CurrencyCode, "currency_code"),
                  (Subtotal, "subtotal"), (DiscountTotal, "discount_total"), (SurchargeTotal, "surcharge_total"),
                  (TaxTotal, "tax_total"), (Total, "total"), (PaidTotal, "paid_total"),
                  (RemainingTotal, "remaining_total"), (BusinessDateLocal, "business_date_local"),
                  (ClosedAt, "closed_at"), (PrintConfirmedAt, "print_confirmed_at", kOmitEmpty),
                  (CashSessionID, "cash_session_id"), (CashShiftSequence, "cash_shift_sequence"),
                  (RestaurantID, "restaurant_id", kOmitEmpty), (NumberingScope, "numbering_scope", kOmitEmpty),
                  (ExternalSequence, "external_sequence", kOmitEmpty), (Snapshot, "snapshot", kOmitEmpty),
                  (Payments, "payments", kOmitEmpty), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

// One planned payment of an order: a method code and an amount (0 or more).
struct OrderPaymentDraft {
  std::string ID;
  payment::PaymentMethod Method;
  std::int64_t Amount = 0;
  bool operator==(const OrderPaymentDraft&) const = default;
};
NORVA_JSON_RECORD(OrderPaymentDraft, (ID, "id"), (Method, "method"), (Amount, "amount"));

// An order's saved list of drafts, at most 16, replaced whole on each save.
struct OrderPaymentDraftState {
  std::string OrderID;
  std::vector<OrderPaymentDraft> Drafts;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool operator==(const OrderPaymentDraftState&) const = default;
};
NORVA_JSON_RECORD(OrderPaymentDraftState, (OrderID, "order_id"), (Drafts, "drafts"), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));

inline constexpr std::size_t kMaxPaymentDrafts = 16;

// The full reversal of what a delivery or pickup order was paid; at most one per order.
struct Compensation {
  std::string ID;
  std::string RestaurantID;
  std::string OrderID;
  std::string PrecheckID;
  std::string CheckID;  // empty when the order was never closed
  std::string Type;     // "refund" or "cancellation"
  std::int64_t Amount = 0;
  std::string Currency;
  RawJSON PaymentsSnapshot;
  std::string Reason;
  std::string ActorEmployeeID;  // empty when opened by a provider fact
  Time CreatedAt{};
};

// One accepted operator command on a compensation, kept so that a repeat answers with the stored
// outcome: "request" opens a full compensation, "confirm_restaurant" gives back the restaurant's part.
inline constexpr char kCompensationRequest[] = "request";
inline constexpr char kCompensationConfirmRestaurant[] = "confirm_restaurant";
struct CompensationCommand {
  std::string CommandID;
  std::string CompensationID;
  std::string RestaurantID;
  std::string ActorEmployeeID;
  std::string RequestType;
  std::string RequestHash;  // 64 lower-case hexadecimal digits
  Time CreatedAt{};
};

struct CompensationCompletion {
  std::string CompensationID;
  std::string FinalOperationID;
  std::string ReopenedOrderID;
  Time CreatedAt{};
};

}  // namespace norva::checkout
