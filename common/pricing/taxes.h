#pragma once
// Per-line taxes: the active rules of the line's profile in priority order, exclusive taxes added on
// top of the price, inclusive taxes contained in it, compound rules taxing the exclusive taxes of
// the rules before them.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/types.h"

namespace norva::pricing {

using TaxProfiles = std::map<std::string, TaxProfile>;
using TaxRules = std::map<std::string, std::vector<TaxRule>>;

// Fills the lines' and the result's tax totals and appends one component per line and applied rule.
Status applyTaxes(CalculationResult& result, const TaxProfiles& profiles, const TaxRules& rules);

// The tax step for one line at a time, sharing each profile's sorted active rules between lines.
// The order totals are the running sums applyTaxes keeps in its result.
class LineTaxer {
 public:
  LineTaxer(const TaxProfiles& profiles, const TaxRules& rules) : profiles_(profiles), rules_(rules) {}

  // A rule's kind, mode and calculation moment, read from its texts once per calculation.
  struct RuleTexts {
    enum class Kind { kFixed, kPercentage, kOther } kind;
    enum class Mode { kExclusive, kInclusive, kOther } mode;
    enum class Moment { kTaxableBase, kSubtotal, kOther } moment;
  };

  // Adds the line's taxes to it and to the totals; appends its components when asked for.
  Status Apply(LineBreakdown& line, std::int64_t& tax_total, std::int64_t& tax_added_total,
               std::vector<TaxComponentBreakdown>* components);
  // The sorted active rules that apply to the line, with its trimmed profile id; none when its
  // profile is absent, missing, inactive or tax-exempt.
  const std::vector<TaxRule>* RulesOf(const LineBreakdown& line, std::string_view* key);

 private:
  struct Profile {
    std::optional<std::vector<TaxRule>> rules;  // no value: the profile does not apply
    std::vector<RuleTexts> texts;               // one per rule
  };
  using Entry = std::pair<const std::string, Profile>;
  const Entry* Lookup(const LineBreakdown& line);

  const TaxProfiles& profiles_;
  const TaxRules& rules_;
  // Trimmed profile id → its sorted active rules.
  std::map<std::string, Profile, std::less<>> sorted_;
  // The entry of the last lookup: lines of one order mostly share a profile.
  const Entry* last_ = nullptr;
};
// The line amount a rule's calculation moment taxes.
Result<std::int64_t> taxBaseForMoment(std::string_view moment, const LineBreakdown& line);
// The tax of one rule on a base; a fixed rule charges its amount per unit.
Result<std::int64_t> taxAmount(std::int64_t base, std::int64_t quantity, const TaxRule& rule);

// A copy of the rules sorted stably by priority, then by rule id.
std::vector<TaxRule> SortedTaxRules(std::vector<TaxRule> rules);

}  // namespace norva::pricing
