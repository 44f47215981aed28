#pragma once
// The member-by-member JSON writer: writes a value as JSON text with the codec's rules (codec.h), so
// that the bytes are exactly those of json::EncodeText(value) (members in table order, omit-empty
// members left out, map keys sorted, '<', '>' and '&' escaped), without building a JSON tree. A string
// of plain characters (also a text type of its own such as pricing::Text, or a time's RFC 3339 text)
// is copied between quotes; every other string, and every value of a type the writer does not know,
// is handed to the codec itself, so its bytes are the codec's. A record is walked by its field table,
// as the record codec walks it: a record type given a codec of its own must not be written here.
//
// Raw JSON members (a kRawJSON text member or list of texts, or a value of a type that declares itself raw JSON text
// with a JsonRawText(const T&) found by argument-dependent lookup) are written by the writer's raw-text
// writer: by default as the codec writes the value the text holds (AppendDumpedRawText); a caller that
// knows its texts may pass another (AppendRawTextAsItStands, or one that checks them).
//
// Include it in .cpp files only: it brings in the JSON library.

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"
#include "common/platform/base/type_traits.h"
#include "common/platform/json/codec.h"
#include "common/platform/json/raw_json.h"

namespace norva::json {

// A type whose values are one JSON value held as text (JsonRawText(v) gives the text; empty is null).
template <class T>
concept RawTextValue = requires(const T& v) {
  { JsonRawText(v) } -> std::convertible_to<std::string_view>;
};

// Writes the text of a raw JSON member; an error stops the writer and is its result.
using RawTextWriter = Status (*)(std::string& out, std::string_view text);

// The codec's bytes for the value the text holds: text already in dump form as it stands, other
// JSON text parsed and dumped, empty text and text that is not one JSON value as null.
Status AppendDumpedRawText(std::string& out, std::string_view text);
// The text as it stands, for texts the caller made each one JSON value in the form wanted.
Status AppendRawTextAsItStands(std::string& out, std::string_view text);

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
           if ((field.flags & field_flags::kOmitEmpty) && Codec<M>::IsEmpty(value)) return;
           member(at, value);
         }()),
         ...);
      },
      detail::FieldsOf<T>());
}

// The member keys of a record as written, one per field of its table: ',' then the key as a JSON
// string, then ':'. Made once per record type.
template <class T>
const auto& MemberKeys();

// The field flags of a record's table, one per field, in table order.
template <class T>
const auto& MemberFlags() {
  static const auto flags = std::apply(
      [](const auto&... field) { return std::array<FieldFlags, sizeof...(field)>{field.flags...}; },
      detail::FieldsOf<T>());
  return flags;
}

class MemberWriter {
 public:
  explicit MemberWriter(std::string& out, RawTextWriter raw = &AppendDumpedRawText) : out_(out), raw_(raw) {}

  // The first error of a raw-text writer; what was written after it is not to be used.
  const Status& status() const { return status_; }

  void Text(std::string_view text) { AppendStringText(out_, text); }

  // A raw JSON value's text, through the raw-text writer.
  void Raw(std::string_view text) {
    if (!status_) return;
    status_ = raw_(out_, text);
  }

  template <class T>
  void Value(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      Text(v);
    } else if constexpr (RawTextValue<T>) {
      Raw(JsonRawText(v));
    } else if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string_view> &&
                         std::is_nothrow_convertible_v<const T&, std::string_view> &&
                         std::is_constructible_v<T, const std::string&>) {
      // A text type of its own (pricing::Text): the codec writes it as the string it reads as.
      Text(std::string_view(v));
    } else if constexpr (std::is_same_v<T, Time>) {
      // The codec writes a time as its RFC 3339 text. A document's times are mostly one and the same
      // (a command writes every row it touches at one time), so the last one's text, already in the
      // output (which only grows), is copied again from there.
      if (last_time_ && *last_time_ == v) {
        out_.append(out_, last_time_at_, last_time_size_);
      } else {
        last_time_at_ = out_.size();
        AppendStringText(out_, FormatRFC3339(v));
        last_time_size_ = out_.size() - last_time_at_;
        last_time_ = v;
      }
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
    } else if constexpr (JsonRecord<T>) {
      Record(v);
    } else {
      // Doubles and whatever else has a codec of its own.
      out_ += Dump(Codec<T>::Encode(v));
    }
  }

 private:
  template <class T>
  void Record(const T& v) {
    const auto& keys = MemberKeys<T>();
    const auto& flags = MemberFlags<T>();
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
      using M = std::decay_t<decltype(member)>;
      if constexpr (std::is_same_v<M, std::string>) {
        if (flags[at] & field_flags::kRawJSON) {
          Raw(member);
          return;
        }
      } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (flags[at] & field_flags::kRawJSON) {
          out_ += '[';
          for (std::size_t i = 0; i < member.size(); ++i) {
            if (i > 0) out_ += ',';
            Raw(member[i]);
          }
          out_ += ']';
          return;
        }
      }
      Value(member);
    });
    out_ += '}';
  }

  std::string& out_;
  RawTextWriter raw_;
  Status status_ = Ok();
  std::optional<Time> last_time_;
  std::size_t last_time_at_ = 0;
  std::size_t last_time_size_ = 0;
};

template <class T>
const auto& MemberKeys() {
  static const auto keys = std::apply(
      [](const auto&... field) {
        auto key = [](const char* name) {
          std::string text(",");
          AppendStringText(text, name);
          text += ':';
          return text;
        };
        return std::array<std::string, sizeof...(field)>{key(field.name)...};
      },
      detail::FieldsOf<T>());
  return keys;
}

// The value's JSON text, with room for `reserve` bytes made first; raw members as the codec writes them.
template <class T>
std::string WriteText(const T& value, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  MemberWriter(out).Value(value);
  return out;
}

// The same with raw members written by `raw`, whose first error is the result.
template <class T>
Result<std::string> WriteTextWith(const T& value, RawTextWriter raw, std::size_t reserve = 0) {
  std::string out;
  out.reserve(reserve);
  MemberWriter writer(out, raw);
  writer.Value(value);
  if (!writer.status()) return Fail(writer.status().error());
  return out;
}

}  // namespace norva::json
