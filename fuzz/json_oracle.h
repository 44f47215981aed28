#pragma once
// What the JSON writer fuzz targets hold a writer's output against, sharing no code with any writer:
// the records and texts made from the fuzzer's bytes (Source, Fill), the text a string reads back as
// once invalid UTF-8 is replaced (ReplacedUTF8), the JSON library's reading of the output (Parsed,
// ReadDumpForm) and the match of what it read with the record written (Match), walked from the
// record's field table. Any disagreement aborts.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/platform/base/time.h"
#include "common/platform/json/codec.h"

namespace norva::fuzz_oracle {

using json::OrderedJson;

inline void Require(bool ok) {
  if (!ok) std::abort();
}

// ---- the text a string reads back as ---------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at s[i], 0 when none starts there. *prefix is the
// number of bytes that begin one (at least 1): the bytes a single U+FFFD stands for.
inline std::size_t SequenceAt(std::string_view s, std::size_t i, std::size_t* prefix) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  *prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong form
    if (lead == 0xed) high = 0x9f;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }
  std::size_t k = 1;
  for (; k < n && i + k < s.size(); ++k) {
    const unsigned char c = byte(i + k);
    const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xbf);
    if (!fits) break;
  }
  *prefix = k;
  return k == n ? n : 0;
}

// How invalid UTF-8 becomes U+FFFD: one for each longest prefix of a sequence (the codec), or one
// for each byte that starts no sequence (the log lines).
enum class Replacement { kLongestPrefix, kEachByte };

inline std::string ReplacedUTF8(std::string_view s, Replacement mode = Replacement::kLongestPrefix) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix = 1;
    if (const std::size_t n = SequenceAt(s, i, &prefix)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    out += "\xef\xbf\xbd";
    i += mode == Replacement::kEachByte ? 1 : prefix;
  }
  return out;
}

// ---- reading the output ----------------------------------------------------------------------------

// The one JSON value of the text, object members in their order; aborts when the text is none.
inline OrderedJson Parsed(std::string_view text) {
  OrderedJson value = OrderedJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  Require(!value.is_discarded());
  return value;
}

// Whether an object of the text names a member twice (its reading keeps one of them).
inline bool HasRepeatedKeys(std::string_view text) {
  struct Keys {
    std::vector<std::set<std::string>> open;
    bool repeated = false;
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(std::int64_t) { return true; }
    bool number_unsigned(std::uint64_t) { return true; }
    bool number_float(double, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(std::vector<std::uint8_t>&) { return true; }
    bool start_object(std::size_t) {
      open.emplace_back();
      return true;
    }
    bool key(std::string& k) {
      if (!open.back().insert(k).second) repeated = true;
      return true;
    }
    bool end_object() {
      open.pop_back();
      return true;
    }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  } keys;
  OrderedJson::sax_parse(text.begin(), text.end(), &keys);
  return keys.repeated;
}

// The text read as one JSON value that is, byte for byte, the codec's dump of what was read (when no
// member is named twice, which the reading folds).
inline OrderedJson ReadDumpForm(std::string_view text, bool html_safe = true) {
  OrderedJson value = Parsed(text);
  if (!HasRepeatedKeys(text)) Require(json::Dump(value, html_safe) == text);
  return value;
}

// The value as the codec writes it: numbers it cannot write (infinities) become null.
inline void NonFiniteAsNull(OrderedJson& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    value = nullptr;
  } else if (value.is_object() || value.is_array()) {
    for (auto& element : value) NonFiniteAsNull(element);
  }
}

// The value a raw JSON text stands for in a document: the value it holds, null for an empty text or one
// that is not exactly one JSON value.
inline OrderedJson RawValue(std::string_view text) {
  if (text.empty()) return nullptr;
  OrderedJson value = OrderedJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nullptr;
  NonFiniteAsNull(value);
  return value;
}

// ---- the fuzzer's records --------------------------------------------------------------------------

// Pieces that writers treat each in their own way.
inline constexpr std::string_view kPieces[] = {
    "a",  "Z09", " ",  "<",  ">",    "&",        "\"",       "\\",   "/",  "\x7f", "\x01", "\x1f", "\t",
    "\n", "\b", "\f", "\r", std::string_view("\x00", 1), "\xc3\xa9", "\xc3", "\xff", "\xfe", "\xed\xa0\x80",
    "\xe2\x80\xa8",    "\xe2\x80\xa9",       "\xe2\x82",           "\xf0\x9f\x98\x80", "\xf4\x90\x80\x80",
    "\xe0\x80",        "\xc0\xaf",           "\xef\xbb\xbf",       "\xc2\x85",         "\\u003c",
    "2024-05-01T10:00:00+03:00",             "2024-05-01T10:00:00.500Z",               "null", "{}", "[]",
    "1", "-0", "1.5", "1e3"};

