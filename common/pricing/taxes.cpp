#include "common/pricing/taxes.h"

#include <algorithm>
#include <string_view>

#include "common/platform/base/strings.h"
#include "common/pricing/arithmetic.h"
#include "common/pricing/errors.h"

namespace norva::pricing {

std::vector<TaxRule> SortedTaxRules(std::vector<TaxRule> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const TaxRule& a, const TaxRule& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.ID < b.ID;
  });
  return rules;
}

Result<std::int64_t> taxBaseForMoment(std::string_view moment, const LineBreakdown& line) {
  if (moment.empty() || moment == kMomentAfterDiscountsSurcharges || moment == kMomentFinalOrderTotal) {
    return line.TaxableBaseMinor;
  }
  if (moment == kMomentBeforeDiscountsSurcharges) return line.SubtotalMinor;
  return Fail(InvalidInput("unsupported tax calculation moment"));
}

Result<std::int64_t> taxAmount(std::int64_t base, std::int64_t quantity, const TaxRule& rule) {
  if (base < 0) return Fail(InvalidInput("tax base cannot be negative"));
  if (rule.Kind == kTaxRuleKindFixed) {
    if (rule.AmountMinor < 0 || quantity < 0) return Fail(InvalidInput("fixed tax amount must be non-negative"));
    std::int64_t product = 0;
    if (__builtin_mul_overflow(rule.AmountMinor, quantity, &product)) return Fail(InvalidInput("fixed tax overflow"));
    // An inclusive fixed tax never exceeds the amount that contains it.
    if (rule.Mode == kTaxModeInclusive && base < product) return base;
    return product;
  }
  if (rule.Kind == kTaxRuleKindPercentage) {
    if (rule.Mode == kTaxModeExclusive) return percentOf(base, rule.RateBasisPoints);
    if (rule.Mode == kTaxModeInclusive) return inclusiveTaxOf(base, rule.RateBasisPoints);
    return Fail(InvalidInput("unsupported tax mode"));
  }
  return Fail(InvalidInput("unsupported tax rule kind"));
}

const std::vector<TaxRule>* LineTaxer::RulesOf(const LineBreakdown& line, std::string_view* key) {
  if (!line.TaxProfileID) return nullptr;
  std::string_view id = TrimSpace(*line.TaxProfileID);
  if (id.empty()) return nullptr;
  auto cached = sorted_.find(id);
  if (cached == sorted_.end()) {
    std::optional<std::vector<TaxRule>> sorted;
    auto profile = profiles_.find(std::string(id));
    if (profile != profiles_.end() && profile->second.Active && !profile->second.TaxExempt) {
      auto listed = rules_.find(profile->first);
      sorted = listed == rules_.end() ? std::vector<TaxRule>{} : SortedTaxRules(listed->second);
      std::erase_if(*sorted, [](const TaxRule& rule) { return !rule.Active; });  // inactive rules are skipped
    }
    cached = sorted_.emplace(std::string(id), std::move(sorted)).first;
  }
  if (!cached->second) return nullptr;
  *key = cached->first;
  return &*cached->second;
}

Status LineTaxer::Apply(LineBreakdown& line, std::int64_t& tax_total, std::int64_t& tax_added_total,
                        std::vector<TaxComponentBreakdown>* components) {
  std::string_view key;
  const std::vector<TaxRule>* rules = RulesOf(line, &key);
  if (rules == nullptr) return Ok();
  std::int64_t accumulator = 0;
  for (const TaxRule& rule : *rules) {
    NORVA_TRY(std::int64_t base, taxBaseForMoment(rule.CalculationMoment, line));
    if (rule.Compound) {
      NORVA_TRY(base, safeAddNonNegative(base, accumulator, "compound tax base overflow"));
    }
    NORVA_TRY(std::int64_t tax, taxAmount(base, line.Quantity, rule));
    NORVA_TRY(line.TaxTotalMinor, safeAddNonNegative(line.TaxTotalMinor, tax, "line tax total overflow"));
    NORVA_TRY(tax_total, safeAddNonNegative(tax_total, tax, "tax total overflow"));
    if (rule.Mode == kTaxModeExclusive) {
      NORVA_TRY(line.TaxAddedMinor, safeAddNonNegative(line.TaxAddedMinor, tax, "line tax added overflow"));
      NORVA_TRY(tax_added_total, safeAddNonNegative(tax_added_total, tax, "tax added total overflow"));
      NORVA_TRY(accumulator, safeAddNonNegative(accumulator, tax, "compound tax accumulator overflow"));
    }
    if (components == nullptr) continue;
    components->push_back(TaxComponentBreakdown{
        .OrderLineID = line.OrderLineID,
        .TaxProfileID = std::string(key),
        .TaxRuleID = rule.ID,
        .Name = rule.Name,
        .Kind = rule.Kind,
        .Mode = rule.Mode,
        .RateBasisPoints = rule.RateBasisPoints,
        .TaxableBaseMinor = base,
        .TaxAmountMinor = tax,
        .Compound = rule.Compound,
        .Priority = rule.Priority,
    });
  }
  return Ok();
}

Status applyTaxes(CalculationResult& result, const TaxProfiles& profiles, const TaxRules& rules) {
  LineTaxer taxer(profiles, rules);
  std::size_t component_count = 0;
  for (const LineBreakdown& line : result.Lines) {
    std::string_view key;
    if (const auto* line_rules = taxer.RulesOf(line, &key)) component_count += line_rules->size();
  }
  result.Taxes.reserve(result.Taxes.size() + component_count);
  for (LineBreakdown& line : result.Lines) {
    NORVA_TRY_VOID(taxer.Apply(line, result.TaxTotalMinor, result.TaxAddedTotalMinor, &result.Taxes));
  }
  return Ok();
}

}  // namespace norva::pricing
