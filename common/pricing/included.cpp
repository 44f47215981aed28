/*
 * Prices an order whose line prices already contain tax, commission and fees: these parts are
 * taken out of each line instead of being added on top. calculateIncluded checks the input, fills
 * the result's lines and then runs the four blocks in extraction order over one includedState,
 * closing with finish(). The state keeps running sums per line, at the same positions as the
 * result's lines. Discounts lower what the customer pays; extracted parts lower only what is left
 * afterwards. The tax preview has to run before the blocks, since a fee block ahead of the tax
 * block reads it.
 */
#include "common/pricing/included.h"

#include <algorithm>

#include "common/platform/base/strings.h"
#include "common/pricing/arithmetic.h"
#include "common/pricing/calculator.h"
#include "common/pricing/errors.h"
#include "common/pricing/external.h"
#include "common/pricing/modifiers.h"
#include "common/pricing/named_fee_rules.h"
#include "common/pricing/named_fees.h"

namespace norva::pricing {

namespace included_detail {

// Shared by the steps that would otherwise take a line, or the order, below zero.
constexpr std::string_view kExceedsPrice = "PRICING_INCLUDED_COMPONENTS_EXCEED_PRICE";

}  // namespace included_detail

// A percentage is taken of the whole base, not worked back out of a gross price: 1000 at 2000
// basis points gives 200, not the 167 that a net price plus 20 % would contain.
Result<std::int64_t> externalTaxAmount(std::int64_t base, std::int64_t quantity, const TaxRule& rule) {
  if (rule.Kind == kTaxRuleKindPercentage) return percentOf(base, rule.RateBasisPoints);
  return taxAmount(base, quantity, rule);
}

// Sizes every per-line list from the result's lines, so these must be complete before the state is
// built and keep their order after it. The rules are held by pointer and must stay in place as
// long as the state is used.
includedState::includedState(CalculationResult& result_in, const TaxProfiles& profiles, const TaxRules& rules)
    : result(result_in), taxProfiles(profiles), taxRules(rules) {
  const std::size_t n = result.Lines.size();
  lineDiscounts.assign(n, 0);
  lineExtracted.assign(n, 0);
  lineExtractedTax.assign(n, 0);
  linePreviewTax.assign(n, 0);
  lineQuantities.reserve(n);
  lineRules.reserve(n);
  for (const LineBreakdown& line : result.Lines) {
    lineQuantities.push_back(line.Quantity);
    std::vector<const TaxRule*> rules_of_line = activeLineTaxRules(taxProfiles, taxRules, line);
    // Priority first, then id, so that the tax components come out in the same order however the
    // rules were listed.
    std::stable_sort(rules_of_line.begin(), rules_of_line.end(), [](const TaxRule* a, const TaxRule* b) {
      if (a->Priority != b->Priority) return a->Priority < b->Priority;
      return a->ID < b->ID;
    });
    lineRules.push_back(std::move(rules_of_line));
  }
}

// What a line still has to give: a subtotal of 1000 with 100 discounted and 850 extracted leaves
// 50. It fails instead of going negative, so the steps below also call it just as a check after
// adding to lineExtracted.
Result<std::int64_t> includedState::remaining(std::size_t i) const {
  NORVA_TRY(std::int64_t net,
            safeSubNonNegative(result.Lines[i].SubtotalMinor, lineDiscounts[i], included_detail::kExceedsPrice));
  return safeSubNonNegative(net, lineExtracted[i], included_detail::kExceedsPrice);
}

Result<includedState::LineRemainders> includedState::remainders() const {
  LineRemainders out;
  out.Amounts.reserve(result.Lines.size());
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    NORVA_TRY(std::int64_t amount, remaining(i));
    out.Amounts.push_back(amount);
    NORVA_TRY(out.Total, safeAddNonNegative(out.Total, amount, "included remainder overflow"));
  }
  return out;
}

