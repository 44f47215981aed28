/*
 * Prices whole orders under the included-in-price composition and compares the split with amounts
 * worked out by hand. The helpers build an input whose gross lines already contain a 20 % tax, the
 * test adds discounts, surcharges or fees, and Price runs the calculation. ExpectIdentity then
 * checks that the extracted parts and the remainder add up to the price again. The later tests
 * cover the breakdown lists, pinned commission amounts and the inputs that must be refused with a
 * given error detail.
 */
#include "common/pricing/included.h"

#include <gtest/gtest.h>

#include "common/pricing/external.h"
#include "common/pricing/testing/pricing_fixture.h"

namespace norva::pricing::included_test {

using namespace testkit;
using Amounts = std::vector<std::int64_t>;

// The rate is in basis points, so 1000 means 10 %. The default basis leaves discounts out but
// keeps the tax in: a line of 1000 that contains 200 of tax pays a commission of 100, not 80.
NamedFeeInput Commission(std::int64_t basis_points, std::string basis = "after_discounts_after_tax") {
  ExternalPricingSnapshot snapshot{.SourceConnectionID = "conn-1",
                                   .Revision = 1,
                                   .CommissionBasisPoints = basis_points,
                                   .CommissionCalculationBasis = std::move(basis),
                                   .ExtractionOrder = CanonicalExtractionOrder()};
  return ExternalCommissionFee(snapshot, {}).value();
}

// Included input over lines that all carry the profile "vat" with one inclusive 20 % rule.
CalculationInput VatIncluded(std::vector<OrderLineInput> lines) {
  // Overwrites whatever profile the caller put on a line, so a test that mixes profiles has to
  // start from IncludedInputOf instead.
  for (auto& line : lines) line.TaxProfileID = "vat";
  auto input = IncludedInputOf(std::move(lines));
  AddProfile(input, "vat", {PercentRule("vat20", "inclusive", 2000)});
  return input;
}

// Holds for a successful included-in-price result whatever its extraction order: the parts are
// taken out of the price, so they can never change what the customer pays.
void ExpectIdentity(const CalculationResult& r) {
  for (const auto& line : r.Lines) {
    // Only a discount lowers the line total. Tax, commission and fees merely divide it: 1000 with
    // a discount of 80 is 920 however much tax it contains.
    EXPECT_EQ(line.TotalMinor, line.SubtotalMinor - line.DiscountTotalMinor) << line.OrderLineID;
    EXPECT_EQ(line.TotalMinor,
              line.TaxTotalMinor + line.ProviderCommissionMinor + line.IncludedFeeMinor + line.NetAfterExtractionMinor)
        << line.OrderLineID;
    // The added-on-top fields must stay zero here. A surcharge is counted in IncludedFeeMinor and
    // a tax in TaxTotalMinor, so a value in these fields would charge the customer twice.
    EXPECT_EQ(line.SurchargeTotalMinor, 0);
    EXPECT_EQ(line.TaxAddedMinor, 0);
  }
  // The same split on the order totals, which catches a total that was not updated together with
  // its lines.
  EXPECT_EQ(r.GrandTotalMinor,
            r.TaxTotalMinor + r.ProviderCommissionTotalMinor + r.IncludedFeeTotalMinor + r.NetAfterExtractionMinor);
  EXPECT_EQ(r.SurchargeTotalMinor, 0);
  EXPECT_EQ(r.TaxAddedTotalMinor, 0);
}

TEST(IncludedComposition, TemplateWithoutLines) {
  auto input = IncludedInputOf({});
  // The index of 0, the unknown kind and the amount of -1 do not cause a refusal, because with no
  // lines there is nothing to apply them to and the template result is returned.
  input.Discounts = {OrderDiscountOf("bad", 0, "nonsense", -1)};
  input.NamedFees = {FeeOf(" bad", "nonsense", 0, "fixed", -1)};
  auto result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Composition, "included_in_price");
  EXPECT_EQ(result->ExtractionOrder, (std::vector<ExtractionBlock>{"tax", "commission", "discounts_surcharges", "named_fees"}));
  // The four extraction blocks sit between a fixed first and last step, so Pipeline[1] is the
  // first block of the chosen order.
  EXPECT_EQ(result->Pipeline,
            (std::vector<std::string>{"order_lines_subtotal", "extract_tax", "extract_commission",
                                      "extract_discounts_surcharges", "extract_named_fees", "grand_total"}));
  EXPECT_EQ(result->GrandTotalMinor, 0);
  EXPECT_TRUE(result->Lines.empty());

