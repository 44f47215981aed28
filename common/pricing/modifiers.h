#pragma once
// Discounts and ordinary surcharges applied one after another in ascending application index, each
// to the amounts the ones before it left, and the pinned shares that reproduce earlier amounts
// exactly while the lines keep their subtotals. Used by both compositions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/types.h"

namespace norva::pricing {

// Line id → position in the result's Lines, which are in ascending id order: a binary search over
// the lines themselves, so no id is copied. A repeated id finds its last line. The lines must stay
// where they are while it is used.
class LinePositions {
 public:
  explicit LinePositions(std::span<const LineBreakdown> lines) : lines_(lines) {}
  std::optional<std::size_t> Find(std::string_view order_line_id) const;

 private:
  std::span<const LineBreakdown> lines_;
};

// The discounts and ordinary surcharges ("named_basis" surcharges skipped), referring to the input
// (which must outlive them), sorted stably by application index; refuses non-positive indexes and
// an index claimed twice in one scope (the line of a line discount; the order for the others), at
// the first modifier in input order (discounts, then surcharges) that fails either check.
Result<std::vector<CalculationModifier>> buildOrderedModifiers(std::span<const OrderDiscount> discounts,
                                                               std::span<const OrderSurcharge> surcharges);

// Applies the ordered list to the result: line and order totals, breakdowns and allocations.
Status applyModifiers(CalculationResult& result, const LinePositions& positions,
                      std::span<const CalculationModifier> modifiers);
Status applyDiscount(CalculationResult& result, const LinePositions& positions, const OrderDiscount& discount);
Status applySurcharge(CalculationResult& result, const OrderSurcharge& surcharge);

// The per-line shares that are not zero, as allocations to the lines' order line ids.
std::vector<ModifierAllocation> nonZeroAllocations(std::span<const LineBreakdown> lines,
                                                   std::span<const std::int64_t> shares);
// The breakdown records of an applied discount or surcharge (allocations filled by the caller).
DiscountBreakdown discountBreakdownOf(const OrderDiscount& discount, std::int64_t amount);
SurchargeBreakdown surchargeBreakdownOf(const OrderSurcharge& surcharge, std::int64_t amount);

// SubtotalMinor − DiscountTotalMinor + SurchargeTotalMinor of the line.
Result<std::int64_t> currentLineAmount(const LineBreakdown& line);

struct CurrentLineAmounts {
  std::vector<std::int64_t> Amounts;  // in line order
  std::int64_t Total = 0;
};
Result<CurrentLineAmounts> currentLineAmounts(std::span<const LineBreakdown> lines);

// A fixed amount, or a percentage of the target rounded half up.
Result<std::int64_t> adjustmentAmount(std::string_view kind, std::int64_t amount_minor, std::int64_t basis_points,
                                      std::int64_t target);

struct PinnedShareSet {
  std::vector<std::int64_t> Shares;  // one per line, in line order
  std::int64_t Sum = 0;
};

// Each returns no value when the pins do not describe the lines any more; the caller then computes
// the amount afresh. None of them fails.
std::optional<std::vector<std::int64_t>> pinnedShares(std::span<const PinnedAllocation> pins,
                                                      std::span<const LineBreakdown> lines);
std::optional<std::int64_t> pinnedLineAmount(std::span<const PinnedAllocation> pins, std::int64_t current,
                                             const LineBreakdown& line);
std::optional<PinnedShareSet> pinnedOrderShares(std::span<const PinnedAllocation> pins,
                                                std::span<const LineBreakdown> lines,
                                                std::span<const std::int64_t> current);
std::optional<PinnedShareSet> pinnedSurchargeShares(std::span<const PinnedAllocation> pins,
                                                    std::span<const LineBreakdown> lines);

}  // namespace norva::pricing