// Looks only at rules that are active for some line, so an unsuitable rule no line uses does not
// refuse the order. lineTax relies on this check when it treats the rules as independent of each
// other.
Status includedState::validateTaxRules() const {
  for (const auto& rules_of_line : lineRules) {
    for (const TaxRule* rule : rules_of_line) {
      bool kind_ok = rule->Kind == kTaxRuleKindPercentage || rule->Kind == kTaxRuleKindFixed;
      if (rule->Mode != kTaxModeInclusive || rule->Compound || !kind_ok) {
        return Fail(InvalidInput("PRICING_TAX_NOT_INCLUDED_IN_EXTERNAL_PRICE"));
      }
    }
  }
  return Ok();
}

// Each rule is applied to the same base, never to the tax of another rule. One set to the moment
// before discounts takes the full subtotal instead: for a subtotal of 1000 with 100 discounted,
// 2000 basis points give 200 there and 180 otherwise. Pass null components to get the sum alone.
Result<std::int64_t> includedState::lineTax(std::size_t i, std::int64_t base,
                                            std::vector<TaxComponentBreakdown>* components) const {
  const LineBreakdown& line = result.Lines[i];
  std::int64_t total = 0;
  for (const TaxRule* rule : lineRules[i]) {
    std::int64_t taxable = rule->CalculationMoment == kMomentBeforeDiscountsSurcharges ? line.SubtotalMinor : base;
    NORVA_TRY(std::int64_t tax, externalTaxAmount(taxable, lineQuantities[i], *rule));
    NORVA_TRY(total, safeAddNonNegative(total, tax, "line tax total overflow"));
    if (components != nullptr) {
      components->push_back(TaxComponentBreakdown{
          .OrderLineID = line.OrderLineID,
          .TaxProfileID = line.TaxProfileID ? std::string(TrimSpace(*line.TaxProfileID)) : std::string(),
          .TaxRuleID = rule->ID,
          .Name = rule->Name,
          .Kind = rule->Kind,
          .Mode = rule->Mode,
          .RateBasisPoints = rule->RateBasisPoints,
          .TaxableBaseMinor = taxable,
          .TaxAmountMinor = tax,
          .Compound = false,
          .Priority = rule->Priority,
      });
    }
  }
  return total;
}

// Computes the tax as if there were no discounts and keeps it apart from the result. It is not
// updated when discounts are applied later.
Status includedState::previewTax() {
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    NORVA_TRY(linePreviewTax[i], lineTax(i, result.Lines[i].SubtotalMinor, nullptr));
  }
  return Ok();
}

Status includedState::extractTax() {
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    LineBreakdown& line = result.Lines[i];
    // What earlier blocks extracted does not reduce the tax base; discounts do.
    NORVA_TRY(std::int64_t base, safeSubNonNegative(line.SubtotalMinor, lineDiscounts[i], included_detail::kExceedsPrice));
    std::vector<TaxComponentBreakdown> components;
    NORVA_TRY(std::int64_t tax, lineTax(i, base, &components));
    lineExtractedTax[i] = tax;
    NORVA_TRY(lineExtracted[i], safeAddNonNegative(lineExtracted[i], tax, "extracted overflow"));
    // Only the failure matters here: with 900 left after discounts and 800 already extracted, a
    // tax of 180 does not fit and ends the calculation.
    NORVA_TRY_VOID(remaining(i));
    line.TaxTotalMinor = tax;
    result.Taxes.insert(result.Taxes.end(), std::make_move_iterator(components.begin()),
                        std::make_move_iterator(components.end()));
    NORVA_TRY(result.TaxTotalMinor, safeAddNonNegative(result.TaxTotalMinor, tax, "tax total overflow"));
  }
  // From here on feeBases uses the extracted tax in place of the preview and knows that the
  // remainders no longer contain it.
  taxExtracted = true;
  return Ok();
}

