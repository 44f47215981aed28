/*
 * Prices small orders end to end in the tax-exclusive composition and compares the amounts,
 * allocations and error messages with values worked out by hand. The tests follow the
 * calculation's own order: line checks, discounts and surcharges, pinned allocations, then taxes.
 * Most build an input with the shared fixture helpers, change one thing and price again, so a
 * failure points to a single rule. Where several faults could be reported, the expected message
 * also fixes which check comes first. Two kinds of boundary recur: sums at the 64-bit maximum, and
 * amounts just at or above what they are taken from.
 */
#include "common/pricing/calculator.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/pricing/testing/pricing_fixture.h"
#include "common/pricing/taxes.h"

namespace norva::pricing::calculator_test {

using namespace testkit;
using Alloc = std::vector<std::int64_t>;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Spelled out here instead of taken from a result, so that renaming, adding or reordering a step
// is noticed.
const std::vector<std::string> kFiveSteps = {"order_lines_subtotal", "ordered_modifiers_by_application_index",
                                             "taxable_base", "taxes", "grand_total"};

// ---- Records and pipeline -------------------------------------------------------------------------

TEST(ExclusivePipeline, NoLinesGivesTheSkeletonWhateverElseIsGiven) {
  CalculationInput input = InputOf({});
  input.CurrencyCode = " eur ";
  // The entries below would be refused in an order with a line, for instance for their index of 0
  // or -1. They pass here because pricing returns before it reads them.
  input.Discounts = {OrderDiscountOf("bad", 0, "nonsense", -5)};
  input.Surcharges = {SurchargeOf("bad", -1, "fixed", -1)};
  input.NamedFees = {FeeOf(" bad", "nonsense", 0, "fixed", -1)};
  auto result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->CurrencyCode, "EUR");
  // The three policy strings are part of the expected result, so changing a constant means
  // changing this test on purpose.
  EXPECT_EQ(result->CalculatorVersion, "norva_pricing.v2");
  EXPECT_EQ(result->AllocationVersion, "largest_remainder_line_id.v1");
  EXPECT_EQ(result->RoundingPolicy, "integer_half_up_minor_units_v1");
  EXPECT_EQ(result->Pipeline, kFiveSteps);
  EXPECT_EQ(result->GrandTotalMinor, 0);
  EXPECT_TRUE(result->Lines.empty() && result->Discounts.empty() && result->Surcharges.empty() &&
              result->Taxes.empty() && result->NamedFees.empty());
}

TEST(ExclusivePipeline, CurrencyAndComposition) {
  CalculationInput input = InputOf({Amount("a", 100)});
  input.CurrencyCode = "  ";
  EXPECT_TRUE(FailsWith(Price(input), "currency_code is required"));

  input.CurrencyCode = " eur\t";
  input.Lines[0].CurrencyCode = "Eur";
  auto result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->CurrencyCode, "EUR");
  EXPECT_EQ(result->Lines[0].CurrencyCode, "Eur");  // the line keeps its own text

  input.Lines[0].CurrencyCode = "USD";
  EXPECT_TRUE(FailsWith(Price(input), "mixed currencies are not supported in one calculation"));

  input.Lines[0].CurrencyCode = "EUR";
  // The composition is matched exactly, unlike the currency: a leading blank or another letter
  // case is refused. The tax-exclusive composition is chosen by an empty string, so the word
  // "exclusive" is refused too.
  for (const char* composition : {" included_in_price", "exclusive", "INCLUDED_IN_PRICE"}) {
    input.Composition = composition;
    EXPECT_TRUE(FailsWith(Price(input), "unsupported price composition")) << composition;
  }
}

TEST(ExclusivePipeline, LinesAreSortedAndCopied) {
  auto b = Line("b", 2, 150, std::string(" vat "), {Modifier("x", 2, 30)});
  auto a = Amount("a", 500);
  a.Name = "";  // a line may have no name
  auto input = InputOf({b, a});
  auto result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->Lines.size(), 2u);
  EXPECT_EQ(result->Lines[0].OrderLineID, "a");
  const LineBreakdown& line_b = result->Lines[1];
  EXPECT_EQ(line_b.MenuItemID, "menu-b");
  EXPECT_EQ(line_b.CatalogItemID, "catalog-b");
  EXPECT_EQ(line_b.Quantity, 2);
  EXPECT_EQ(line_b.UnitPriceMinor, 150);
  EXPECT_EQ(line_b.Modifiers, b.Modifiers);
  // 2 × 150 for the units plus 2 × 30 for the modifier; the line quantity does not multiply the
  // modifier.
  EXPECT_EQ(line_b.SubtotalMinor, 360);
  EXPECT_EQ(line_b.TaxProfileID, std::optional<std::string>(" vat "));  // unchanged, not trimmed
  // Nothing to apply: totals equal subtotals.
  EXPECT_EQ(result->SubtotalMinor, 860);
  EXPECT_EQ(result->GrandTotalMinor, 860);
  EXPECT_EQ(line_b.TotalMinor, 360);
  // Sorting works on pointers to the lines, so the caller's list still starts with "b".
  EXPECT_EQ(input.Lines[0].ID, "b");  // the input is untouched
}

