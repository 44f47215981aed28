#pragma once
// The provider's pricing terms of an integration order: their check, the commission as a named fee,
// and the order in which the included-in-price composition extracts the components.

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/types.h"

namespace norva::pricing {

// "tax", "commission", "discounts_surcharges", "named_fees".
inline constexpr std::array<std::string_view, 4> kCanonicalExtractionOrder = {kBlockTax, kBlockCommission,
                                                                              kBlockDiscountsSurcharges, kBlockNamedFees};
std::vector<ExtractionBlock> CanonicalExtractionOrder();

Status ValidateExternalPricingSnapshot(const ExternalPricingSnapshot& snapshot);
// The commission of the snapshot as a named fee of role "provider_commission", indexed after the
// fees already in its phase. The caller attaches the commission's stored pins.
Result<NamedFeeInput> ExternalCommissionFee(const ExternalPricingSnapshot& snapshot,
                                            std::span<const NamedFeeInput> fees);
// A new list: the canonical order for an empty one, otherwise the four blocks once each as given.
Result<std::vector<ExtractionBlock>> NormalizeExtractionOrder(std::span<const ExtractionBlock> order);

}  // namespace norva::pricing