// The two after-discounts bases start from the remainder, so fees and surcharges extracted earlier
// shrink them; the two before-discounts bases start from the subtotal and are not affected by
// those.
Result<std::vector<std::int64_t>> includedState::feeBases(std::string_view basis) const {
  std::vector<std::int64_t> bases;
  bases.reserve(result.Lines.size());
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    NORVA_TRY(std::int64_t left, remaining(i));
    std::int64_t tax = taxExtracted ? lineExtractedTax[i] : linePreviewTax[i];
    std::int64_t base = 0;
    if (basis == kBasisAfterDiscountsBeforeTax) {
      // The remainder has already lost the tax, and subtracting it again would count it twice. For
      // a line of 1000 with 200 tax and nothing else taken, both branches give 800.
      if (taxExtracted) {
        base = left;
      } else {
        NORVA_TRY(base, safeSubNonNegative(left, tax, included_detail::kExceedsPrice));
      }
    } else if (basis == kBasisBeforeDiscountsAfterTax) {
      base = result.Lines[i].SubtotalMinor;
    } else if (basis == kBasisBeforeDiscountsBeforeTax) {
      // The tax figure depends on the block order. With a subtotal of 1000, a discount of 100 and
      // 2000 basis points, the preview gives 1000 - 200 = 800, while a tax extracted after the
      // discount gives 1000 - 180 = 820.
      NORVA_TRY(base, safeSubNonNegative(result.Lines[i].SubtotalMinor, tax, included_detail::kExceedsPrice));
    } else if (basis == kBasisAfterDiscountsAfterTax) {
      // The mirror case: an extracted tax is put back, an unextracted one is still inside the
      // remainder.
      if (taxExtracted) {
        NORVA_TRY(base, safeAddNonNegative(left, tax, "included base overflow"));
      } else {
        base = left;
      }
    } else {
      return Fail(InvalidInput("unsupported named fee basis"));
    }
    bases.push_back(base);
  }
  return bases;
}

// The order of the fees matters, because the bases are computed anew for each one. On the basis
// after discounts and after tax, a first fee taking 100 of 1000 leaves a base of 900 for the
// second.
Status includedState::extractFees(std::span<const NamedFeeInput> fees) {
  for (const NamedFeeInput& fee : fees) {
    const bool commission = fee.Role == kFeeRoleProviderCommission;
    NORVA_TRY(std::vector<std::int64_t> bases, feeBases(fee.CalculationBasis));
    std::int64_t basis_total = 0;
    for (std::int64_t base : bases) {
      NORVA_TRY(basis_total, safeAddNonNegative(basis_total, base, "named fee basis overflow"));
    }
    NORVA_TRY(std::int64_t amount, namedFeeAmount(basis_total, fee));
    auto pinned = pinnedSurchargeShares(fee.PinnedAllocations, result.Lines);
    // Stored shares replace the computed amount by their sum, so the fee's total agrees with what
    // its lines carry.
    if (pinned) amount = pinned->Sum;
    // Without a basis there is nothing to spread the amount over; a fee of zero may still pass.
    if (amount > 0 && basis_total == 0) return Fail(InvalidInput("PRICING_ZERO_FEE_BASIS"));
    // Applies to every fee in the list, not just the commission, and to pinned sums as well.
    if (amount > basis_total) return Fail(InvalidInput("PRICING_COMMISSION_EXCEEDS_BASIS"));
    std::vector<std::int64_t> shares;
    if (pinned) {
      shares = std::move(pinned->Shares);
    } else {
      NORVA_TRY(shares, allocateNamedFee(amount, bases, basis_total));
    }

    NamedFeeBreakdown breakdown = namedFeeBreakdownOf(fee, basis_total, amount, /*extracted=*/true);
    breakdown.Allocations.reserve(result.Lines.size());
    for (std::size_t j = 0; j < result.Lines.size(); ++j) {
      LineBreakdown& line = result.Lines[j];
      NORVA_TRY(lineExtracted[j], safeAddNonNegative(lineExtracted[j], shares[j], "extracted overflow"));
      // A fee within its total basis can still be too much for one line. On a before-discounts
      // basis, a line of 1000 discounted by 900 has 100 left, and a share of 150 fails here.
      NORVA_TRY_VOID(remaining(j));
      if (commission) {
        NORVA_TRY(line.ProviderCommissionMinor, safeAddNonNegative(line.ProviderCommissionMinor, shares[j],
                                                                   "line provider commission overflow"));
      } else {
        NORVA_TRY(line.IncludedFeeMinor,
                  safeAddNonNegative(line.IncludedFeeMinor, shares[j], "line included fee overflow"));
      }
      // Lines with a zero share are recorded too, so these allocations run parallel to the lines.
      breakdown.Allocations.push_back({line.OrderLineID, bases[j], shares[j]});
    }
    if (commission) {
      NORVA_TRY(result.ProviderCommissionTotalMinor, safeAddNonNegative(result.ProviderCommissionTotalMinor, amount,
                                                                        "provider commission total overflow"));
    } else {
      NORVA_TRY(result.IncludedFeeTotalMinor,
                safeAddNonNegative(result.IncludedFeeTotalMinor, amount, "included fee total overflow"));
    }
    result.NamedFees.push_back(std::move(breakdown));
  }
  return Ok();
}

