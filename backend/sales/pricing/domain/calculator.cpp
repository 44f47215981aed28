/*
 * Prepares and runs order pricing for the back end: one function sorts an order's stored
 * surcharges into the two lists a calculation input takes, the other prices such an input and
 * translates invalid-input failures into a domain error. Neither keeps state between calls.
 */
#include "backend/sales/pricing/domain/calculator.h"

#include "backend/platform/domainerror/domainerror.h"

namespace norva::pricing::domain {

Result<CalculationResult> Calculator::Calculate(const CalculationInput& input) const {
  auto result = calculator_.Calculate(input);
  // Wrapping the error, rather than replacing it, keeps the inner kinds matchable, so a caller can
  // still test for an excessive discount.
  if (!result && Is(result.error(), pricing::kErrInvalidPricingInput)) {
    return Fail(Wrap(domainerror::kErrInvalidDomainOperation, result.error()));
  }
  return result;
}

Result<SplitSurcharges> SplitOrderSurcharges(std::span<const OrderSurcharge> surcharges) {
  SplitSurcharges out;
  for (const OrderSurcharge& surcharge : surcharges) {
    // The match is exact: "Named_Basis" or a padded " named_basis" stays an ordinary surcharge.
    if (surcharge.CalculationMode != kCalculationModeNamedBasis) {
      out.Surcharges.push_back(surcharge);
      continue;
    }
    // Must come before the dereference below; failing here also drops the entries already sorted
    // into out.
    if (!surcharge.PricingPolicyID) {
      return Fail(domainerror::kErrDomainInvariantViolation, "stored named fee has no policy");
    }
    out.NamedFees.push_back(NamedFeeInput{
        .ID = surcharge.ID,
        .Reason = surcharge.Reason,
        .PricingPolicyID = *surcharge.PricingPolicyID,
        .SourceKind = surcharge.SourceKind,
        .SourceID = surcharge.SourceID,
        .PolicyRevision = surcharge.PolicyRevision,
        .CalculationBasis = surcharge.CalculationBasis,
        .ApplicationPhase = surcharge.ApplicationPhase,
        .ApplicationIndex = surcharge.ApplicationIndex,
        .AmountKind = surcharge.AmountKind,
        .AmountMinor = surcharge.AmountMinor,
        .ValueBasisPoints = surcharge.ValueBasisPoints,
        .IncludePreviousFees = surcharge.IncludePreviousFees,
        .TaxBehavior = surcharge.FeeTaxBehavior,
        .Role = {},
        .PinnedAllocations = surcharge.PinnedAllocations,
    });
  }
  return out;
}

}  // namespace norva::pricing::domain
