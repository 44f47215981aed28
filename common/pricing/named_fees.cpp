/*
 * Works out the amount of each named fee, splits it over the lines and books it in the result.
 * applyNamedFees drives the rest: it validates the fees, derives four bases per line from
 * subtotals, discounts and merchandise taxes, then takes the fees in sorted order, using pinned
 * shares or else namedFeeAmount followed by allocateNamedFee. Sale fees raise the surcharge
 * totals, while commissions go to totals of their own and shrink the discounted bases of later
 * commissions. Discounts must be in the lines beforehand, since the bases read them. An error can
 * come after some fees are booked, so a result that failed must not be used further.
 */
#include "common/pricing/named_fees.h"

#include <algorithm>
#include <limits>

#include "common/pricing/arithmetic.h"
#include "common/pricing/errors.h"
#include "common/pricing/modifiers.h"
#include "common/pricing/named_fee_rules.h"

namespace norva::pricing {

namespace named_fees_detail {

// Held in 128 bits so that Fits64 compares at full width, before anything is narrowed.
constexpr __int128 kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr __int128 kMax64 = std::numeric_limits<std::int64_t>::max();

bool Fits64(__int128 v) { return v >= kMin64 && v <= kMax64; }

// What the division left over for the line at index, always less than the divisor when the inputs
// are non-negative.
struct remainder {
  std::size_t index;
  __int128 value;
};

}  // namespace named_fees_detail

// The basis is recorded even when the amount comes from pins, so amount and rate need not agree in
// the record. The caller fills Allocations.
NamedFeeBreakdown namedFeeBreakdownOf(const NamedFeeInput& fee, std::int64_t basis_total, std::int64_t amount,
                                      bool extracted) {
  return NamedFeeBreakdown{
      .ID = fee.ID,
      .Reason = fee.Reason,
      .PricingPolicyID = fee.PricingPolicyID,
      .SourceKind = fee.SourceKind,
      .SourceID = fee.SourceID,
      .PolicyRevision = fee.PolicyRevision,
      .CalculationBasis = fee.CalculationBasis,
      .ApplicationPhase = fee.ApplicationPhase,
      .ApplicationIndex = fee.ApplicationIndex,
      .AmountKind = fee.AmountKind,
      .ValueBasisPoints = fee.ValueBasisPoints,
      .BasisMinor = basis_total,
      .AmountMinor = amount,
      .TaxBehavior = fee.TaxBehavior,
      .Role = fee.Role,
      .Extracted = extracted,
      .Allocations = {},
  };
}

// A fixed fee ignores the basis. For a percentage, adding half the divisor rounds half up on a
// non-negative basis: 1250 at 300 basis points is (375000 + 5000) / 10000 = 38, for an exact 37.5.
Result<std::int64_t> namedFeeAmount(std::int64_t basis_total, const NamedFeeInput& fee) {
  if (fee.AmountKind == kAmountKindFixed) return fee.AmountMinor;
  __int128 value = (static_cast<__int128>(basis_total) * fee.ValueBasisPoints + 5000) / 10000;
  if (!named_fees_detail::Fits64(value)) return Fail(InvalidInput("named fee amount overflow"));
  return static_cast<std::int64_t>(value);
}

// Largest-remainder split, expecting non-negative bases with basis_total as their sum; the shares
// then add up to amount exactly. For 10 over bases 3, 3, 1 the quotients are 4, 4, 1 with
// remainders 2, 2, 3, and the one unit left goes to the third line: 4, 4, 2.
Result<std::vector<std::int64_t>> allocateNamedFee(std::int64_t amount, std::span<const std::int64_t> bases,
                                                   std::int64_t basis_total) {
  std::vector<std::int64_t> shares(bases.size(), 0);
  if (amount == 0) return shares;
  // Tested after the zero amount, which needs no basis and yields zero shares.
  if (basis_total <= 0) return Fail(InvalidInput("PRICING_ZERO_FEE_BASIS"));
  std::vector<named_fees_detail::remainder> remainders;
  remainders.reserve(bases.size());
  std::int64_t allocated = 0;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    // Without a remainder entry, a line with a zero base can never receive a leftover unit.
    if (bases[i] == 0) continue;
    // In 64 bits whenever the product fits there: the same quotient and remainder.
    std::int64_t narrow_product = 0;
    if (!__builtin_mul_overflow(amount, bases[i], &narrow_product)) {
      shares[i] = narrow_product / basis_total;
      remainders.push_back({i, narrow_product % basis_total});
    } else {
      // Only the product needs the extra width; a base no larger than basis_total gives a quotient
      // no larger than amount.
      __int128 product = static_cast<__int128>(amount) * bases[i];
      __int128 quotient = product / basis_total;
      if (!named_fees_detail::Fits64(quotient)) return Fail(InvalidInput("named fee allocation overflow"));
      shares[i] = static_cast<std::int64_t>(quotient);
      remainders.push_back({i, product % basis_total});
    }
    NORVA_TRY(allocated, safeAddNonNegative(allocated, shares[i], "named fee allocation overflow"));
  }
  // Both are non-negative here, so the difference cannot overflow.
  std::int64_t leftover = amount - allocated;
  // One unit each to the largest remainders, the lower line on equal ones: which lines those are is
  // all that counts, not their order among themselves.
  if (leftover > std::ssize(remainders)) return Fail(InvalidInput("named fee allocation remainder overflow"));
  // The index decides ties, so the chosen set is the same on every run even though nth_element is
  // not stable.
  const auto by_remainder = [](const auto& a, const auto& b) {
    return a.value != b.value ? a.value > b.value : a.index < b.index;
  };
  // When basis_total is the sum of the bases, the leftover is smaller than the number of entries,
  // so no line gains more than one unit.
  const auto taken = remainders.begin() + std::max<std::int64_t>(leftover, 0);
  std::nth_element(remainders.begin(), taken, remainders.end(), by_remainder);
  for (auto it = remainders.begin(); it != taken; ++it) shares[it->index] += 1;
  return shares;
}