TEST(ExclusivePipeline, LineValidation) {
  struct Case {
    const char* name;
    OrderLineInput line;
    const char* detail;
  };
  // Takes the line by value, so each case changes its own copy and the shared base stays valid for
  // the next one.
  auto with = [](OrderLineInput line, auto change) {
    change(line);
    return line;
  };
  const auto base = Line("a", 2, 150, std::nullopt, {Modifier("x", 2, 30)});
  // The overflow cases sit just past the limit. Two units at kMax / 2 + 1 make kMax + 1. Two at
  // kMax / 2 - 10 make kMax - 21, which still fits, and only the modifier's 60 takes the sum out
  // of range.
  const Case cases[] = {
      {"blank id", with(base, [](auto& l) { l.ID = " "; }), "order line identity is required"},
      {"no menu item", with(base, [](auto& l) { l.MenuItemID = ""; }), "order line identity is required"},
      {"no catalog item", with(base, [](auto& l) { l.CatalogItemID = "\t"; }), "order line identity is required"},
      {"quantity 0", with(base, [](auto& l) { l.Quantity = 0; }), "order line money values must be non-negative"},
      {"negative price", with(base, [](auto& l) { l.UnitPrice = -1; }), "order line money values must be non-negative"},
      {"modifier without name", with(base, [](auto& l) { l.Modifiers[0].Name = " "; }),
       "line modifier identity is required"},
      {"modifier quantity 0", with(base, [](auto& l) { l.Modifiers[0].Quantity = 0; }),
       "line modifier money values must be non-negative"},
      // The modifier's own total is compared before the line's subtotal.
      {"modifier total 50 for 2 × 30", with(base, [](auto& l) { l.Modifiers[0].TotalMinor = 50; }),
       "line modifier subtotal is inconsistent"},
      {"subtotal 300 instead of 360", with(base, [](auto& l) { l.Subtotal = 300; }),
       "order line subtotal is inconsistent"},
      {"unit product leaves 64 bits", with(base, [](auto& l) { l.UnitPrice = kMax / 2 + 1; }),
       "line subtotal overflow"},
      {"modifier product leaves 64 bits",
       with(base, [](auto& l) { l.Modifiers[0].UnitPriceMinor = kMax / 2 + 1; }), "line modifier total overflow"},
      {"units plus modifiers leave 64 bits",
       with(base, [](auto& l) { l.UnitPrice = kMax / 2 - 10; }), "line subtotal overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(FailsWith(Price(InputOf({c.line})), c.detail)) << c.name;
  }
  // Shows that the base itself is accepted, so each refusal above comes from the one field that
  // was changed.
  EXPECT_TRUE(Price(InputOf({base})).has_value());
}

TEST(ExclusivePipeline, FirstLineByIdIsValidatedFirst) {
  // Both lines are faulty in different ways, and "b" is given first. Validation runs in id order,
  // so the message must be the one for "a".
  auto b = Amount("b", 10);
  b.Quantity = 0;
  auto a = Amount("a", 10);
  a.CurrencyCode = "USD";
  EXPECT_TRUE(FailsWith(Price(InputOf({b, a})), "mixed currencies are not supported in one calculation"));
}

TEST(ExclusivePipeline, SumsAtThe64BitBoundaryAreRefused) {
  // Each line is valid alone; it is the running subtotal over both that passes the limit.
  EXPECT_TRUE(FailsWith(Price(InputOf({Amount("a", kMax), Amount("b", 1)})), "subtotal overflow"));

  auto input = InputOf({Amount("a", kMax - 10)});
  // kMax - 10 plus 11 is one too many, and it is refused while the surcharge is applied. The 10
  // that follows lands exactly on kMax and must be accepted.
  input.Surcharges = {SurchargeOf("s", 1, "fixed", 11)};
  EXPECT_TRUE(FailsWith(Price(input), "line modifier target overflow"));

  input.Surcharges = {SurchargeOf("s", 1, "fixed", 10)};
  EXPECT_EQ(Price(input).value().GrandTotalMinor, kMax);

  input = InputOf({Amount("a", kMax - 10, "vat")});
  // The tax is added on top only when the grand total is formed, so this overflow carries that
  // step's message and not the surcharge step's.
  AddProfile(input, "vat", {FixedRule("f", "exclusive", 11)});
  EXPECT_TRUE(FailsWith(Price(input), "grand total overflow"));
}

// ---- Discounts and surcharges -----------------------------------------------------------------------

TEST(OrderedModifiers, StackingFollowsTheApplicationIndex) {
  // Both orders of application end at 1485, so only the amounts and shares show which came first.
  // Discount first: 10 % of 1500 is 150, leaving 1350, and the surcharge is 135. Surcharge first:
  // 150 makes 1650, and the discount is 165.
  struct Case {
    std::int64_t discount_index, surcharge_index;
    std::int64_t discount, surcharge;
    Alloc discount_shares, surcharge_shares;
  } cases[] = {
      {1, 2, 150, 135, {100, 50}, {90, 45}},
      {2, 1, 165, 150, {110, 55}, {100, 50}},
  };
  for (const auto& c : cases) {
    // "b" is given first so that the shares, expected for "a" and then "b", also prove that
    // allocation follows the id order.
    auto input = InputOf({Amount("b", 500), Amount("a", 1000)});
    input.Discounts = {OrderDiscountOf("d", c.discount_index, "percentage", 1000)};
    input.Surcharges = {SurchargeOf("s", c.surcharge_index, "percentage", 1000)};
    auto result = Price(input);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->Discounts.size(), 1u);
    ASSERT_EQ(result->Surcharges.size(), 1u);
    EXPECT_EQ(result->Discounts[0].AmountMinor, c.discount);
    EXPECT_EQ(AllocationAmounts(result->Discounts[0].Allocations), c.discount_shares);
    EXPECT_EQ(result->Discounts[0].Allocations[0].OrderLineID, "a");
    // An order discount carries no line id of its own; the lines it touches appear only in its
    // allocations.
    EXPECT_FALSE(result->Discounts[0].OrderLineID.has_value());
    EXPECT_EQ(result->Surcharges[0].AmountMinor, c.surcharge);
    EXPECT_EQ(AllocationAmounts(result->Surcharges[0].Allocations), c.surcharge_shares);
    EXPECT_EQ(result->GrandTotalMinor, 1485);
    EXPECT_EQ(LineOf(*result, "a").TotalMinor + LineOf(*result, "b").TotalMinor, 1485);
  }
}

