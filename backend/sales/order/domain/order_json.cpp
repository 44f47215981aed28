#include "backend/sales/order/domain/order_json.h"

#include <string>
#include <string_view>
#include <utility>

#include "backend/platform/shared/envelope_json.h"

namespace norva::order {

namespace order_json {

// Puts the document where the record's text holds the member with the placeholder value. A key and
// its value outside a string cannot occur inside one (its quotes would be escaped there), and the
// top-level member comes before any member of the same name in the lines or guests.
void SpliceDocument(std::string& text, std::string_view key, std::string_view placeholder, const RawJSON& document) {
  const std::string member = "\"" + std::string(key) + "\":" + std::string(placeholder);
  const std::size_t at = text.find(member);
  if (at == std::string::npos) return;
  text.replace(at + member.size() - placeholder.size(), placeholder.size(), document.Text);
}

}  // namespace order_json

RawJSON EncodeOrderJSON(Order& order) {
  // Placeholders stand in for the non-empty documents while the rest of the record is written.
  RawJSON menu = std::move(order.MenuContextJSON);
  RawJSON taxes = std::move(order.TaxContextJSON);
  order.MenuContextJSON = RawJSON{menu.Text.empty() ? "" : "0"};
  order.TaxContextJSON = RawJSON{taxes.Text.empty() ? "" : "0"};
  std::string text = shared::EncodePayload(order).Text;
  order.MenuContextJSON = std::move(menu);
  order.TaxContextJSON = std::move(taxes);
  if (!order.MenuContextJSON.Text.empty()) {
    order_json::SpliceDocument(text, "menu_context_json", "0", order.MenuContextJSON);
  }
  if (!order.TaxContextJSON.Text.empty()) {
    order_json::SpliceDocument(text, "tax_context_json", "0", order.TaxContextJSON);
  }
  return RawJSON{std::move(text)};
}

}  // namespace norva::order