// Raw JSON texts: some in dump form, some compact but not, some with white space, some not JSON.
inline constexpr std::string_view kRawTexts[] = {
    "null", "true", "0", "-12", "1.5", "1e3", "-0", "\"x\"", "\"<a&b>\"", "\"\\u003c\"", "\"\\u00e9\"",
    "\"\\ud83d\\ude00\"", "\"\x7f\"", "\"\xc3\"", "{}", "[]", "{\"a\":1,\"b\":[true,null]}",
    " { \"a\" : 1 } ", "{\"a\":1,\"a\":2}", "[1,2.50,\"\\/\"]", "{\"b\":{\"c\":\"\\t\"}}", "{\"a\":", "",
    "01", "\"\\u0001\"", "\"\\u001f\"", "\"\\n\"", "\"\x01\"", "1e400", "-0.0", "18446744073709551616",
    "\"\\u2028\"", "{\"z\":1,\"a\":{\"y\":[],\"b\":\"<\"}}"};

class Source {
 public:
  Source(const std::uint8_t* data, std::size_t size) : p_(data, size) {}

  std::string Text() {
    std::string s;
    const int parts = p_.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < parts; ++i) {
      if (p_.ConsumeBool()) {
        s += p_.ConsumeRandomLengthString(12);
      } else {
        s += Pick(kPieces);
      }
    }
    return s;
  }
  // A text from a small set as often as not, so that keys and ids meet each other.
  std::string Name() {
    static constexpr std::string_view kNames[] = {"a", "b", "\xff", "\xfe", "id-1", "<"};
    return p_.ConsumeBool() ? Text() : std::string(Pick(kNames));
  }
  std::string RawText() {
    switch (p_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: return std::string(Pick(kRawTexts));
      case 1: return json::Dump(OrderedJson(Text()));
      case 2: return "{\"" + Text() + "\":" + std::string(Pick(kRawTexts)) + "}";
      default: return Text();
    }
  }
  std::int64_t Int() {
    switch (p_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: return 0;
      case 1: return p_.ConsumeIntegralInRange<std::int64_t>(-1000, 1000);
      default: return p_.ConsumeIntegral<std::int64_t>();
    }
  }
  std::uint64_t Uint() { return p_.ConsumeBool() ? 0 : p_.ConsumeIntegral<std::uint64_t>(); }
  bool Bool() { return p_.ConsumeBool(); }
  std::size_t Count(std::size_t most) { return p_.ConsumeIntegralInRange<std::size_t>(0, most); }
  Time At() {
    if (p_.ConsumeBool()) return Time{};
    // Within the instants a time read from text may take (1678 to 2261).
    const auto seconds = p_.ConsumeIntegralInRange<std::int64_t>(-9'000'000'000, 9'000'000'000);
    const auto nanos = p_.ConsumeIntegralInRange<std::int64_t>(0, 999'999'999);
    return Time{std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)};
  }
  double Double() {
    static constexpr double kOdd[] = {-0.0, 1e21, 1e-7, 1e15, 1e-5, 0.1, 1e300, 5e-324, HUGE_VAL, -HUGE_VAL, NAN};
    switch (p_.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: return 0.0;
      case 1: return static_cast<double>(p_.ConsumeIntegralInRange<int>(-100, 100)) / 8;
      case 2: return Pick(kOdd);
      default: return p_.ConsumeFloatingPoint<double>();
    }
  }
  std::optional<std::string> Maybe() { return p_.ConsumeBool() ? std::optional(Text()) : std::nullopt; }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[p_.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
  }

 private:
  FuzzedDataProvider p_;
};

// ---- kinds of member -------------------------------------------------------------------------------

template <class T>
struct IsOptionalOf : std::false_type {};
template <class T>
struct IsOptionalOf<std::optional<T>> : std::true_type {};
template <class T>
struct IsVectorOf : std::false_type {};
template <class T>
struct IsVectorOf<std::vector<T>> : std::true_type {};
template <class T>
struct IsTextMapOf : std::false_type {};
template <class T>
struct IsTextMapOf<std::map<std::string, T>> : std::true_type {};

