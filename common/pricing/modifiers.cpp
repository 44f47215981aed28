/*
 * Applies order discounts and surcharges to the priced lines one after another.
 * buildOrderedModifiers checks the application indexes and merges both kinds into one sequence,
 * and applyModifiers walks it, so each step works on the amounts the previous ones left in the
 * CalculationResult. An amount comes either from pinned allocations recorded earlier, when they
 * still fit the lines, or from adjustmentAmount with a proportional split. Both paths add to the
 * line totals and the order totals together and append a breakdown entry.
 */
#include "common/pricing/modifiers.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "common/platform/base/strings.h"
#include "common/pricing/text.h"
#include "common/pricing/arithmetic.h"
#include "common/pricing/errors.h"

namespace norva::pricing {

namespace modifiers_detail {

// An overflowing sum gives nullopt rather than an error, so the callers treat the pins as unusable
// and the amount is computed instead.
std::optional<std::int64_t> SumShares(std::span<const std::int64_t> shares) {
  std::int64_t sum = 0;
  for (std::int64_t share : shares) {
    auto next = safeAddNonNegative(sum, share, "pinned allocation overflow");
    if (!next) return std::nullopt;
    sum = *next;
  }
  return sum;
}

}  // namespace modifiers_detail

// Needs lines_ sorted by OrderLineID. upper_bound gives the first line past the id, so the line
// just before it is the only candidate; if several lines shared the id, the last of them would be
// returned.
std::optional<std::size_t> LinePositions::Find(std::string_view order_line_id) const {
  auto after = std::upper_bound(lines_.begin(), lines_.end(), order_line_id,
                                [](std::string_view id, const LineBreakdown& line) { return id < line.OrderLineID; });
  if (after == lines_.begin() || std::prev(after)->OrderLineID != order_line_id) return std::nullopt;
  return static_cast<std::size_t>(std::prev(after) - lines_.begin());
}

namespace modifiers_detail {

// One modifier's claim on an application index in its scope.
struct IndexClaim {
  std::string_view scope;  // trimmed
  std::int64_t index;
  // Counts from 0 over all claims. CheckApplicationIndexes uses it to restore the input order
  // after sorting, and takes the number of claims to mean that nothing failed.
  std::size_t order;       // position in input order
  std::string_view kind;
  std::string_view id;     // trimmed
};

// The first claim in input order that fails: a non-positive index, or an index its scope already
// has from an earlier claim.
Status CheckApplicationIndexes(std::vector<IndexClaim>& claims) {
  std::size_t first_failure = claims.size();
  std::string failure;
  // Has to run before the sort, while the claims are still in input order, so that the first
  // non-positive index found is also the earliest one.
  for (const IndexClaim& claim : claims) {
    if (claim.index <= 0) {
      first_failure = claim.order;
      failure = "application_index must be positive";
      break;
    }
  }
  // Brings equal indexes of one scope next to each other, earliest first, so that comparing
  // neighbours finds the duplicates. This reorders the caller's vector.
  std::sort(claims.begin(), claims.end(), [](const IndexClaim& a, const IndexClaim& b) {
    if (a.scope != b.scope) return a.scope < b.scope;
    if (a.index != b.index) return a.index < b.index;
    return a.order < b.order;
  });
  for (std::size_t i = 1; i < claims.size(); ++i) {
    const IndexClaim& first = claims[i - 1];
    const IndexClaim& second = claims[i];
    // Non-positive indexes were handled by the first pass; reporting them as duplicates too would
    // give the wrong message.
    if (second.index <= 0 || second.scope != first.scope || second.index != first.index) continue;
    // Within a run of equal claims the earliest is the one kept, so only a run's second claim can
    // be the first duplicate met in input order.
    if (i >= 2 && claims[i - 2].scope == first.scope && claims[i - 2].index == first.index) continue;
    // The earliest failure in the input wins, whichever pass found it. With the indexes 2, 2, 0 in
    // one scope the first pass notes claim 2, then the duplicate at claim 1 replaces it.
    if (second.order < first_failure) {
      first_failure = second.order;
      failure = fmt::format("duplicate application_index {} between {}:{} and {}", second.index, first.kind, first.id,
                            second.kind);
    }
  }
  if (first_failure == claims.size()) return Ok();
  return Fail(InvalidInput(failure));
}

}  // namespace modifiers_detail

// The returned modifiers point into the two spans, so the discounts and surcharges must outlive
// them and must not be moved. The indexes need to be unique only within a scope, and gaps between
// them are fine.
Result<std::vector<CalculationModifier>> buildOrderedModifiers(std::span<const OrderDiscount> discounts,
                                                               std::span<const OrderSurcharge> surcharges) {
  std::vector<CalculationModifier> modifiers;
  modifiers.reserve(discounts.size() + surcharges.size());
  std::vector<modifiers_detail::IndexClaim> claims;
  claims.reserve(discounts.size() + surcharges.size());
  for (const OrderDiscount& discount : discounts) {
    // A discount that names a line has that line as its scope, and others share the empty scope
    // with the surcharges. Index 1 may thus be used on line "a" and once more for the order, but
    // not by both an order discount and a surcharge.
    std::string_view scope = discount.OrderLineID ? Trimmed(*discount.OrderLineID) : std::string_view();
    claims.push_back({scope, discount.ApplicationIndex, claims.size(), kModifierTypeDiscount, Trimmed(discount.ID)});
    CalculationModifier modifier;
    modifier.Type = kModifierTypeDiscount;
    modifier.ApplicationIndex = discount.ApplicationIndex;
    modifier.Discount = &discount;
    modifiers.push_back(std::move(modifier));
  }
  for (const OrderSurcharge& surcharge : surcharges) {
    // Surcharges on a named basis take no part in this sequence, so they neither claim an index
    // nor become a modifier.
    if (surcharge.CalculationMode == kCalculationModeNamedBasis) continue;
    claims.push_back({"", surcharge.ApplicationIndex, claims.size(), kModifierTypeSurcharge, Trimmed(surcharge.ID)});
    CalculationModifier modifier;
    modifier.Type = kModifierTypeSurcharge;
    modifier.ApplicationIndex = surcharge.ApplicationIndex;
    modifier.Surcharge = &surcharge;
    modifiers.push_back(std::move(modifier));
  }
  NORVA_TRY_VOID(modifiers_detail::CheckApplicationIndexes(claims));
  // Equal indexes can still occur in different scopes. The stable sort keeps those in input order,
  // with discounts ahead of surcharges, so the outcome is the same on every run.
  std::stable_sort(modifiers.begin(), modifiers.end(),
                   [](const auto& a, const auto& b) { return a.ApplicationIndex < b.ApplicationIndex; });
  return modifiers;
}

Status applyModifiers(CalculationResult& result, const LinePositions& positions,
                      std::span<const CalculationModifier> modifiers) {
  // The order matters: on 1000, a fixed discount of 100 followed by a 10 % surcharge adds 90,
  // while the reverse order adds 100. The first failure ends the walk and leaves the earlier
  // modifiers in the result.
  for (const CalculationModifier& modifier : modifiers) {
    if (modifier.Type == kModifierTypeDiscount && modifier.Discount) {
      NORVA_TRY_VOID(applyDiscount(result, positions, *modifier.Discount));
    } else if (modifier.Type == kModifierTypeSurcharge && modifier.Surcharge) {
      NORVA_TRY_VOID(applySurcharge(result, *modifier.Surcharge));
    } else {
      return Fail(InvalidInput("unsupported modifier type"));
    }
  }
  return Ok();
}

// The shares are matched to the lines by position, so there must be at least one share for each
// line. Lines with a share of 0 are left out of the list.
std::vector<ModifierAllocation> nonZeroAllocations(std::span<const LineBreakdown> lines,
                                                   std::span<const std::int64_t> shares) {
  std::vector<ModifierAllocation> out;
  out.reserve(static_cast<std::size_t>(std::count_if(shares.begin(), shares.end(), [](std::int64_t s) { return s != 0; })));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (shares[i] != 0) out.emplace_back(lines[i].OrderLineID, shares[i]);
  }
  return out;
}

