#pragma once
// The reader and canonical writer shared by Canonical and StateHash. Internal to the package.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/platform/base/result.h"

namespace norva::syncjson::internal {

// A decoded JSON value. Numbers keep their literal text (never a floating-point value), strings hold
// their decoded UTF-8 (invalid bytes already replaced by U+FFFD), object members are sorted by key
// with duplicates resolved to the later member.
struct Value {
  enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // number literal or string content
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;

  // Defined below the type: a member list names Value inside a std::pair, which may only be
  // instantiated once Value is complete (clang instantiates it at the first defaulted member otherwise).
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool IsString() const { return kind == Kind::kString; }
  bool IsObject() const { return kind == Kind::kObject; }
  bool IsArray() const { return kind == Kind::kArray; }
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

// Exactly one JSON value; white space may follow it, another value or any other text may not.
Result<Value> Read(std::string_view data);

// The canonical text of a number literal of the JSON grammar; fails with "invalid JSON number %q"
// when its power of ten exceeds one million in magnitude.
Result<std::string> CanonicalNumber(std::string_view literal);

// The canonical form of an RFC 3339 date-time with a zone (the instant in UTC, "Z", trimmed
// fraction), or nothing when the text is not one.
bool CanonicalTime(std::string_view text, std::string* out);

// Appends the text as a JSON string: '"', '\' and the control characters escaped (\b, \f, \n, \r,
// \t, else \u00xx), with escape_markup also '<', '>', '&', U+2028 and U+2029 (\u003c, \u003e,
// \u0026, \u2028, \u2029); a byte that begins no valid UTF-8 sequence is written as \ufffd. Both
// canonical forms (syncjson.h, delivery_canonical.h) write their strings so.
void WriteString(std::string_view text, bool escape_markup, std::string& out);

// Appends the canonical encoding of the value. With sort_arrays, the elements of every array are
// ordered by the bytes of their own canonical text.
Status WriteCanonical(const Value& value, bool sort_arrays, std::string& out);

// Lower-case hexadecimal SHA-256.
std::string SHA256Hex(std::string_view bytes);

}  // namespace norva::syncjson::internal
