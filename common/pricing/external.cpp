/*
 * Turns a provider's pricing snapshot into a commission fee the calculator can charge, and checks
 * the extraction order that goes with it. ExternalCommissionFee starts with the snapshot check,
 * which in turn runs the order check, so no fee is built from a refused snapshot. The functions
 * keep no state between calls and report bad input as errors of kind kErrInvalidPricingInput.
 */
#include "common/pricing/external.h"

#include <algorithm>
#include <limits>

#include "common/platform/base/strings.h"
#include "common/pricing/errors.h"

namespace norva::pricing {

std::vector<ExtractionBlock> CanonicalExtractionOrder() {
  return {kCanonicalExtractionOrder.begin(), kCanonicalExtractionOrder.end()};
}

Result<std::vector<ExtractionBlock>> NormalizeExtractionOrder(std::span<const ExtractionBlock> order) {
  if (order.empty()) return CanonicalExtractionOrder();
  std::vector<ExtractionBlock> out;
  out.reserve(order.size());
  for (const ExtractionBlock& block : order) {
    bool known = std::find(kCanonicalExtractionOrder.begin(), kCanonicalExtractionOrder.end(), block) !=
                 kCanonicalExtractionOrder.end();
    bool repeated = std::find(out.begin(), out.end(), block) != out.end();
    if (!known || repeated) return Fail(InvalidInput("PRICING_EXTRACTION_ORDER_INVALID"));
    out.push_back(block);
  }
  // Unknown and repeated blocks are already refused, so the length alone proves that the list is
  // complete: {"tax"} gets this far and fails with 1 of 4.
  if (out.size() != kCanonicalExtractionOrder.size()) return Fail(InvalidInput("PRICING_EXTRACTION_ORDER_INVALID"));
  return out;
}

Status ValidateExternalPricingSnapshot(const ExternalPricingSnapshot& snapshot) {
  // 10000 basis points are 100 % and still allowed. The connection id is trimmed for this test
  // only; elsewhere it is used as given.
  if (TrimSpace(snapshot.SourceConnectionID).empty() || snapshot.Revision <= 0 ||
      snapshot.CommissionBasisPoints < 0 || snapshot.CommissionBasisPoints > 10000) {
    return Fail(InvalidInput("invalid external pricing identity or rate"));
  }
  const std::string& basis = snapshot.CommissionCalculationBasis;
  if (basis != kBasisBeforeDiscountsBeforeTax && basis != kBasisAfterDiscountsBeforeTax &&
      basis != kBasisBeforeDiscountsAfterTax && basis != kBasisAfterDiscountsAfterTax) {
    return Fail(InvalidInput("invalid external commission basis"));
  }
  // This must come before the call below, which accepts an empty list as the canonical order; a
  // snapshot has to spell its order out.
  if (snapshot.ExtractionOrder.size() != kCanonicalExtractionOrder.size()) {
    return Fail(InvalidInput("missing external extraction order"));
  }
  NORVA_TRY_VOID(NormalizeExtractionOrder(snapshot.ExtractionOrder));
  return Ok();
}

Result<NamedFeeInput> ExternalCommissionFee(const ExternalPricingSnapshot& snapshot,
                                            std::span<const NamedFeeInput> fees) {
  NORVA_TRY_VOID(ValidateExternalPricingSnapshot(snapshot));
  const std::string& basis = snapshot.CommissionCalculationBasis;
  // Only the tax half of the basis selects the phase; before or after discounts makes no
  // difference here.
  std::string_view phase = basis == kBasisBeforeDiscountsAfterTax || basis == kBasisAfterDiscountsAfterTax
                               ? kPhaseAfterTax
                               : kPhaseAfterDiscountsBeforeTax;
  // Ends one above the largest index in the phase, whatever the order of the list: indexes 3 and 1
  // give 4 at the first fee, and the second is skipped as smaller. With no fee in the phase it
  // stays 1.
  std::int64_t index = 1;
  for (const NamedFeeInput& fee : fees) {
    if (fee.ApplicationPhase != phase || fee.ApplicationIndex < index) continue;
    // No index follows the largest one: refuse instead of wrapping around.
    if (fee.ApplicationIndex == std::numeric_limits<std::int64_t>::max()) {
      return Fail(InvalidInput("duplicate named fee application_index"));
    }
    index = fee.ApplicationIndex + 1;
  }
  std::string id = "provider-commission:" + snapshot.SourceConnectionID;
  return NamedFeeInput{
      .ID = id,
      .Reason = std::nullopt,
      .PricingPolicyID = id,
      .SourceKind = "integration",
      .SourceID = snapshot.SourceConnectionID,
      .PolicyRevision = snapshot.Revision,
      .CalculationBasis = snapshot.CommissionCalculationBasis,
      .ApplicationPhase = std::string(phase),
      .ApplicationIndex = index,
      .AmountKind = std::string(kAmountKindPercentage),
      .AmountMinor = 0,
      .ValueBasisPoints = snapshot.CommissionBasisPoints,
      .IncludePreviousFees = false,
      .TaxBehavior = std::string(kFeeTaxNone),
      .Role = std::string(kFeeRoleProviderCommission),
      .PinnedAllocations = {},
  };
}

}  // namespace norva::pricing