// Works through the modifiers in the given order, each on what the earlier ones left. On one line
// of 1000, a 10 % discount takes 100, and a 10 % surcharge after it takes 90 of the remaining 900.
// The customer pays 900, and 810 is left after extraction.
Status includedState::applyStack(std::span<const CalculationModifier> modifiers, const LinePositions& lineIndex) {
  const std::size_t n = result.Lines.size();
  for (const CalculationModifier& modifier : modifiers) {
    // Taken anew for every modifier; reusing the first remainders would base each percentage on
    // the undiscounted amounts.
    NORVA_TRY(LineRemainders left, remainders());

    if (modifier.Type == kModifierTypeDiscount && modifier.Discount) {
      const OrderDiscount& discount = *modifier.Discount;
      std::vector<std::int64_t> shares(n, 0);
      std::int64_t amount = 0;
      if (discount.Scope == kDiscountScopeLine) {
        if (!discount.OrderLineID || TrimSpace(*discount.OrderLineID).empty()) {
          return Fail(InvalidInput("line discount requires order_line_id"));
        }
        std::optional<std::size_t> found = lineIndex.Find(*discount.OrderLineID);
        if (!found) return Fail(InvalidInput("line discount target is not in order"));
        const std::size_t k = *found;
        // A stored amount is used if it is still accepted for this line; otherwise the amount is
        // computed from this line's remainder alone, not the order's.
        if (auto pinned = pinnedLineAmount(discount.PinnedAllocations, left.Amounts[k], result.Lines[k])) {
          amount = *pinned;
        } else {
          NORVA_TRY(amount, adjustmentAmount(discount.AmountKind, discount.AmountMinor, discount.ValueBasisPoints,
                                             left.Amounts[k]));
        }
        // Checked for stored amounts as well as computed ones. Equality is allowed, so a discount
        // may take the whole line: 500 of 500 passes, 501 does not.
        if (amount > left.Amounts[k]) return Fail(DiscountExceedsTarget());
        shares[k] = amount;
      } else if (discount.Scope == kDiscountScopeOrder) {
        if (auto pinned = pinnedOrderShares(discount.PinnedAllocations, result.Lines, left.Amounts)) {
          shares = std::move(pinned->Shares);
          amount = pinned->Sum;
        } else {
          NORVA_TRY(amount, adjustmentAmount(discount.AmountKind, discount.AmountMinor, discount.ValueBasisPoints,
                                             left.Total));
          // Compared with the remainders of all lines together, before the amount is spread over
          // them.
          if (amount > left.Total) return Fail(DiscountExceedsTarget());
          shares = allocateProportionally(amount, left.Amounts);
        }
      } else {
        return Fail(InvalidInput("unsupported discount scope"));
      }

      DiscountBreakdown breakdown = discountBreakdownOf(discount, amount);
      breakdown.Allocations = nonZeroAllocations(result.Lines, shares);
      result.Discounts.push_back(std::move(breakdown));
      std::int64_t share_sum = 0;
      for (std::size_t j = 0; j < n; ++j) {
        NORVA_TRY(lineDiscounts[j], safeAddNonNegative(lineDiscounts[j], shares[j], "line discount overflow"));
        result.Lines[j].DiscountTotalMinor = lineDiscounts[j];
        NORVA_TRY(share_sum, safeAddNonNegative(share_sum, shares[j], "discount total overflow"));
      }
      // Adds up the shares actually booked on the lines, so the order's discount total equals the
      // sum of the line totals.
      NORVA_TRY(result.DiscountTotalMinor,
                safeAddNonNegative(result.DiscountTotalMinor, share_sum, "discount total overflow"));
      continue;
    }

    if (modifier.Type == kModifierTypeSurcharge && modifier.Surcharge) {
      const OrderSurcharge& surcharge = *modifier.Surcharge;
      std::vector<std::int64_t> shares;
      std::int64_t amount = 0;
      if (auto pinned = pinnedSurchargeShares(surcharge.PinnedAllocations, result.Lines)) {
        shares = std::move(pinned->Shares);
        amount = pinned->Sum;
      } else {
        NORVA_TRY(amount, adjustmentAmount(surcharge.AmountKind, surcharge.AmountMinor, surcharge.ValueBasisPoints,
                                           left.Total));
        shares = allocateProportionally(amount, left.Amounts);
      }
      // A surcharge here is a part of the price, not an addition to it, so it cannot be larger
      // than what is left. The loop below repeats the check for each line, as stored shares may
      // fit in total but not on one line.
      if (amount > left.Total) return Fail(InvalidInput(included_detail::kExceedsPrice));
      for (std::size_t j = 0; j < n; ++j) {
        LineBreakdown& line = result.Lines[j];
        NORVA_TRY(lineExtracted[j], safeAddNonNegative(lineExtracted[j], shares[j], "extracted overflow"));
        NORVA_TRY_VOID(remaining(j));
        NORVA_TRY(line.IncludedFeeMinor,
                  safeAddNonNegative(line.IncludedFeeMinor, shares[j], "line included fee overflow"));
      }
      NORVA_TRY(result.IncludedFeeTotalMinor,
                safeAddNonNegative(result.IncludedFeeTotalMinor, amount, "included fee total overflow"));
      SurchargeBreakdown breakdown = surchargeBreakdownOf(surcharge, amount);
      breakdown.Allocations = nonZeroAllocations(result.Lines, shares);
      // Listed as extracted, since the surcharge does not raise the grand total.
      result.ExtractedSurcharges.push_back(std::move(breakdown));
      continue;
    }

    // Also reached by a discount or surcharge modifier that carries no discount or surcharge.
    return Fail(InvalidInput("unsupported modifier type"));
  }
  return Ok();
}