TEST(OrderedModifiers, AllocationDetails) {
  // A unit over three equal lines goes to the smallest id; only non-zero shares are listed.
  auto input = InputOf({Amount("c", 100), Amount("a", 100), Amount("b", 100)});
  input.Discounts = {OrderDiscountOf("d", 1, "fixed", 1)};
  auto result = Price(input);
  ASSERT_TRUE(result);
  // 1 × 100 / 300 is 0 with remainder 100 on all three lines. The tie gives the one unit to "a",
  // and the two shares of 0 are left out.
  ASSERT_EQ(result->Discounts[0].Allocations.size(), 1u);
  EXPECT_EQ(result->Discounts[0].Allocations[0], (ModifierAllocation{"a", 1}));

  // A line discount of 0 keeps its one allocation; an order discount of 0 has none.
  input.Discounts = {LineDiscountOf("l", "b", 1, "fixed", 0), OrderDiscountOf("o", 1, "percentage", 0)};
  result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  // Both discounts have index 1, which is allowed because a line's discounts and the order's
  // discounts are numbered separately.
  EXPECT_EQ(result->Discounts[0].Allocations, (std::vector<ModifierAllocation>{{"b", 0}}));
  EXPECT_EQ(result->Discounts[0].OrderLineID, std::optional<std::string>("b"));
  EXPECT_TRUE(result->Discounts[1].Allocations.empty());

  // A surcharge on lines discounted to 0 still counts, without allocations.
  input = InputOf({Amount("a", 100)});
  // Brings the only line to 0, so the later surcharge finds no positive weight to be split by.
  input.Discounts = {LineDiscountOf("l", "a", 1, "fixed", 100)};
  input.Surcharges = {SurchargeOf("s", 2, "fixed", 40)};
  result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Surcharges[0].AmountMinor, 40);
  EXPECT_TRUE(result->Surcharges[0].Allocations.empty());
  EXPECT_EQ(result->SurchargeTotalMinor, 40);
  // 100 - 100 + 40. The line's own total below stays 0, so here the lines do not add up to the
  // order.
  EXPECT_EQ(result->GrandTotalMinor, 40);
  EXPECT_EQ(result->Lines[0].TotalMinor, 0);
}