  input.ExtractionOrder = {"named_fees", "tax", "discounts_surcharges", "commission"};
  EXPECT_EQ(Price(input).value().Pipeline[1], "extract_named_fees");
  // The order has to name all the blocks; a partial one is refused even when the input has no
  // lines.
  input.ExtractionOrder = {"tax"};
  EXPECT_TRUE(FailsWith(Price(input), "PRICING_EXTRACTION_ORDER_INVALID"));
}

TEST(IncludedComposition, NothingToExtract) {
  auto result = Price(IncludedInputOf({Amount("b", 400), Amount("a", 600)})).value();
  ASSERT_EQ(result.Lines.size(), 2u);
  // The input lists "b" before "a", but the result's lines are sorted by id, so the expected
  // amounts follow the sorted order.
  EXPECT_EQ(result.Lines[0].OrderLineID, "a");
  EXPECT_EQ(result.Lines[0].NetAfterExtractionMinor, 600);
  EXPECT_EQ(result.Lines[0].TaxableBaseMinor, 600);
  EXPECT_EQ(result.GrandTotalMinor, 1000);
  EXPECT_EQ(result.NetAfterExtractionMinor, 1000);
  EXPECT_EQ(result.SubtotalMinor, 1000);
  ExpectIdentity(result);
}

struct GoldenCase {
  const char* name;
  CalculationInput input;
  // One entry per result line, in the order of the line ids. The six lists must be equally long,
  // since the checking loop uses the size of the tax list to index them all.
  Amounts tax, commission, included_fee, discount, total, net;
};

