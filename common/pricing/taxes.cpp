/*
 * Computes line taxes from the rules of each line's tax profile. A LineTaxer first resolves every
 * line to a cached profile entry, whose active rules are sorted and whose texts are parsed once;
 * later steps find that entry by line position. Run then walks the rules for one line, adding to
 * the line's amounts and the order totals together. applyTaxes uses it to fill the result, while
 * MerchandiseSnapshots uses it on scratch amounts and leaves the lines alone. Index therefore has
 * to come before either of them.
 */
#include "common/pricing/taxes.h"

#include <algorithm>
#include <string_view>

#include "common/platform/base/strings.h"
#include "common/pricing/text.h"
#include "common/pricing/arithmetic.h"
#include "common/pricing/errors.h"

namespace norva::pricing {

// The order affects amounts, not just presentation, because a compound rule taxes what earlier
// rules added. Rules equal in both priority and id keep their given order.
std::vector<TaxRule> SortedTaxRules(std::vector<TaxRule> rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const TaxRule& a, const TaxRule& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.ID < b.ID;
  });
  return rules;
}

namespace taxes_detail {

using Kind = LineTaxer::RuleTexts::Kind;
using Mode = LineTaxer::RuleTexts::Mode;
using Moment = LineTaxer::RuleTexts::Moment;

// An unknown text is not refused here: it becomes kOther, and TaxOf fails only when such a rule is
// applied to a line.
Kind KindOf(std::string_view kind) {
  if (kind == kTaxRuleKindFixed) return Kind::kFixed;
  if (kind == kTaxRuleKindPercentage) return Kind::kPercentage;
  return Kind::kOther;
}
Mode ModeOf(std::string_view mode) {
  if (mode == kTaxModeExclusive) return Mode::kExclusive;
  if (mode == kTaxModeInclusive) return Mode::kInclusive;
  return Mode::kOther;
}
// An empty moment is valid and means the taxable base. An unknown one fails later, in BaseFor,
// when a line uses the rule.
Moment MomentOf(std::string_view moment) {
  if (moment.empty() || moment == kMomentAfterDiscountsSurcharges || moment == kMomentFinalOrderTotal) {
    return Moment::kTaxableBase;
  }
  if (moment == kMomentBeforeDiscountsSurcharges) return Moment::kSubtotal;
  return Moment::kOther;
}

Result<std::int64_t> BaseFor(Moment moment, std::int64_t taxable_base, std::int64_t subtotal) {
  switch (moment) {
    case Moment::kTaxableBase: return taxable_base;
    case Moment::kSubtotal: return subtotal;
    case Moment::kOther: break;
  }
  return Fail(InvalidInput("unsupported tax calculation moment"));
}

// sum + amount into sum for the tax step's running amounts, which are never negative (taxes are
// refused below zero): only an overflow fails, with the label, and leaves sum as it was.
[[gnu::cold]] Status Overflow(std::string_view label) { return Fail(InvalidInput(label)); }
[[gnu::always_inline]] inline bool AddTo(std::int64_t& sum, std::int64_t amount) {
  std::int64_t next = 0;
  if (__builtin_add_overflow(sum, amount, &next)) [[unlikely]] return false;
  sum = next;
  return true;
}

// For a fixed rule the base serves only as a sign check and a cap: 50 per unit at quantity 3 gives
// 150, but an inclusive rule on a base of 120 returns 120.
[[gnu::always_inline]] inline Result<std::int64_t> TaxOf(std::int64_t base, std::int64_t quantity,
                                                           const TaxRule& rule, Kind kind, Mode mode) {
  if (base < 0) return Fail(InvalidInput("tax base cannot be negative"));
  if (kind == Kind::kFixed) {
    if (rule.AmountMinor < 0 || quantity < 0) return Fail(InvalidInput("fixed tax amount must be non-negative"));
    std::int64_t product = 0;
    if (__builtin_mul_overflow(rule.AmountMinor, quantity, &product)) return Fail(InvalidInput("fixed tax overflow"));
    // An inclusive fixed tax never exceeds the amount that contains it.
    if (mode == Mode::kInclusive && base < product) return base;
    return product;
  }
  if (kind == Kind::kPercentage) {
    if (mode == Mode::kExclusive) return percentOf(base, rule.RateBasisPoints);
    if (mode == Mode::kInclusive) return inclusiveTaxOf(base, rule.RateBasisPoints);
    return Fail(InvalidInput("unsupported tax mode"));
  }
  return Fail(InvalidInput("unsupported tax rule kind"));
}

}  // namespace taxes_detail

