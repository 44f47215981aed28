#include "backend/sales/order/domain/order_json.h"

#include <gtest/gtest.h>

#include "backend/platform/shared/envelope_json.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"
#include "common/platform/json/member_writer.h"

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

// The event form is written member by member: its bytes are the JSON writer's for an order with every
// part filled, whatever its texts hold.
TEST(OrderJSON, TheEventFormOfAFullOrderIsTheWritersText) {
  const Time at = ParseRFC3339("2024-05-01T09:40:00.125Z").value();
  const std::string texts[] = {"Green tea", "", "Чай ☕", "fish & <chips>", "the \"best\"", "a\\b\tc\x01",
                               "x\x7f\xff y"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Order order{.ID = "o-1", .EdgeOrderID = "e-1", .RestaurantID = "rest-1", .Status = kOrderClosed,
                .TableName = text, .Version = 7, .SourceOrderID = "o-0", .GuestTransferAllowed = false,
                .CloseReason = text, .GuestCount = 2, .VisitID = "v-1", .CurrencyCode = "RUB",
                .ExternalPricingJSON = RawJSON{R"({"b": 1, "a": "x<y"})"}, .Subtotal = 900, .Total = 990,
                .OpenedAt = at, .ClosedAt = at, .CreatedAt = at, .UpdatedAt = at};
    order.Lines = {OrderLine{.ID = "l-1", .OrderID = "o-1", .MenuItemID = "mi-1", .CatalogItemID = "ci-1",
                             .CategoryID = "cat-1", .Name = text, .Quantity = 2, .UnitPrice = 400, .TotalPrice = 900,
                             .CurrencyCode = "RUB", .TaxProfileID = "tp-1",
                             .ModifierSnapshotJSON = RawJSON{R"([{"name":"Big"}])"},
                             .TaxSnapshotJSON = RawJSON{R"({"rate": 1.50})"}, .ProblemCode = text,
                             .Comment = text,
                             .Modifiers = {LineModifier{.ID = "m-1", .OrderLineID = "l-1", .Name = text,
                                                        .Quantity = 1, .UnitPrice = 100, .TotalPrice = 100}},
                             .Status = kLineActive, .OrderGuestID = "g-1", .CreatedAt = at, .UpdatedAt = at},
                   OrderLine{.ID = "l-2", .OrderID = "o-1", .Name = "Tea", .Status = kLineVoided}};
    order.Guests = {OrderGuest{.ID = "g-1", .OrderID = "o-1", .SequenceNo = 1, .GuestProfileID = "gp-1",
                               .DisplayLabel = text, .CreatedAt = at}};
    order.Check = checkout::Check{.ID = "c-1", .OrderID = "o-1", .Status = "closed", .Total = 990,
                                  .BusinessDateLocal = "2024-05-01", .ClosedAt = at, .PrintConfirmedAt = at,
                                  .NumberingScope = text, .Snapshot = RawJSON{R"({"lines":[]})"}};
    order.PaymentDraftState = checkout::OrderPaymentDraftState{
        .OrderID = "o-1", .Drafts = {{.ID = "pd-1", .Method = text, .Amount = 500}}, .CreatedAt = at};
    const std::string expected = shared::EncodePayload(order).Text;
    EXPECT_EQ(EncodeOrderEventJSON(order).Text, expected);
  }
  Order empty;
  const std::string expected = shared::EncodePayload(empty).Text;
  EXPECT_EQ(EncodeOrderEventJSON(empty).Text, expected);
}

// Raw JSON members are written as the codec writes them: the value the text holds, compacted, or null
// for text that holds none.
TEST(OrderJSON, RawJSONIsWrittenAsTheCodecWritesIt) {
  const std::string texts[] = {"",
                               "null",
                               R"([{"name":"Big"}])",
                               R"({"b": 1, "a": "x<y"})",
                               R"({"a":"\u003cb\u003e","n":-3,"t":true})",
                               R"({"a":"<b>"})",
                               R"({"rate": 1.50})",
                               R"({"a":1,"a":2})",
                               "not json",
                               R"({"a":1} trailing)",
                               "\"Чай\""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const RawJSON raw{text};
    EXPECT_EQ(json::WriteText(raw), json::Dump(json::Codec<RawJSON>::Encode(raw)));
    EXPECT_EQ(json::WriteText(std::vector<RawJSON>{raw, raw}), json::EncodeText(std::vector<RawJSON>{raw, raw}));
  }
}

// Times are written as the codec writes them, also when the same time comes again after another one.
TEST(OrderJSON, TimesAreWrittenAsTheCodecWritesThem) {
  const Time a = ParseRFC3339("2024-05-01T09:40:00.125Z").value();
  const Time b = ParseRFC3339("2024-05-01T09:40:00Z").value();
  const Time c = ParseRFC3339("1999-12-31T23:59:59.999999999Z").value();
  const std::vector<Time> times{a, a, b, a, Time{}, b, b, c, Time{}, a};
  EXPECT_EQ(json::WriteText(times), json::EncodeText(times));
  const OrderGuest guest{.ID = "g-1", .CreatedAt = a, .UpdatedAt = b};
  const std::vector<OrderGuest> guests{guest, guest};
  EXPECT_EQ(json::WriteText(guests), json::EncodeText(guests));
}

}  // namespace norva::order::order_json_test