// One JSON value held as its text (json::RawJSON).
template <class T>
concept RawText = requires(const T& v) {
  { JsonRawText(v) } -> std::convertible_to<std::string_view>;
};
// A text type of its own that reads as a string (pricing::Text).
template <class T>
concept OwnText = std::is_class_v<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, std::string_view> &&
                  std::is_nothrow_convertible_v<const T&, std::string_view> &&
                  std::is_constructible_v<T, const std::string&>;

template <class T, class Fn>
void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... field) { (fn(field), ...); }, NorvaJsonFields(static_cast<const T*>(nullptr)));
}

// The value a member leaves out when it is marked omit-empty.
template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (OwnText<T>) {
    return std::string_view(v).empty();
  } else if constexpr (RawText<T>) {
    return std::string_view(JsonRawText(v)).empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.time_since_epoch().count() == 0;
  } else if constexpr (std::is_same_v<T, OffsetTime>) {
    return v.UTC.time_since_epoch().count() == 0;
  } else if constexpr (std::is_same_v<T, json::Json>) {
    return v.is_null();
  } else if constexpr (IsOptionalOf<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVectorOf<T>::value || IsTextMapOf<T>::value) {
    return v.empty();
  } else {
    static_assert(json::JsonRecord<T>, "a member of a kind the oracle does not know");
    return false;
  }
}

// ---- filling records from the input ----------------------------------------------------------------

// Lists and maps hold up to two entries down to this depth, none below it.
inline constexpr int kFillDepth = 4;

template <class T>
void Fill(Source& in, T& v, int depth = 0) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = in.Text();
  } else if constexpr (OwnText<T>) {
    v = T(in.Text());
  } else if constexpr (RawText<T>) {
    v.Text = in.RawText();
  } else if constexpr (std::is_same_v<T, bool>) {
    v = in.Bool();
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    v = static_cast<T>(in.Int());
  } else if constexpr (std::is_integral_v<T>) {
    v = static_cast<T>(in.Uint());
  } else if constexpr (std::is_floating_point_v<T>) {
    v = static_cast<T>(in.Double());
  } else if constexpr (std::is_same_v<T, Time>) {
    v = in.At();
  } else if constexpr (std::is_same_v<T, OffsetTime>) {
    v = OffsetTime{in.At(), static_cast<std::int32_t>(in.Int() % 64800 / 60 * 60)};
  } else if constexpr (std::is_same_v<T, json::Json>) {
    const std::string text = in.RawText();
    v = json::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) v = nullptr;
  } else if constexpr (IsOptionalOf<T>::value) {
    if (in.Bool()) {
      v.emplace();
      Fill(in, *v, depth);
    } else {
      v.reset();
    }
  } else if constexpr (IsVectorOf<T>::value) {
    v.clear();
    for (std::size_t n = depth < kFillDepth ? in.Count(2) : 0; n > 0; --n) Fill(in, v.emplace_back(), depth + 1);
  } else if constexpr (IsTextMapOf<T>::value) {
    v.clear();
    for (std::size_t n = depth < kFillDepth ? in.Count(2) : 0; n > 0; --n) Fill(in, v[in.Name()], depth + 1);
  } else {
    static_assert(json::JsonRecord<T>, "a member of a kind the oracle does not know");
    ForEachField<T>([&](const auto& field) {
      auto& member = v.*(field.member);
      using M = std::decay_t<decltype(member)>;
      if constexpr (std::is_same_v<M, std::string>) {
        if (field.flags & json::field_flags::kRawJSON) {
          member = in.RawText();
          return;
        }
      } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
        if (field.flags & json::field_flags::kRawJSON) {
          member.clear();
          for (std::size_t n = in.Count(2); n > 0; --n) member.push_back(in.RawText());
          return;
        }
      }
      Fill(in, member, depth + 1);
    });
  }
}

template <class T>
T Filled(Source& in) {
  T v{};
  Fill(in, v);
  return v;
}

// ---- matching what was read with the record --------------------------------------------------------

// How a writer lays a record out: members in table order (the codec) or in ascending byte order of
// their keys (the canonical form, which also writes a time in UTC), and how strings lose invalid UTF-8.
struct Form {
  bool sorted_members = false;
  bool canonical_times = false;
  Replacement replacement = Replacement::kLongestPrefix;
};

inline void MatchText(const OrderedJson& j, std::string_view v, const Form& form) {
  Require(j.is_string());
  const std::string& read = j.get_ref<const std::string&>();
  if (read == ReplacedUTF8(v, form.replacement)) return;
  // The canonical form writes an RFC 3339 time as the same instant in UTC.
  Require(form.canonical_times && !read.empty() && read.back() == 'Z');
  auto written = ParseRFC3339(read);
  auto given = ParseRFC3339(v);
  Require(written && given && *written == *given);
}

