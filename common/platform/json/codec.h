#pragma once
// Strict decoding and ordered encoding of records declared with NORVA_JSON_RECORD. Include this only
// in codec and adapter .cpp files: it brings in the JSON library.
//
// Which writer and which reader, and when (all in this folder unless named):
//   - EncodeText / Dump: the codec, the reference for every byte any writer writes. Use it for a value
//     written now and then, and for anything without a record table.
//   - WriteText / MemberWriter (member_writer.h): the same bytes written member by member from the
//     record tables without building a tree; the one fast writer, for records written on every command
//     (rows, events, envelopes, snapshots). Raw JSON members are kRawJSON text members or RawJSON.
//   - CanonicalRecordWriter (common/syncjson/canonical_writer.h): the canonical form of a record for
//     hashing, beside the canonical reader syncjson::Canonical.
//   - DecodeText / DecodeValue: strict decoding into records, the reference for every reader.
//   - raw_json.h: a text read as it stands, without a tree: the compact form (CompactJSON), the
//     members and elements of an object or array (RawObjectMembers, RawArrayElements), whether a text
//     is in dump form (IsDumpForm, DumpedText) and an integer as the writer writes it.
//   - A direct reader of one document kind (ReadPinsText, ReadTaxContextText) reads only the dump form
//     of that document with the pieces here (IsPlainStringByte, TakeWrittenInteger, MemberKeys) and
//     leaves every other text to DecodeText.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/json/record.h"

namespace norva::json {

using Json = nlohmann::json;                // decoded input (object members sorted)
using OrderedJson = nlohmann::ordered_json;  // encoded output (members in table order)

// Every parse refuses a document nested deeper than this (objects and arrays), and one whose tree
// would take more than kTreeBytesPerTextByte bytes per byte of text beyond kTreeBytesFloor: a text
// such as "[[[[..." or "[{},{},..." can never cost many times its size. (Compact documents of
// short members and values take about 20 bytes of tree per byte; ordinary ones far less.)
inline constexpr std::size_t kMaxNestingDepth = 128;
inline constexpr std::size_t kTreeBytesPerTextByte = 24;
inline constexpr std::size_t kTreeBytesFloor = 1u << 20;

// Parses the first JSON value of the text and ignores whatever follows it. An empty text, a
// malformed value or a document past the limits above is an error with the reader's own message.
Result<Json> ParseFirstValue(std::string_view text);
// Parses exactly one JSON value; anything but white space after it is an error.
Result<Json> ParseWhole(std::string_view text);

// Writes compact JSON. With html_safe, '<', '>' and '&' inside strings become \u003c, \u003e, \u0026.
// Invalid UTF-8 in strings is replaced by U+FFFD. A double is written with the fewest digits that read
// back as the same value (0.1, 2.5), plainly from 1e-4 up to below 1e15 and with an exponent beyond
// ("1e-05", "1e+21"), always with a point or an exponent ("3.0"); NaN and infinities as null.
std::string Dump(const OrderedJson& value, bool html_safe = true);
std::string Dump(const Json& value, bool html_safe = true);
// Two-space indentation, members as they are ordered in the value.
std::string DumpIndented(const Json& value, bool html_safe = true);

// The compact text of an object whose last member was written as null, with that null replaced by
// value_text: the writer writes objects member by member, so this is byte for byte the dump of the
// object with that member holding the value whose compact text value_text is. Lets a caller put in a
// member's text it already has instead of building and writing the member's tree again.
std::string ReplaceLastNullMember(std::string object_text, std::string_view value_text);

// Appends the text Dump writes for a JSON string holding text. Printable ASCII without '"', '\\' (and,
// with html_safe, without '<', '>', '&') is written between quotes as it stands, without building a
// value; any other text is left to Dump.
void AppendStringText(std::string& out, std::string_view text, bool html_safe = true);

// The bytes Dump writes inside a string as they stand in either mode, and every reader reads back as
// themselves: printable ASCII and DEL (which JSON does not escape), but '"', '\\', '<', '>' and '&'.
// The one plain-byte predicate of the writers, the dump-form scanner and the direct readers.
inline constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c <= 0x7f; ++c) plain[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
  return plain;
}();
constexpr bool IsPlainStringByte(unsigned char c) { return kPlainStringBytes[c]; }

// Whether every byte of the text is plain (IsPlainStringByte): Dump writes it between quotes as it
// stands in either mode.
bool IsPlainStringText(std::string_view text);

// The JSON type name used in decoding errors ("string", "number", "object", ...).
std::string_view TypeName(const Json& value);

template <class T>
concept JsonRecord = requires { NorvaJsonFields(static_cast<const T*>(nullptr)); };

template <class T, class Enable = void>
struct Codec;

