#pragma once
// Writes a value as JSON text member by member, with the codec's rules (common/platform/json): the
// bytes are exactly those of json::EncodeText(value) (members in table order, omit-empty members left
// out, map keys sorted, '<', '>' and '&' escaped), without building a JSON tree. A string of plain
// characters (also a text type of its own such as pricing::Text, or a time's RFC 3339 text) is copied
// between quotes; raw JSON already in the writer's compact form is copied as it stands; every other
// string, and every value of a type the writer does not know, is handed to the codec itself, so its
// bytes are the codec's. A record is walked by its field table, as the record codec walks it: a
// record type given a codec of its own must not be written here (none that orders, their lines,
// checks and transfer plans hold has one). Include it in .cpp files only: it
// brings in the JSON library.

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "backend/outbox/envelope_json.h"
#include "common/platform/base/time.h"
#include "common/platform/base/type_traits.h"
#include "common/platform/json/codec.h"

namespace norva::order::json_text {

// Calls `member(index, value)` for each member of the record the codec writes, in table order, with
// the member's index in the field table: every member but an empty one marked omit-empty.
template <class T, class Fn>
void ForEachWrittenMemberAt(const T& v, Fn&& member) {
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        (([&] {
           const std::size_t at = index++;
           const auto& value = v.*(field.member);
           using M = std::decay_t<decltype(value)>;
           if ((field.flags & json::field_flags::kOmitEmpty) && json::Codec<M>::IsEmpty(value)) return;
           member(at, value);
         }()),
         ...);
      },
      json::detail::FieldsOf<T>());
}

class Writer;

// The member keys of a record as written, one per field of its table: ',' then the key as a JSON
// string, then ':'. Made once per record type.
template <class T>
const auto& MemberKeys();

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Text(std::string_view text) { json::AppendStringText(out_, text); }

  template <class T>
  void Value(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      Text(v);
    } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string_view> &&
                         std::is_nothrow_convertible_v<const T&, std::string_view> &&
                         std::is_constructible_v<T, const std::string&>) {
      // A text type of its own (pricing::Text): the codec writes it as the string it reads as.
      Text(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Time>) {
      // The codec writes a time as its RFC 3339 text. A document's times are mostly one and the same
      // (a command writes every row it touches at one time), so the text of the last one is kept.
      if (!last_time_ || *last_time_ != v) {
        last_time_text_.clear();
        Writer(last_time_text_).Text(FormatRFC3339(v));
        last_time_ = v;
      }
      out_ += last_time_text_;
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      char buf[24];
      const auto written = std::to_chars(buf, buf + sizeof(buf), v);
      out_.append(buf, written.ptr);
    } else if constexpr (IsOptional<T>::value) {
      if (v) {
        Value(*v);
      } else {
        out_ += "null";
      }
    } else if constexpr (IsVector<T>::value) {
      out_ += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out_ += ',';
        first = false;
        Value(item);
      }
      out_ += ']';
    } else if constexpr (IsTextMap<T>::value) {
      out_ += '{';
      bool first = true;
      for (const auto& [key, item] : v) {
        if (!first) out_ += ',';
        first = false;
        Text(key);
        out_ += ':';
        Value(item);
      }
      out_ += '}';
    } else if constexpr (json::JsonRecord<T>) {
      Record(v);
    } else if constexpr (std::is_same_v<T, shared::RawJSON>) {
      // The codec writes the value the text holds, null for text that is none; text already in the
      // writer's compact form is that value's text as it stands.
      auto text = shared::CompactRawJSON(v);
      out_ += text ? std::string_view(*text) : std::string_view("null");
    } else {
      // Doubles and whatever else has a codec of its own.
      out_ += json::Dump(json::Codec<T>::Encode(v));
    }
  }

 private:
  template <class T>
  void Record(const T& v) {
    const auto& keys = MemberKeys<T>();
    out_ += '{';
    bool first = true;
    ForEachWrittenMemberAt(v, [&](std::size_t at, const auto& member) {
      const std::string& key = keys[at];
      if (first) {
        out_.append(key, 1);
      } else {
        out_ += key;
      }
      first = false;
      Value(member);
    });
    out_ += '}';
  }

  std::string& out_;
  std::optional<Time> last_time_;
  std::string last_time_text_;
};

template <class T>
const auto& MemberKeys() {
  static const auto keys = std::apply(
      [](const auto&... field) {
        auto key = [](const char* name) {
          std::string text(",");
          Writer(text).Text(name);
          text += ':';
          return text;
        };
        return std::array<std::string, sizeof...(field)>{key(field.name)...};
      },
      json::detail::FieldsOf<T>());
  return keys;
}

// The value's JSON text, with room for `reserve` bytes made first.
template <class T>
std::string Write(const T& value, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  Writer(out).Value(value);
  return out;
}

}  // namespace norva::order::json_text
