#pragma once
// Payments: money recorded against a precheck, each capture one payment with exactly one attempt; the
// payment methods a restaurant may use (three built in, the rest from the cloud); and the print
// confirmation of a closed check, which a capture that closed a check carries back to the POS. Money
// is a signed 64-bit count of minor units.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::payment {

// A method code: "cash", "card", "other" or the code of a restaurant method.
using PaymentMethod = std::string;

// What a method is, for permissions and drafts.
using PaymentMethodKind = std::string;
inline constexpr char kKindCash[] = "cash";
inline constexpr char kKindCard[] = "card";
inline constexpr char kKindOther[] = "other";

// Only "captured" is written; the tables also admit "refunded" and "failed".
using PaymentStatus = std::string;
inline constexpr char kPaymentCaptured[] = "captured";

// "restaurant": taken in the restaurant through a cash session; "external": settled by a delivery
// provider and recorded from its evidence. Empty means "restaurant".
using SettlementScope = std::string;
inline constexpr char kScopeRestaurant[] = "restaurant";
inline constexpr char kScopeExternal[] = "external";

// One print job target of a check's print jobs, as the POS sees it. Its reason code is the print
// worker's reason of its last failed attempt where the worker knew one (a printer's host name that
// could not be looked up, beside the connect's own last error); absent when no attempt failed.
struct PrintConfirmationTarget {
  std::string ID;
  std::string PrintJobID;
  std::string PrinterID;
  std::string ScopeType;
  std::optional<std::string> ScopeID;
  std::string Status;
  std::int64_t Attempts = 0;
  std::int64_t MaxAttempts = 0;
  bool IsRequired = false;
  std::optional<std::string> LastError;
  std::optional<Time> NextAttemptAt;
  std::optional<Time> PrintedAt;
  std::optional<std::string> ReasonCode;
  bool operator==(const PrintConfirmationTarget&) const = default;
};
NORVA_JSON_RECORD(PrintConfirmationTarget, (ID, "id"), (PrintJobID, "print_job_id"), (PrinterID, "printer_id"),
                  (ScopeType, "scope_type"), (ScopeID, "scope_id", kOmitEmpty), (Status, "status"),
                  (Attempts, "attempts"), (MaxAttempts, "max_attempts"), (IsRequired, "is_required"),
                  (LastError, "last_error", kOmitEmpty), (NextAttemptAt, "next_attempt_at", kOmitEmpty),
                  (PrintedAt, "printed_at", kOmitEmpty), (ReasonCode, "reason_code", kOmitEmpty));

// Whether a check's receipt (and its entry tickets) came out: confirmed exactly when the check is
// marked print-confirmed; the targets are information.
struct PrintConfirmation {
  std::string CheckID;
  bool Confirmed = false;
  std::optional<Time> ConfirmedAt;
  std::vector<PrintConfirmationTarget> Targets;
  bool operator==(const PrintConfirmation&) const = default;
};
NORVA_JSON_RECORD(PrintConfirmation, (CheckID, "check_id"), (Confirmed, "confirmed"),
                  (ConfirmedAt, "confirmed_at", kOmitEmpty), (Targets, "targets"));