TEST(OrderedModifiers, DiscountsNeverExceedTheirBase) {
  struct Case {
    const char* name;
    OrderDiscount discount;
    std::optional<std::int64_t> applied;  // none: refused
  } cases[] = {
      {"fixed line discount equal to the line", LineDiscountOf("d", "a", 1, "fixed", 1000), 1000},
      {"one unit more", LineDiscountOf("d", "a", 1, "fixed", 1001), std::nullopt},
      {"150 % of the order", OrderDiscountOf("d", 1, "percentage", 15000), std::nullopt},
      {"fixed order discount above the order", OrderDiscountOf("d", 1, "fixed", 1001), std::nullopt},
      {"100.01 % rounds to exactly the order", OrderDiscountOf("d", 1, "percentage", 10001), 1000},
  };
  // The limit is checked on the rounded amount and not on the rate: 100.01 % of 1000 is 1000.1,
  // which rounds to 1000 and is accepted, while 150 % gives 1500 and is refused.
  for (const auto& c : cases) {
    auto input = InputOf({Amount("a", 1000)});
    input.Discounts = {c.discount};
    auto result = Price(input);
    if (c.applied) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->DiscountTotalMinor, *c.applied) << c.name;
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(),
              "invalid pricing input: discount exceeds available base: discount cannot exceed target amount");
    // The error answers to both kinds, so a caller can test for invalid input in general or for
    // this case in particular.
    EXPECT_TRUE(Is(result.error(), kErrInvalidPricingInput)) << c.name;
    EXPECT_TRUE(Is(result.error(), kErrDiscountExceedsAvailableBase)) << c.name;
  }
  // A percentage surcharge has no upper bound.
  auto input = InputOf({Amount("a", 1000)});
  input.Surcharges = {SurchargeOf("s", 1, "percentage", 15000)};
  // 150 % of 1000 is 1500, added to the 1000 of the line.
  EXPECT_EQ(Price(input).value().GrandTotalMinor, 2500);
}

TEST(OrderedModifiers, SurchargeBeforeALineDiscountCannotLiftItAboveTheSubtotal) {
  // The surcharge lifts the line to 150, so the discount of 120 passes its own check. The final
  // totals still take 120 from the subtotal of 100 before adding the surcharge, and are refused
  // although the net would be 30.
  auto input = InputOf({Amount("a", 100)});
  input.Surcharges = {SurchargeOf("s", 1, "fixed", 50)};
  input.Discounts = {LineDiscountOf("d", "a", 2, "fixed", 120)};  // below the current 150
  EXPECT_TRUE(FailsWith(Price(input), "subtotal cannot become negative"));
}

TEST(OrderedModifiers, ApplicationIndexRules) {
  auto input = InputOf({Amount("a", 100), Amount("b", 100)});
  // The id is padded to show that the message prints it trimmed. The message names the earlier
  // claim by kind and id, the later one by kind alone.
  input.Discounts = {OrderDiscountOf(" d1 ", 3, "fixed", 1)};
  input.Surcharges = {SurchargeOf("s1", 3, "fixed", 1)};
  EXPECT_TRUE(FailsWith(Price(input), "duplicate application_index 3 between discount:d1 and surcharge"));

  input.Surcharges = {};
  input.Discounts = {OrderDiscountOf("d1", 2, "fixed", 1), OrderDiscountOf("d2", 2, "fixed", 1)};
  EXPECT_TRUE(FailsWith(Price(input), "duplicate application_index 2 between discount:d1 and discount"));

  // Line discounts of different lines have index sequences of their own, apart from the order's.
  input.Discounts = {LineDiscountOf("la", "a", 3, "fixed", 1), LineDiscountOf("lb", "b", 3, "fixed", 1),
                     OrderDiscountOf("o", 3, "fixed", 1)};
  EXPECT_TRUE(Price(input).has_value());
  // The blank in " a" is ignored when indexes are compared, so this discount clashes with "la".
  // The clash is what gets reported, even though an untrimmed target is not found by the line
  // lookup.
  input.Discounts.push_back(LineDiscountOf("la2", " a", 3, "fixed", 1));
  EXPECT_TRUE(FailsWith(Price(input), "duplicate application_index 3 between discount:la and discount"));

  input.Discounts = {};
  input.Surcharges = {SurchargeOf("s", 0, "fixed", 1)};
  EXPECT_TRUE(FailsWith(Price(input), "application_index must be positive"));

  // A stored named fee is not an ordinary surcharge: its index is not registered here.
  input.Surcharges = {SurchargeOf("s", 1, "fixed", 5), SurchargeOf("named", 1, "fixed", 7)};
  // This mode marks the second surcharge as a stored named fee. It repeats index 1 without an
  // error, and its 7 is left out of the surcharge total of 5.
  input.Surcharges[1].CalculationMode = "named_basis";
  auto result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->SurchargeTotalMinor, 5);
  // An index that an ordinary surcharge may not have is accepted for the same reason.
  input.Surcharges[1].ApplicationIndex = 0;
  EXPECT_TRUE(Price(input).has_value());
}

