#pragma once
// The "included_in_price" composition: gross line prices already contain the taxes, the provider's
// commission, the surcharges and the named fees. The calculator takes them out one block at a time
// in the extraction order and reports what each took and what is left for the restaurant.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/modifiers.h"
#include "common/pricing/taxes.h"
#include "common/pricing/types.h"

namespace norva::pricing {

// The included-in-price driver; the currency arrives trimmed and upper-cased.
Result<CalculationResult> calculateIncluded(std::string_view currency, const CalculationInput& input);

// The tax of one rule on an external price: a percentage of the base itself, or a fixed amount per
// unit of at most the base.
Result<std::int64_t> externalTaxAmount(std::int64_t base, std::int64_t quantity, const TaxRule& rule);

// Working state of one included-in-price calculation; per-line lists follow the result's Lines.
// remaining(i) = SubtotalMinor − lineDiscounts[i] − lineExtracted[i], never negative.
struct includedState {
  includedState(CalculationResult& result, const TaxProfiles& profiles, const TaxRules& rules);

  struct LineRemainders {
    std::vector<std::int64_t> Amounts;
    std::int64_t Total = 0;
  };

  Result<std::int64_t> remaining(std::size_t i) const;
  Result<LineRemainders> remainders() const;
  Result<CalculationResult> finish();

  Status validateTaxRules() const;
  // The taxes of one line on a base; components are appended when asked for.
  Result<std::int64_t> lineTax(std::size_t i, std::int64_t base, std::vector<TaxComponentBreakdown>* components) const;
  Status previewTax();
  Status extractTax();
  Result<std::vector<std::int64_t>> feeBases(std::string_view basis) const;
  Status extractFees(std::span<const NamedFeeInput> fees);
  Status applyStack(std::span<const CalculationModifier> modifiers, const LinePositions& lineIndex);

  CalculationResult& result;
  std::vector<std::int64_t> lineDiscounts;
  std::vector<std::int64_t> lineExtracted;
  std::vector<std::int64_t> lineExtractedTax;
  std::vector<std::int64_t> linePreviewTax;
  bool taxExtracted = false;
  const TaxProfiles& taxProfiles;
  const TaxRules& taxRules;
  std::vector<std::int64_t> lineQuantities;
  // Each line's active rules sorted by priority, then rule id.
  std::vector<std::vector<const TaxRule*>> lineRules;
};

}  // namespace norva::pricing