// Closes the lines and sums them up; call it once, last, because it gives the result away. The
// grand total adds the amounts after discounts only, so extracted taxes and fees show up solely in
// the net after extraction.
Result<CalculationResult> includedState::finish() {
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    LineBreakdown& line = result.Lines[i];
    auto net = safeSubNonNegative(line.SubtotalMinor, lineDiscounts[i], "subtotal cannot become negative");
    if (!net) {
      Error exceeds(kErrDiscountExceedsAvailableBase);
      // Wrapped again so that callers can match the discount kind as well as the kind of the
      // failed subtraction.
      return Fail(Error::Wrapping(exceeds.message() + ": " + net.error().message(), {exceeds, net.error()}));
    }
    NORVA_TRY(std::int64_t left, remaining(i));
    line.TaxableBaseMinor = *net;
    line.TotalMinor = *net;
    line.NetAfterExtractionMinor = left;
    NORVA_TRY(result.GrandTotalMinor, safeAddNonNegative(result.GrandTotalMinor, *net, "grand total overflow"));
    NORVA_TRY(result.NetAfterExtractionMinor,
              safeAddNonNegative(result.NetAfterExtractionMinor, left, "net after extraction overflow"));
  }
  // The state ends with this call, so the result it built is handed over rather than copied.
  return std::move(result);
}

