// The calculator's results over a fixed table of orders, each compared whole with the result
// recorded when the table was written: any change of any field of any result (a rounding, an
// allocation, an order of components, a text) shows here. A case holds the fingerprint of its
// result's full JSON encoding, or of its error message, and the totals to read at a glance; a
// mismatch prints the result in full.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform/json/codec.h"
#include "common/pricing/codec.h"
#include "common/pricing/external.h"
#include "common/pricing/testing/pricing_fixture.h"

namespace norva::pricing::golden_test {

using namespace testkit;

// FNV-1a over the text, 64 bits, in hex: short, and the same on every platform.
std::string Fingerprint(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  char out[17];
  std::snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// A deterministic stream of numbers (64-bit LCG), the same on every standard library.
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state_(seed) {}
  std::int64_t Between(std::int64_t low, std::int64_t high) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return low + static_cast<std::int64_t>((state_ >> 33) % static_cast<std::uint64_t>(high - low + 1));
  }

 private:
  std::uint64_t state_;
};

// An order of n lines in descending ids: modifiers on most, one of three profiles or none, a line
// discount on every fourth; on top an order discount, two surcharges, a named fee and a commission.
CalculationInput BigOrder(int n, bool included, std::uint64_t seed) {
  Numbers rng(seed);
  std::vector<OrderLineInput> lines;
  std::vector<OrderDiscount> line_discounts;
  for (int i = 0; i < n; ++i) {
    const std::string id = "line-" + std::to_string(1000000 - i);
    std::vector<LineModifierInput> modifiers;
    for (auto m = rng.Between(0, 2); m > 0; --m) {
      modifiers.push_back(Modifier("opt" + std::to_string(m), rng.Between(1, 3), rng.Between(0, 333)));
    }
    static const char* const kProfiles[] = {"", "vat", "reduced", "fixed"};
    const char* profile = kProfiles[rng.Between(0, 3)];
    lines.push_back(Line(id, rng.Between(1, 4), rng.Between(1, 2999),
                         *profile ? std::optional<std::string>(profile) : std::nullopt, std::move(modifiers)));
    if (i % 4 == 0) {
      line_discounts.push_back(LineDiscountOf("ld-" + id, id, 1, "fixed", rng.Between(0, lines.back().Subtotal / 3)));
    }
  }
  CalculationInput input = included ? IncludedInputOf(std::move(lines)) : InputOf(std::move(lines));
  input.Discounts = std::move(line_discounts);
  input.Discounts.push_back(OrderDiscountOf("order-discount", 2, "percentage", 1234));
  input.Surcharges.push_back(SurchargeOf("service", 3, "percentage", 1000));
  input.Surcharges.push_back(SurchargeOf("packaging", 4, "fixed", 199));
  if (included) {
    AddProfile(input, "vat", {PercentRule("vat", "inclusive", 2000)});
    AddProfile(input, "reduced", {FixedRule("deposit", "inclusive", 15, 1), PercentRule("red", "inclusive", 700, 2)});
    AddProfile(input, "fixed", {FixedRule("bottle", "inclusive", 7)});
    input.ExtractionOrder = {"named_fees", "tax", "discounts_surcharges", "commission"};
    ExternalPricingSnapshot snapshot{.SourceConnectionID = "conn",
                                     .Revision = 3,
                                     .CommissionBasisPoints = 1777,
                                     .CommissionCalculationBasis = "after_discounts_before_tax",
                                     .ExtractionOrder = input.ExtractionOrder};
    input.NamedFees.push_back(FeeOf("svc", "before_discounts_after_tax", 1, "percentage", 333));
    input.NamedFees.push_back(ExternalCommissionFee(snapshot, input.NamedFees).value());
  } else {
    AddProfile(input, "vat", {PercentRule("vat", "exclusive", 2000, 1), PercentRule("city", "exclusive", 100, 2)});
    AddProfile(input, "reduced", {PercentRule("red", "inclusive", 700)});
    AddProfile(input, "fixed", {FixedRule("bottle", "exclusive", 7, 1), PercentRule("eco", "exclusive", 50, 2)});
    input.NamedFees.push_back(FeeOf("delivery", "after_discounts_after_tax", 1, "percentage", 500));
    input.NamedFees.push_back(FeeOf("bag", "after_discounts_before_tax", 1, "fixed", 99));
    input.NamedFees.push_back(FeeOf("commission", "before_discounts_before_tax", 5, "percentage", 1500,
                                    "provider_commission"));
  }
  return input;
}

struct GoldenCase {
  std::string name;
  CalculationInput input;
  std::string fingerprint;  // of the result's JSON, or of "error: <message>"
  std::int64_t grand_total = 0;
  std::int64_t tax_total = 0;
};

