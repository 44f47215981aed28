#pragma once
// Named fees: order-level charges on one of four named bases (merchandise before or after
// discounts, each before or after tax). A sale fee is charged to the guest like a surcharge; a
// provider commission is reported apart and never charged.

#include <cstdint>
#include <span>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/taxes.h"
#include "common/pricing/types.h"

namespace norva::pricing {

// The fee amount on a basis total: the fixed amount, or basis total × basis points / 10000 rounded
// half up, computed exactly.
Result<std::int64_t> namedFeeAmount(std::int64_t basis_total, const NamedFeeInput& fee);
// Splits the amount over the lines in proportion to their bases by largest remainder (ties to the
// lower line); one share per base.
Result<std::vector<std::int64_t>> allocateNamedFee(std::int64_t amount, std::span<const std::int64_t> bases,
                                                   std::int64_t basis_total);
// The breakdown record of an applied fee (allocations filled by the caller); extracted marks a fee
// taken out of included prices or a commission.
NamedFeeBreakdown namedFeeBreakdownOf(const NamedFeeInput& fee, std::int64_t basis_total, std::int64_t amount,
                                      bool extracted);
// The named-fee step of the exclusive composition, with the calculation's taxer (which the tax step
// then reuses). Returns, per line, the part of its fee shares that is not taxable.
Result<std::vector<std::int64_t>> applyNamedFees(CalculationResult& result, std::span<const NamedFeeInput> fees,
                                                 const TaxProfiles& profiles, const TaxRules& rules,
                                                 LineTaxer& taxer);

}  // namespace norva::pricing
