#include "common/platform/json/codec.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace norva::json {

namespace codec {

std::string HtmlEscape(std::string text) {
  // '<', '>' and '&' never occur in JSON outside strings, so replacing them everywhere is exact.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The JSON library's tree builder behind two limits, so a document can never cost much more than its
// text: the nesting depth, and the memory the tree takes, counted from the library's layout (a slot of
// 16 bytes per value, heap blocks for every array, object, member and long string). A refused
// document stops the reader at once; what was built so far is freed with the builder's result.
class LimitedTreeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  LimitedTreeBuilder(Json& result, std::size_t text_size)
      : dom_(result, /*allow_exceptions=*/false), budget_(kTreeBytesPerTextByte * text_size + kTreeBytesFloor) {}

  bool null() { return Element(0) && dom_.null(); }
  bool boolean(bool val) { return Element(0) && dom_.boolean(val); }
  bool number_integer(number_integer_t val) { return Element(0) && dom_.number_integer(val); }
  bool number_unsigned(number_unsigned_t val) { return Element(0) && dom_.number_unsigned(val); }
  bool number_float(number_float_t val, const string_t& text) { return Element(0) && dom_.number_float(val, text); }
  bool string(string_t& val) { return Element(kStringCost + LongText(val)) && dom_.string(val); }
  bool binary(binary_t& val) { return Element(kStringCost + val.size()) && dom_.binary(val); }
  bool start_object(std::size_t len) { return Open(kObjectCost, true) && dom_.start_object(len); }
  bool end_object() {
    Close();
    return dom_.end_object();
  }
  bool start_array(std::size_t len) { return Open(kArrayCost, false) && dom_.start_array(len); }
  bool end_array() {
    Close();
    return dom_.end_array();
  }
  bool key(string_t& val) { return Charge(kMemberCost + LongText(val)) && dom_.key(val); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    message_ = ex.what();
    return dom_.parse_error(position, last_token, ex);
  }

  // The reader's message, or the limit's, when the document was refused.
  const std::string& message() const { return message_; }

 private:
  // Bytes per value beyond its slot: the heap block of an array, an object, a string; an object
  // member's tree node (links, key, value slot).
  static constexpr std::size_t kArrayCost = 32;
  static constexpr std::size_t kObjectCost = 64;
  static constexpr std::size_t kStringCost = 48;
  static constexpr std::size_t kMemberCost = 96;
  // An array element's slot with the array's room to grow.
  static constexpr std::size_t kArraySlotCost = 24;

  // Text longer than the short-string buffer has a heap block of its own.
  static std::size_t LongText(const string_t& text) { return text.size() > 15 ? text.size() + 1 : 0; }

  bool Charge(std::size_t bytes) {
    spent_ += bytes;
    if (spent_ <= budget_) return true;
    message_ = "json: document too large to decode";
    return false;
  }
  // A value in an array takes a slot there; an object member's slot was counted with its key.
  bool Element(std::size_t bytes) {
    const bool in_array = !in_object_.empty() && !in_object_.back();
    return Charge(bytes + (in_array ? kArraySlotCost : 0));
  }
  bool Open(std::size_t bytes, bool object) {
    if (in_object_.size() >= kMaxNestingDepth) {
      message_ = "json: document nested deeper than " + std::to_string(kMaxNestingDepth) + " levels";
      return false;
    }
    if (!Element(bytes)) return false;
    in_object_.push_back(object);
    return true;
  }
  void Close() {
    if (!in_object_.empty()) in_object_.pop_back();
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::vector<bool> in_object_;  // per open container: whether it is an object
  std::string message_;
};

// Reads the first value (and, when whole, insists on the end of the text after it) under the limits.
Result<Json> Parse(std::string_view text, bool whole) {
  Json result;
  LimitedTreeBuilder builder(result, text.size());
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, whole);
  if (!ok || result.is_discarded()) {
    // The reader quotes the bytes it last read; a request body may hold a PIN or a token, and this
    // text reaches logs, so the quote is cut off.
    std::string message = builder.message().empty() ? "json: malformed value" : builder.message();
    if (auto pos = message.find("; last read:"); pos != std::string::npos) message.resize(pos);
    return Fail(Error::New(std::move(message)));
  }
  return result;
}

// The JSON library writes a double with digits that read back as the same value but are not always
// the fewest (0.755967 comes out as 0.7559669999999999). A document holding a double is therefore
// written here: its doubles with the shortest round-trip digits (std::to_chars), laid out as the
// library lays numbers out (plain from 1e-4 up to below 1e15 with at least one fractional digit,
// otherwise "d.ddde+XX"), and everything else by the library itself.
void AppendShortestDouble(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buf[32];
  const auto written = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(written.ptr - buf));  // "d.ddde+XX"
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int k = static_cast<int>(digits.size());
  const int n = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;  // the point's place after the digits' start
  constexpr int kMinExp = -4;
  constexpr int kMaxExp = 15;
  if (k <= n && n <= kMaxExp) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
    out += ".0";
  } else if (0 < n && n <= kMaxExp) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (kMinExp < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    const int exponent = n - 1;
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
}

