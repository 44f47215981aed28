#pragma once
// JSON kept as its text: the event envelopes the exchange carries up, and the parts of a cloud answer
// that are handed on byte for byte (package payloads, delivery commands and diagnostics). One scanner
// checks a text against the JSON grammar, writes it without insignificant white space, and finds the
// raw text of an object's members and an array's elements.

#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::exchange {

// The deepest nesting of objects and arrays a raw text may have.
inline constexpr int kRawJSONMaxDepth = 128;

// The one JSON value of the text (white space around it allowed) without insignificant white space;
// an error when the text is not exactly one JSON value (or strings are not valid UTF-8).
Result<std::string> CompactJSON(std::string_view text);

struct RawMember {
  std::string Key;         // decoded
  std::string_view Value;  // the member's value as written
};

// The members of a JSON object text, in the order written (a repeated key appears each time), and the
// elements of a JSON array text. The text is one value, white space around it allowed; an error when
// it is not valid JSON or not of the kind asked for.
Result<std::vector<RawMember>> RawObjectMembers(std::string_view object_text);
Result<std::vector<std::string_view>> RawArrayElements(std::string_view array_text);

// The raw value of the last member with the key, or empty when there is none.
std::string_view RawMemberValue(const std::vector<RawMember>& members, std::string_view key);

}  // namespace norva::exchange
