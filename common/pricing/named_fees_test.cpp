/*
 * Checks named fees at three levels: the amount and allocation arithmetic on plain integers, the
 * validation and tax-rule lookups, and whole orders run through Price. The first two levels call
 * the functions directly and compare complete error messages. The order tests build a
 * CalculationInput with the testkit helpers, price it and read back the fee records, the line
 * totals and the grand total. Larger tests walk a local table and stream the row's name or value
 * into the assertion, so a failure names its row. The tests share no mutable state and can run in
 * any order.
 */
#include "common/pricing/named_fees.h"

#include <gtest/gtest.h>

#include "common/pricing/named_fee_rules.h"
#include "common/pricing/testing/pricing_fixture.h"

namespace norva::pricing::named_fees_test {

using namespace testkit;
using Shares = std::vector<std::int64_t>;

// The Pipeline expected of an exclusive order with a named fee. Vectors compare element by
// element, so renaming, adding, dropping or moving a step breaks the comparison. The fee steps
// stand before taxable_base because a fee that inherits the line's tax enlarges that base.
const std::vector<std::string> kSevenSteps = {"order_lines_subtotal", "ordered_modifiers_by_application_index",
                                              "named_fee_bases",      "named_fees",
                                              "taxable_base",         "taxes",
                                              "grand_total"};

TEST(NamedFeeArithmetic, AmountRoundsHalfUp) {
  struct Case {
    // Products are divided by 10000: 999 × 1250 gives 124.875 and rounds to 125, 996 × 1250 gives
    // exactly 124.5 and also goes up to 125, 992 × 1250 gives exactly 124. The last two rows sit
    // on either side of the first half: 0.5 becomes 1 and 0.4 becomes 0.
    std::int64_t basis_total, basis_points, want;
  } cases[] = {{999, 1250, 125}, {996, 1250, 125}, {992, 1250, 124}, {5, 1000, 1}, {4, 1000, 0}};
  for (const auto& c : cases) {
    auto fee = FeeOf("f", "after_discounts_before_tax", 1, "percentage", c.basis_points);
    EXPECT_EQ(namedFeeAmount(c.basis_total, fee).value(), c.want) << c.basis_total << " × " << c.basis_points;
  }
  // A fixed fee returns its own amount; the basis of 999 plays no part in it.
  EXPECT_EQ(namedFeeAmount(999, FeeOf("f", "after_discounts_before_tax", 1, "fixed", 42)).value(), 42);
  // The product may leave 64 bits; only a result outside them is refused.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // kMax is odd, so half of it ends in .5 and rounds up to kMax / 2 + 1. The product with 5000
  // does not fit in 64 bits, so this fails if the multiplication is done in std::int64_t.
  EXPECT_EQ(namedFeeAmount(kMax, FeeOf("f", "after_discounts_before_tax", 1, "percentage", 5000)).value(),
            kMax / 2 + 1);
  // 20000 basis points double kMax, so here the result itself does not fit and an error must come
  // back instead of a wrapped number.
  auto overflow = namedFeeAmount(kMax, FeeOf("f", "after_discounts_before_tax", 1, "percentage", 20000));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid pricing input: named fee amount overflow");
}

// Each line first gets amount × base / total rounded down, then the units left over go one each to
// the largest remainders. For 100 over {1, 1, 1} that is 33 each with equal remainders, and the
// one unit left goes to the first line.
TEST(NamedFeeArithmetic, AllocationByLargestRemainder) {
  struct Case {
    std::int64_t amount;
    Shares bases;
    Shares want;
  } cases[] = {
      {100, {1, 1, 1}, {34, 33, 33}},
      {100, {0, 1, 1}, {0, 50, 50}},
      {10, {3, 3, 4}, {3, 3, 4}},
      {7, {3, 3, 4}, {2, 2, 3}},  // remainders 1, 1, 8: the third line first
      {0, {0, 0}, {0, 0}},
      {15, {4, 6}, {6, 9}},  // a sale fee above its basis still splits exactly
  };
  for (const auto& c : cases) {
    std::int64_t total = 0;
    for (auto b : c.bases) total += b;
    EXPECT_EQ(allocateNamedFee(c.amount, c.bases, total).value(), c.want) << c.amount;
  }
  // With a basis total of 0 there is no proportion to split by, so a nonzero amount is refused.
  // The table row with amount 0 on the same bases is accepted, as nothing has to be placed.
  auto zero = allocateNamedFee(5, Shares{0, 0}, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "invalid pricing input: PRICING_ZERO_FEE_BASIS");
  // A basis total larger than the bases leaves units no line can take.
  auto leftover = allocateNamedFee(10, Shares{1, 1}, 4);
  // Each line gets 10 × 1 / 4 = 2, which leaves 6 units for two lines. One extra unit per line
  // cannot absorb them, hence the refusal.
  ASSERT_FALSE(leftover);
  EXPECT_EQ(leftover.error().message(), "invalid pricing input: named fee allocation remainder overflow");
}

// ---- Validation -----------------------------------------------------------------------------------

TEST(NamedFeeValidation, RefusedFees) {
  struct Case {
    const char* name;
    std::vector<NamedFeeInput> fees;
    bool included;
    const char* detail;
  };
  // Takes the fee by value, so a row changes its own copy and the three templates below stay valid
  // for the other rows.
  auto with = [](NamedFeeInput fee, auto change) {
    change(fee);
    return fee;
  };
  const auto fee = FeeOf("fee", "after_discounts_before_tax", 1, "percentage", 1000);
  // Differs from fee in id, policy and application index. Each duplicate row then makes just one
  // of these collide, which ties the expected message to that one check. It is also the
  // fixed-amount template for the amount rows.
  const auto other = FeeOf("other", "after_discounts_before_tax", 2, "fixed", 100);
  const auto commission = FeeOf("c", "after_discounts_after_tax", 1, "percentage", 1000, "provider_commission");
  const Case cases[] = {
      {"leading blank in id", {with(fee, [](auto& f) { f.ID = " fee"; })}, false,
       "named fee identity and policy revision are required"},
      {"empty policy", {with(fee, [](auto& f) { f.PricingPolicyID = ""; })}, false,
       "named fee identity and policy revision are required"},
      {"policy with trailing blank", {with(fee, [](auto& f) { f.PricingPolicyID = "p "; })}, false,
       "named fee identity and policy revision are required"},
      {"revision 0", {with(fee, [](auto& f) { f.PolicyRevision = 0; })}, false,
       "named fee identity and policy revision are required"},
      {"same id", {fee, with(other, [](auto& f) { f.ID = "fee"; })}, false, "duplicate named fee"},
      {"same policy", {fee, with(other, [](auto& f) { f.PricingPolicyID = "policy-fee"; })}, false,
       "pricing policy applied more than once"},
      {"index 0", {with(fee, [](auto& f) { f.ApplicationIndex = 0; })}, false,
       "named fee application_index must be positive"},
      {"same phase and index", {fee, with(other, [](auto& f) { f.ApplicationIndex = 1; })}, false,
       "duplicate named fee application_index"},
      {"after-tax basis in the before-tax phase",
       {with(fee, [](auto& f) { f.CalculationBasis = "after_discounts_after_tax"; })}, false,
       "named fee phase does not match basis"},
      {"before-tax basis in the after-tax phase", {with(fee, [](auto& f) { f.ApplicationPhase = "after_tax"; })},
       false, "named fee phase does not match basis"},
      {"unknown basis", {with(fee, [](auto& f) { f.CalculationBasis = "gross"; })}, false,
       "unsupported named fee basis"},
      {"taxed sale fee on included price", {with(fee, [](auto& f) { f.TaxBehavior = "inherit_line_profile"; })},
       true, "fee on included price cannot be taxed"},
      {"pinned commission outside included price",
       {with(commission, [](auto& f) { f.PinnedAllocations = {{"a", 100, 10}}; })}, false,
       "provider commission cannot be taxed or pinned outside included price"},
      {"taxed commission", {with(commission, [](auto& f) { f.TaxBehavior = "inherit_line_profile"; })}, false,
       "provider commission cannot be taxed or pinned outside included price"},
      {"taxed commission on included price",
       {with(commission, [](auto& f) { f.TaxBehavior = "inherit_line_profile"; })}, true,
       "provider commission cannot be taxed or pinned outside included price"},
      {"unknown role", {with(fee, [](auto& f) { f.Role = "tip"; })}, false, "unsupported named fee role"},
      {"previous fees", {with(fee, [](auto& f) { f.IncludePreviousFees = true; })}, false,
       "previous fees cannot enter named basis"},
      {"unknown tax behaviour", {with(fee, [](auto& f) { f.TaxBehavior = "always"; })}, false,
       "unsupported named fee tax behavior"},
      {"percentage with an amount", {with(fee, [](auto& f) { f.AmountMinor = 5; })}, false,
       "invalid named fee amount"},
      {"fixed with basis points", {with(other, [](auto& f) { f.ValueBasisPoints = 5; })}, false,
       "invalid named fee amount"},
      {"negative fixed amount", {with(other, [](auto& f) { f.AmountMinor = -1; })}, false,
       "invalid named fee amount"},
      {"unknown amount kind", {with(other, [](auto& f) { f.AmountKind = "ratio"; })}, false,
       "invalid named fee amount"},
  };
  for (const auto& c : cases) {
    auto result = validateNamedFees(c.fees, c.included);
    // ASSERT leaves the test at the first row that is wrongly accepted, since a successful result
    // has no error message to read on the next line.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), std::string("invalid pricing input: ") + c.detail) << c.name;
  }
}

// Sorting goes by phase first, before tax ahead of after tax, and then by application index. That
// gives c (before, 1), b (before, 2), a (after, 1). Index 1 occurs twice without being a duplicate
// because the phases differ.
TEST(NamedFeeValidation, AcceptedFeesComeBackSorted) {
  auto a = FeeOf("a", "after_discounts_after_tax", 1, "fixed", 0);  // a fixed fee of 0 passes
  // The role may be spelled out as here or left empty as for c; both pass validation.
  auto b = FeeOf("b", "after_discounts_before_tax", 2, "percentage", 100, "sale_fee");
  auto c = FeeOf("c", "before_discounts_before_tax", 1, "percentage", 100, "", "inherit_line_profile");
  const std::vector<NamedFeeInput> fees = {a, b, c};
  auto result = validateNamedFees(fees, false);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->Fees.size(), 3u);
  EXPECT_EQ(result->Fees[0].ID, "c");
  EXPECT_EQ(result->Fees[1].ID, "b");
  EXPECT_EQ(result->Fees[2].ID, "a");
  EXPECT_TRUE(result->BasisAfterTaxSeen);
  EXPECT_TRUE(result->InheritSeen);
  EXPECT_EQ(fees[0].ID, "a");  // the caller's list is not reordered