// With several faulty indexes the one met first in input order (discounts, then surcharges) is
// reported, whatever the indexes' own order.
TEST(OrderedModifiers, FirstFaultyApplicationIndexInInputOrderIsReported) {
  struct Case {
    const char* name;
    std::vector<OrderDiscount> discounts;
    std::vector<OrderSurcharge> surcharges;
    const char* detail;
  };
  // In the first case the indexes run 5, 2, 5, 2. The third discount is the first to repeat one,
  // so 5 is reported; checking after a sort by index would report 2. The last case does the same
  // across the two lists, where the first surcharge clashes with the second discount.
  const std::vector<Case> cases = {
      {"later pair of a lower index",
       {OrderDiscountOf("d1", 5, "fixed", 1), OrderDiscountOf("d2", 2, "fixed", 1), OrderDiscountOf("d3", 5, "fixed", 1),
        OrderDiscountOf("d4", 2, "fixed", 1)},
       {},
       "duplicate application_index 5 between discount:d1 and discount"},
      {"three claims name the first",
       {OrderDiscountOf("d1", 4, "fixed", 1), OrderDiscountOf("d2", 4, "fixed", 1), OrderDiscountOf("d3", 4, "fixed", 1)},
       {},
       "duplicate application_index 4 between discount:d1 and discount"},
      {"duplicate before a non-positive index",
       {OrderDiscountOf("d1", 3, "fixed", 1), OrderDiscountOf("d2", 3, "fixed", 1)},
       {SurchargeOf("s", 0, "fixed", 1)},
       "duplicate application_index 3 between discount:d1 and discount"},
      {"non-positive index before a duplicate",
       {OrderDiscountOf("d1", -1, "fixed", 1), OrderDiscountOf("d2", 3, "fixed", 1)},
       {SurchargeOf("s", 3, "fixed", 1)},
       "application_index must be positive"},
      {"surcharge pair after a discount pair of a higher index",
       {OrderDiscountOf("d1", 9, "fixed", 1), OrderDiscountOf("d2", 9, "fixed", 1)},
       {SurchargeOf("s1", 1, "fixed", 1), SurchargeOf("s2", 1, "fixed", 1)},
       "duplicate application_index 9 between discount:d1 and discount"},
      {"surcharge clashing with the second of two discounts",
       {OrderDiscountOf("d1", 7, "fixed", 1), OrderDiscountOf("d2", 8, "fixed", 1)},
       {SurchargeOf("s1", 8, "fixed", 1), SurchargeOf("s2", 7, "fixed", 1)},
       "duplicate application_index 8 between discount:d2 and surcharge"},
  };
  // Compares the full message, so naming the wrong earlier claim fails as surely as the wrong
  // index.
  for (const Case& c : cases) {
    auto input = InputOf({Amount("a", 100)});
    input.Discounts = c.discounts;
    input.Surcharges = c.surcharges;
    EXPECT_TRUE(FailsWith(Price(input), c.detail)) << c.name;
  }
}

TEST(OrderedModifiers, DiscountAndAdjustmentErrors) {
  struct Case {
    const char* name;
    OrderDiscount discount;
    const char* detail;
  };
  auto no_line = LineDiscountOf("d", "a", 1, "fixed", 1);
  // A blank target has its own message, apart from a target that is given but not found.
  no_line.OrderLineID = " ";
  auto trimmed_target = LineDiscountOf("d", " a", 1, "fixed", 1);  // the lookup is exact
  auto scope = OrderDiscountOf("d", 1, "fixed", 1);
  // Scopes are matched exactly, so a capital letter makes this one unknown.
  scope.Scope = "Order";
  // The unknown line is given an amount of 0 to show that the target is looked up even when
  // nothing would be taken off.
  const Case cases[] = {
      {"blank target", no_line, "line discount requires order_line_id"},
      {"unknown line, even for 0", LineDiscountOf("d", "zz", 1, "fixed", 0), "line discount target is not in order"},
      {"untrimmed target", trimmed_target, "line discount target is not in order"},
      {"scope in other letter case", scope, "unsupported discount scope"},
      {"negative fixed amount", OrderDiscountOf("d", 1, "fixed", -1), "fixed adjustment amount must be non-negative"},
      {"negative percentage", OrderDiscountOf("d", 1, "percentage", -1),
       "percentage basis points must be non-negative"},
      {"unknown amount kind", OrderDiscountOf("d", 1, "ratio", 1), "unsupported adjustment amount kind"},
  };
  for (const auto& c : cases) {
    auto input = InputOf({Amount("a", 100)});
    input.Discounts = {c.discount};
    EXPECT_TRUE(FailsWith(Price(input), c.detail)) << c.name;
  }
}

// ---- Pinned allocations ---------------------------------------------------------------------------

