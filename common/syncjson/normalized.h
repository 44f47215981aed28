#pragma once
// EncodeNormalized: the plain JSON encoding used where a record is hashed as written. Include this
// only in .cpp files: it brings in the JSON library.

#include <string>
#include <string_view>
#include <type_traits>

#include "common/platform/base/result.h"
#include "common/platform/json/codec.h"

namespace norva::syncjson {

// Turns every escape \u2028 and \u2029 of encoded JSON back into the raw characters, copying any
// other backslash pair unchanged (so an escaped backslash before "u2028" is left alone).
std::string RestoreLineSeparators(std::string_view encoded);

// Compact JSON without HTML escaping ('<', '>' and '&' stay raw) and with U+2028 and U+2029 raw:
// record members in their table order, key-value tables in ascending key order.
template <class T>
Result<std::string> EncodeNormalized(const T& value) {
  std::string text;
  if constexpr (std::is_same_v<T, json::OrderedJson> || std::is_same_v<T, json::Json>) {
    text = json::Dump(value, /*html_safe=*/false);
  } else {
    text = json::EncodeText(value, /*html_safe=*/false);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return RestoreLineSeparators(text);
}

}  // namespace norva::syncjson
