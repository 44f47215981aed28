#pragma once
// The JSON form of an OffsetTime: RFC 3339 text, read with its offset and written back in it. Include
// this in the .cpp files that decode or encode the stock commands: it brings in the JSON library.

#include "backend/inventory/domain/stock_documents.h"
#include "common/platform/json/codec.h"

namespace norva::json {

template <>
struct Codec<inventory::OffsetTime> {
  static constexpr std::string_view kName = "time";
  static Status Decode(const Json& j, inventory::OffsetTime& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(detail::TypeError(j, path, kName));
    NORVA_TRY(out, inventory::ParseOffsetTime(j.get_ref<const std::string&>()));
    return Ok();
  }
  static OrderedJson Encode(const inventory::OffsetTime& v) { return inventory::FormatOffsetTime(v); }
  static bool IsEmpty(const inventory::OffsetTime&) { return false; }
};

}  // namespace norva::json