// Looks only at the rule's kind, mode and rate or amount. Choosing the base by moment, adding
// compound taxes and skipping inactive rules are left to the caller.
Result<std::int64_t> taxAmount(std::int64_t base, std::int64_t quantity, const TaxRule& rule) {
  return taxes_detail::TaxOf(base, quantity, rule, taxes_detail::KindOf(rule.Kind), taxes_detail::ModeOf(rule.Mode));
}

// Null means only that the line has no usable profile id. A profile that is unknown, inactive or
// exempt still gets a cached entry, one without a rules value, so it is not searched for again on
// the next line.
const LineTaxer::Entry* LineTaxer::Lookup(const LineBreakdown& line) {
  if (!line.TaxProfileID) return nullptr;
  std::string_view id = Trimmed(*line.TaxProfileID);
  if (id.empty()) return nullptr;
  if (last_ != nullptr && last_->first == id) return last_;
  auto cached = sorted_.find(id);
  if (cached == sorted_.end()) {
    Profile entry;
    // TaxProfiles has no transparent comparator, so this lookup needs a real std::string; sorted_
    // has one and takes the view directly.
    auto profile = profiles_.find(std::string(id));
    if (profile != profiles_.end() && profile->second.Active && !profile->second.TaxExempt) {
      auto listed = rules_.find(profile->first);
      // An applicable profile with no listed rules gets an empty vector, which is different from
      // no value: the profile applies but charges nothing.
      entry.rules = listed == rules_.end() ? std::vector<TaxRule>{} : SortedTaxRules(listed->second);
      std::erase_if(*entry.rules, [](const TaxRule& rule) { return !rule.Active; });  // inactive rules are skipped
      entry.texts.reserve(entry.rules->size());
      entry.components.reserve(entry.rules->size());
      // Runs after the sort and the erase, so that index i names the same rule in rules, texts and
      // components. Run depends on that match.
      for (const TaxRule& rule : *entry.rules) {
        entry.texts.push_back({taxes_detail::KindOf(rule.Kind), taxes_detail::ModeOf(rule.Mode),
                               taxes_detail::MomentOf(rule.CalculationMoment)});
        entry.components.push_back({id, rule.ID, rule.Name, rule.Kind, rule.Mode});
      }
    }
    // Map nodes do not move on later insertions, so the pointers kept in last_ and line_entries_
    // stay valid as more profiles are cached.
    cached = sorted_.emplace(std::string(id), std::move(entry)).first;
  }
  last_ = &*cached;
  return last_;
}

// Must run before RulesOf, Apply and MerchandiseSnapshots, which index line_entries_ without a
// bounds check, and again if lines are added or reordered. Profiles already cached are reused.
void LineTaxer::Index(std::span<const LineBreakdown> lines) {
  line_entries_.clear();
  line_entries_.reserve(lines.size());
  for (const LineBreakdown& line : lines) line_entries_.push_back(Lookup(line));
}

const std::vector<TaxRule>* LineTaxer::RulesOf(std::size_t i) const {
  const Entry* entry = line_entries_[i];
  if (entry == nullptr || !entry->second.rules) return nullptr;
  return &*entry->second.rules;
}

// The entry must have a rules value, and line must be non-null whenever components is. Totals are
// added to as each rule passes, so a failure leaves the earlier rules' amounts in them.
Status LineTaxer::Run(const Entry& entry, Amounts& amounts, std::int64_t& tax_total, std::int64_t& tax_added_total,
                      std::vector<TaxComponentBreakdown>* components, const LineBreakdown* line) {
  const std::vector<TaxRule>& rules = *entry.second.rules;
  std::int64_t accumulator = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const TaxRule& rule = rules[i];
    const RuleTexts& texts = entry.second.texts[i];
    NORVA_TRY(std::int64_t base, taxes_detail::BaseFor(texts.moment, amounts.taxable_base, amounts.subtotal));
    // The accumulator starts at zero for each line and takes exclusive taxes only. If a first
    // exclusive rule yields 100 on a base of 1000, a compound rule after it is taxed on 1100;
    // after an inclusive rule it would still see 1000.
    if (rule.Compound) {
      NORVA_TRY(base, safeAddNonNegative(base, accumulator, "compound tax base overflow"));
    }
    NORVA_TRY(std::int64_t tax, taxes_detail::TaxOf(base, amounts.quantity, rule, texts.kind, texts.mode));
    using taxes_detail::AddTo;
    using taxes_detail::Overflow;
    if (!AddTo(amounts.tax_total, tax)) return Overflow("line tax total overflow");
    if (!AddTo(tax_total, tax)) return Overflow("tax total overflow");
    if (texts.mode == RuleTexts::Mode::kExclusive) {
      if (!AddTo(amounts.tax_added, tax)) return Overflow("line tax added overflow");
      if (!AddTo(tax_added_total, tax)) return Overflow("tax added total overflow");
      if (!AddTo(accumulator, tax)) return Overflow("compound tax accumulator overflow");
    }
    if (components == nullptr) continue;
    const ComponentTexts& component = entry.second.components[i];
    components->emplace_back(line->OrderLineID, component.profile_id, component.rule_id, component.name,
                             component.kind, component.mode, rule.RateBasisPoints, base, tax, rule.Compound,
                             rule.Priority);
  }
  return Ok();
}

