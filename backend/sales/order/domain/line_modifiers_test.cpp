/*
 * Pins down how modifier selections are priced, refused and compared, and how line totals are
 * summed. Most pricing tests start from one soup item whose groups differ in their limits, and
 * tables of cases then vary the selection or the item. Refusals are checked by kind and by full
 * message, because many of them share one kind and only the text tells which rule was hit. The
 * overflow cases sit at the edge of the 64-bit range.
 */
#include "backend/sales/order/domain/line_modifiers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"

namespace norva::order::line_modifiers_test {

using namespace domainerror;

// The group id is stored on the option as well, but the pricing code finds an option through the
// group that lists it.
menu::ModifierOptionView Option(std::string group, std::string id, std::string name, std::int64_t price,
                                bool active = true) {
  return {.ID = std::move(id), .ModifierGroupID = std::move(group), .Name = std::move(name), .PriceMinor = price,
          .Active = active};
}

// A soup with an optional size group of at most 2 units (whose "big" option is listed first inactive,
// then active) and an active bread group that needs 2 units.
menu::MenuItem Soup() {
  // The two o-big options differ in name and price, 10 against 50, so a result shows which one was
  // picked. The size group has no minimum and may be left out, while bread has no maximum and may
  // be chosen in large quantities.
  return menu::MenuItem{
      .ID = "mi-soup",
      .Name = "Soup",
      .Price = 500,
      .ModifierGroups = {{.ID = "g-size", .Name = "Size", .MaxCount = 2, .Active = true,
                          .Options = {Option("g-size", "o-big", "Old big", 10, false),
                                      Option("g-size", "o-big", "Big", 50), Option("g-size", "o-small", "Small", 0)}},
                         {.ID = "g-bread", .Name = "Bread", .MinCount = 2, .Active = true,
                          .Options = {Option("g-bread", "o-rye", "Rye", 30)}}}};
}

TEST(LineModifiers, SelectionsArePricedFromTheFrozenItemUnderTheGroupRules) {
  struct Case {
    std::string name;
    std::vector<SelectedModifierCommand> selection;
    std::string refusal;  // empty: accepted
    std::int64_t total = 0;
  };
  // The accepted totals are 2 x 50 + 2 x 30 = 160 and 30 + 30 = 60. Where a case targets the size
  // group's maximum, bread is given its 2 units so that its minimum cannot be the reason for
  // refusal. The last quantity fits in 64 bits as a count, but multiplied by the rye price of 30
  // it is about three times the largest value, so the refusal comes from the entry's product.
  const Case cases[] = {
      {"max 2 takes one entry of 2", {{"g-size", "o-big", 2}, {"g-bread", "o-rye", 2}}, "", 160},
      {"max 2 refuses one entry of 3", {{"g-size", "o-big", 3}, {"g-bread", "o-rye", 2}},
       "modifier group max_count exceeded"},
      {"max 2 refuses 2 + 2", {{"g-size", "o-big", 2}, {"g-size", "o-small", 2}, {"g-bread", "o-rye", 2}},
       "modifier group max_count exceeded"},
      {"min 2 is not met by one unit", {{"g-bread", "o-rye", 1}}, "required modifier group is missing"},
      {"min 2 is met by two entries of one", {{"g-bread", " o-rye ", 1}, {" g-bread", "o-rye", 1}}, "", 60},
      {"nothing chosen for a group with a minimum", {}, "required modifier group is missing"},
      {"a blank option", {{"g-bread", " ", 2}}, "selected modifier group, option and positive quantity are required"},
      {"quantity 0", {{"g-bread", "o-rye", 0}}, "selected modifier group, option and positive quantity are required"},
      {"an unknown group", {{"g-sauce", "o-rye", 2}}, "selected modifier group is not in order menu context"},
      {"an option under another group's id", {{"g-bread", "o-big", 2}},
       "selected modifier option is not in order menu context"},
      {"an entry past the 64-bit range", {{"g-bread", "o-rye", std::numeric_limits<std::int64_t>::max() / 10}},
       "line total overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = BuildSelectedModifiersFromContext(Soup(), c.selection);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(built);
      EXPECT_TRUE(Is(built.error(), kErrInvalidDomainOperation));
      // The error kind supplies the prefix, and the table holds only the part that names the
      // broken rule.
      EXPECT_EQ(built.error().message(), "invalid domain operation: " + c.refusal);
      continue;
    }
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->Total, c.total);
    // One line modifier comes out per entry, even when two entries name the same group and option,
    // so they are not merged.
    ASSERT_EQ(built->Modifiers.size(), c.selection.size());
  }
}

