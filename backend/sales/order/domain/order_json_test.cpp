/*
 * Holds the member-by-member JSON writer to the bytes of the JSON writer it stands in for: each
 * test encodes the same value both ways and compares the texts. The expected side goes through
 * shared::EncodePayload, or through json::Encode or a codec and then json::Dump, and the other
 * side through the order encoders or json::WriteText. The inputs go from empty values to orders
 * with their parts filled, and on to stored documents that are spaced, unsorted, cut short or not
 * JSON at all. The event encoder borrows from the order it is given, so the tests also compare
 * that order before and after the call.
 */
#include "backend/sales/order/domain/order_json.h"

#include <gtest/gtest.h>

#include "backend/outbox/envelope_json.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/domain/menu_context.h"
#include "common/platform/json/member_writer.h"

namespace norva::order::order_json_test {

// One item carries quotes in its map key and the other &, < and > in its name, so escaping is
// exercised in member names as well as in values. Only the quoted item has a modifier group with
// an option, which puts a nested list next to an item without one.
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
  // The default MenuContext covers a document with no items, where a writer that goes item by item
  // has nothing to go through.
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
  // Taken before any context is set, so this one text is the right answer for each case below,
  // whatever documents the case stores.
  const std::string expected = shared::EncodePayload(bare).Text;
  struct Case {
    std::string name;
    RawJSON menu;
    RawJSON taxes;
  };
  // The last case differs from "no contexts": its fields hold what the encoders give for an empty
  // context instead of being left unset, and the event form has to drop both alike.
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
    // EncodeOrderEventJSON takes the order by non-const reference and moves both documents out
    // while it writes. This copy is what shows, in the last check of the loop, that they were put
    // back.
    const Order before = order;
    const std::string text = EncodeOrderEventJSON(order).Text;
    EXPECT_EQ(text, expected);
    // Searching for the shared ending of the member names catches either context, without relying
    // on the expected text being right.
    EXPECT_EQ(text.find("context_json"), std::string::npos);
    // Looking for both revisions as one piece of text also pins their order and that nothing is
    // written between them.
    EXPECT_NE(text.find(R"("menu_revision":12,"pricing_revision":4)"), std::string::npos);
    EXPECT_EQ(order, before);
  }
}

// The event form is written member by member: its bytes are the JSON writer's for an order with every
// part filled, whatever its texts hold.
TEST(OrderJSON, TheEventFormOfAFullOrderIsTheWritersText) {
  const Time at = ParseRFC3339("2024-05-01T09:40:00.125Z").value();
  // Besides empty, non-ASCII and HTML-like text, these hold a quote, a backslash, a tab and the
  // control byte 0x01. The last has 0xff, a byte that valid UTF-8 never contains, so both writers
  // must also agree on malformed text.
  const std::string texts[] = {"Green tea", "", "Чай ☕", "fish & <chips>", "the \"best\"", "a\\b\tc\x01",
                               "x\x7f\xff y"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Neither frozen context is set here, so the event form and the full record are the same text
    // and EncodePayload can serve as the expected value directly. The external pricing document is
    // not moved aside by the event encoder; its spaces make the writer compact it rather than copy
    // it.
    Order order{.ID = "o-1", .EdgeOrderID = "e-1", .RestaurantID = "rest-1", .Status = kOrderClosed,
                .TableName = text, .Version = 7, .SourceOrderID = "o-0", .GuestTransferAllowed = false,
                .CloseReason = text, .GuestCount = 2, .VisitID = "v-1", .CurrencyCode = "RUB",
                .ExternalPricingJSON = RawJSON{R"({"b": 1, "a": "x<y"})"}, .Subtotal = 900, .Total = 990,
                .OpenedAt = at, .ClosedAt = at, .CreatedAt = at, .UpdatedAt = at};
    // The second line sets only a few members, so members left out and members written are both
    // checked within one list.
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
  // The other end of the range: an order with nothing filled, where each member takes whatever
  // form the writer gives its default.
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
    // The same document twice in a list checks the separator and that writing the first element
    // leaves nothing behind that changes the second.
    EXPECT_EQ(json::WriteText(std::vector<RawJSON>{raw, raw}), json::EncodeText(std::vector<RawJSON>{raw, raw}));
  }
}

// Times are written as the codec writes them, also when the same time comes again after another one.
TEST(OrderJSON, TimesAreWrittenAsTheCodecWritesThem) {
  const Time a = ParseRFC3339("2024-05-01T09:40:00.125Z").value();
  // Falls in the same second as the time above and differs only in the fraction, so text reused by
  // whole seconds would give a wrong entry.
  const Time b = ParseRFC3339("2024-05-01T09:40:00Z").value();
  const Time c = ParseRFC3339("1999-12-31T23:59:59.999999999Z").value();
  // The sequence has direct repeats (a, a), a return to an earlier value (a, b, a) and zero times
  // in between, so text kept from a preceding time and used for the wrong one would show.
  const std::vector<Time> times{a, a, b, a, Time{}, b, b, c, Time{}, a};
  EXPECT_EQ(json::WriteText(times), json::EncodeText(times));
  const OrderGuest guest{.ID = "g-1", .CreatedAt = a, .UpdatedAt = b};
  const std::vector<OrderGuest> guests{guest, guest};
  EXPECT_EQ(json::WriteText(guests), json::EncodeText(guests));
}

