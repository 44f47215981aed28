#pragma once
// A precheck: the numbered bill of an order, frozen when issued, against which payments are
// captured. Its operations are pure and change only the record; a refused one leaves it unchanged.
//
// issued → closed (paid in full) | cancelled | superseded (both only while nothing is paid). Always
// 0 <= PaidTotal <= Total, RemainingTotal = Total − PaidTotal, and ClosedAt is present exactly when
// the status is not "issued".

#include <cstdint>
#include <optional>
#include <string>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/raw_value.h"
#include "common/platform/json/record.h"

namespace norva::checkout {

using RawJSON = json::RawJSON;

using PrecheckStatus = std::string;
inline constexpr char kPrecheckIssued[] = "issued";
inline constexpr char kPrecheckClosed[] = "closed";
inline constexpr char kPrecheckCancelled[] = "cancelled";
inline constexpr char kPrecheckSuperseded[] = "superseded";

struct Precheck {
  std::string ID;
  std::string OrderID;
  PrecheckStatus Status;
  std::int64_t Version = 0;
  std::optional<std::string> SupersedesPrecheckID;
  std::string CurrencyCode;
  std::int64_t Subtotal = 0;
  std::int64_t DiscountTotal = 0;
  std::int64_t SurchargeTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t Total = 0;
  std::int64_t PaidTotal = 0;
  std::int64_t RemainingTotal = 0;
  RawJSON Snapshot;  // the frozen bill document, embedded as JSON
  Time CreatedAt{};
  Time IssuedAt{};
  std::optional<Time> ClosedAt;
  std::optional<std::string> CancelledByEmployeeID;
  std::optional<std::string> CancellationReason;

  // Applies a captured amount: refused unless issued, unless the amount is positive, and when it goes
  // beyond what is due. Paying what is due closes the precheck at now.
  norva::Status ApplyCapturedPayment(std::int64_t amount, Time now);
  // Closed with everything paid.
  bool IsFullyPaid() const;
  // Only an issued precheck with nothing paid; blank employee id and reason are absent.
  norva::Status Cancel(Time now, std::string_view employee_id, std::string_view reason);
  norva::Status Supersede(Time now);
};
NORVA_JSON_RECORD(Precheck, (ID, "id"), (OrderID, "order_id"), (Status, "status"), (Version, "version"),
                  (SupersedesPrecheckID, "supersedes_precheck_id", kOmitEmpty), (CurrencyCode, "currency_code"),
                  (Subtotal, "subtotal"), (DiscountTotal, "discount_total"), (SurchargeTotal, "surcharge_total"),
                  (TaxTotal, "tax_total"), (Total, "total"), (PaidTotal, "paid_total"),
                  (RemainingTotal, "remaining_total"), (Snapshot, "snapshot", kOmitEmpty), (CreatedAt, "created_at"),
                  (IssuedAt, "issued_at"), (ClosedAt, "closed_at", kOmitEmpty),
                  (CancelledByEmployeeID, "cancelled_by_employee_id", kOmitEmpty),
                  (CancellationReason, "cancellation_reason", kOmitEmpty));

// The totals of a new version, in minor units.
struct PrecheckTotals {
  std::string CurrencyCode;
  std::int64_t Subtotal = 0;
  std::int64_t DiscountTotal = 0;
  std::int64_t SurchargeTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t Total = 0;
};

// A new issued precheck: ids trimmed, the currency trimmed and upper-cased; refused (invalid domain
// operation) for blank ids, a currency not of 3 bytes, a version below 1, negative totals or a given
// but blank supersedes id. Nothing is paid yet; the snapshot is "{}" until the caller sets it.
Result<Precheck> NewIssuedVersion(std::string_view id, std::string_view order_id, std::int64_t version,
                                  const std::optional<std::string>& supersedes_id, const PrecheckTotals& totals,
                                  Time now);

}  // namespace norva::checkout
