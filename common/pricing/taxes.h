#pragma once
// Per-line taxes: the active rules of the line's profile in priority order, exclusive taxes added on
// top of the price, inclusive taxes contained in it, compound rules taxing the exclusive taxes of
// the rules before them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "common/platform/base/result.h"
#include "common/pricing/types.h"

namespace norva::pricing {

using TaxProfiles = std::map<std::string, TaxProfile>;
using TaxRules = std::map<std::string, std::vector<TaxRule>>;

// The taxes the merchandise alone would bear (no surcharges or fees), with or without discounts.
struct MerchandiseTaxes {
  std::vector<std::int64_t> Added;      // added on top of the price, per line
  std::vector<std::int64_t> Contained;  // contained in the price, per line
};

class LineTaxer;

// Fills the lines' and the result's tax totals and appends one component per line and applied rule,
// with the calculation's taxer (whose profiles' sorted rules earlier steps may have read already).
Status applyTaxes(CalculationResult& result, LineTaxer& taxer);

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

  // Looks the profile of each of the calculation's lines up once; the steps below name a line by its
  // position in these lines.
  void Index(std::span<const LineBreakdown> lines);
  // Adds the taxes of line i to it and to the totals; appends its components when asked for.
  Status Apply(std::size_t i, LineBreakdown& line, std::int64_t& tax_total, std::int64_t& tax_added_total,
               std::vector<TaxComponentBreakdown>* components);
  // The sorted active rules that apply to line i; none when its profile is absent, missing, inactive
  // or tax-exempt.
  const std::vector<TaxRule>* RulesOf(std::size_t i) const;
  // The taxes the merchandise of every line alone would bear, without and with its discounts, in one
  // pass over the lines: the amounts of the tax step over a scratch copy of each line (subtotal less
  // the discounts or not, no surcharges or fees) with scratch order totals per variant. Fails as the
  // undiscounted variant taken over every line would, then as the discounted one (whose bases are all
  // checked before any of its taxes counts).
  Status MerchandiseSnapshots(std::span<const LineBreakdown> lines, MerchandiseTaxes& undiscounted,
                              MerchandiseTaxes& discounted);

 private:
  // The texts a rule's tax components carry, made once per calculation and copied into each.
  struct ComponentTexts {
    Text profile_id;  // trimmed
    Text rule_id;
    Text name;
    Text kind;
    Text mode;
  };
  struct Profile {
    std::optional<std::vector<TaxRule>> rules;  // no value: the profile does not apply
    std::vector<RuleTexts> texts;               // one per rule
    std::vector<ComponentTexts> components;     // one per rule
  };
  using Entry = std::pair<const std::string, Profile>;
  // The amounts one line's tax step reads and writes.
  struct Amounts {
    std::int64_t subtotal = 0;
    std::int64_t taxable_base = 0;
    std::int64_t quantity = 0;
    std::int64_t tax_total = 0;
    std::int64_t tax_added = 0;
  };
  const Entry* Lookup(const LineBreakdown& line);
  // The profile's rules over the amounts; components (of the line) when asked for.
  Status Run(const Entry& entry, Amounts& amounts, std::int64_t& tax_total, std::int64_t& tax_added_total,
             std::vector<TaxComponentBreakdown>* components, const LineBreakdown* line);

  const TaxProfiles& profiles_;
  const TaxRules& rules_;
  // The profile entry of each indexed line (null: no profile id).
  std::vector<const Entry*> line_entries_;
  // Trimmed profile id → its sorted active rules.
  std::map<std::string, Profile, std::less<>> sorted_;
  // The entry of the last lookup: lines of one order mostly share a profile.
  const Entry* last_ = nullptr;
};
// The tax of one rule on a base; a fixed rule charges its amount per unit.
Result<std::int64_t> taxAmount(std::int64_t base, std::int64_t quantity, const TaxRule& rule);

// A copy of the rules sorted stably by priority, then by rule id.
std::vector<TaxRule> SortedTaxRules(std::vector<TaxRule> rules);

}  // namespace norva::pricing
