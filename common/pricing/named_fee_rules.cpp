/*
 * Checks a list of named fees, puts it in working order, and finds the tax rules in force on each
 * line. validateNamedFees looks at the fees alone and returns a sorted copy with two flags; the
 * inherit flag is then an input of validateNamedFeeTaxRules, so the fee check comes first. The two
 * functions that scan lines for tax rules put a cache in front of activeLineTaxRules, so lines
 * sharing a profile cost one lookup per scan. Nothing here changes the lines, and the rules handed
 * out are pointers into the caller's map.
 */
#include "common/pricing/named_fee_rules.h"

#include <algorithm>
#include <string_view>


#include "common/platform/base/strings.h"
#include "common/pricing/text.h"
#include "common/pricing/arithmetic.h"
#include "common/pricing/errors.h"

namespace norva::pricing {

namespace named_fee_rules_detail {

// Text that trimming would change is refused rather than corrected, so the duplicate checks can
// compare ids as they stand.
bool IsCleanIdentity(std::string_view text) { return !text.empty() && Trimmed(text) == text; }

// Every phase but the first ranks 1; by the time of the sort the basis check has let through only
// the two known phases.
int PhaseRank(std::string_view phase) { return phase == kPhaseAfterDiscountsBeforeTax ? 0 : 1; }

// activeLineTaxRules line by line, worked out once per profile id of the calculation.
class ActiveRulesByProfile {
 public:
  ActiveRulesByProfile(const TaxProfiles& profiles, const TaxRules& rules) : profiles_(profiles), rules_(rules) {}

  // Keyed by the trimmed id, so padded spellings share an entry. Empty answers are cached too, so
  // a missing or exempt profile is looked up once.
  const std::vector<const TaxRule*>& Of(const LineBreakdown& line) {
    if (!line.TaxProfileID) return none_;
    const std::string_view id = Trimmed(*line.TaxProfileID);
    if (id.empty()) return none_;
    for (const auto& [known, active] : cache_) {
      if (known == id) return active;
    }
    // The answer depends on the line through its profile id alone, which is why it serves the
    // other lines with that id. Growing the list can move its entries, which ends the life of
    // references returned earlier.
    cache_.emplace_back(std::string(id), activeLineTaxRules(profiles_, rules_, line));
    return cache_.back().second;
  }