Status LineTaxer::Apply(std::size_t i, LineBreakdown& line, std::int64_t& tax_total, std::int64_t& tax_added_total,
                        std::vector<TaxComponentBreakdown>* components) {
  const Entry* entry = line_entries_[i];
  if (entry == nullptr || !entry->second.rules) return Ok();
  // Seeded with the line's current totals, so applying the same line twice would count its taxes
  // twice.
  Amounts amounts{.subtotal = line.SubtotalMinor,
                  .taxable_base = line.TaxableBaseMinor,
                  .quantity = line.Quantity,
                  .tax_total = line.TaxTotalMinor,
                  .tax_added = line.TaxAddedMinor};
  Status applied = Run(*entry, amounts, tax_total, tax_added_total, components, &line);
  // The line holds what the rules added up to, up to a failing one, as when each rule wrote it.
  line.TaxTotalMinor = amounts.tax_total;
  line.TaxAddedMinor = amounts.tax_added;
  return applied;
}

Status LineTaxer::MerchandiseSnapshots(std::span<const LineBreakdown> lines, MerchandiseTaxes& undiscounted,
                                       MerchandiseTaxes& discounted) {
  undiscounted.Added.assign(lines.size(), 0);
  undiscounted.Contained.assign(lines.size(), 0);
  discounted.Added.assign(lines.size(), 0);
  discounted.Contained.assign(lines.size(), 0);
  std::int64_t undiscounted_total = 0, undiscounted_added_total = 0;
  std::int64_t discounted_total = 0, discounted_added_total = 0;
  // The discounted variant's outcome up to its first failure in line order; it counts only once the
  // undiscounted one has passed every line.
  Status discounted_status = Ok();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineBreakdown& line = lines[i];
    const Entry* entry = line_entries_[i];
    if (entry == nullptr || !entry->second.rules) continue;
    // Taxable base and subtotal are set equal, so a rule gives the same base for either moment and
    // surcharges cannot enter.
    Amounts plain{.subtotal = line.SubtotalMinor, .taxable_base = line.SubtotalMinor, .quantity = line.Quantity};
    NORVA_TRY_VOID(Run(*entry, plain, undiscounted_total, undiscounted_added_total, nullptr, nullptr));
    undiscounted.Added[i] = plain.tax_added;
    undiscounted.Contained[i] = plain.tax_total - plain.tax_added;
    // Once the discounted variant has failed, its later lines cannot change the outcome, but the
    // undiscounted one must go on, as its failure takes precedence.
    if (!discounted_status) continue;
    // Both are non-negative: a base below zero is refused below, before this variant counts.
    Amounts net{.subtotal = line.SubtotalMinor,
                .taxable_base = line.SubtotalMinor - line.DiscountTotalMinor,
                .quantity = line.Quantity};
    discounted_status = Run(*entry, net, discounted_total, discounted_added_total, nullptr, nullptr);
    discounted.Added[i] = net.tax_added;
    discounted.Contained[i] = net.tax_total - net.tax_added;
  }
  // Covers untaxed lines too, and comes before the discounted status is returned. With a subtotal
  // of 500 and a discount of 600, Run may already have recorded a negative tax base, yet this
  // message is the one reported.
  for (const LineBreakdown& line : lines) {
    NORVA_TRY_VOID(safeSubNonNegative(line.SubtotalMinor, line.DiscountTotalMinor,
                                      "named fee merchandise base cannot become negative"));
  }
  return discounted_status;
}

// The taxer must have indexed these lines in their present order. The first pass counts one
// component per line and rule, so the appends that follow need no reallocation. A failure stops at
// that line and leaves the taxes of earlier lines in the result.
Status applyTaxes(CalculationResult& result, LineTaxer& taxer) {
  std::size_t component_count = 0;
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    if (const auto* line_rules = taxer.RulesOf(i)) component_count += line_rules->size();
  }
  result.Taxes.reserve(result.Taxes.size() + component_count);
  for (std::size_t i = 0; i < result.Lines.size(); ++i) {
    NORVA_TRY_VOID(taxer.Apply(i, result.Lines[i], result.TaxTotalMinor, result.TaxAddedTotalMinor, &result.Taxes));
  }
  return Ok();
}

}  // namespace norva::pricing
