// Taking one item out of an order's frozen menu without decoding the rest of it.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/outbox/envelope_json.h"
#include "backend/sales/order/domain/menu_context.h"
#include "common/platform/json/codec.h"
#include "testing/refusal.h"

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

  // A top-level key other than the items fails the document, as it fails the full decode.
  order.MenuContextJSON = RawJSON{R"({"version":{"n":[1,2]},"items":{"mi-a":{"id":"mi-a","name":"A"}}})"};
  auto after_other = MenuItemFromOrderContext(order, "mi-a");
  ASSERT_FALSE(after_other);
  EXPECT_EQ(after_other.error().message(), "domain invariant violation: stored order menu context is invalid");
  order.MenuContextJSON = RawJSON{R"({"items":{}})"};
  EXPECT_TRUE(Is(testkit::RefusalOf(MenuItemFromOrderContext(order, "mi-a")), kErrMenuItemNotInOrderContext));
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

// What the full decode of the document answers for the id: the item decoded with the whole menu, or
// the refusal; the same words as Outcome gives the lookup's answer.
std::string FullDecodeOutcome(const std::string& document, const std::string& id) {
  if (document.empty()) return "no context";
  auto decoded = json::DecodeText<MenuContext>(document);
  if (!decoded) return "invalid";
  auto found = decoded->Items.find(id);
  if (found == decoded->Items.end()) return "not in context";
  return "item " + json::EncodeText(found->second);
}

std::string Outcome(const Result<menu::MenuItem>& item) {
  if (item) return "item " + json::EncodeText(*item);
  if (Is(item.error(), kErrMenuItemNotInOrderContext)) return "not in context";
  if (item.error().message() == "domain invariant violation: stored order menu context is invalid") return "invalid";
  if (item.error().message() ==
      "domain invariant violation: order has no revision context; reset or reopen it before adding lines") {
    return "no context";
  }
  return "other: " + item.error().message();
}

// The item taken out of the text answers what decoding the whole document answers, over documents the
// writer writes and others it never writes: escaped and pretty-printed keys, members in any order, look-
// alike keys inside names and modifiers, null documents, maps and items, and refusals in the item read.
TEST(MenuContextTest, TheItemTakenOutIsTheFullDecodesItem) {
  MenuContext awkward;
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"mi-1", "Soup {\"items\":{\"mi-10\":{}}}"},
           {"mi-10", "Tea \\\" ] } [ {"},
           {"mi-\"q\"", "quoted id"},
           {"mi-\\", "backslash id"},
           {"mi-<&>", "Fish & <chips>"},
           {"mi-\xD1\x87\xD0\xB0\xD0\xB9", "\xD0\xA7\xD0\xB0\xD0\xB9 \xE2\x98\x95"},
           {"mi-ctl", "tab\tnew\nline\x01"}}) {
    menu::MenuItem item = Item(id, name);
    item.TaxProfileID = "tp-1";
    item.StopListActive = true;
    item.StopListAvailableQuantity = 2.5;
    item.ModifierGroups = {{.ID = "g-1", .Name = "Size [\"x\"]", .MaxCount = 2,
                            .Options = {{.ID = "o-1", .ModifierGroupID = "g-1", .Name = "{Big}", .PriceMinor = 50}}}};
    awkward.Items.emplace(id, std::move(item));
  }
  const std::string written = EncodeMenuContext(awkward).Text;
  const std::string pretty = json::DumpIndented(*json::ParseWhole(written));
  // Each document with the ids it is asked for; a document whose defect lies in one item is asked for
  // that item (the reading never looks into the others, see below).
  struct Document {
    std::string text;
    std::vector<std::string> only;
  };
  const std::vector<Document> documents = {
      {written, {}},
      {pretty, {}},
      {R"({"items":{}})", {}},
      {R"({ "items" : { } })", {}},
      {"{}", {}},
      {"null", {}},
      {R"({"items":null})", {}},
      {R"({"items":{"mi-1":null}})", {}},
      {R"({"it\u0065ms":{"mi-\u0031":{"name":"escaped keys","id":"mi-1"}}})", {}},
      {R"({"items":{"mi-2":{"id":"mi-2"},"mi-1":{"price":7,"id":"mi-1","active":true}}})", {}},
      {R"({"items":{"mi-1":{"id":"mi-1","stop_list_available_quantity":1e-7,"price":-3}}} trailing)", {}},
      {R"({"items":{"mi-1":{"id":"mi-1","name":"\u003cb\u003e \/ \u00e9"}}})", {}},
      // Refusals: a key other than the items, an item that does not read as one, text that ends early.
      {R"({"version":1,"items":{"mi-1":{"id":"mi-1"}}})", {}},
      {R"({"items":{"mi-1":{"id":"mi-1","colour":"red"}}})", {"mi-1"}},
      {R"({"items":{"mi-1":{"price":"free"}}})", {"mi-1"}},
      {R"({"items":{"mi-1":[1,2}}})", {"mi-1"}},
      {R"({"items":{"mi-1":{"id":"mi-1")", {}},
      {R"({"items":{})", {}},
      {R"({"items":[]})", {}},
      {R"(["items"])", {}},
      {R"("items")", {}},
      {"not json", {}},
      {"", {}},
  };
  std::vector<std::string> ids;
  for (const auto& [id, item] : awkward.Items) ids.push_back(id);
  for (const std::string id : {"mi-2", "mi-", "mi-1 ", "MI-1", ""}) ids.push_back(id);
  int found = 0;
  for (const Document& document : documents) {
    Order order;
    order.MenuContextJSON = RawJSON{document.text};
    for (const std::string& id : document.only.empty() ? ids : document.only) {
      SCOPED_TRACE(document.text.substr(0, 200) + " / " + id);
      const std::string expected = FullDecodeOutcome(document.text, id);
      EXPECT_EQ(Outcome(MenuItemFromOrderContext(order, id)), expected);
      if (expected.starts_with("item ")) ++found;
    }
  }
  EXPECT_GT(found, 2 * static_cast<int>(awkward.Items.size()));  // every item, in the written and pretty texts
}

