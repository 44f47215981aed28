#include "backend/sales/order/domain/order_json.h"

#include <utility>

#include "backend/outbox/envelope_json.h"
#include "backend/sales/order/domain/json_text.h"

namespace norva::order {

RawJSON EncodeOrderEventJSON(Order& order) {
  RawJSON menu = std::exchange(order.MenuContextJSON, RawJSON{});
  RawJSON taxes = std::exchange(order.TaxContextJSON, RawJSON{});
  // Byte for byte shared::EncodePayload(order), member by member instead of through a JSON tree.
  RawJSON text{json_text::Write(order, 1024 + 768 * order.Lines.size())};
  order.MenuContextJSON = std::move(menu);
  order.TaxContextJSON = std::move(taxes);
  return text;
}

}  // namespace norva::order