TEST(PinnedAllocations, OrderDiscountPinsHoldOnlyWhileEveryLineKeepsItsSubtotal) {
  // A pin holds a line id, the line subtotal it was made for and the share to reuse. With both
  // subtotals unchanged the shares 100 and 50 stand, and the 20 % rate is not applied. The padded
  // " a " still finds its line.
  auto input = InputOf({Amount("a", 1000), Amount("b", 500)});
  input.Discounts = {OrderDiscountOf("d", 1, "percentage", 2000)};  // 20 % would be 300
  input.Discounts[0].PinnedAllocations = {{" a ", 1000, 100}, {"b", 500, 50}};
  auto result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Discounts[0].AmountMinor, 150);
  EXPECT_EQ(AllocationAmounts(result->Discounts[0].Allocations), (Alloc{100, 50}));

  // Line b changes quantity: the whole discount is computed afresh over both lines.
  input.Lines[1] = Line("b", 2, 500);
  result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  // 20 % of 1000 + 1000. Line "a" does not keep its pinned 100, although its own subtotal is
  // unchanged: the pins are used together or not at all.
  EXPECT_EQ(result->Discounts[0].AmountMinor, 400);
  EXPECT_EQ(AllocationAmounts(result->Discounts[0].Allocations), (Alloc{200, 200}));

  // A third line makes the two pins unusable as well.
  input.Lines[1] = Amount("b", 500);
  input.Lines.push_back(Amount("c", 500));
  result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  // The three lines add up to 2000, and 20 % of that is again 400.
  EXPECT_EQ(result->Discounts[0].AmountMinor, 400);

  // Pins that no longer fit are not an error, whatever is wrong with them.
  const std::vector<std::vector<PinnedAllocation>> unusable = {
      {{"a", 1000, 100}},                                       // a line without its pin
      {{"a", 1000, 100}, {"a", 1000, 50}, {"c", 500, 0}},        // a repeated pin
      {{"a", 1000, 100}, {"b", 500, -1}, {"c", 500, 0}},         // a negative share
      {{"a", 1000, 100}, {" ", 500, 50}, {"c", 500, 0}},         // a blank line id
      {{"a", 1000, 1001}, {"b", 500, 0}, {"c", 500, 0}},         // above the line's amount
  };
  // Each list is tried on the same three lines, so 400 shows that the pins were dropped as a whole
  // and the percentage was used.
  for (const auto& pins : unusable) {
    input.Discounts[0].PinnedAllocations = pins;
    result = Price(input);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Discounts[0].AmountMinor, 400);
  }
}

TEST(PinnedAllocations, LineDiscountAndSurchargePins) {
  auto input = InputOf({Amount("a", 1000), Amount("b", 500)});
  input.Discounts = {LineDiscountOf("d", "a", 1, "percentage", 1000)};
  input.Discounts[0].PinnedAllocations = {{"a", 1000, 70}};
  // The rate alone would give 100, so 70 can only come from the pin.
  EXPECT_EQ(Price(input).value().Discounts[0].AmountMinor, 70);
  // Two pins on a line discount, or one above the line's amount: computed afresh.
  input.Discounts[0].PinnedAllocations = {{"a", 1000, 70}, {"b", 500, 0}};
  EXPECT_EQ(Price(input).value().Discounts[0].AmountMinor, 100);
  input.Discounts[0].PinnedAllocations = {{"a", 1000, 1001}};
  EXPECT_EQ(Price(input).value().Discounts[0].AmountMinor, 100);
  // The pin was made for a subtotal of 999 and the line now has 1000: a difference of one unit is
  // enough to drop it.
  input.Discounts[0].PinnedAllocations = {{"a", 999, 70}};
  EXPECT_EQ(Price(input).value().Discounts[0].AmountMinor, 100);

  // Surcharge pins are not compared with the lines' amounts.
  input.Discounts = {};
  input.Surcharges = {SurchargeOf("s", 1, "percentage", 1000)};
  // The 5000 pinned to "a" is five times that line's amount. A discount pin like it would be
  // dropped, but a surcharge may exceed its base, so it is kept.
  input.Surcharges[0].PinnedAllocations = {{"a", 1000, 5000}, {"b", 500, 1}};
  auto result = Price(input);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Surcharges[0].AmountMinor, 5001);
  // 1500 for the lines plus the pinned 5000 + 1; the 10 % rate would have added only 150.
  EXPECT_EQ(result->GrandTotalMinor, 6501);
}

// ---- Taxes ----------------------------------------------------------------------------------------

struct TaxCase {
  const char* name;
  std::vector<TaxRule> rules;
  // The total counts inclusive and exclusive taxes alike, while the added part counts only what is
  // charged on top of the price.
  std::int64_t tax_total, tax_added;
  std::vector<std::int64_t> bases, amounts;  // per component, in application order
};