DiscountBreakdown discountBreakdownOf(const OrderDiscount& discount, std::int64_t amount) {
  return DiscountBreakdown{
      .DiscountID = discount.ID,
      .PricingPolicyID = discount.PricingPolicyID,
      .Scope = discount.Scope,
      .ApplicationIndex = discount.ApplicationIndex,
      .OrderLineID = discount.Scope == kDiscountScopeLine && discount.OrderLineID ? std::optional<Text>(*discount.OrderLineID)
                                                                            : std::nullopt,
      .AmountKind = discount.AmountKind,
      .AmountMinor = amount,
      .ValueBasisPoints = discount.ValueBasisPoints,
      .Reason = discount.Reason,
      .Allocations = {},
  };
}

SurchargeBreakdown surchargeBreakdownOf(const OrderSurcharge& surcharge, std::int64_t amount) {
  return SurchargeBreakdown{
      .SurchargeID = surcharge.ID,
      .PricingPolicyID = surcharge.PricingPolicyID,
      .Kind = surcharge.Kind,
      .ApplicationIndex = surcharge.ApplicationIndex,
      .AmountKind = surcharge.AmountKind,
      .AmountMinor = amount,
      .ValueBasisPoints = surcharge.ValueBasisPoints,
      .Reason = surcharge.Reason,
      .Allocations = {},
  };
}