namespace detail {

inline Error TypeError(const Json& value, std::string_view path, std::string_view type) {
  if (path.empty()) return Errorf("json: cannot unmarshal {} into value of type {}", TypeName(value), type);
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", TypeName(value), path, type);
}

inline std::string Child(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return std::string(path) + "." + std::string(name);
}

template <class T>
const auto& FieldsOf() {
  static const auto fields = NorvaJsonFields(static_cast<const T*>(nullptr));
  return fields;
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static constexpr std::string_view kName = "string";
  static Status Decode(const Json& j, std::string& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(detail::TypeError(j, path, kName));
    out = j.get_ref<const std::string&>();
    return Ok();
  }
  static OrderedJson Encode(const std::string& v) { return v; }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

// A text type of its own that reads as a std::string_view and is made from a std::string (such as
// pricing::Text): a JSON string like std::string.
template <class T>
requires(std::is_class_v<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, std::string_view> &&
         std::is_nothrow_convertible_v<const T&, std::string_view> && std::is_constructible_v<T, const std::string&>)
struct Codec<T> {
  static constexpr std::string_view kName = "string";
  static Status Decode(const Json& j, T& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(detail::TypeError(j, path, kName));
    out = T(j.get_ref<const std::string&>());
    return Ok();
  }
  static OrderedJson Encode(const T& v) { return std::string(std::string_view(v)); }
  static bool IsEmpty(const T& v) { return std::string_view(v).empty(); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view kName = "bool";
  static Status Decode(const Json& j, bool& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_boolean()) return Fail(detail::TypeError(j, path, kName));
    out = j.get<bool>();
    return Ok();
  }
  static OrderedJson Encode(bool v) { return v; }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view kName = std::is_signed_v<T> ? "int" : "uint";
  static Status Decode(const Json& j, T& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return Fail(detail::TypeError(j, path, kName));
      out = static_cast<T>(v);
      return Ok();
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return Fail(detail::TypeError(j, path, kName));
      }
      out = static_cast<T>(v);
      return Ok();
    }
    return Fail(detail::TypeError(j, path, kName));
  }
  static OrderedJson Encode(T v) { return v; }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static constexpr std::string_view kName = "float64";
  static Status Decode(const Json& j, double& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_number()) return Fail(detail::TypeError(j, path, kName));
    out = j.get<double>();
    return Ok();
  }
  static OrderedJson Encode(double v) { return v; }
  static bool IsEmpty(double v) { return v == 0; }
};

// Instants travel as RFC 3339 text.
template <>
struct Codec<Time> {
  static constexpr std::string_view kName = "time";
  static Status Decode(const Json& j, Time& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(detail::TypeError(j, path, kName));
    auto parsed = ParseRFC3339(j.get_ref<const std::string&>());
    if (!parsed) return Fail(parsed.error());
    out = *parsed;
    return Ok();
  }
  static OrderedJson Encode(const Time& v) { return FormatRFC3339(v); }
  static bool IsEmpty(const Time& v) { return v.time_since_epoch().count() == 0; }
};

// A time that keeps the offset it was written with: RFC 3339 text, read with its offset and written
// back in it.
template <>
struct Codec<OffsetTime> {
  static constexpr std::string_view kName = "time";
  static Status Decode(const Json& j, OffsetTime& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_string()) return Fail(detail::TypeError(j, path, kName));
    NORVA_TRY(out, ParseOffsetTime(j.get_ref<const std::string&>()));
    return Ok();
  }
  static OrderedJson Encode(const OffsetTime& v) { return FormatOffsetTime(v); }
  static bool IsEmpty(const OffsetTime& v) { return v.UTC.time_since_epoch().count() == 0; }
};

