#include "backend/sales/order/domain/order_json.h"

#include <gtest/gtest.h>

#include "backend/platform/shared/envelope_json.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"

namespace norva::order::order_json_test {

MenuContext Menu() {
  MenuContext menu;
  menu.Items["mi-b"] = menu::MenuItem{.ID = "mi-b", .CatalogItemID = "ci-b", .Name = "Fish & <chips>", .Price = 900,
                                      .Currency = "RUB", .TaxProfileID = "tp-1", .Active = true};
  menu.Items["mi-\"a\""] = menu::MenuItem{
      .ID = "mi-\"a\"", .CatalogItemID = "ci-a", .Name = "Soup", .Price = 500, .Currency = "RUB",
      .ModifierGroups = {{.ID = "g-1", .Name = "Size", .MaxCount = 1, .Active = true,
                          .Options = {{.ID = "o-1", .ModifierGroupID = "g-1", .Name = "Big", .PriceMinor = 50}}}}};
  return menu;
}

// The item-by-item writer gives the JSON writer's own text of the whole document.
TEST(OrderJSON, TheMenuContextIsTheWritersText) {
  for (const MenuContext& menu : {MenuContext{}, Menu()}) {
    EXPECT_EQ(EncodeMenuContext(menu).Text, shared::EncodePayload(menu).Text);
  }
}

// The event form is the record's own JSON text without the two contexts, whatever they hold; the
// revisions that name the frozen state stay, and the order is left as it was.
TEST(OrderJSON, TheEventFormLeavesTheContextsOutAndKeepsTheRevisions) {
  TaxContext taxes;
  taxes.Profiles["tp-1"] = pricing::TaxProfile{.ID = "tp-1", .Name = "VAT <10>"};
  Order base{.ID = "o-1", .EdgeOrderID = "e-1", .RestaurantID = "rest-1", .Status = kOrderOpen, .TableName = "T1",
             .Version = 1, .MenuRevision = 12, .PricingRevision = 4, .CurrencyCode = "RUB",
             .Guests = {OrderGuest{.ID = "g-1", .OrderID = "o-1", .SequenceNo = 1}}};
  Order bare = base;
  const std::string expected = shared::EncodePayload(bare).Text;
  struct Case {
    std::string name;
    RawJSON menu;
    RawJSON taxes;
  };
  const Case cases[] = {
      {"both contexts", EncodeMenuContext(Menu()), EncodeTaxContext(taxes)},
      {"no contexts", RawJSON{}, RawJSON{}},
      {"the tax context alone", RawJSON{}, EncodeTaxContext(taxes)},
      {"empty documents", EncodeMenuContext({}), EncodeTaxContext({})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Order order = base;
    order.MenuContextJSON = c.menu;
    order.TaxContextJSON = c.taxes;
    const Order before = order;
    const std::string text = EncodeOrderEventJSON(order).Text;
    EXPECT_EQ(text, expected);
    EXPECT_EQ(text.find("context_json"), std::string::npos);
    EXPECT_NE(text.find(R"("menu_revision":12,"pricing_revision":4)"), std::string::npos);
    EXPECT_EQ(order, before);
  }
}

}  // namespace norva::order::order_json_test