TEST(LineModifiers, TheActiveOptionOfAnIDIsTakenTrimmedWithItsNameAndPrice) {
  // The blanks around the ids are there to show that matching works on trimmed text and that the
  // trimmed form is what gets stored.
  auto built = BuildSelectedModifiersFromContext(Soup(), {{" g-size ", " o-big ", 2}, {"g-bread", "o-rye", 2}});
  ASSERT_TRUE(built) << built.error().message();
  // Modifiers keep the order of the selection, so the first one is the size entry.
  const LineModifier& big = built->Modifiers[0];
  EXPECT_EQ(big.ModifierGroupID, "g-size");
  EXPECT_EQ(big.ModifierOptionID, "o-big");
  EXPECT_EQ(big.Name, "Big");
  // 50 is the active option's price. Stopping at the first o-big in the list would have met the
  // inactive one at 10.
  EXPECT_EQ(big.UnitPrice, 50);
  // The unit price stays per unit while the total covers the entry: 2 x 50 = 100.
  EXPECT_EQ(big.TotalPrice, 100);
  EXPECT_TRUE(big.ID.empty());
  EXPECT_TRUE(big.OrderLineID.empty());
}

TEST(LineModifiers, AnInactiveRequiredGroupRefusesEverySelection) {
  menu::MenuItem item = Soup();
  // Bread's minimum is lifted so that the inactive sauce group is the only thing left that can
  // refuse a selection.
  item.ModifierGroups[1].MinCount = 0;
  item.ModifierGroups.push_back({.ID = "g-sauce", .Name = "Sauce", .Required = true, .Active = false,
                                 .Options = {Option("g-sauce", "o-red", "Red", 20)}});
  // An empty selection and a non-empty one are checked by different code in the builder, and both
  // must count the inactive group's requirement.
  for (const std::vector<SelectedModifierCommand>& selection :
       {std::vector<SelectedModifierCommand>{}, {{"g-size", "o-small", 1}}}) {
    auto built = BuildSelectedModifiersFromContext(item, selection);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "invalid domain operation: required modifier group is missing");
  }
  // Choosing from the inactive group does not help: the entry itself is refused first, hence the
  // other message.
  auto chosen = BuildSelectedModifiersFromContext(item, {{"g-sauce", "o-red", 1}});
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message(), "invalid domain operation: selected modifier group is not in order menu context");

  // With the sauce group gone nothing is demanded any more, so the same empty selection is
  // accepted. This ties the earlier refusals to that group.
  item.ModifierGroups.pop_back();
  auto none = BuildSelectedModifiersFromContext(item, {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Modifiers.empty());
  EXPECT_EQ(none->Total, 0);
}

TEST(LineModifiers, SameSelectionCountsEntriesAndUnitsPerOption) {
  // Prices and names stay at their defaults, since the comparison looks only at group, option and
  // quantity.
  auto m = [](std::string group, std::string option, std::int64_t quantity) {
    return LineModifier{.ModifierGroupID = std::move(group), .ModifierOptionID = std::move(option),
                        .Quantity = quantity};
  };
  struct Case {
    std::string name;
    std::vector<LineModifier> existing, selection;
    bool same;
  };
  // The [A x1, A x1] case has as many entries as its counterpart and the same two units of A, so
  // only the unmatched B shows the difference. In the case after it the entry counts agree and
  // just the units differ.
  const Case cases[] = {
      {"no modifiers on either", {}, {}, true},
      {"the same entries in another order", {m("g", "a", 1), m("g", "b", 2)}, {m("g", "b", 2), m("g", "a", 1)}, true},
      {"[A x2] against [A x1, A x1]", {m("g", "a", 2)}, {m("g", "a", 1), m("g", "a", 1)}, false},
      {"[A x1, A x1] against [A x2, B x1]", {m("g", "a", 1), m("g", "a", 1)}, {m("g", "a", 2), m("g", "b", 1)},
       false},
      {"another quantity", {m("g", "a", 1)}, {m("g", "a", 2)}, false},
      {"another group of the option", {m("g", "a", 1)}, {m("h", "a", 1)}, false},
      {"ids compare exactly", {m("g", "a", 1)}, {m("g", "A", 1)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SameModifierSelection(c.existing, c.selection), c.same);
  }
}

TEST(LineModifiers, LineTotalsCountModifiersOnceAndRefuseOverflow) {
  // 500 x 3 + 50 = 1550. Charging the modifiers per unit would give 1650.
  EXPECT_EQ(LineTotal(500, 3, 50).value(), 1550);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // The first case fails in the product, as half the maximum plus 1, doubled, is one past the
  // range. The second has a product that just fits and fails when the modifier total of 1 is
  // added.
  for (auto [unit, quantity, modifiers] : {std::tuple{kMax / 2 + 1, std::int64_t{2}, std::int64_t{0}},
                                           std::tuple{kMax, std::int64_t{1}, std::int64_t{1}}}) {
    auto total = LineTotal(unit, quantity, modifiers);
    ASSERT_FALSE(total);
    EXPECT_TRUE(Is(total.error(), kErrInvalidDomainOperation));
    EXPECT_EQ(total.error().message(), "invalid domain operation: line total overflow");
  }
  EXPECT_EQ(ModifierTotal({{.TotalPrice = 30}, {.TotalPrice = 20}}).value(), 50);
  // The same limit applies when only modifier totals are summed, before any unit price is
  // involved.
  EXPECT_FALSE(ModifierTotal({{.TotalPrice = kMax}, {.TotalPrice = 1}}));
}

}  // namespace norva::order::line_modifiers_test