TEST(ExclusiveTaxes, RulesOnOneLine) {
  // A compound rule taxes the base plus the exclusive taxes already applied. With the 10 % rule
  // first, 5 % falls on 1000 + 100 and gives 55; running first itself, it sees 1000 and gives 50.
  // An inclusive 25 % is 1000 × 2500 / 12500 = 200 and leaves the next base at 1000. At equal
  // priority "m" runs before "z", so "z" taxes 1050.
  const TaxCase cases[] = {
      {"exclusive 20 %", {PercentRule("r", "exclusive", 2000)}, 200, 200, {1000}, {200}},
      {"inclusive 20 % is only reported", {PercentRule("r", "inclusive", 2000)}, 167, 0, {1000}, {167}},
      {"compound after a simple rule",
       {PercentRule("b", "exclusive", 500, 2, true), PercentRule("a", "exclusive", 1000, 1)},
       155, 155, {1000, 1100}, {100, 55}},
      {"compound rule first",
       {PercentRule("b", "exclusive", 500, 0, true), PercentRule("a", "exclusive", 1000, 1)},
       150, 150, {1000, 1000}, {50, 100}},
      {"inclusive taxes stay out of the compound base",
       {PercentRule("i", "inclusive", 2500, 1), PercentRule("c", "exclusive", 1000, 2, true)},
       300, 100, {1000, 1000}, {200, 100}},
      {"equal priority runs by rule id",
       {PercentRule("z", "exclusive", 1000, 1, true), PercentRule("m", "exclusive", 500, 1)},
       155, 155, {1000, 1050}, {50, 105}},
      {"fixed exclusive per unit", {FixedRule("f", "exclusive", 50)}, 50, 50, {1000}, {50}},
  };
  for (const auto& c : cases) {
    auto input = InputOf({Amount("a", 1000, "vat")});
    AddProfile(input, "vat", c.rules);
    auto result = Price(input);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message();
    EXPECT_EQ(result->TaxTotalMinor, c.tax_total) << c.name;
    EXPECT_EQ(result->TaxAddedTotalMinor, c.tax_added) << c.name;
    EXPECT_EQ(result->Lines[0].TotalMinor, 1000 + c.tax_added) << c.name;
    EXPECT_EQ(result->GrandTotalMinor, 1000 + c.tax_added) << c.name;
    // Checked before the loop, which reads the components by position.
    ASSERT_EQ(result->Taxes.size(), c.bases.size()) << c.name;
    for (std::size_t i = 0; i < c.bases.size(); ++i) {
      EXPECT_EQ(result->Taxes[i].TaxableBaseMinor, c.bases[i]) << c.name << " component " << i;
      EXPECT_EQ(result->Taxes[i].TaxAmountMinor, c.amounts[i]) << c.name << " component " << i;
    }
  }
}

TEST(ExclusiveTaxes, InclusiveRuleOnATaxInclusivePrice) {
  auto input = InputOf({Amount("a", 1200, "vat")});
  AddProfile(input, "vat", {PercentRule("r", "inclusive", 2000)});
  auto result = Price(input).value();
  // 1200 × 2000 / 12000 is 200 already contained in the price, so the line total stays at 1200.
  EXPECT_EQ(result.TaxTotalMinor, 200);
  EXPECT_EQ(result.Lines[0].TaxAddedMinor, 0);
  EXPECT_EQ(result.Lines[0].TotalMinor, 1200);
}

TEST(ExclusiveTaxes, FixedRulesAndMoments) {
  auto rule = FixedRule("f", "exclusive", 50);
  // 50 for each of 3 units. The base of 0 shows that a fixed exclusive tax is neither scaled nor
  // capped by it.
  EXPECT_EQ(taxAmount(0, 3, rule).value(), 150);  // whatever the base
  rule.Mode = "inclusive";
  EXPECT_EQ(taxAmount(100, 3, rule).value(), 100);  // never above the amount that contains it
  EXPECT_EQ(taxAmount(1000, 3, rule).value(), 150);

  // A line of 3 × 40 discounted to 100: fixed inclusive 50 per unit is capped at 100.
  auto input = InputOf({Line("a", 3, 40, "vat")});
  // The cap applies to the discounted amount: 3 × 50 would be 150, but only 120 - 20 = 100 is left
  // to contain the tax.
  input.Discounts = {LineDiscountOf("d", "a", 1, "fixed", 20)};
  AddProfile(input, "vat", {FixedRule("f", "inclusive", 50)});
  EXPECT_EQ(Price(input).value().TaxTotalMinor, 100);

  // Moments: before discounts taxes the subtotal; empty and final total tax the discounted amount.
  input = InputOf({Amount("a", 1000, "vat")});
  input.Discounts = {LineDiscountOf("d", "a", 1, "fixed", 200)};
  auto before = PercentRule("b", "exclusive", 1000, 1);
  before.CalculationMoment = "before_discounts_surcharges";
  auto empty = PercentRule("e", "exclusive", 1000, 2);
  auto final_total = PercentRule("f", "exclusive", 1000, 3);
  final_total.CalculationMoment = "final_order_total";
  auto after = PercentRule("g", "exclusive", 1000, 4);
  after.CalculationMoment = "after_discounts_surcharges";
  // The priorities 1 to 4 fix the order of the components, which the checks below read by
  // position.
  AddProfile(input, "vat", {before, empty, final_total, after});
  auto result = Price(input).value();
  ASSERT_EQ(result.Taxes.size(), 4u);
  EXPECT_EQ(result.Taxes[0].TaxableBaseMinor, 1000);
  EXPECT_EQ(result.Taxes[1].TaxableBaseMinor, 800);
  EXPECT_EQ(result.Taxes[2].TaxableBaseMinor, 800);
  EXPECT_EQ(result.Taxes[3].TaxableBaseMinor, 800);
  // The discounted 800, then 10 % of the full 1000 once and 10 % of 800 three times, 1140 in all.
  EXPECT_EQ(result.GrandTotalMinor, 800 + 100 + 80 * 3);
}