// The reading stops at the item asked for, so what lies past it is not seen: an id repeated further on
// (the full decode takes the last one) and a defect after the item. The writer writes neither.
TEST(MenuContextTest, TheReadingStopsAtTheItemAskedFor) {
  Order order;
  order.MenuContextJSON = RawJSON{R"({"items":{"mi-1":{"name":"first"},"mi-1":{"name":"second"}}})"};
  auto repeated = MenuItemFromOrderContext(order, "mi-1");
  ASSERT_TRUE(repeated) << repeated.error().message();
  EXPECT_EQ(repeated->Name, "first");
  order.MenuContextJSON = RawJSON{R"({"items":{"mi-1":{"name":"first"},"mi-2":{"price":"x"}},"extra":1})"};
  EXPECT_TRUE(MenuItemFromOrderContext(order, "mi-1"));
  EXPECT_FALSE(MenuItemFromOrderContext(order, "mi-3"));  // read to the end: the defects are seen
}

// The document written in one pass from the items as the menu store lists them is byte for byte the
// JSON writer's text of the map they fill (a later item of one id in place of an earlier one), over
// texts the writer escapes, decimal quantities and empty parts.
TEST(MenuContextTest, TheOnePassDocumentIsTheMapsText) {
  const Time at = ParseRFC3339("2024-05-01T09:40:00.125Z").value();
  std::vector<menu::MenuItem> items;
  const std::string names[] = {"Soup", "", "Fish & <chips>", "the \"best\" \\ one", "tab\tnew\nline\x01\x1f\x7f",
                               "\xD0\xA7\xD0\xB0\xD0\xB9 \xE2\x98\x95 \xF0\x9F\x98\x80", "separators \u2028 \u2029"};
  const double quantities[] = {0.5, 1e-7, 3.0, 1e21, -2.25, 0.1};
  int n = 0;
  for (const std::string& name : names) {
    for (const char* id : {"mi-b", "mi-a", "mi-<c>", "mi-b"}) {  // "mi-b" twice: the later one stays
      menu::MenuItem item = Item(id, name + " " + std::to_string(n));
      item.CatalogItemID = "ci-" + std::to_string(n);
      item.Price = n % 3 == 0 ? -n : n * 1000;
      item.Currency = "RUB";
      if (n % 2) item.TaxProfileID = n % 4 == 1 ? "" : "tp-1";
      item.SingleUnitPerLine = n % 5 == 0;
      item.RuntimeStatus = n % 3 ? "available" : "";
      if (n % 3 == 1) {
        item.StopListActive = true;
        item.StopListAvailableQuantity = quantities[n % std::size(quantities)];
      }
      if (n % 2 == 0) {
        item.ModifierGroups = {{.ID = "g-1", .RestaurantID = "rest-1", .Name = name, .Required = true, .MinCount = 1,
                                .MaxCount = 3, .Active = true,
                                .Options = {{.ID = "o-1", .ModifierGroupID = "g-1", .Name = name, .PriceMinor = 50},
                                            {.ID = "o-2", .ModifierGroupID = "g-1", .Name = "x", .Active = true}}},
                               {.ID = "g-2", .Name = "no options"}};
      }
      item.CreatedAt = n % 2 ? at : Time{};
      item.UpdatedAt = at;
      item.Revision = n;
      items.push_back(std::move(item));
      ++n;
    }
  }
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{4}, items.size()}) {
    SCOPED_TRACE(count);
    const std::vector<menu::MenuItem> read(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count));
    MenuContext map;
    for (const menu::MenuItem& item : read) map.Items.insert_or_assign(item.ID, item);
    const std::string expected = shared::EncodePayload(map).Text;
    EXPECT_EQ(EncodeMenuContextOf(read).Text, expected);
    EXPECT_EQ(EncodeMenuContext(map).Text, expected);
  }
}

}  // namespace norva::order::menu_context_test
