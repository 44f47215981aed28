#include "backend/sales/order/domain/order_json.h"

#include <utility>

#include "backend/platform/shared/envelope_json.h"
#include "common/platform/json/member_writer.h"

namespace norva::order {

RawJSON EncodeOrderEventJSON(Order& order) {
  RawJSON menu = std::exchange(order.MenuContextJSON, RawJSON{});
  RawJSON taxes = std::exchange(order.TaxContextJSON, RawJSON{});
  // Byte for byte shared::EncodePayload(order), member by member instead of through a JSON tree.
  RawJSON text{json::WriteText(order, 1024 + 768 * order.Lines.size())};
  order.MenuContextJSON = std::move(menu);
  order.TaxContextJSON = std::move(taxes);
  return text;
}

}  // namespace norva::order
