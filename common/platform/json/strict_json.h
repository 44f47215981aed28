#pragma once
// The strict reading of one JSON text, on the raw scanner of raw_json.h: for documents received signed
// or from the cloud, where a repeated key, a deep nesting or a second value must be refused rather
// than folded as ordinary decoding would.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::json {

// The strict reading of a signed or received document: the size is bounded and the bytes are valid
// UTF-8 before any scanning; the text is exactly one JSON value (white space around it); no object
// repeats a key at any depth (ordinary decoding would keep the last); no value lies deeper than
// MaxDepth levels below the top-level value (which is level 0); numbers are kept as their text.
struct StrictMember;
struct StrictValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool Bool = false;
  std::string Text;                   // a string's decoded text, a number's text as written
  std::string_view Raw;               // the value as written
  std::vector<StrictMember> Members;  // an object's members in their order
  std::vector<StrictValue> Elements;  // an array's elements

  // The member of that key, or nothing.
  const StrictValue* Find(std::string_view key) const;
};
struct StrictMember {
  std::string Key;
  StrictValue Value;
};

struct StrictLimits {
  std::size_t MaxBytes = 0;  // 1 to MaxBytes bytes are read
  int MaxDepth = 32;
};

// The one value of the text, read strictly by the limits; the value's Raw views point into text.
Result<StrictValue> StrictParse(std::string_view text, const StrictLimits& limits);


}  // namespace norva::json
