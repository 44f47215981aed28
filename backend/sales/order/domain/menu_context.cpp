#include "backend/sales/order/domain/menu_context.h"

#include "backend/platform/shared/envelope_json.h"
#include "common/platform/json/codec.h"

namespace norva::order {

RawJSON EncodeMenuContext(const MenuContext& context) { return shared::EncodePayload(context); }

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
