#include "backend/sales/order/domain/menu_context.h"

#include "backend/platform/shared/envelope_json.h"
#include "common/platform/json/codec.h"

namespace norva::order {

// Item by item, never as one tree of the whole menu: the text is the JSON writer's for the document,
// and its cost stays in proportion to the menu.
RawJSON EncodeMenuContext(const MenuContext& context) {
  std::string out = "{\"items\":{";
  bool first = true;
  for (const auto& [id, item] : context.Items) {
    if (!first) out += ',';
    first = false;
    out += json::Dump(json::OrderedJson(id));
    out += ':';
    out += json::EncodeText(item);
  }
  out += "}}";
  return RawJSON{std::move(out)};
}

Result<menu::MenuItem> MenuItemFromOrderContext(const Order& order, std::string_view menu_item_id) {
  using namespace domainerror;
  if (order.MenuContextJSON.Text.empty()) {
    return Fail(kErrDomainInvariantViolation, "order has no revision context; reset or reopen it before adding lines");
  }
  auto context = json::DecodeText<MenuContext>(order.MenuContextJSON.Text);
  if (!context) return Fail(kErrDomainInvariantViolation, "stored order menu context is invalid");
  auto item = context->Items.find(std::string(menu_item_id));
  if (item == context->Items.end()) return Fail(kErrMenuItemNotInOrderContext);
  return std::move(item->second);
}

}  // namespace norva::order