TEST(IncludedComposition, GoldenCases) {
  std::vector<GoldenCase> cases;
  {
    auto input = VatIncluded({Amount("a", 1000)});
    input.NamedFees = {Commission(1000)};
    // 1000 less 200 of tax and 100 of commission leaves 700. The total stays at 1000, as neither
    // part is a discount.
    cases.push_back({"tax, then commission after discounts and tax", input, {200}, {100}, {0}, {0}, {1000}, {700}});
  }
  {
    // The discount runs after the tax block: 10 % of the 800 left, not of 1000.
    auto input = VatIncluded({Amount("a", 600), Amount("b", 400)});
    input.Discounts = {OrderDiscountOf("d", 1, "percentage", 1000)};
    // After tax 480 and 320 remain, so the discount of 80 is split 48 to 32. The nets are 600 −
    // 120 − 48 = 432 and 400 − 80 − 32 = 288.
    cases.push_back({"order discount after tax", input, {120, 80}, {0, 0}, {0, 0}, {48, 32}, {552, 368}, {432, 288}});
  }
  {
    auto input = VatIncluded({Amount("a", 600), Amount("b", 400)});
    input.Surcharges = {SurchargeOf("s", 1, "fixed", 100)};
    // The 100 is shared in the ratio of the 480 and 320 left after tax, giving 60 and 40. It
    // reduces the restaurant's net while the totals stay at 600 and 400.
    cases.push_back({"fixed surcharge is an included fee", input, {120, 80}, {0, 0}, {60, 40}, {0, 0}, {600, 400},
                     {420, 280}});
  }
  {
    // A fee after discounts and before tax that runs before the tax block uses the preview tax.
    auto input = VatIncluded({Amount("a", 1000)});
    input.ExtractionOrder = {"named_fees", "tax", "commission", "discounts_surcharges"};
    input.NamedFees = {FeeOf("svc", "after_discounts_before_tax", 1, "percentage", 1000)};
    // No tax has been extracted when the fee runs, so its basis is 1000 less the expected 200 of
    // tax: 10 % of 800 is 80, the same as in the next case.
    cases.push_back({"fee before the tax block", input, {200}, {0}, {80}, {0}, {1000}, {720}});
    // An empty order selects the default one: tax, commission, discounts and surcharges, then
    // named fees.
    input.ExtractionOrder = {};
    cases.push_back({"fee after the tax block", input, {200}, {0}, {80}, {0}, {1000}, {720}});
  }
  {
    // Before discounts and after tax: always the gross subtotal.
    auto input = VatIncluded({Amount("a", 1000)});
    input.Discounts = {OrderDiscountOf("d", 1, "percentage", 1000)};
    input.NamedFees = {FeeOf("svc", "before_discounts_after_tax", 1, "percentage", 1000)};
    // The fee is 10 % of 1000 although the discount of 80 has already been taken. The net is 920 −
    // 200 − 100 = 620.
    cases.push_back({"fee on the gross subtotal", input, {200}, {0}, {100}, {80}, {920}, {620}});
  }
  {
    // The discount block first: one rule still taxes the gross subtotal, the other the discounted one.
    auto input = IncludedInputOf({Amount("a", 1000, "vat")});
    auto gross = PercentRule("g", "inclusive", 1000, 1);
    // This rule ignores the discount: it takes 10 % of 1000, while the other takes 10 % of 900, so
    // the line's tax is 100 + 90 = 190.
    gross.CalculationMoment = "before_discounts_surcharges";
    AddProfile(input, "vat", {PercentRule("n", "inclusive", 1000, 2), gross});
    input.ExtractionOrder = {"discounts_surcharges", "tax", "commission", "named_fees"};
    input.Discounts = {OrderDiscountOf("d", 1, "fixed", 100)};
    cases.push_back({"tax moments after a discount", input, {190}, {0}, {0}, {100}, {900}, {710}});
  }
  {
    auto input = IncludedInputOf({Line("a", 3, 40, "vat"), Line("b", 3, 400, "vat"), Amount("c", 1000, "vat2")});
    AddProfile(input, "vat", {FixedRule("f", "inclusive", 50)});
    AddProfile(input, "vat2", {PercentRule("p", "inclusive", 2000, 1), PercentRule("q", "inclusive", 1000, 2)});
    // The fixed rule takes 50 per unit, but no more than the line holds: 3 × 50 = 150 is cut to
    // 120 on "a" and fits in the 1200 of "b". The two percentages on "c" both apply to 1000,
    // giving 200 + 100.
    cases.push_back({"fixed and stacked inclusive rules", input, {120, 150, 300}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0},
                     {120, 1200, 1000}, {0, 1050, 700}});
  }
  for (const auto& c : cases) {
    auto result = Price(c.input);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    // Stops the test before the loop could index past the end of the result's lines.
    ASSERT_EQ(result->Lines.size(), c.tax.size()) << c.name;
    for (std::size_t i = 0; i < c.tax.size(); ++i) {
      const LineBreakdown& line = result->Lines[i];
      EXPECT_EQ(line.TaxTotalMinor, c.tax[i]) << c.name << " line " << i;
      EXPECT_EQ(line.ProviderCommissionMinor, c.commission[i]) << c.name << " line " << i;
      EXPECT_EQ(line.IncludedFeeMinor, c.included_fee[i]) << c.name << " line " << i;
      EXPECT_EQ(line.DiscountTotalMinor, c.discount[i]) << c.name << " line " << i;
      EXPECT_EQ(line.TotalMinor, c.total[i]) << c.name << " line " << i;
      EXPECT_EQ(line.NetAfterExtractionMinor, c.net[i]) << c.name << " line " << i;
    }
    ExpectIdentity(*result);
  }
}