// On failure the result may already be partly updated, because the line totals are written before
// the order total is checked for overflow.
Status applyDiscount(CalculationResult& result, const LinePositions& positions, const OrderDiscount& discount) {
  DiscountBreakdown breakdown = discountBreakdownOf(discount, 0);

  if (discount.Scope == kDiscountScopeLine) {
    if (!discount.OrderLineID || Trimmed(*discount.OrderLineID).empty()) {
      return Fail(InvalidInput("line discount requires order_line_id"));
    }
    std::optional<std::size_t> found = positions.Find(*discount.OrderLineID);
    if (!found) return Fail(InvalidInput("line discount target is not in order"));
    LineBreakdown& line = result.Lines[*found];
    // The discount applies to what the line is worth now: a subtotal of 1000 with 100 discounted
    // and 50 surcharged gives 950, so 10 % takes 95.
    NORVA_TRY(std::int64_t current, currentLineAmount(line));
    std::int64_t amount = 0;
    if (auto pinned = pinnedLineAmount(discount.PinnedAllocations, current, line)) {
      amount = *pinned;
    } else {
      NORVA_TRY(amount, adjustmentAmount(discount.AmountKind, discount.AmountMinor, discount.ValueBasisPoints, current));
    }
    // Pinned amounts above the current one were already rejected by pinnedLineAmount, so this
    // stops computed amounts, such as a fixed 120 on a line that has only 100 left.
    if (amount > current) return Fail(DiscountExceedsTarget());
    NORVA_TRY(line.DiscountTotalMinor, safeAddNonNegative(line.DiscountTotalMinor, amount, "line discount overflow"));
    NORVA_TRY(result.DiscountTotalMinor,
              safeAddNonNegative(result.DiscountTotalMinor, amount, "discount total overflow"));
    breakdown.AmountMinor = amount;
    // The single target is listed even when the amount is 0, unlike the order scope below, where
    // zero shares are dropped.
    breakdown.Allocations.emplace_back(line.OrderLineID, amount);
    result.Discounts.push_back(std::move(breakdown));
    return Ok();
  }

  if (discount.Scope == kDiscountScopeOrder) {
    NORVA_TRY(CurrentLineAmounts current, currentLineAmounts(result.Lines));
    std::vector<std::int64_t> shares;
    std::int64_t amount = 0;
    // No check against the total is needed on this path: pinnedOrderShares has compared each share
    // with its own line, so the sum cannot exceed the total either.
    if (auto pinned = pinnedOrderShares(discount.PinnedAllocations, result.Lines, current.Amounts)) {
      shares = std::move(pinned->Shares);
      amount = pinned->Sum;
    } else {
      NORVA_TRY(amount,
                adjustmentAmount(discount.AmountKind, discount.AmountMinor, discount.ValueBasisPoints, current.Total));
      if (amount > current.Total) return Fail(DiscountExceedsTarget());
      shares = allocateProportionally(amount, current.Amounts);
    }
    for (std::size_t i = 0; i < result.Lines.size(); ++i) {
      LineBreakdown& line = result.Lines[i];
      NORVA_TRY(line.DiscountTotalMinor,
                safeAddNonNegative(line.DiscountTotalMinor, shares[i], "line discount overflow"));
    }
    NORVA_TRY(result.DiscountTotalMinor,
              safeAddNonNegative(result.DiscountTotalMinor, amount, "discount total overflow"));
    breakdown.AmountMinor = amount;
    breakdown.Allocations = nonZeroAllocations(result.Lines, shares);
    result.Discounts.push_back(std::move(breakdown));
    return Ok();
  }

  return Fail(InvalidInput("unsupported discount scope"));
}

