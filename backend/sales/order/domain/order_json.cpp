#include "backend/sales/order/domain/order_json.h"

#include <utility>

#include "backend/outbox/envelope_json.h"
#include "common/platform/json/member_writer.h"

namespace norva::order {

namespace order_json {

// Room for the order's text: its documents as stored, and a little per line around the rest.
std::size_t Reserve(const Order& order) {
  return 1024 + 768 * order.Lines.size() + order.MenuContextJSON.Text.size() + order.TaxContextJSON.Text.size() +
         order.ExternalPricingJSON.Text.size();
}

}  // namespace order_json

std::string EncodeOrderJSON(const Order& order) { return json::WriteText(order, order_json::Reserve(order)); }

std::string EncodeOrderListJSON(const std::vector<Order>& orders) {
  std::size_t reserve = 2;
  for (const Order& order : orders) reserve += order_json::Reserve(order) + 1;
  return json::WriteText(orders, reserve);
}

RawJSON EncodeOrderEventJSON(Order& order) {
  RawJSON menu = std::exchange(order.MenuContextJSON, RawJSON{});
  RawJSON taxes = std::exchange(order.TaxContextJSON, RawJSON{});
  // Byte for byte shared::EncodePayload(order), member by member instead of through a JSON tree.
  RawJSON text{json::WriteText(order, order_json::Reserve(order))};
  order.MenuContextJSON = std::move(menu);
  order.TaxContextJSON = std::move(taxes);
  return text;
}

OrderEventPayload EncodeOrderEvent(Order& order) {
  return OrderEventPayload{.Payload = RawJSON{EncodeOrderJSON(order)}, .LeanPayload = EncodeOrderEventJSON(order)};
}

}  // namespace norva::order