// Returns, in line order, the fee shares that must stay out of tax. Without fees these are zeros
// and the result is left untouched, including its pipeline and version fields.
Result<std::vector<std::int64_t>> applyNamedFees(CalculationResult& result, std::span<const NamedFeeInput> fees,
                                                 const TaxProfiles& profiles, const TaxRules& rules,
                                                 LineTaxer& taxer) {
  const std::size_t line_count = result.Lines.size();
  std::vector<std::int64_t> untaxable(line_count, 0);
  if (fees.empty()) return untaxable;

  NORVA_TRY(ValidatedNamedFees validated, validateNamedFees(fees, /*included_price=*/false));

  bool inclusive_tax = false;
  auto before_tax = std::find_if(validated.Fees.begin(), validated.Fees.end(), [](const NamedFeeInput& fee) {
    return fee.CalculationBasis == kBasisBeforeDiscountsBeforeTax ||
           fee.CalculationBasis == kBasisAfterDiscountsBeforeTax;
  });
  // Only a before-tax basis has to take contained tax out of the price, so the lines are scanned
  // just for such fees.
  if (before_tax != validated.Fees.end()) inclusive_tax = hasInclusiveTax(result.Lines, profiles, rules);

  // The tax rules are restricted only where they can affect a fee. An untaxed fee on a before-tax
  // basis with no inclusive rule leaves compound rules acceptable.
  if (validated.BasisAfterTaxSeen || validated.InheritSeen || inclusive_tax) {
    NORVA_TRY_VOID(validateNamedFeeTaxRules(result.Lines, profiles, rules, validated.InheritSeen));
  }

  MerchandiseTaxes undiscounted, discounted;
  if (validated.BasisAfterTaxSeen || inclusive_tax) {
    NORVA_TRY_VOID(taxer.MerchandiseSnapshots(result.Lines, undiscounted, discounted));
  } else {
    // Zeros are enough here: no fee reads an after-tax basis, and no active rule puts tax inside a
    // price that a before-tax basis would have to remove.
    undiscounted.Added.assign(line_count, 0);
    undiscounted.Contained.assign(line_count, 0);
    discounted = undiscounted;
  }

  // The four bases of every line; surcharges and earlier fees never enter them.
  std::vector<std::int64_t> base_bdbt(line_count), base_adbt(line_count), base_bdat(line_count),
      base_adat(line_count);
  // With subtotal 1200, discount 200, no contained tax and added taxes of 120 and 100, the bases
  // are 1200, 1000, 1320 and 1100. All four are computed whatever the fees use, so a discount
  // above the subtotal fails here in any case.
  for (std::size_t i = 0; i < line_count; ++i) {
    const LineBreakdown& line = result.Lines[i];
    NORVA_TRY(std::int64_t merchandise, safeSubNonNegative(line.SubtotalMinor, line.DiscountTotalMinor,
                                                           "named fee merchandise base cannot become negative"));
    NORVA_TRY(base_bdbt[i], safeSubNonNegative(line.SubtotalMinor, undiscounted.Contained[i],
                                               "named fee net base cannot become negative"));
    NORVA_TRY(base_adbt[i],
              safeSubNonNegative(merchandise, discounted.Contained[i], "named fee net base cannot become negative"));
    // Contained tax is already part of the subtotal, so only the tax on top is added.
    NORVA_TRY(base_bdat[i], safeAddNonNegative(line.SubtotalMinor, undiscounted.Added[i], "named fee base overflow"));
    NORVA_TRY(base_adat[i], safeAddNonNegative(merchandise, discounted.Added[i], "named fee base overflow"));
  }

  // Collects the shares of every commission, whatever its basis, though only discounted bases are
  // reduced by them.
  std::vector<std::int64_t> commission_taken(line_count, 0);
  for (const NamedFeeInput& fee : validated.Fees) {
    const bool commission = fee.Role == kFeeRoleProviderCommission;
    const std::string& basis = fee.CalculationBasis;
    const std::vector<std::int64_t>& basis_bases = basis == kBasisBeforeDiscountsBeforeTax  ? base_bdbt
                                                   : basis == kBasisAfterDiscountsBeforeTax ? base_adbt
                                                   : basis == kBasisBeforeDiscountsAfterTax ? base_bdat
                                                                                            : base_adat;
    // A commission on a discounted basis works on a copy, less what commissions took already.
    std::vector<std::int64_t> reduced;
    const bool reduce =
        commission && (basis == kBasisAfterDiscountsBeforeTax || basis == kBasisAfterDiscountsAfterTax);
    // If earlier commissions took 200 from a line with a discounted base of 1000, the next one
    // sees 800. Going below zero is an error, since commissions cannot take more than the line
    // holds.
    if (reduce) {
      reduced = basis_bases;
      for (std::size_t i = 0; i < line_count; ++i) {
        NORVA_TRY(reduced[i],
                  safeSubNonNegative(reduced[i], commission_taken[i], "PRICING_INCLUDED_COMPONENTS_EXCEED_PRICE"));
      }
    }
    const std::vector<std::int64_t>& bases = reduce ? reduced : basis_bases;
    std::int64_t basis_total = 0;
    for (std::int64_t base : bases) {
      NORVA_TRY(basis_total, safeAddNonNegative(basis_total, base, "named fee basis overflow"));
    }

    std::vector<std::int64_t> shares;
    std::int64_t amount = 0;
    // Usable pins set both shares and amount, bypassing the rate and the zero-basis and commission
    // limits below.
    if (auto pinned = pinnedSurchargeShares(fee.PinnedAllocations, result.Lines)) {
      shares = std::move(pinned->Shares);
      amount = pinned->Sum;
    } else {
      NORVA_TRY(amount, namedFeeAmount(basis_total, fee));
      // Only a fixed fee can fail this, because a percentage of zero is zero.
      if (amount > 0 && basis_total == 0) return Fail(InvalidInput("PRICING_ZERO_FEE_BASIS"));
      // A commission comes out of the price and cannot exceed its basis; a sale fee is added on
      // top and may.
      if (commission && amount > basis_total) return Fail(InvalidInput("PRICING_COMMISSION_EXCEEDS_BASIS"));
      NORVA_TRY(shares, allocateNamedFee(amount, bases, basis_total));
    }

    NamedFeeBreakdown breakdown = namedFeeBreakdownOf(fee, basis_total, amount, /*extracted=*/commission);
    breakdown.Allocations.reserve(line_count);
    // Zero shares are listed too, each with its base after any reduction, unlike the surcharge
    // record below.
    for (std::size_t i = 0; i < line_count; ++i) {
      breakdown.Allocations.emplace_back(result.Lines[i].OrderLineID, bases[i], shares[i]);
    }

    // Commissions leave the surcharge totals and untaxable alone, because they add nothing to the
    // price.
    if (commission) {
      for (std::size_t i = 0; i < line_count; ++i) {
        LineBreakdown& line = result.Lines[i];
        NORVA_TRY(line.ProviderCommissionMinor, safeAddNonNegative(line.ProviderCommissionMinor, shares[i],
                                                                   "line provider commission overflow"));
        NORVA_TRY(commission_taken[i],
                  safeAddNonNegative(commission_taken[i], shares[i], "extracted shares overflow"));
      }
      NORVA_TRY(result.ProviderCommissionTotalMinor, safeAddNonNegative(result.ProviderCommissionTotalMinor, amount,
                                                                        "provider commission total overflow"));
    } else {
      // A sale fee appears twice in the result, as a service charge here and as a named fee below.
      // AmountMinor is the amount worked out, also for percentages.
      SurchargeBreakdown surcharge{
          .SurchargeID = fee.ID,
          .PricingPolicyID = fee.PricingPolicyID,
          .Kind = std::string(kSurchargeKindServiceCharge),
          .ApplicationIndex = fee.ApplicationIndex,
          .AmountKind = fee.AmountKind,
          .AmountMinor = amount,
          .ValueBasisPoints = fee.ValueBasisPoints,
          .Reason = fee.Reason,
          .Allocations = {},
      };
      surcharge.Allocations.reserve(
          static_cast<std::size_t>(std::count_if(shares.begin(), shares.end(), [](std::int64_t s) { return s != 0; })));
      for (std::size_t i = 0; i < line_count; ++i) {
        LineBreakdown& line = result.Lines[i];
        NORVA_TRY(line.SurchargeTotalMinor,
                  safeAddNonNegative(line.SurchargeTotalMinor, shares[i], "line named fee overflow"));
        // Shares of a fee that inherits the line's tax profile are left out, so they remain
        // taxable.
        if (fee.TaxBehavior == kFeeTaxNone) {
          NORVA_TRY(untaxable[i], safeAddNonNegative(untaxable[i], shares[i], "untaxable named fee overflow"));
        }
        if (shares[i] != 0) surcharge.Allocations.emplace_back(line.OrderLineID, shares[i]);
      }
      NORVA_TRY(result.SurchargeTotalMinor,
                safeAddNonNegative(result.SurchargeTotalMinor, amount, "named fee total overflow"));
      result.Surcharges.push_back(std::move(surcharge));
    }
    result.NamedFees.push_back(std::move(breakdown));
  }

  // Reached only when at least one fee was given and all were booked.
  result.Pipeline = {"order_lines_subtotal", "ordered_modifiers_by_application_index",
                     "named_fee_bases",      "named_fees",
                     "taxable_base",         "taxes",
                     "grand_total"};
  result.CalculatorVersion = std::string(kCalculatorVersion);
  result.AllocationVersion = std::string(kAllocationVersion);
  return untaxable;
}

}  // namespace norva::pricing