  // The same kind of pinned commission is refused in RefusedFees when the second argument is
  // false. Pins on a commission are accepted only for included prices.
  auto pinned = FeeOf("p", "after_discounts_after_tax", 1, "percentage", 100, "provider_commission");
  pinned.PinnedAllocations = {{"a", 100, 10}};
  EXPECT_TRUE(validateNamedFees(std::vector<NamedFeeInput>{pinned}, true).has_value());

  // No fees is a valid input: the list comes back empty and neither flag is set.
  auto empty = validateNamedFees({}, false);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Fees.empty());
  EXPECT_FALSE(empty->BasisAfterTaxSeen || empty->InheritSeen);
}

TEST(NamedFeeValidation, ActiveRulesOfALine) {
  TaxProfiles profiles = {{"vat", TaxProfile{.ID = "vat", .Active = true}},
                          {"exempt", TaxProfile{.ID = "exempt", .TaxExempt = true, .Active = true}},
                          {"off", TaxProfile{.ID = "off", .Active = false}}};
  auto inactive = PercentRule("x", "exclusive", 100);
  inactive.Active = false;
  // The vat profile has one active and one inactive rule, so one rule must remain. The other three
  // ids carry an active rule as well, so an empty answer for them can only come from the profile:
  // exempt, switched off or not in the map.
  TaxRules rules = {{"vat", {PercentRule("r", "inclusive", 100), inactive}},
                    {"exempt", {PercentRule("r", "inclusive", 100)}},
                    {"off", {PercentRule("r", "inclusive", 100)}},
                    {"missing", {PercentRule("r", "inclusive", 100)}}};
  auto line_of = [](std::optional<std::string> profile) {
    LineBreakdown line;
    line.TaxProfileID = std::move(profile);
    return line;
  };
  // The blanks around the id are trimmed before the lookup; an id of blanks alone, tested below,
  // counts as no profile.
  EXPECT_EQ(activeLineTaxRules(profiles, rules, line_of(" vat ")).size(), 1u);
  for (const char* profile : {"exempt", "off", "missing", " "}) {
    EXPECT_TRUE(activeLineTaxRules(profiles, rules, line_of(profile)).empty()) << profile;
  }
  EXPECT_TRUE(activeLineTaxRules(profiles, rules, line_of(std::nullopt)).empty());
  std::vector<LineBreakdown> lines = {line_of("exempt"), line_of("vat")};
  EXPECT_TRUE(hasInclusiveTax(lines, profiles, rules));
  // Removing the vat line leaves only the exempt one. Its inclusive rule must not count, so the
  // answer turns to false.
  lines.pop_back();
  EXPECT_FALSE(hasInclusiveTax(lines, profiles, rules));
}

