// The order's JSON text with its frozen contexts copied as stored, against the record's tree written by
// the JSON writer: byte for byte the same for any stored text. And the item taken out of a frozen menu
// without decoding the rest, against the decode of the whole document: when the whole document decodes,
// the item found (or not) is the decode's, unless an id is repeated (the decode takes the last one).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/outbox/envelope_json.h"
#include "backend/sales/order/domain/menu_context.h"
#include "backend/sales/order/domain/order_json.h"
#include "common/platform/json/codec.h"

// Counts the "items" members of the top-level object and the keys of the items map as written, before
// the reader folds repeated ones.
struct KeyCounter {
  int depth = 0;
  bool in_items = false;
  int items_keys = 0;
  std::size_t item_keys = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(std::vector<std::uint8_t>&) { return true; }
  bool start_object(std::size_t) {
    ++depth;
    return true;
  }
  bool key(std::string& k) {
    if (depth == 1) {
      in_items = k == "items";
      if (in_items) ++items_keys;
    } else if (depth == 2 && in_items) {
      ++item_keys;
    }
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva;
  const std::string text(reinterpret_cast<const char*>(data), size);
  order::Order o{.ID = "o-1", .Status = order::kOrderOpen, .MenuContextJSON = {text}, .TaxContextJSON = {text}};
  if (order::EncodeOrderJSON(o) != json::Dump(json::Encode(o))) std::abort();

  auto decoded = json::DecodeText<order::MenuContext>(text);
  if (!decoded) return 0;
  // Documents with a repeated "items" member or item id are left aside.
  KeyCounter keys;
  if (!json::Json::sax_parse(text, &keys, nlohmann::detail::input_format_t::json, false)) return 0;
  if (keys.items_keys > 1 || keys.item_keys != decoded->Items.size()) return 0;
  for (const auto& [id, item] : decoded->Items) {
    auto found = order::MenuItemFromOrderContext(o, id);
    if (!found || json::EncodeText(*found) != json::EncodeText(item)) std::abort();
  }
  if (!decoded->Items.contains("absent") && order::MenuItemFromOrderContext(o, "absent")) std::abort();
  return 0;
}