// Answers and events copy the stored contexts into the order's text; they are byte for byte what
// parsing the documents and writing the record again gives, over contexts in the writer's form (maps of
// thousands of items among them) and contexts it never writes: white space, escapes it would not use,
// characters it escapes, decimals, repeated keys, unsorted and deep documents, text that is not JSON.
TEST(OrderJSON, TheOrderWithItsContextsIsTheDecodeAndWriteText) {
  MenuContext big;
  for (int i = 0; i < 1500; ++i) {
    // Counting from 100000 keeps the ids at one length, mi-100000 to mi-101499, so their order as
    // text is also their order as numbers.
    const std::string id = "mi-" + std::to_string(100000 + i);
    big.Items[id] = menu::MenuItem{.ID = id, .CatalogItemID = "ci", .Name = "Item " + std::to_string(i),
                                   .Price = i, .Currency = "RUB", .Active = i % 2 == 0};
  }
  // Gives {"1000":0,"999":1, ... ,"901":99}. As text "1000" sorts before "901", so the first key
  // is already in place and the rest run backwards.
  std::string unsorted = "{";
  for (int i = 0; i < 100; ++i) unsorted += (i ? ",\"" : "\"") + std::to_string(1000 - i) + "\":" + std::to_string(i);
  unsorted += "}";
  // Seventy arrays inside one another, the innermost empty.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "[";
  for (int i = 0; i < 70; ++i) deep += "]";
  TaxContext taxes;
  taxes.Profiles["tp-1"] = pricing::TaxProfile{.ID = "tp-1", .Name = "VAT <10>"};
  // The order keeps a context as raw text, so any document can stand in the menu's field, the tax
  // context included. A new entry here also changes the count checked at the end.
  const std::string contexts[] = {
      "",
      EncodeMenuContext(Menu()).Text,
      EncodeMenuContext(big).Text,
      EncodeTaxContext(taxes).Text,
      EncodeMenuContext({}).Text,
      R"({ "items" : { "mi-1" : { "name" : "spaced" } } })",
      R"({"items":{"mi-\u00e9":{"name":"caf\u00e9 \/ \u0041"}}})",
      R"({"items":{"mi-1":{"name":"<b> & </b>"}}})",
      R"({"items":{"mi-1":{"stop_list_available_quantity":1.50,"price":1e3,"n":-0,"big":123456789012345678901}}})",
      R"({"items":{"a":1,"a":2}})",
      "{\"items\":{\"mi-1\":{\"name\":\"\xD0\xA7\xD0\xB0\xD0\xB9 \xE2\x98\x95\"}}}",
      unsorted,
      deep,
      R"({"items":)",
      "not json",
  };
  int compared = 0;
  for (const std::string& menu_text : contexts) {
    for (const std::string& tax_text : {std::string(), EncodeTaxContext(taxes).Text, std::string(R"({"rules": null})")}) {
      // Cut to 120 bytes so that a failure on the 1500-item menu does not print the whole
      // document.
      SCOPED_TRACE(menu_text.substr(0, 120) + " | " + tax_text);
      Order order{.ID = "o-1", .EdgeOrderID = "e-1", .RestaurantID = "rest-1", .Status = kOrderOpen,
                  .TableName = "T1", .Version = 1, .MenuRevision = 12, .PricingRevision = 4, .CurrencyCode = "RUB",
                  .MenuContextJSON = RawJSON{menu_text}, .TaxContextJSON = RawJSON{tax_text},
                  .Guests = {OrderGuest{.ID = "g-1", .OrderID = "o-1", .SequenceNo = 1}}};
      // The reference text is built through the JSON tree, which parses and rewrites the stored
      // contexts; the encoders below have to reach the same bytes by copying where they can.
      const std::string expected = json::Dump(json::Encode(order));
      EXPECT_EQ(EncodeOrderJSON(order), expected);
      const std::vector<Order> list{order, order};
      EXPECT_EQ(EncodeOrderListJSON(list), json::Dump(json::Encode(list)));
      const Order before = order;
      OrderEventPayload event = EncodeOrderEvent(order);
      EXPECT_EQ(event.Payload.Text, expected);
      EXPECT_EQ(event.LeanPayload.Text, EncodeOrderEventJSON(order).Text);
      EXPECT_EQ(order, before);
      ++compared;
    }
  }
  // Fifteen menu texts with three tax texts each make 45 pairs.
  EXPECT_EQ(compared, 45);
  EXPECT_EQ(EncodeOrderListJSON({}), "[]");
}

}  // namespace norva::order::order_json_test