template <class J>
bool HoldsDouble(const J& value) {
  if (value.is_number_float()) return true;
  if (value.is_object() || value.is_array()) {
    for (const auto& element : value) {
      if (HoldsDouble(element)) return true;
    }
  }
  return false;
}

template <class J>
std::string LibraryText(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A string as the library writes it (before the HTML escaping). Plain text comes out as it stands;
// anything else is left to the library's escaping.
template <class J>
void AppendString(std::string& out, const std::string& text) {
  if (!IsPlainStringText(text)) {
    out += LibraryText(J(text));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <class J>
void AppendCompact(std::string& out, const J& value) {
  if (value.is_number_float()) {
    AppendShortestDouble(out, value.template get<double>());
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      AppendString<J>(out, it.key());
      out += ':';
      AppendCompact(out, it.value());
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      AppendCompact(out, element);
    }
    out += ']';
  } else if (value.is_string()) {
    AppendString<J>(out, value.template get_ref<const std::string&>());
  } else {
    out += LibraryText(value);
  }
}

template <class J>
std::string CompactText(const J& value) {
  if (!HoldsDouble(value)) return LibraryText(value);
  std::string out;
  AppendCompact(out, value);
  return out;
}

}  // namespace codec

Result<Json> ParseFirstValue(std::string_view text) { return codec::Parse(text, false); }
Result<Json> ParseWhole(std::string_view text) { return codec::Parse(text, true); }

std::string Dump(const OrderedJson& value, bool html_safe) {
  std::string text = codec::CompactText(value);
  return html_safe ? codec::HtmlEscape(std::move(text)) : text;
}

std::string Dump(const Json& value, bool html_safe) {
  std::string text = codec::CompactText(value);
  return html_safe ? codec::HtmlEscape(std::move(text)) : text;
}

std::string EscapeLineSeparators(std::string text) {
  // U+2028 is E2 80 A8 and U+2029 E2 80 A9; the dump holds valid UTF-8 only (invalid bytes became
  // U+FFFD), so these three bytes are always those characters.
  if (text.find("\xe2\x80") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xe2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string ReplaceLastNullMember(std::string object_text, std::string_view value_text) {
  constexpr std::string_view kNullEnd = "null}";
  object_text.resize(object_text.size() - kNullEnd.size());
  object_text += value_text;
  object_text += '}';
  return object_text;
}

// Every byte plain: eight at a time, then one by one.
bool IsPlainStringText(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // A byte of `x` is zero / below `n` (n at most 128, no byte of x above 127): exact as to whether any is.
  auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
  auto holds = [&](std::uint64_t x, unsigned char c) { return below(x ^ (kOnes * c), 1); };
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & kHighs) || below(w, 0x20) || holds(w, '"') || holds(w, '\\') || holds(w, '<') || holds(w, '>') ||
        holds(w, '&')) {
      return false;
    }
  }
  for (; n > 0; ++p, --n) {
    if (!IsPlainStringByte(static_cast<unsigned char>(*p))) return false;
  }
  return true;
}

void AppendStringText(std::string& out, std::string_view text, bool html_safe) {
  if (!IsPlainStringText(text)) {
    out += Dump(OrderedJson(std::string(text)), html_safe);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string DumpIndented(const Json& value, bool html_safe) {
  std::string text = value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
  return html_safe ? codec::HtmlEscape(std::move(text)) : text;
}

std::string_view TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

}  // namespace norva::json
