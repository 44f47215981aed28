#pragma once
// The canonical record writer: the canonical text (syncjson.h) of a record written member by member
// from its field table, without writing the record's JSON text and reading it back. Include it in .cpp
// files only: it brings in the JSON library.
//
//   std::string canonical;
//   if (!syncjson::CanonicalRecordWriter::Write(record, canonical)) {
//     NORVA_TRY(canonical, syncjson::Canonical(json::EncodeText(record)));
//   }

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/platform/base/type_traits.h"
#include "common/platform/json/codec.h"
#include "common/syncjson/syncjson.h"

namespace norva::syncjson {

// The canonical text of a hashed record built member by member, as syncjson::Canonical writes the
// record's JSON text: members sorted by key, integers as they stand, texts as canonical strings.
// Only texts of ASCII are written so (their JSON text decodes to themselves whatever they hold);
// false when one is not, and nothing else is known to the writer.
class CanonicalRecordWriter {
 public:
  template <class T>
  static bool Write(const T& v, std::string& out) {
    if constexpr (std::is_same_v<T, std::string>) {
      for (unsigned char c : v) {
        if (c >= 0x80) return false;
      }
      AppendCanonicalString(v, out);
    } else if constexpr (std::is_same_v<T, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      char buf[24];
      const auto written = std::to_chars(buf, buf + sizeof(buf), v);
      out.append(buf, written.ptr);
    } else if constexpr (IsVector<T>::value) {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        if (!Write(v[i], out)) return false;
      }
      out += ']';
    } else {
      static_assert(json::JsonRecord<T>, "a member of a type the canonical writer does not know");
      out += '{';
      bool first = true;
      for (const MemberWriter<T>& member : SortedMembers<T>()) {
        if (!member.write(v, member.key, first, out)) return false;
      }
      out += '}';
    }
    return true;
  }

 private:
  // One member of a record: its canonical key text ("key":) and the writer of its value, which leaves
  // out an empty omit-empty member and puts the ',' before all but the first member written.
  template <class T>
  struct MemberWriter {
    std::string_view name;
    std::string key;
    bool (*write)(const T& v, const std::string& key, bool& first, std::string& out);
  };

  template <class T, std::size_t I>
  static bool WriteMember(const T& v, const std::string& key, bool& first, std::string& out) {
    const auto& field = std::get<I>(json::detail::FieldsOf<T>());
    const auto& value = v.*(field.member);
    using M = std::decay_t<decltype(value)>;
    if ((field.flags & json::field_flags::kOmitEmpty) && json::Codec<M>::IsEmpty(value)) return true;
    // A raw JSON member's canonical form is that of the value its text holds: not known here.
    if (field.flags & json::field_flags::kRawJSON) return false;
    if (!first) out += ',';
    first = false;
    out += key;
    return Write(value, out);
  }

  // The members of a record in ascending key order, made once per record type.
  template <class T>
  static const auto& SortedMembers() {
    static const auto members = [] {
      constexpr std::size_t kCount = std::tuple_size_v<std::decay_t<decltype(json::detail::FieldsOf<T>())>>;
      return [&]<std::size_t... I>(std::index_sequence<I...>) {
        std::array<MemberWriter<T>, kCount> sorted{
            MemberWriter<T>{std::get<I>(json::detail::FieldsOf<T>()).name, {}, &WriteMember<T, I>}...};
        for (MemberWriter<T>& member : sorted) {
          AppendCanonicalString(member.name, member.key);
          member.key += ':';
        }
        std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return sorted;
      }(std::make_index_sequence<kCount>());
    }();
    return members;
  }
};

}  // namespace norva::syncjson
