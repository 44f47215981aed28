#include "backend/sales/order/domain/order_json.h"

#include <utility>

#include "backend/platform/shared/envelope_json.h"

namespace norva::order {

RawJSON EncodeOrderEventJSON(Order& order) {
  RawJSON menu = std::exchange(order.MenuContextJSON, RawJSON{});
  RawJSON taxes = std::exchange(order.TaxContextJSON, RawJSON{});
  RawJSON text = shared::EncodePayload(order);
  order.MenuContextJSON = std::move(menu);
  order.TaxContextJSON = std::move(taxes);
  return text;
}

}  // namespace norva::order