// ---- Named fees on the exclusive composition -------------------------------------------------------

TEST(ExclusiveNamedFees, TheFourBases) {
  // Each fee is 100 % of its basis, so the amount equals the basis and one expected number checks
  // both. Every line has a discount, which keeps the bases before and after discounts apart.
  struct Case {
    const char* name;
    std::vector<TaxRule> rules;
    std::int64_t line_price, discount;
    std::int64_t bdbt, adbt, bdat, adat;
  } cases[] = {
      // Exclusive 10 % adds 100 undiscounted and 80 on the discounted 800.
      {"exclusive tax", {PercentRule("r", "exclusive", 1000)}, 1000, 200, 1000, 800, 1100, 880},
      // Inclusive 20 % contains 200 of 1200 and 180 of the discounted 1080.
      {"inclusive tax", {PercentRule("r", "inclusive", 2000)}, 1200, 120, 1000, 900, 1200, 1080},
      {"no tax", {}, 1000, 300, 1000, 700, 1000, 700},
  };
  for (const auto& c : cases) {
    auto input = InputOf({Amount("a", c.line_price, "vat")});
    AddProfile(input, "vat", c.rules);
    input.Discounts = {LineDiscountOf("d", "a", 1, "fixed", c.discount)};
    input.Surcharges = {SurchargeOf("s", 2, "percentage", 5000)};  // never part of a base
    // Indexes 1 and 2 are used once in each phase, so the sorted results come back in the order
    // listed here, which is the order of want. Earlier sale fees do not change later bases: adbt
    // still sees 800 after bdbt has charged 1000.
    input.NamedFees = {FeeOf("bdbt", "before_discounts_before_tax", 1, "percentage", 10000),
                       FeeOf("adbt", "after_discounts_before_tax", 2, "percentage", 10000),
                       FeeOf("bdat", "before_discounts_after_tax", 1, "percentage", 10000),
                       FeeOf("adat", "after_discounts_after_tax", 2, "percentage", 10000)};
    auto result = Price(input);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    ASSERT_EQ(result->NamedFees.size(), 4u) << c.name;
    const std::int64_t want[] = {c.bdbt, c.adbt, c.bdat, c.adat};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(result->NamedFees[i].BasisMinor, want[i]) << c.name << " " << result->NamedFees[i].ID;
      EXPECT_EQ(result->NamedFees[i].AmountMinor, want[i]) << c.name << " " << result->NamedFees[i].ID;
    }
  }
}

