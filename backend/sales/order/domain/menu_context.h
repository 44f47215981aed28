#pragma once
// The menu context an order freezes when it is opened, beside its tax context (context.h): every line
// of the order is priced from it, never from the live menu, until a menu refresh replaces it.
//
// The document is written by the JSON writer as it comes out of it: map keys in ascending byte order,
// an empty map as {}.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/menu/domain/menu.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/sales/order/domain/order.h"
#include "common/platform/base/result.h"

namespace norva::order {

// The one refusal of a menu item that the order's frozen menu does not hold; callers recognise it by
// its kind (the delivery intake counts it as an invalid basket).
inline constexpr ErrorKind kErrMenuItemNotInOrderContext{
    "menu item is not in order revision context; reopen or create a new order to refresh the menu",
    &domainerror::kErrDomainInvariantViolation};

// Every item of the local menu when the order was opened, by id, as the menu store gave it: active
// or not, available or not (whether an item may be sold is decided when a line is added).
struct MenuContext {
  std::map<std::string, menu::MenuItem> Items;
};
NORVA_JSON_RECORD(MenuContext, (Items, "items"));

// The document's text, byte for byte the JSON writer's (json::EncodeText(context)), written member by
// member into one text.
RawJSON EncodeMenuContext(const MenuContext& context);

// The menu context document of the items as the menu store listed them, written in one pass from the
// items without making the map: each under its id in ascending byte order, an item read later in place
// of an earlier one of the same id. Byte for byte EncodeMenuContext of the map the items would fill.
RawJSON EncodeMenuContextOf(const std::vector<menu::MenuItem>& items);

// A copy of the menu item frozen on the order under exactly that id (not trimmed). An order without a
// menu context cannot take lines ("domain invariant violation: order has no revision context; ...");
// a context that does not decode is "domain invariant violation: stored order menu context is
// invalid"; an id the context lacks is kErrMenuItemNotInOrderContext.
Result<menu::MenuItem> MenuItemFromOrderContext(const Order& order, std::string_view menu_item_id);

}  // namespace norva::order