// Unlike a discount, a surcharge has no upper limit, as it adds to the lines and cannot push them
// below zero.
Status applySurcharge(CalculationResult& result, const OrderSurcharge& surcharge) {
  // Runs before the pins are tried, so lines with a negative or overflowing amount fail even when
  // the pinned shares would not need the current amounts.
  NORVA_TRY(CurrentLineAmounts current, currentLineAmounts(result.Lines));
  std::vector<std::int64_t> shares;
  std::int64_t amount = 0;
  if (auto pinned = pinnedSurchargeShares(surcharge.PinnedAllocations, result.Lines)) {
    shares = std::move(pinned->Shares);
    amount = pinned->Sum;
  } else {
    NORVA_TRY(amount,
              adjustmentAmount(surcharge.AmountKind, surcharge.AmountMinor, surcharge.ValueBasisPoints, current.Total));
    shares = allocateProportionally(amount, current.Amounts);
  }
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    LineBreakdown& line = result.Lines[i];
    NORVA_TRY(line.SurchargeTotalMinor,
              safeAddNonNegative(line.SurchargeTotalMinor, shares[i], "line surcharge overflow"));
  }
  NORVA_TRY(result.SurchargeTotalMinor,
            safeAddNonNegative(result.SurchargeTotalMinor, amount, "surcharge total overflow"));
  SurchargeBreakdown breakdown = surchargeBreakdownOf(surcharge, amount);
  breakdown.Allocations = nonZeroAllocations(result.Lines, shares);
  result.Surcharges.push_back(std::move(breakdown));
  return Ok();
}

// The discount is subtracted from the subtotal before the surcharges are added, so discounts
// larger than the subtotal are an error even where surcharges would make up for them.
Result<std::int64_t> currentLineAmount(const LineBreakdown& line) {
  NORVA_TRY(std::int64_t net,
            safeSubNonNegative(line.SubtotalMinor, line.DiscountTotalMinor, "subtotal cannot become negative"));
  return safeAddNonNegative(net, line.SurchargeTotalMinor, "line modifier target overflow");
}

Result<CurrentLineAmounts> currentLineAmounts(std::span<const LineBreakdown> lines) {
  CurrentLineAmounts out;
  out.Amounts.reserve(lines.size());
  // The usual case in plain integer steps: every amount non-negative and no sum past the 64-bit
  // range. Anything else is taken again below, step by step, for the first failure's own message.
  bool plain = true;
  for (const LineBreakdown& line : lines) {
    std::int64_t amount = 0;
    // The order of the conditions matters: the subtraction is reached only when both values are
    // non-negative and the discount is no larger, so it cannot overflow itself.
    plain = plain && line.SubtotalMinor >= 0 && line.DiscountTotalMinor >= 0 && line.SurchargeTotalMinor >= 0 &&
            line.SubtotalMinor >= line.DiscountTotalMinor &&
            !__builtin_add_overflow(line.SubtotalMinor - line.DiscountTotalMinor, line.SurchargeTotalMinor, &amount) &&
            !__builtin_add_overflow(out.Total, amount, &out.Total);
    if (!plain) break;
    out.Amounts.push_back(amount);
  }
  if (plain) return out;
  // An overflowing builtin still stores the wrapped sum in Total, and some amounts have already
  // been pushed, so both are cleared before the second pass.
  out.Amounts.clear();
  out.Total = 0;
  for (const LineBreakdown& line : lines) {
    NORVA_TRY(std::int64_t amount, currentLineAmount(line));
    out.Amounts.push_back(amount);
    NORVA_TRY(out.Total, safeAddNonNegative(out.Total, amount, "modifier target overflow"));
  }
  return out;
}

