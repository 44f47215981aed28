/*
 * Builds the text of one row in a single pass, choosing the form of each value by the type the
 * variant holds.
 */
#include "backend/platform/legacy023/digest_line.h"

#include <cmath>

#include <fmt/format.h>

#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"

namespace norva::legacy023 {

// The loop follows values, and columns is read just for the error text, so it must be at least as
// long. Integer 7, NULL and the blob 01 02 03 give [7,null,"AQID"] and a line feed.
Status WriteDigestLine(std::span<const std::string> columns, std::span<const DigestValue> values, std::string& line) {
  line.assign("[");
  for (std::size_t c = 0; c < values.size(); ++c) {
    if (c > 0) line.push_back(',');
    const DigestValue& value = values[c];
    if (std::holds_alternative<std::monostate>(value)) {
      line += "null";
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
      line += std::to_string(*integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
      if (!std::isfinite(*real)) {
        // Leaves line half built, so a caller must not hash it after a failure.
        return Fail(Errorf("column {} holds a real that is not finite ({})", columns[c], *real));
      }
      line += fmt::format("{}", *real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      json::AppendStringText(line, *text);
    } else {
      const auto& blob = std::get<std::vector<std::uint8_t>>(value);
      line.push_back('"');
      line += cryptotext::Base64Encode(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
      line.push_back('"');
    }
  }
  line += "]\n";
  return Ok();
}

}  // namespace norva::legacy023