 private:
  const TaxProfiles& profiles_;
  const TaxRules& rules_;
  std::vector<const TaxRule*> none_;
  // Few profiles per calculation: a list beats a map. What Of returns stays valid until its next call.
  std::vector<std::pair<std::string, std::vector<const TaxRule*>>> cache_;
};

}  // namespace named_fee_rules_detail

// Stops at the first fee, in input order, that fails a check. included_price tightens the tax rule
// for sale fees and permits pins on commissions.
Result<ValidatedNamedFees> validateNamedFees(std::span<const NamedFeeInput> fees, bool included_price) {
  using named_fee_rules_detail::IsCleanIdentity;
  ValidatedNamedFees out;
  out.Fees.assign(fees.begin(), fees.end());
  // A calculation has a handful of fees: each is compared with the ones before it, all of which
  // passed every check.
  for (std::size_t k = 0; k < fees.size(); ++k) {
    const NamedFeeInput& fee = fees[k];
    const auto earlier = fees.first(k);
    if (!IsCleanIdentity(fee.ID) || !IsCleanIdentity(fee.PricingPolicyID) || fee.PolicyRevision < 1) {
      return Fail(InvalidInput("named fee identity and policy revision are required"));
    }
    if (std::any_of(earlier.begin(), earlier.end(), [&](const NamedFeeInput& e) { return e.ID == fee.ID; })) {
      return Fail(InvalidInput("duplicate named fee"));
    }
    if (std::any_of(earlier.begin(), earlier.end(),
                    [&](const NamedFeeInput& e) { return e.PricingPolicyID == fee.PricingPolicyID; })) {
      return Fail(InvalidInput("pricing policy applied more than once"));
    }
    if (fee.ApplicationIndex < 1) return Fail(InvalidInput("named fee application_index must be positive"));
    // An index is unique within its phase, not overall: index 1 may appear once in each phase.
    if (std::any_of(earlier.begin(), earlier.end(), [&](const NamedFeeInput& e) {
          return e.ApplicationIndex == fee.ApplicationIndex && e.ApplicationPhase == fee.ApplicationPhase;
        })) {
      return Fail(InvalidInput("duplicate named fee application_index"));
    }

    // The basis dictates the phase. An after-tax basis also sets the flag that makes
    // applyNamedFees work out merchandise taxes before any fee.
    const std::string& basis = fee.CalculationBasis;
    if (basis == kBasisBeforeDiscountsBeforeTax || basis == kBasisAfterDiscountsBeforeTax) {
      if (fee.ApplicationPhase != kPhaseAfterDiscountsBeforeTax) {
        return Fail(InvalidInput("named fee phase does not match basis"));
      }
    } else if (basis == kBasisBeforeDiscountsAfterTax || basis == kBasisAfterDiscountsAfterTax) {
      if (fee.ApplicationPhase != kPhaseAfterTax) return Fail(InvalidInput("named fee phase does not match basis"));
      out.BasisAfterTaxSeen = true;
    } else {
      return Fail(InvalidInput("unsupported named fee basis"));
    }

    // An empty role counts as a sale fee.
    if (fee.Role.empty() || fee.Role == kFeeRoleSaleFee) {
      if (included_price && fee.TaxBehavior != kFeeTaxNone) {
        return Fail(InvalidInput("fee on included price cannot be taxed"));
      }
    } else if (fee.Role == kFeeRoleProviderCommission) {
      if (fee.TaxBehavior != kFeeTaxNone || (!included_price && !fee.PinnedAllocations.empty())) {
        return Fail(InvalidInput("provider commission cannot be taxed or pinned outside included price"));
      }
    } else {
      return Fail(InvalidInput("unsupported named fee role"));
    }

    // Fee bases are built without other fees, so a request to include them is refused instead of
    // being ignored.
    if (fee.IncludePreviousFees) return Fail(InvalidInput("previous fees cannot enter named basis"));

    if (fee.TaxBehavior == kFeeTaxInheritLineProfile) {
      out.InheritSeen = true;
    } else if (fee.TaxBehavior != kFeeTaxNone) {
      return Fail(InvalidInput("unsupported named fee tax behavior"));
    }

    // Each kind uses one value field and requires the other to be zero; an unknown kind leaves
    // this false. Zero is a valid value for both kinds.
    bool amount_ok = false;
    if (fee.AmountKind == kAmountKindFixed) {
      amount_ok = fee.AmountMinor >= 0 && fee.ValueBasisPoints == 0;
    } else if (fee.AmountKind == kAmountKindPercentage) {
      amount_ok = fee.ValueBasisPoints >= 0 && fee.AmountMinor == 0;
    }
    if (!amount_ok) return Fail(InvalidInput("invalid named fee amount"));
  }

  // Phase outranks index: after-tax 1, before-tax 2, before-tax 1 becomes before-tax 1, before-tax
  // 2, after-tax 1. The checks above rule out ties.
  std::stable_sort(out.Fees.begin(), out.Fees.end(), [](const NamedFeeInput& a, const NamedFeeInput& b) {
    int rank_a = named_fee_rules_detail::PhaseRank(a.ApplicationPhase);
    int rank_b = named_fee_rules_detail::PhaseRank(b.ApplicationPhase);
    if (rank_a != rank_b) return rank_a < rank_b;
    return a.ApplicationIndex < b.ApplicationIndex;
  });
  return out;
}

// The pointers lead into the caller's rules, which must stay unchanged while they are used.
std::vector<const TaxRule*> activeLineTaxRules(const TaxProfiles& profiles, const TaxRules& rules,
                                               const LineBreakdown& line) {
  std::vector<const TaxRule*> active;
  if (!line.TaxProfileID) return active;
  std::string key(Trimmed(*line.TaxProfileID));
  if (key.empty()) return active;
  auto profile = profiles.find(key);
  if (profile == profiles.end() || !profile->second.Active || profile->second.TaxExempt) return active;
  auto listed = rules.find(key);
  if (listed == rules.end()) return active;
  for (const TaxRule& rule : listed->second) {
    if (rule.Active) active.push_back(&rule);
  }
  return active;
}

// Counts only active rules of profiles that some line uses; an inclusive rule elsewhere in the map
// has no effect.
bool hasInclusiveTax(std::span<const LineBreakdown> lines, const TaxProfiles& profiles, const TaxRules& rules) {
  named_fee_rules_detail::ActiveRulesByProfile active(profiles, rules);
  for (const LineBreakdown& line : lines) {
    for (const TaxRule* rule : active.Of(line)) {
      if (rule->Mode == kTaxModeInclusive) return true;
    }
  }
  return false;
}

Status validateNamedFeeTaxRules(std::span<const LineBreakdown> lines, const TaxProfiles& profiles,
                                const TaxRules& rules, bool inherit_seen) {
  named_fee_rules_detail::ActiveRulesByProfile active(profiles, rules);
  for (const LineBreakdown& line : lines) {
    for (const TaxRule* rule : active.Of(line)) {
      bool known_kind = rule->Kind == kTaxRuleKindPercentage || rule->Kind == kTaxRuleKindFixed;
      bool known_mode = rule->Mode == kTaxModeExclusive || rule->Mode == kTaxModeInclusive;
      if (rule->Compound || !known_kind || !known_mode) {
        return Fail(InvalidInput("named fees do not support compound or unknown tax"));
      }
      // One fixed or inclusive rule on one line is enough to refuse, even if the inheriting fee
      // would give that line a zero share: this runs before shares are known.
      if (inherit_seen && (rule->Kind != kTaxRuleKindPercentage || rule->Mode != kTaxModeExclusive)) {
        return Fail(InvalidInput("named fee tax inheritance requires percentage tax on top of price"));
      }
    }
  }
  return Ok();
}

}  // namespace norva::pricing