// A raw JSON member, kept as it came.
template <>
struct Codec<Json> {
  static constexpr std::string_view kName = "json";
  static Status Decode(const Json& j, Json& out, std::string_view) {
    out = j;
    return Ok();
  }
  static OrderedJson Encode(const Json& v) { return OrderedJson::parse(v.dump()); }
  static bool IsEmpty(const Json& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kName = Codec<T>::kName;
  static Status Decode(const Json& j, std::optional<T>& out, std::string_view path) {
    if (j.is_null()) {
      out.reset();
      return Ok();
    }
    T value{};
    NORVA_TRY_VOID(Codec<T>::Decode(j, value, path));
    out = std::move(value);
    return Ok();
  }
  static OrderedJson Encode(const std::optional<T>& v) { return v ? Codec<T>::Encode(*v) : OrderedJson(nullptr); }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kName = "array";
  static Status Decode(const Json& j, std::vector<T>& out, std::string_view path) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_array()) return Fail(detail::TypeError(j, path, kName));
    std::vector<T> items;
    items.reserve(j.size());
    for (const Json& element : j) {
      T item{};
      NORVA_TRY_VOID(Codec<T>::Decode(element, item, path));
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return Ok();
  }
  static OrderedJson Encode(const std::vector<T>& v) {
    OrderedJson arr = OrderedJson::array();
    for (const T& item : v) arr.push_back(Codec<T>::Encode(item));
    return arr;
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kName = "map";
  static Status Decode(const Json& j, std::map<std::string, T>& out, std::string_view path) {
    if (j.is_null()) {
      out.clear();
      return Ok();
    }
    if (!j.is_object()) return Fail(detail::TypeError(j, path, kName));
    std::map<std::string, T> items;
    for (auto it = j.begin(); it != j.end(); ++it) {
      T item{};
      NORVA_TRY_VOID(Codec<T>::Decode(it.value(), item, detail::Child(path, it.key())));
      items.emplace(it.key(), std::move(item));
    }
    out = std::move(items);
    return Ok();
  }
  static OrderedJson Encode(const std::map<std::string, T>& v) {
    OrderedJson obj = OrderedJson::object();
    for (const auto& [key, item] : v) obj[key] = Codec<T>::Encode(item);
    return obj;
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

// A kRawJSON member's value: the value its text holds, null for text that is none (empty included);
// for a list, each element so.
inline OrderedJson EncodeRawText(const std::string& text) {
  if (text.empty()) return OrderedJson(nullptr);
  OrderedJson value = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? OrderedJson(nullptr) : value;
}
inline OrderedJson EncodeRawText(const std::vector<std::string>& texts) {
  OrderedJson arr = OrderedJson::array();
  for (const std::string& text : texts) arr.push_back(EncodeRawText(text));
  return arr;
}

template <JsonRecord T>
struct Codec<T> {
  static constexpr std::string_view kName = "object";

  static Status Decode(const Json& j, T& out, std::string_view path) {
    if (j.is_null()) return Ok();
    if (!j.is_object()) return Fail(detail::TypeError(j, path, kName));
    const auto& fields = detail::FieldsOf<T>();
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      std::optional<Status> status;
      std::apply(
          [&](const auto&... field) {
            ((!status && key == field.name
                  ? (status = DecodeMember(it.value(), out.*(field.member), field.flags, detail::Child(path, key)), 0)
                  : 0),
             ...);
          },
          fields);
      if (!status) return Fail(Errorf("json: unknown field \"{}\"", detail::Child(path, key)));
      if (!*status) return *status;
    }
    return Ok();
  }

  static OrderedJson Encode(const T& v) {
    OrderedJson obj = OrderedJson::object();
    std::apply(
        [&](const auto&... field) {
          (([&] {
             const auto& member = v.*(field.member);
             using M = std::decay_t<decltype(member)>;
             if ((field.flags & field_flags::kOmitEmpty) && Codec<M>::IsEmpty(member)) return;
             if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::vector<std::string>>) {
               if (field.flags & field_flags::kRawJSON) {
                 obj[field.name] = EncodeRawText(member);
                 return;
               }
             }
             obj[field.name] = Codec<M>::Encode(member);
           }()),
           ...);
        },
        detail::FieldsOf<T>());
    return obj;
  }

  static bool IsEmpty(const T&) { return false; }

 private:
  template <class M>
  static Status DecodeMember(const Json& j, M& member, FieldFlags flags, const std::string& path) {
    if constexpr (std::is_same_v<M, std::string>) {
      if (flags & field_flags::kRawJSON) {
        member = Dump(j);
        return Ok();
      }
    } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
      if (flags & field_flags::kRawJSON) {
        member.clear();
        if (j.is_null()) return Ok();
        if (!j.is_array()) return Fail(detail::TypeError(j, path, "array"));
        for (const Json& element : j) member.push_back(Dump(element));
        return Ok();
      }
    }
    return Codec<M>::Decode(j, member, path);
  }
};

// Decodes a parsed value into a record, refusing unknown members and wrong types.
template <class T>
Result<T> DecodeValue(const Json& j) {
  T out{};
  NORVA_TRY_VOID(Codec<T>::Decode(j, out, ""));
  return out;
}

// Parses the first JSON value of the text and decodes it strictly.
template <class T>
Result<T> DecodeText(std::string_view text) {
  NORVA_TRY(Json j, ParseFirstValue(text));
  return DecodeValue<T>(j);
}

template <class T>
OrderedJson Encode(const T& value) {
  return Codec<T>::Encode(value);
}

template <class T>
std::string EncodeText(const T& value, bool html_safe = true) {
  return Dump(Encode(value), html_safe);
}

// The codec's html-safe text with the line and paragraph separators U+2028 and U+2029 also written as
// the escapes \u2028 and \u2029: the form a payload is hashed in where the text must read the same to
// a JavaScript reader. Their UTF-8 bytes occur only inside strings, so replacing them is exact.
std::string EscapeLineSeparators(std::string text);
template <class T>
std::string EncodeScriptSafeText(const T& value) {
  return EscapeLineSeparators(Dump(Encode(value), true));
}

}  // namespace norva::json
