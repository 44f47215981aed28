// Taking one item out of an order's frozen menu without decoding the rest of it.

#include <gtest/gtest.h>

#include <string>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/domain/menu_context.h"

namespace norva::order::menu_context_test {

menu::MenuItem Item(std::string id, std::string name) {
  menu::MenuItem item;
  item.ID = std::move(id);
  item.Name = std::move(name);
  item.Price = 100;
  return item;
}

TEST(MenuContextTest, TheItemAskedForIsFoundAmongTheOthers) {
  MenuContext context;
  // Names with braces, brackets, commas and quotes, and an id the writer escapes.
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"mi-a", "A {x}, [y]"}, {"mi-b", "B \"quoted\" \\ \"mi-c\":{"}, {"mi-c", "C"}, {"mi-<d>", "D"}}) {
    context.Items.emplace(id, Item(id, name));
  }
  Order order;
  order.MenuContextJSON = EncodeMenuContext(context);
  for (const auto& [id, item] : context.Items) {
    auto found = MenuItemFromOrderContext(order, id);
    ASSERT_TRUE(found) << id << ": " << found.error().message();
    EXPECT_EQ(found->ID, id);
    EXPECT_EQ(found->Name, item.Name);
  }
  auto absent = MenuItemFromOrderContext(order, "mi-z");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(Is(absent.error(), kErrMenuItemNotInOrderContext));
  EXPECT_FALSE(MenuItemFromOrderContext(order, "mi-a "));  // ids are compared exactly

  // Other top-level keys before the items are stepped over.
  order.MenuContextJSON = RawJSON{R"({"version":{"n":[1,2]},"items":{"mi-a":{"id":"mi-a","name":"A"}}})"};
  auto after_other = MenuItemFromOrderContext(order, "mi-a");
  ASSERT_TRUE(after_other) << after_other.error().message();
  EXPECT_EQ(after_other->Name, "A");
  order.MenuContextJSON = RawJSON{R"({"items":{}})"};
  EXPECT_TRUE(Is(MenuItemFromOrderContext(order, "mi-a").error(), kErrMenuItemNotInOrderContext));
}

TEST(MenuContextTest, AnUnreadableDocumentIsRefused) {
  Order order;
  for (const char* text : {"[1]", "{\"items\":{\"mi-a\":{\"id\":\"mi-a\"", "{\"items\":", "not json",
                           "{\"items\":{\"mi-a\":[1,2}}}", "{\"items\":{\"mi-a\":{\"id\":7}}}"}) {
    order.MenuContextJSON = RawJSON{text};
    auto item = MenuItemFromOrderContext(order, "mi-a");
    ASSERT_FALSE(item) << text;
    EXPECT_EQ(item.error().message(), "domain invariant violation: stored order menu context is invalid") << text;
  }
  order.MenuContextJSON = RawJSON{};
  EXPECT_FALSE(MenuItemFromOrderContext(order, "mi-a"));
}

}  // namespace norva::order::menu_context_test
