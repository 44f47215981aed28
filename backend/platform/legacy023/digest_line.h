#pragma once
// The line a table digest hashes for one row: the row's values as a JSON array, each written by its
// storage class (texts as strings, integers and reals as numbers, NULL as null, blobs as base-64
// strings), then a line feed.

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::legacy023 {

// One column's value of a row, by its storage class: NULL, integer, real, text or blob.
using DigestValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

// Writes the row's line into `line` (columns[i] names values[i]). A real that is infinite or NaN has
// no JSON number and would be lost or merged with another value: it is the error "column <name> holds
// a real that is not finite (<value>)".
Status WriteDigestLine(std::span<const std::string> columns, std::span<const DigestValue> values, std::string& line);

}  // namespace norva::legacy023