TEST(ExclusiveNamedFees, SaleFeeIsChargedAndTaxedAsItsBehaviourSays) {
  struct Case {
    const char* tax_behavior;
    // The fee is 10 % of 1000 = 100 in both rows. Untaxed, the line is 1000 + 100 + 100 tax =
    // 1200. Inheriting the line's profile, tax is 10 % of 1100 = 110 and the line is 1210.
    std::int64_t taxable_base, tax, total;
  } cases[] = {{"none", 1000, 100, 1200}, {"inherit_line_profile", 1100, 110, 1210}};
  for (const auto& c : cases) {
    auto input = InputOf({Amount("a", 1000, "vat")});
    AddProfile(input, "vat", {PercentRule("r", "exclusive", 1000)});
    input.NamedFees = {FeeOf("svc", "before_discounts_before_tax", 1, "percentage", 1000, "", c.tax_behavior)};
    auto result = Price(input);
    ASSERT_TRUE(result) << result.error().message();
    const LineBreakdown& line = result->Lines[0];
    EXPECT_EQ(line.SurchargeTotalMinor, 100) << c.tax_behavior;
    EXPECT_EQ(line.TaxableBaseMinor, c.taxable_base) << c.tax_behavior;
    EXPECT_EQ(line.TaxTotalMinor, c.tax) << c.tax_behavior;
    EXPECT_EQ(line.TotalMinor, c.total) << c.tax_behavior;
    EXPECT_EQ(result->GrandTotalMinor, c.total) << c.tax_behavior;
    EXPECT_EQ(result->Pipeline, kSevenSteps);
    // A sale fee leaves two records, one in NamedFees and one in Surcharges, and the surcharge
    // record carries the fee's id and policy.
    ASSERT_EQ(result->Surcharges.size(), 1u);
    EXPECT_EQ(result->Surcharges[0].Kind, "service_charge");
    EXPECT_EQ(result->Surcharges[0].SurchargeID, "svc");
    EXPECT_EQ(result->Surcharges[0].PricingPolicyID, std::optional<std::string>("policy-svc"));
    EXPECT_FALSE(result->NamedFees[0].Extracted);
  }
}