// The extraction order is checked before anything else, so a bad one is refused even for an order
// without lines.
Result<CalculationResult> calculateIncluded(std::string_view currency, const CalculationInput& input) {
  NORVA_TRY(std::vector<ExtractionBlock> order, NormalizeExtractionOrder(input.ExtractionOrder));

  CalculationResult result;
  result.Composition = std::string(kCompositionIncludedInPrice);
  result.CalculatorVersion = std::string(kCalculatorVersion);
  result.AllocationVersion = std::string(kAllocationVersion);
  result.RoundingPolicy = std::string(kRoundingPolicy);
  result.CurrencyCode = std::string(currency);
  // Two more than the blocks, for the subtotal step in front and the grand total at the end.
  result.Pipeline.reserve(order.size() + 2);
  result.Pipeline.push_back("order_lines_subtotal");
  for (const ExtractionBlock& block : order) result.Pipeline.push_back("extract_" + block);
  result.Pipeline.push_back("grand_total");
  // Moved only now, after the pipeline has read the blocks.
  result.ExtractionOrder = std::move(order);

  const std::vector<const OrderLineInput*> lines = LinesByID(input.Lines);
  // Returns before discounts, surcharges, fees and tax rules are looked at, so mistakes in those
  // are not reported for an order without lines.
  if (lines.empty()) return result;

  result.Lines.reserve(lines.size());
  for (const OrderLineInput* line : lines) {
    NORVA_TRY_VOID(validateLine(currency, *line));
    NORVA_TRY(result.SubtotalMinor, safeAddNonNegative(result.SubtotalMinor, line->Subtotal, "subtotal overflow"));
    result.Lines.push_back(NewLineBreakdown(*line));
  }
  // Built once the lines are complete, since the positions it hands out index the lists of the
  // state.
  const LinePositions lineIndex(result.Lines);

  NORVA_TRY(std::vector<CalculationModifier> modifiers, buildOrderedModifiers(input.Discounts, input.Surcharges));
  NORVA_TRY(ValidatedNamedFees validated, validateNamedFees(input.NamedFees, /*included_price=*/true));
  // Commission and other fees are separate blocks and may be extracted at different times.
  // Splitting keeps the validated order within each list.
  std::vector<NamedFeeInput> commissionFees;
  std::vector<NamedFeeInput> otherFees;
  for (NamedFeeInput& fee : validated.Fees) {
    (fee.Role == kFeeRoleProviderCommission ? commissionFees : otherFees).push_back(std::move(fee));
  }

  includedState state(result, input.TaxProfiles, input.TaxRules);
  NORVA_TRY_VOID(state.validateTaxRules());
  NORVA_TRY_VOID(state.previewTax());
  // Normalizing left each of the four blocks in the list exactly once, so every branch runs once
  // and no other value can occur.
  for (const ExtractionBlock& block : result.ExtractionOrder) {
    if (block == kBlockTax) {
      NORVA_TRY_VOID(state.extractTax());
    } else if (block == kBlockCommission) {
      NORVA_TRY_VOID(state.extractFees(commissionFees));
    } else if (block == kBlockNamedFees) {
      NORVA_TRY_VOID(state.extractFees(otherFees));
    } else if (block == kBlockDiscountsSurcharges) {
      NORVA_TRY_VOID(state.applyStack(modifiers, lineIndex));
    }
  }
  return state.finish();
}

}  // namespace norva::pricing