TEST(IncludedComposition, BreakdownLists) {
  auto input = VatIncluded({Amount("a", 600), Amount("b", 400)});
  input.Surcharges = {SurchargeOf("s", 1, "fixed", 100)};
  auto with_surcharge = Price(input).value();
  // Surcharges is reserved for amounts added on top of the price, so one contained in the price
  // must show up only in ExtractedSurcharges.
  EXPECT_TRUE(with_surcharge.Surcharges.empty());
  ASSERT_EQ(with_surcharge.ExtractedSurcharges.size(), 1u);
  EXPECT_EQ(AllocationAmounts(with_surcharge.ExtractedSurcharges[0].Allocations), (Amounts{60, 40}));
  EXPECT_EQ(with_surcharge.IncludedFeeTotalMinor, 100);
  ASSERT_EQ(with_surcharge.Taxes.size(), 2u);
  EXPECT_FALSE(with_surcharge.Taxes[0].Compound);
  EXPECT_EQ(with_surcharge.Taxes[0].TaxProfileID, "vat");

  // The commission is extracted in its block even when listed last; every fee lists every line.
  input = VatIncluded({Amount("a", 1000), Amount("b", 0)});
  input.Discounts = {LineDiscountOf("d", "a", 1, "fixed", 0)};
  input.NamedFees = {FeeOf("svc", "after_discounts_before_tax", 1, "fixed", 10), Commission(1000)};
  auto result = Price(input).value();
  ASSERT_EQ(result.NamedFees.size(), 2u);
  EXPECT_EQ(result.NamedFees[0].Role, "provider_commission");
  EXPECT_EQ(result.NamedFees[1].ID, "svc");
  EXPECT_TRUE(result.NamedFees[0].Extracted && result.NamedFees[1].Extracted);
  EXPECT_EQ(result.NamedFees[1].Allocations,
            (std::vector<NamedFeeAllocation>{{"a", 700, 10}, {"b", 0, 0}}));  // 1000 − tax − commission
  // A line discount of 0 lists no allocation in this composition.
  ASSERT_EQ(result.Discounts.size(), 1u);
  EXPECT_TRUE(result.Discounts[0].Allocations.empty());
  EXPECT_EQ(result.Discounts[0].OrderLineID, std::optional<std::string>("a"));
}

TEST(IncludedComposition, CommissionPins) {
  auto input = IncludedInputOf({Amount("a", 1000), Amount("b", 500)});
  input.NamedFees = {Commission(1000)};
  // Computing 10 % of 1500 would give 150. The pins sum to 100 and are used as they stand, because
  // they list both lines with their current subtotals.
  input.NamedFees[0].PinnedAllocations = {{"a", 1000, 70}, {"b", 500, 30}};
  auto result = Price(input).value();
  EXPECT_EQ(result.ProviderCommissionTotalMinor, 100);
  EXPECT_EQ(result.Lines[0].ProviderCommissionMinor, 70);

  // The pins still match the lines, so they are not recomputed. Line "a" would give up 1001 of its
  // 1000, which is an error and not a reason to fall back.
  input.NamedFees[0].PinnedAllocations = {{"a", 1000, 1001}, {"b", 500, 500}};
  EXPECT_TRUE(FailsWith(Price(input), "PRICING_COMMISSION_EXCEEDS_BASIS"));

  // A changed subtotal sends the commission back to computation.
  input.Lines[1] = Amount("b", 600);
  result = Price(input).value();
  // The pin for "b" recorded a subtotal of 500, so the whole set is dropped, the oversized pin for
  // "a" included, and 10 % of 1600 is computed afresh.
  EXPECT_EQ(result.ProviderCommissionTotalMinor, 160);
  EXPECT_EQ(result.Lines[1].ProviderCommissionMinor, 60);
}