TEST(ExclusiveNamedFees, AllocationsAndPins) {
  auto input = InputOf({Amount("a", 600), Amount("b", 0), Amount("c", 400)});
  input.NamedFees = {FeeOf("svc", "after_discounts_before_tax", 1, "percentage", 1000)};
  auto result = Price(input).value();
  const auto& fee = result.NamedFees[0];
  EXPECT_EQ(fee.AmountMinor, 100);
  ASSERT_EQ(fee.Allocations.size(), 3u);  // every line, zero shares included
  EXPECT_EQ(fee.Allocations[1], (NamedFeeAllocation{"b", 0, 0}));
  EXPECT_EQ(fee.Allocations[2], (NamedFeeAllocation{"c", 400, 40}));
  // The surcharge record lists only lines with a nonzero share, so it has two entries where the
  // fee record has three.
  EXPECT_EQ(AllocationAmounts(result.Surcharges[0].Allocations), (Shares{60, 40}));

  // Valid pins win over the computed amount; pins that no longer cover the lines are ignored.
  input.NamedFees[0].PinnedAllocations = {{"a", 600, 1}, {"b", 0, 0}, {"c", 400, 2}};
  // The pinned shares 1 + 0 + 2 make the amount 3, although 10 % of 1000 would be 100.
  EXPECT_EQ(Price(input).value().NamedFees[0].AmountMinor, 3);
  // Line c now has a basis of 401 while its pin says 400, so the pins are dropped and 10 % of 1001
  // rounds to 100.
  input.Lines[2] = Amount("c", 401);
  EXPECT_EQ(Price(input).value().NamedFees[0].AmountMinor, 100);
}