TEST(ExclusiveTaxes, ProfilesThatDoNotApply) {
  struct Case {
    const char* name;
    std::optional<std::string> profile_id;
    bool active, exempt;
  } cases[] = {
      {"exempt", "vat", true, true},
      {"inactive", "vat", false, false},
      {"unknown profile", "other", true, false},
      {"blank profile id", " ", true, false},
      {"no profile id", std::nullopt, true, false},
  };
  // None of these is an error: the line is priced untaxed. That includes an id with no matching
  // profile, so a mistyped id shows up as missing tax and not as a failure.
  for (const auto& c : cases) {
    auto input = InputOf({Amount("a", 1000, c.profile_id)});
    AddProfile(input, "vat", {PercentRule("r", "exclusive", 2000)}, c.active, c.exempt);
    auto result = Price(input);
    ASSERT_TRUE(result) << c.name;
    EXPECT_TRUE(result->Taxes.empty()) << c.name;
    EXPECT_EQ(result->GrandTotalMinor, 1000) << c.name;
  }

  // A blank-padded profile id finds the trimmed profile, and the component carries the trimmed id.
  auto input = InputOf({Amount("a", 1000, " vat ")});
  AddProfile(input, "vat", {PercentRule("r", "exclusive", 2000)});
  auto result = Price(input).value();
  ASSERT_EQ(result.Taxes.size(), 1u);
  // The result line keeps its padded id as given, so the two ids may differ in blanks.
  EXPECT_EQ(result.Taxes[0].TaxProfileID, "vat");
  EXPECT_EQ(result.Taxes[0].OrderLineID, "a");
  EXPECT_EQ(result.Taxes[0].Name, "tax r");
}

TEST(ExclusiveTaxes, UnsupportedRulesFailOnlyWhenTheyApply) {
  auto input = InputOf({Amount("a", 1000, "vat")});
  auto odd = PercentRule("r", "exclusive", 2000);
  odd.Kind = "ratio";
  // An inactive rule is skipped before its kind is looked at, so the unknown kind does no harm
  // until the rule is switched on.
  odd.Active = false;
  AddProfile(input, "vat", {odd});
  EXPECT_TRUE(Price(input).has_value());
  input.TaxRules["vat"][0].Active = true;
  EXPECT_TRUE(FailsWith(Price(input), "unsupported tax rule kind"));
  // The exemption is decided before the rules are read, which hides the same faulty rule while it
  // is still active.
  input.TaxProfiles["vat"].TaxExempt = true;
  EXPECT_TRUE(Price(input).has_value());

  struct Case {
    const char* name;
    TaxRule rule;
    const char* detail;
  };
  auto mode = PercentRule("r", "added", 2000);
  auto moment = PercentRule("r", "exclusive", 2000);
  moment.CalculationMoment = "at_checkout";
  auto negative_fixed = FixedRule("f", "exclusive", -1);
  auto huge_fixed = FixedRule("f", "exclusive", kMax);
  const Case cases[] = {
      {"unknown mode", mode, "unsupported tax mode"},
      {"unknown moment", moment, "unsupported tax calculation moment"},
      {"negative fixed amount", negative_fixed, "fixed tax amount must be non-negative"},
      {"fixed product overflow", huge_fixed, "fixed tax overflow"},
      {"negative rate", PercentRule("r", "exclusive", -5), "percentage basis points must be non-negative"},
  };
  for (const auto& c : cases) {
    // Two units are needed for the overflow case: kMax per unit fits for a single unit, and only
    // the multiplication by 2 leaves the range.
    auto line_input = InputOf({Line("a", 2, 500, "vat")});
    AddProfile(line_input, "vat", {c.rule});
    EXPECT_TRUE(FailsWith(Price(line_input), c.detail)) << c.name;
  }
}

}  // namespace norva::pricing::calculator_test
