#pragma once
// The order pricing domain layer: the back-end's own calculator over the pure pricing calculator,
// whose validation failures become the shared invalid-domain-operation kind, and the split of an
// order's stored surcharges into ordinary surcharges and named fees.

#include <span>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/calculator.h"
#include "common/pricing/types.h"

namespace norva::pricing::domain {

// The calculator's sentinel, the very same kind, so that services need not reach into it.
inline constexpr const ErrorKind& kErrDiscountExceedsAvailableBase = pricing::kErrDiscountExceedsAvailableBase;

class Calculator {
 public:
  // Runs the pricing calculator. An error that wraps the calculator's invalid-input kind comes back
  // as "invalid domain operation: <calculator error>", matching the shared kind and every kind the
  // calculator's error carries; other errors and every success pass unchanged.
  Result<CalculationResult> Calculate(const CalculationInput& input) const;

 private:
  pricing::Calculator calculator_;
};

struct SplitSurcharges {
  std::vector<OrderSurcharge> Surcharges;  // ordinary surcharges, for CalculationInput::Surcharges
  std::vector<NamedFeeInput> NamedFees;    // stored named fees, for CalculationInput::NamedFees
};

// Surcharges of calculation mode exactly "named_basis" become named fees; every other one stays an
// ordinary surcharge. Both lists keep the given relative order. A stored named fee without a
// pricing policy fails the whole split (domain invariant violation).
Result<SplitSurcharges> SplitOrderSurcharges(std::span<const OrderSurcharge> surcharges);

}  // namespace norva::pricing::domain