TEST(ExclusiveNamedFees, ProviderCommissionsAreReportedApart) {
  auto input = InputOf({Amount("a", 1000)});
  // Listed in reverse on purpose: the application index decides which commission is taken first,
  // and the second one's basis depends on it.
  input.NamedFees = {FeeOf("c2", "after_discounts_after_tax", 2, "percentage", 1000, "provider_commission"),
                     FeeOf("c1", "after_discounts_after_tax", 1, "percentage", 1000, "provider_commission")};
  auto result = Price(input).value();
  ASSERT_EQ(result.NamedFees.size(), 2u);
  EXPECT_EQ(result.NamedFees[0].ID, "c1");
  EXPECT_EQ(result.NamedFees[0].AmountMinor, 100);
  EXPECT_EQ(result.NamedFees[1].BasisMinor, 900);  // the first commission's shares are taken out
  EXPECT_EQ(result.NamedFees[1].AmountMinor, 90);
  EXPECT_TRUE(result.NamedFees[1].Extracted);
  EXPECT_EQ(result.ProviderCommissionTotalMinor, 190);
  EXPECT_EQ(result.Lines[0].ProviderCommissionMinor, 190);
  EXPECT_EQ(result.GrandTotalMinor, 1000);  // never charged to the guest
  EXPECT_EQ(result.Lines[0].TotalMinor, 1000);
  EXPECT_TRUE(result.Surcharges.empty());

  // A sale fee may exceed its basis; a commission may not.
  input.NamedFees = {FeeOf("svc", "after_discounts_before_tax", 1, "percentage", 15000)};
  // 15000 basis points of 1000 are 1500, added to the line of 1000. The same 1500 as a commission
  // would have to come out of a basis of only 1000, which is refused below.
  EXPECT_EQ(Price(input).value().GrandTotalMinor, 2500);
  input.NamedFees[0].Role = "provider_commission";
  EXPECT_TRUE(FailsWith(Price(input), "PRICING_COMMISSION_EXCEEDS_BASIS"));

  // An amount on a basis of 0.
  input = InputOf({Amount("a", 0)});
  // The fixed amount makes this case: a percentage of a basis of 0 would be 0 and need no
  // allocation.
  input.NamedFees = {FeeOf("svc", "after_discounts_before_tax", 1, "fixed", 5)};
  EXPECT_TRUE(FailsWith(Price(input), "PRICING_ZERO_FEE_BASIS"));
}

TEST(ExclusiveNamedFees, TaxRulesFeesDependOn) {
  struct Case {
    const char* name;
    TaxRule rule;
    NamedFeeInput fee;
    const char* detail;  // null: accepted
  };
  // Three fees of the same fixed amount that differ only in tax behaviour or basis, so each row's
  // outcome depends on the pairing of fee and tax rule and not on the size of the fee.
  auto inherit = FeeOf("f", "after_discounts_before_tax", 1, "fixed", 10, "", "inherit_line_profile");
  auto after_tax = FeeOf("f", "after_discounts_after_tax", 1, "fixed", 10);
  auto before_tax = FeeOf("f", "after_discounts_before_tax", 1, "fixed", 10);
  const Case cases[] = {
      {"inherit over a fixed rule", FixedRule("r", "exclusive", 5), inherit,
       "named fee tax inheritance requires percentage tax on top of price"},
      {"inherit over an inclusive rule", PercentRule("r", "inclusive", 1000), inherit,
       "named fee tax inheritance requires percentage tax on top of price"},
      {"compound rule under an after-tax basis", PercentRule("r", "exclusive", 1000, 1, true), after_tax,
       "named fees do not support compound or unknown tax"},
      {"compound rule under a before-tax basis with no inclusive tax", PercentRule("r", "exclusive", 1000, 1, true),
       before_tax, nullptr},
      {"fixed rule under an after-tax basis", FixedRule("r", "exclusive", 5), after_tax, nullptr},
  };
  for (const auto& c : cases) {
    // The offending rule sits on a line of 0 that takes no share of the fee.
    auto input = InputOf({Amount("a", 1000), Amount("b", 0, "vat")});
    AddProfile(input, "vat", {c.rule});
    input.NamedFees = {c.fee};
    auto result = Price(input);
    if (c.detail == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else {
      EXPECT_TRUE(FailsWith(result, c.detail)) << c.name;
    }
  }
}

}  // namespace norva::pricing::named_fees_test