std::vector<GoldenCase> Cases() {
  std::vector<GoldenCase> cases;
  auto add = [&](std::string name, CalculationInput input, std::string fingerprint, std::int64_t grand_total,
                 std::int64_t tax_total) {
    cases.push_back({std::move(name), std::move(input), std::move(fingerprint), grand_total, tax_total});
  };

  add("plain_lines", InputOf({Amount("b", 250), Line("a", 3, 199), Amount("c", 1)}), "0e0afddcdf704f4e", 848, 0);
  {
    auto input = InputOf({Line("a", 2, 1000, "vat", {Modifier("big", 2, 150), Modifier("milk", 1, 45)}),
                          Line("b", 1, 333, "vat"), Line("c", 5, 99, "vat", {Modifier("ice", 5, 1)})});
    AddProfile(input, "vat", {PercentRule("vat", "exclusive", 2000, 1), PercentRule("city", "exclusive", 100, 2)});
    add("exclusive_two_rules_with_modifiers", std::move(input), "42006dee4e0d6945", 3845, 667);
  }
  {
    // A third of 100 over three equal lines: the remainder goes to the smallest id; percentages that
    // land on halves round up.
    auto input = InputOf({Amount("c", 333), Amount("a", 333), Amount("b", 333)});
    input.Discounts = {OrderDiscountOf("third", 1, "fixed", 100), OrderDiscountOf("half", 2, "percentage", 50)};
    input.Surcharges = {SurchargeOf("svc", 3, "percentage", 3333)};
    AddProfile(input, "vat", {PercentRule("vat", "exclusive", 1250)});
    for (auto& line : input.Lines) line.TaxProfileID = "vat";
    add("rounding_ties_and_halves", std::move(input), "a89eb0763d8dc448", 1343, 150);
  }
  {
    auto input = InputOf({Amount("a", 1, "vat"), Amount("b", 1, "vat"), Amount("c", 2, "vat")});
    input.Discounts = {OrderDiscountOf("d", 1, "percentage", 3333)};
    AddProfile(input, "vat", {PercentRule("vat", "exclusive", 5000), PercentRule("inc", "inclusive", 4999, 2)});
    add("one_minor_unit_lines", std::move(input), "7d7cd4dd31a664a8", 6, 3);
  }
  {
    // A line discount of its whole line, a full percentage discount of the rest, then a surcharge.
    auto input = InputOf({Amount("a", 500, "vat"), Amount("b", 700, "vat")});
    input.Discounts = {LineDiscountOf("ld", "a", 1, "fixed", 500), OrderDiscountOf("all", 2, "percentage", 10000)};
    input.Surcharges = {SurchargeOf("fixed", 3, "fixed", 250)};
    AddProfile(input, "vat", {PercentRule("vat", "exclusive", 2000)});
    add("whole_discounts_then_a_surcharge", std::move(input), "a639a48b9a4ebe3d", 250, 0);
  }
  {
    // A sale fee taxed like its lines, on lines of one exclusive percentage profile.
    auto input = InputOf({Amount("a", 1999, "vat"), Line("b", 3, 333, "vat"), Amount("c", 50)});
    AddProfile(input, "vat", {PercentRule("vat", "exclusive", 1900)});
    input.NamedFees = {FeeOf("bag", "after_discounts_before_tax", 1, "fixed", 99, "", "inherit_line_profile"),
                       FeeOf("tip", "before_discounts_after_tax", 2, "percentage", 750, "", "none")};
    input.Discounts = {OrderDiscountOf("od", 1, "percentage", 500)};
    add("named_fees_taxed_like_their_lines", std::move(input), "06c1fbadd2b036ce", 3825, 559);
  }
  {
    // Moments, compound rules and a fixed per-unit rule; an inclusive rule in an exclusive order.
    auto input = InputOf({Line("a", 3, 1234, "mix"), Line("b", 2, 555, "mix"), Amount("c", 800, "inc")});
    auto before = PercentRule("early", "exclusive", 500, 1);
    before.CalculationMoment = "before_discounts_surcharges";
    auto final_total = PercentRule("late", "exclusive", 300, 3, true);
    final_total.CalculationMoment = "final_order_total";
    AddProfile(input, "mix", {before, FixedRule("unit", "exclusive", 11, 2), final_total});
    AddProfile(input, "inc", {PercentRule("inc", "inclusive", 1800)});
    input.Discounts = {OrderDiscountOf("od", 1, "percentage", 1500)};
    input.Surcharges = {SurchargeOf("svc", 2, "percentage", 1000)};
    add("moments_compound_and_fixed_rules", std::move(input), "95495bddc30b72a8", 5686, 553);
  }
  {
    // Profiles that do not apply: inactive, exempt, unknown, blank, an inactive rule.
    auto input = InputOf({Amount("a", 100, "off"), Amount("b", 200, "exempt"), Amount("c", 300, "unknown"),
                          Amount("d", 400, "  "), Amount("e", 500, " vat ")});
    AddProfile(input, "off", {PercentRule("x", "exclusive", 1000)}, false);
    AddProfile(input, "exempt", {PercentRule("y", "exclusive", 1000)}, true, true);
    auto inactive = PercentRule("old", "exclusive", 9000, 0);
    inactive.Active = false;
    AddProfile(input, "vat", {inactive, PercentRule("vat", "exclusive", 1000, 1)});
    add("profiles_that_do_not_apply", std::move(input), "55e5c30c2eebe969", 1550, 50);
  }
  {
    // Frozen shares that still hold, and one whose line changed.
    auto input = InputOf({Amount("a", 600), Amount("b", 400), Amount("c", 1000)});
    auto pinned = OrderDiscountOf("pinned", 1, "fixed", 100);
    pinned.PinnedAllocations = {{"a", 600, 10}, {"b", 400, 50}, {"c", 1000, 40}};
    auto stale = SurchargeOf("stale", 2, "fixed", 90);
    stale.PinnedAllocations = {{"a", 600, 90}, {"b", 401, 0}, {"c", 1000, 0}};
    input.Discounts = {pinned};
    input.Surcharges = {stale};
    add("pinned_allocations", std::move(input), "fb875c02074c9286", 1990, 0);
  }
  {
    auto input = IncludedInputOf({Line("a", 2, 1190, "vat"), Amount("b", 595, "vat"), Amount("c", 107, "red")});
    AddProfile(input, "vat", {PercentRule("vat", "inclusive", 1900)});
    AddProfile(input, "red", {FixedRule("dep", "inclusive", 25, 1), PercentRule("red", "inclusive", 700, 2)});
    input.Discounts = {OrderDiscountOf("od", 1, "percentage", 1000), LineDiscountOf("ld", "c", 2, "fixed", 7)};
    add("included_taxes_and_discounts", std::move(input), "322e4473922b8766", 2826, 597);
  }
  {
    auto input = IncludedInputOf({Amount("a", 1000, "vat"), Amount("b", 2001, "vat"), Amount("c", 3)});
    AddProfile(input, "vat", {PercentRule("vat", "inclusive", 2000)});
    ExternalPricingSnapshot snapshot{.SourceConnectionID = "conn",
                                     .Revision = 1,
                                     .CommissionBasisPoints = 2500,
                                     .CommissionCalculationBasis = "before_discounts_before_tax",
                                     .ExtractionOrder = CanonicalExtractionOrder()};
    input.ExtractionOrder = CanonicalExtractionOrder();
    input.NamedFees = {FeeOf("svc", "after_discounts_after_tax", 1, "fixed", 101)};
    input.NamedFees.push_back(ExternalCommissionFee(snapshot, input.NamedFees).value());
    input.Discounts = {OrderDiscountOf("od", 1, "fixed", 333)};
    add("included_commission_and_fee", std::move(input), "f0df7ac26486c92c", 2671, 600);
  }
  {
    auto input = InputOf({Amount("a", 100, "vat")});
    AddProfile(input, "vat", {PercentRule("vat", "sideways", 1000)});
    add("error_unsupported_tax_mode", std::move(input), "c3df5cdb5a49d44d", 0, 0);
  }
  {
    auto input = InputOf({Amount("a", 500), Amount("b", 700)});
    input.Discounts = {LineDiscountOf("ld", "a", 1, "fixed", 501)};
    add("error_line_discount_above_its_line", std::move(input), "08cf3342ebf25c1d", 0, 0);
  }
  {
    auto input = InputOf({Amount("a", 100), Amount("b", 100)});
    input.Lines[1].CurrencyCode = "usd";
    add("error_mixed_currencies", std::move(input), "3f004d3ee06ba01f", 0, 0);
  }
  add("exclusive_100_lines", BigOrder(100, false, 7), "57e8b302ee98cff6", 419608, 23454);
  add("exclusive_37_lines", BigOrder(37, false, 11), "4c8275d67f3b1845", 200702, 10369);
  add("included_100_lines", BigOrder(100, true, 7), "fb5289c7f50a6f9b", 356709, 25830);
  add("included_23_lines", BigOrder(23, true, 13), "47757182a154eee7", 95876, 9534);
  return cases;
}

TEST(CalculatorGolden, EveryResultIsTheRecordedOne) {
  for (const GoldenCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const Result<CalculationResult> result = Price(c.input);
    const std::string text = result ? json::EncodeText(*result) : "error: " + result.error().message();
    EXPECT_EQ(Fingerprint(text), c.fingerprint) << text;
    EXPECT_EQ(result ? result->GrandTotalMinor : 0, c.grand_total);
    EXPECT_EQ(result ? result->TaxTotalMinor : 0, c.tax_total);
  }
}

}  // namespace norva::pricing::golden_test
