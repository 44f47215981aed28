#pragma once
// Checks of a calculation's named fees and of the tax rules fees depend on, and the small tax
// functions both compositions share.

#include <cstdint>
#include <span>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/taxes.h"
#include "common/pricing/types.h"

namespace norva::pricing {

struct ValidatedNamedFees {
  // A sorted copy: phase "after_discounts_before_tax" first, then "after_tax", each by index.
  std::vector<NamedFeeInput> Fees;
  bool BasisAfterTaxSeen = false;
  bool InheritSeen = false;
};
Result<ValidatedNamedFees> validateNamedFees(std::span<const NamedFeeInput> fees, bool included_price);

// The active rules of the line's profile, in their listed order; none when the line has no profile
// or its profile is missing, inactive or tax-exempt.
std::vector<const TaxRule*> activeLineTaxRules(const TaxProfiles& profiles, const TaxRules& rules,
                                               const LineBreakdown& line);
bool hasInclusiveTax(std::span<const LineBreakdown> lines, const TaxProfiles& profiles, const TaxRules& rules);
Status validateNamedFeeTaxRules(std::span<const LineBreakdown> lines, const TaxProfiles& profiles,
                                const TaxRules& rules, bool inherit_seen);

}  // namespace norva::pricing