TEST(IncludedComposition, Refusals) {
  struct Case {
    const char* name;
    CalculationInput input;
    const char* detail;
  };
  std::vector<Case> cases;
  for (auto [name, rule] : {std::pair{"exclusive rule", PercentRule("r", "exclusive", 1000)},
                            std::pair{"compound rule", PercentRule("r", "inclusive", 1000, 1, true)},
                            std::pair{"rule of another kind", TaxRule{.ID = "r", .Kind = "ratio", .Mode = "inclusive",
                                                                      .Active = true}}}) {
    // The offending rule sits on another line than the one with discounts.
    auto input = IncludedInputOf({Amount("a", 1000), Amount("b", 1000, "vat")});
    AddProfile(input, "vat", {rule});
    cases.push_back({name, input, "PRICING_TAX_NOT_INCLUDED_IN_EXTERNAL_PRICE"});
  }
  {
    auto input = IncludedInputOf({Amount("a", 1000)});
    // The amount is 0, yet the target line is still looked up, so a discount on an unknown line
    // cannot pass unnoticed.
    input.Discounts = {LineDiscountOf("d", "missing", 1, "fixed", 0)};
    cases.push_back({"line discount on a missing line", input, "line discount target is not in order"});
  }
  {
    auto input = VatIncluded({Amount("a", 1000)});
    input.Surcharges = {SurchargeOf("s", 1, "fixed", 801)};  // 800 remain after tax
    cases.push_back({"surcharge above what remains", input, "PRICING_INCLUDED_COMPONENTS_EXCEED_PRICE"});
  }
  {
    auto input = VatIncluded({Amount("a", 1000)});
    // On this basis the commission may reach the gross 1000, so the pin of 900 passes that limit
    // and fails only against the 800 left after tax.
    input.NamedFees = {Commission(1000, "before_discounts_after_tax")};
    input.NamedFees[0].PinnedAllocations = {{"a", 1000, 900}};  // within its basis, above what remains
    cases.push_back({"pinned commission above what remains", input, "PRICING_INCLUDED_COMPONENTS_EXCEED_PRICE"});
  }
  {
    auto input = IncludedInputOf({Amount("a", 0)});
    input.NamedFees = {FeeOf("svc", "after_discounts_before_tax", 1, "fixed", 1)};
    cases.push_back({"fee on a zero basis", input, "PRICING_ZERO_FEE_BASIS"});
  }
  {
    auto input = IncludedInputOf({Amount("a", 100)});
    // 15000 basis points are 150 %, which makes a fee of 150 on a basis of 100.
    input.NamedFees = {FeeOf("svc", "after_discounts_before_tax", 1, "percentage", 15000)};
    cases.push_back({"sale fee above its basis", input, "PRICING_COMMISSION_EXCEEDS_BASIS"});
  }
  {
    auto input = IncludedInputOf({Amount("a", 100)});
    input.NamedFees = {FeeOf("svc", "after_discounts_before_tax", 1, "fixed", 1, "", "inherit_line_profile")};
    cases.push_back({"taxed fee", input, "fee on included price cannot be taxed"});
  }
  for (const auto& c : cases) EXPECT_TRUE(FailsWith(Price(c.input), c.detail)) << c.name;

  // An exempt profile makes its rules irrelevant.
  auto exempt = IncludedInputOf({Amount("a", 1000, "vat")});
  // The same exclusive rule is refused above when its profile is not exempt.
  AddProfile(exempt, "vat", {PercentRule("r", "exclusive", 1000)}, true, true);
  EXPECT_TRUE(Price(exempt).has_value());

  // A discount above what remains matches both sentinels.
  auto input = VatIncluded({Amount("a", 1000)});
  input.Discounts = {OrderDiscountOf("d", 1, "fixed", 801)};
  auto refused = Price(input);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInvalidPricingInput));
  EXPECT_TRUE(Is(refused.error(), kErrDiscountExceedsAvailableBase));
  // The limit itself is allowed: a discount of exactly the 800 left after tax succeeds and leaves
  // nothing for the restaurant.
  input.Discounts[0].AmountMinor = 800;
  EXPECT_EQ(Price(input).value().NetAfterExtractionMinor, 0);
}

}  // namespace norva::pricing::included_test