inline void MatchRaw(const OrderedJson& j, std::string_view text) { Require(j == RawValue(text)); }

template <class T>
void Match(const OrderedJson& j, const T& v, const Form& form = {});

template <class T>
void MatchRecord(const OrderedJson& j, const T& v, const Form& form) {
  Require(j.is_object());
  // The members written, each with the check of its value.
  struct Expected {
    std::string key;
    std::function<void(const OrderedJson&)> check;
  };
  std::vector<Expected> members;
  ForEachField<T>([&](const auto& field) {
    const auto& member = v.*(field.member);
    using M = std::decay_t<decltype(member)>;
    if ((field.flags & json::field_flags::kOmitEmpty) && IsEmptyValue(member)) return;
    const bool raw = (field.flags & json::field_flags::kRawJSON) != 0;
    members.push_back({ReplacedUTF8(field.name), [&member, raw, &form](const OrderedJson& read) {
                         (void)raw;
                         if constexpr (std::is_same_v<M, std::string>) {
                           if (raw) return MatchRaw(read, member);
                         } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
                           if (raw) {
                             Require(read.is_array() && read.size() == member.size());
                             for (std::size_t i = 0; i < member.size(); ++i) MatchRaw(read[i], member[i]);
                             return;
                           }
                         }
                         Match(read, member, form);
                       }});
  });
  if (form.sorted_members) {
    std::sort(members.begin(), members.end(), [](const Expected& a, const Expected& b) { return a.key < b.key; });
  }
  Require(j.size() == members.size());
  auto it = j.begin();
  for (const Expected& member : members) {
    Require(it.key() == member.key);
    member.check(it.value());
    ++it;
  }
}

template <class T>
void Match(const OrderedJson& j, const T& v, const Form& form) {
  if constexpr (std::is_same_v<T, std::string>) {
    MatchText(j, v, form);
  } else if constexpr (OwnText<T>) {
    MatchText(j, std::string_view(v), form);
  } else if constexpr (RawText<T>) {
    MatchRaw(j, JsonRawText(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    Require(j.is_boolean() && j.get<bool>() == v);
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      Require(v >= 0 && static_cast<std::uint64_t>(v) == j.get<std::uint64_t>());
    } else {
      Require(j.is_number_integer() && std::is_signed_v<T> && j.get<std::int64_t>() == static_cast<std::int64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) {
      Require(j.is_null());
    } else {
      Require(j.is_number_float() && j.get<double>() == v && std::signbit(j.get<double>()) == std::signbit(v));
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    Require(j.is_string());
    auto read = ParseRFC3339(j.get_ref<const std::string&>());
    Require(read && *read == v);
  } else if constexpr (std::is_same_v<T, OffsetTime>) {
    Require(j.is_string());
    auto read = ParseOffsetTime(j.get_ref<const std::string&>());
    Require(read && *read == v);
  } else if constexpr (std::is_same_v<T, json::Json>) {
    Require(j == RawValue(v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)));
  } else if constexpr (IsOptionalOf<T>::value) {
    if (!v) {
      Require(j.is_null());
    } else {
      Match(j, *v, form);
    }
  } else if constexpr (IsVectorOf<T>::value) {
    Require(j.is_array() && j.size() == v.size());
    for (std::size_t i = 0; i < v.size(); ++i) Match(j[i], v[i], form);
  } else if constexpr (IsTextMapOf<T>::value) {
    Require(j.is_object());
    // Keys that read the same once invalid UTF-8 is replaced are one member: the first one's place,
    // the last one's value (as reading the text keeps them).
    std::vector<std::pair<std::string, const typename T::mapped_type*>> expected;
    for (const auto& [key, item] : v) {
      std::string read = ReplacedUTF8(key, form.replacement);
      auto same = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == read; });
      if (same != expected.end()) {
        same->second = &item;
      } else {
        expected.emplace_back(std::move(read), &item);
      }
    }
    if (form.sorted_members) {
      std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    Require(j.size() == expected.size());
    auto it = j.begin();
    for (const auto& [key, item] : expected) {
      Require(it.key() == key);
      Match(it.value(), *item, form);
      ++it;
    }
  } else {
    static_assert(json::JsonRecord<T>, "a member of a kind the oracle does not know");
    MatchRecord(j, v, form);
  }
}

}  // namespace norva::fuzz_oracle