struct Payment {
  std::string ID;
  std::string EdgePaymentID;
  std::string RestaurantID;
  std::string DeviceID;       // empty for external scope
  std::string CashSessionID;  // empty for external scope
  std::string ShiftID;        // empty for external scope
  std::string PrecheckID;
  PaymentMethod Method;
  std::int64_t Amount = 0;
  std::string Currency;
  PaymentStatus Status;
  std::string BusinessDateLocal;
  std::optional<std::string> ProviderName;
  std::optional<std::string> ProviderTransactionID;
  std::optional<std::string> ProviderReference;
  std::optional<std::string> FingerprintHash;
  // Never stored: attached to the answer of a capture that closed a check.
  std::optional<payment::PrintConfirmation> PrintConfirmation;
  payment::SettlementScope SettlementScope;
  std::optional<std::string> EvidenceID;
  Time CreatedAt{};
  Time UpdatedAt{};
  bool operator==(const Payment&) const = default;
};
NORVA_JSON_RECORD(Payment, (ID, "id"), (EdgePaymentID, "edge_payment_id"), (RestaurantID, "restaurant_id"),
                  (DeviceID, "device_id"), (CashSessionID, "cash_session_id"), (ShiftID, "shift_id"),
                  (PrecheckID, "precheck_id"), (Method, "method"), (Amount, "amount"), (Currency, "currency"),
                  (Status, "status"), (BusinessDateLocal, "business_date_local"),
                  (ProviderName, "provider_name", kOmitEmpty),
                  (ProviderTransactionID, "provider_transaction_id", kOmitEmpty),
                  (ProviderReference, "provider_reference", kOmitEmpty),
                  (FingerprintHash, "fingerprint_hash", kOmitEmpty),
                  (PrintConfirmation, "print_confirmation", kOmitEmpty), (SettlementScope, "settlement_scope"),
                  (EvidenceID, "evidence_id", kOmitEmpty), (CreatedAt, "created_at"), (UpdatedAt, "updated_at"));

struct PaymentAttempt {
  std::string ID;
  std::string PaymentID;
  std::string CashSessionID;
  std::int64_t AttemptNo = 0;
  PaymentMethod Method;
  std::int64_t Amount = 0;
  std::string Currency;
  PaymentStatus Status;
  std::optional<std::string> ProviderName;
  std::optional<std::string> ProviderTransactionID;
  std::optional<std::string> ProviderReference;
  std::optional<std::string> FingerprintHash;
  Time AttemptedAt{};
  Time CreatedAt{};
};
NORVA_JSON_RECORD(PaymentAttempt, (ID, "id"), (PaymentID, "payment_id"), (CashSessionID, "cash_session_id"),
                  (AttemptNo, "attempt_no"), (Method, "method"), (Amount, "amount"), (Currency, "currency"),
                  (Status, "status"), (ProviderName, "provider_name", kOmitEmpty),
                  (ProviderTransactionID, "provider_transaction_id", kOmitEmpty),
                  (ProviderReference, "provider_reference", kOmitEmpty),
                  (FingerprintHash, "fingerprint_hash", kOmitEmpty), (AttemptedAt, "attempted_at"),
                  (CreatedAt, "created_at"));

// A payment method as offered to the POS; a built-in one has no id, restaurant or name.
struct PaymentMethodRef {
  std::string ID;
  std::string RestaurantID;
  std::string Code;
  std::string Name;
  PaymentMethodKind Kind;
  bool Enabled = false;
  bool RequiresProvider = false;  // needs a payment processor: operators cannot capture it
  std::string ProviderID;
  std::string AccountingTag;
  bool AffectsCashDrawer = false;
  std::int64_t SortOrder = 0;
  std::int64_t CloudVersion = 0;
  std::optional<Time> SyncedAt;
  Time CreatedAt{};
  Time UpdatedAt{};
};
NORVA_JSON_RECORD(PaymentMethodRef, (ID, "id"), (RestaurantID, "restaurant_id"), (Code, "code"), (Name, "name"),
                  (Kind, "kind"), (Enabled, "enabled"), (RequiresProvider, "requires_provider"),
                  (ProviderID, "provider_id", kOmitEmpty), (AccountingTag, "accounting_tag", kOmitEmpty),
                  (AffectsCashDrawer, "affects_cash_drawer"), (SortOrder, "sort_order"),
                  (CloudVersion, "cloud_version"), (SyncedAt, "synced_at", kOmitEmpty), (CreatedAt, "created_at"),
                  (UpdatedAt, "updated_at"));

// "cash", "card" and "other", in this order: every restaurant has them without configuration.
std::vector<PaymentMethodRef> BuiltinPaymentMethods();

}  // namespace norva::payment