// A fixed amount is returned without comparing it to the target; keeping it within the target is
// left to the caller. A percentage is given in basis points, so 1000 on a target of 2000 is 200.
Result<std::int64_t> adjustmentAmount(std::string_view kind, std::int64_t amount_minor, std::int64_t basis_points,
                                      std::int64_t target) {
  if (target < 0) return Fail(InvalidInput("adjustment target cannot be negative"));
  if (kind == kAmountKindFixed) {
    if (amount_minor < 0) return Fail(InvalidInput("fixed adjustment amount must be non-negative"));
    return amount_minor;
  }
  if (kind == kAmountKindPercentage) return percentOf(target, basis_points);
  return Fail(InvalidInput("unsupported adjustment amount kind"));
}

// Accepts the pins as a whole or not at all, and nullopt tells the caller to compute the amount.
// The shares come back in line order: pins for "b" with 30 and "a" with 70 give 70, 30 on the
// lines "a", "b".
std::optional<std::vector<std::int64_t>> pinnedShares(std::span<const PinnedAllocation> pins,
                                                      std::span<const LineBreakdown> lines) {
  if (pins.empty()) return std::nullopt;
  std::unordered_map<std::string_view, const PinnedAllocation*> by_line;
  by_line.reserve(pins.size());
  for (const PinnedAllocation& pin : pins) {
    std::string_view id = Trimmed(pin.OrderLineID);
    if (id.empty() || pin.AmountMinor < 0) return std::nullopt;
    // Two pins for one line, compared after trimming, leave it unclear which amount counts, so the
    // whole set is dropped.
    if (!by_line.emplace(id, &pin).second) return std::nullopt;
  }
  if (pins.size() != lines.size()) return std::nullopt;
  std::vector<std::int64_t> shares;
  shares.reserve(lines.size());
  for (const LineBreakdown& line : lines) {
    auto found = by_line.find(line.OrderLineID);
    if (found == by_line.end()) return std::nullopt;
    // A pin is valid only for the subtotal it was recorded with. If the price or quantity has
    // changed the line since, the old amount no longer applies.
    if (found->second->LineSubtotalMinor != line.SubtotalMinor) return std::nullopt;
    shares.push_back(found->second->AmountMinor);
    // Marking the pin as matched: a second line with the same id cannot match it again.
    by_line.erase(found);
  }
  if (!by_line.empty()) return std::nullopt;
  return shares;
}

// A pin larger than the line's current amount is ignored, not reported, so the discount is then
// computed from its own kind and value.
std::optional<std::int64_t> pinnedLineAmount(std::span<const PinnedAllocation> pins, std::int64_t current,
                                             const LineBreakdown& line) {
  if (pins.size() != 1) return std::nullopt;
  auto shares = pinnedShares(pins, std::span<const LineBreakdown>(&line, 1));
  if (!shares || (*shares)[0] > current) return std::nullopt;
  return (*shares)[0];
}

std::optional<PinnedShareSet> pinnedOrderShares(std::span<const PinnedAllocation> pins,
                                                std::span<const LineBreakdown> lines,
                                                std::span<const std::int64_t> current) {
  auto shares = pinnedShares(pins, lines);
  if (!shares) return std::nullopt;
  for (std::size_t i = 0; i < shares->size(); ++i) {
    // The limit holds per line, not for the sum: shares of 70 and 30 are refused on current
    // amounts of 60 and 40 although both add up to 100.
    if ((*shares)[i] > current[i]) return std::nullopt;
  }
  auto sum = modifiers_detail::SumShares(*shares);
  if (!sum) return std::nullopt;
  return PinnedShareSet{std::move(*shares), *sum};
}

// There is no comparison with the current amounts, since a surcharge may exceed what a line is
// worth. Only the match with the lines and the range of the sum are checked.
std::optional<PinnedShareSet> pinnedSurchargeShares(std::span<const PinnedAllocation> pins,
                                                    std::span<const LineBreakdown> lines) {
  auto shares = pinnedShares(pins, lines);
  if (!shares) return std::nullopt;
  auto sum = modifiers_detail::SumShares(*shares);
  if (!sum) return std::nullopt;
  return PinnedShareSet{std::move(*shares), *sum};
}

}  // namespace norva::pricing
