/*
 * Creates a precheck in the issued state and guards the ways out of it: closed by full payment,
 * cancelled or superseded. Each transition requires the issued status, so the other three are
 * final here. Once any payment is captured, cancelling and superseding are refused and further
 * payments are the only way on. A refused call returns before changing a field.
 */
#include "backend/sales/checkout/domain/precheck.h"

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::checkout {

namespace precheck {

// Turns blank text into an absent value, so an optional field never holds an empty string.
std::optional<std::string> Trimmed(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace precheck

// The ids and currency are stored trimmed, the currency also in upper case: " rub" becomes "RUB".
// The total is taken as given and not recomputed from its parts.
Result<Precheck> NewIssuedVersion(std::string_view id, std::string_view order_id, std::int64_t version,
                                  const std::optional<std::string>& supersedes_id, const PrecheckTotals& totals,
                                  Time now) {
  using namespace domainerror;
  const std::string trimmed_id(TrimSpace(id));
  const std::string trimmed_order(TrimSpace(order_id));
  const std::string currency = ToUpperASCII(TrimSpace(totals.CurrencyCode));
  if (trimmed_id.empty() || trimmed_order.empty()) {
    return Fail(kErrInvalidDomainOperation, "precheck id and order_id are required");
  }
  if (currency.size() != 3) return Fail(kErrInvalidDomainOperation, "currency_code is required");
  if (version <= 0) return Fail(kErrInvalidDomainOperation, "precheck version must be positive");
  if (totals.Subtotal < 0 || totals.DiscountTotal < 0 || totals.SurchargeTotal < 0 || totals.TaxTotal < 0) {
    return Fail(kErrInvalidDomainOperation, "precheck totals must be non-negative");
  }
  if (totals.Total < 0) return Fail(kErrInvalidDomainOperation, "precheck total cannot be negative");
  std::optional<std::string> supersedes;
  // Absent means that no earlier version is replaced; present but blank is an error, not the same
  // as absent.
  if (supersedes_id) {
    supersedes = std::string(TrimSpace(*supersedes_id));
    if (supersedes->empty()) return Fail(kErrInvalidDomainOperation, "supersedes_precheck_id cannot be empty");
  }
  // Nothing is paid yet, so the whole total remains due.
  return Precheck{.ID = trimmed_id,
                  .OrderID = trimmed_order,
                  .Status = kPrecheckIssued,
                  .Version = version,
                  .SupersedesPrecheckID = std::move(supersedes),
                  .CurrencyCode = currency,
                  .Subtotal = totals.Subtotal,
                  .DiscountTotal = totals.DiscountTotal,
                  .SurchargeTotal = totals.SurchargeTotal,
                  .TaxTotal = totals.TaxTotal,
                  .Total = totals.Total,
                  .PaidTotal = 0,
                  .RemainingTotal = totals.Total,
                  .Snapshot = RawJSON{"{}"},
                  .CreatedAt = now,
                  .IssuedAt = now};
}

// Adds one payment and closes the precheck when nothing remains. With a total of 1000 and 600
// paid, 300 leaves 100 due, 400 closes it and 401 is refused.
Status Precheck::ApplyCapturedPayment(std::int64_t amount, Time now) {
  using namespace domainerror;
  if (Status != kPrecheckIssued) return Fail(kErrDomainInvariantViolation, "precheck cannot accept payments");
  if (amount <= 0) return Fail(kErrInvalidDomainOperation, "payment amount must be positive");
  // Compared with what is still due, so no sum can overflow.
  if (amount > Total - PaidTotal) return Fail(kErrDomainInvariantViolation, "precheck overpayment is not allowed");
  PaidTotal += amount;
  RemainingTotal = Total - PaidTotal;
  if (PaidTotal == Total) {
    Status = kPrecheckClosed;
    ClosedAt = now;
  }
  return Ok();
}

// The status is tested too because a newly issued precheck with a total of 0 already has equal
// sums without having been closed.
bool Precheck::IsFullyPaid() const { return Status == kPrecheckClosed && PaidTotal == Total; }

Status Precheck::Cancel(Time now, std::string_view employee_id, std::string_view reason) {
  using namespace domainerror;
  if (Status != kPrecheckIssued) return Fail(kErrDomainInvariantViolation, "only issued precheck can be cancelled");
  if (PaidTotal > 0) return Fail(kErrDomainInvariantViolation, "cannot cancel paid precheck");
  Status = kPrecheckCancelled;
  ClosedAt = now;
  // A blank employee or reason does not stop the cancellation; it is kept as absent.
  CancelledByEmployeeID = precheck::Trimmed(employee_id);
  CancellationReason = precheck::Trimmed(reason);
  return Ok();
}

// Only retires this version. Its successor is made by NewIssuedVersion, which carries the link
// back through supersedes_id.
Status Precheck::Supersede(Time now) {
  using namespace domainerror;
  if (Status != kPrecheckIssued) return Fail(kErrDomainInvariantViolation, "only issued precheck can be superseded");
  if (PaidTotal > 0) return Fail(kErrDomainInvariantViolation, "cannot supersede paid precheck");
  Status = kPrecheckSuperseded;
  ClosedAt = now;
  return Ok();
}

}  // namespace norva::checkout
