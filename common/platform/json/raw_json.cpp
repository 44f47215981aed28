#include "common/platform/json/raw_json.h"
#include "common/platform/json/strict_json.h"

#include <fmt/format.h>

#include <charconv>
#include <unordered_set>

#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::json {

namespace raw_json {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent reader of one JSON text. With an output it writes the value compact; with a
// decoded string it fills the string's decoded text.
class Scanner {
 public:
  explicit Scanner(std::string_view text, int max_depth = kRawJSONMaxDepth) : text_(text), max_depth_(max_depth) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void Advance() { ++pos_; }

  // Reads one value at the current position (after white space); appends it compact to out when given.
  Status Value(std::string* out, int depth) {
    SkipSpace();
    if (AtEnd()) return Failure("unexpected end of JSON input");
    const char c = text_[pos_];
    if ((c == '{' || c == '[') && out == nullptr) return SkipContainer(depth + 1);
    if (c == '{') return Container(out, depth + 1, true);
    if (c == '[') return Container(out, depth + 1, false);
    if (c == '"') return String(out, nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    for (std::string_view literal : {"true", "false", "null"}) {
      if (text_.substr(pos_, literal.size()) == literal) {
        pos_ += literal.size();
        if (out != nullptr) out->append(literal);
        return Ok();
      }
    }
    return Failure(fmt::format("invalid character {} looking for beginning of value", Quote(std::string(1, c))));
  }

  // A string token at the current position; its decoded text goes to decoded when given.
  Status String(std::string* out, std::string* decoded) {
    const std::size_t start = pos_;
    ++pos_;  // the opening quote
    while (true) {
      if (AtEnd()) return Failure("unexpected end of JSON input");
      const char c = text_[pos_];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) return Failure("invalid control character in string literal");
      if (c != '\\') {
        ++pos_;
        if (decoded != nullptr) decoded->push_back(c);
        continue;
      }
      if (pos_ + 1 >= text_.size()) return Failure("unexpected end of JSON input");
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': case '\\': case '/':
          if (decoded != nullptr) decoded->push_back(e);
          break;
        case 'b': if (decoded != nullptr) decoded->push_back('\b'); break;
        case 'f': if (decoded != nullptr) decoded->push_back('\f'); break;
        case 'n': if (decoded != nullptr) decoded->push_back('\n'); break;
        case 'r': if (decoded != nullptr) decoded->push_back('\r'); break;
        case 't': if (decoded != nullptr) decoded->push_back('\t'); break;
        case 'u': {
          NORVA_TRY(char32_t cp, Hex4());
          if (cp >= 0xD800 && cp < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            const std::size_t back = pos_;
            pos_ += 2;
            NORVA_TRY(char32_t low, Hex4());
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = back;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          if (decoded != nullptr) AppendRune(*decoded, cp);
          break;
        }
        default:
          return Failure("invalid character in string escape code");
      }
    }
    ++pos_;  // the closing quote
    const std::string_view token = text_.substr(start, pos_ - start);
    if (!IsValidUTF8(token)) return Failure("invalid UTF-8 in string literal");
    if (out != nullptr) out->append(token);
    return Ok();
  }

  Status Failure(std::string what) const { return Fail(Errorf("{} at offset {}", what, pos_)); }

  // The value at the current position into v, at the given level below the top-level value.
  Status Tree(StrictValue& v, int level, int max_depth) {
    if (level > max_depth) return Failure("exceeded max depth");
    SkipSpace();
    if (AtEnd()) return Failure("unexpected end of JSON input");
    const std::size_t start = pos_;
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      v.kind = object ? StrictValue::Kind::kObject : StrictValue::Kind::kArray;
      const char close = object ? '}' : ']';
      std::unordered_set<std::string> keys;
      ++pos_;
      SkipSpace();
      if (Peek() == close) {
        ++pos_;
      } else {
        while (true) {
          if (object) {
            SkipSpace();
            if (Peek() != '"') return Failure("invalid character looking for beginning of object key string");
            StrictMember member;
            NORVA_TRY_VOID(String(nullptr, &member.Key));
            // Small objects are searched; larger ones keep their keys in a set, so that an object of
            // many keys costs no more than its size.
            if (v.Members.size() < 16) {
              for (const StrictMember& seen : v.Members) {
                if (seen.Key == member.Key) return Failure("duplicate object key");
              }
            }
            if (v.Members.size() == 16) {
              for (const StrictMember& seen : v.Members) keys.insert(seen.Key);
            }
            if (v.Members.size() >= 16 && !keys.insert(member.Key).second) return Failure("duplicate object key");
            SkipSpace();
            if (Peek() != ':') return Failure("invalid character after object key");
            ++pos_;
            NORVA_TRY_VOID(Tree(member.Value, level + 1, max_depth));
            v.Members.push_back(std::move(member));
          } else {
            StrictValue element;
            NORVA_TRY_VOID(Tree(element, level + 1, max_depth));
            v.Elements.push_back(std::move(element));
          }
          SkipSpace();
          if (Peek() == ',') {
            ++pos_;
            continue;
          }
          if (Peek() == close) {
            ++pos_;
            break;
          }
          return Failure(object ? "invalid character after object key:value pair"
                                : "invalid character after array element");
        }
      }
    } else if (c == '"') {
      v.kind = StrictValue::Kind::kString;
      NORVA_TRY_VOID(String(nullptr, &v.Text));
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind = StrictValue::Kind::kNumber;
      NORVA_TRY_VOID(Number(nullptr));
      v.Text = std::string(text_.substr(start, pos_ - start));
    } else {
      NORVA_TRY_VOID(Value(nullptr, 0));
      const std::string_view word = text_.substr(start, pos_ - start);
      v.kind = word == "null" ? StrictValue::Kind::kNull : StrictValue::Kind::kBool;
      v.Bool = word == "true";
    }
    v.Raw = text_.substr(start, pos_ - start);
    return Ok();
  }

 private:
  Result<char32_t> Hex4() {
    if (pos_ + 4 > text_.size()) return Fail(Errorf("unexpected end of JSON input at offset {}", pos_));
    char32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = HexValue(text_[pos_ + i]);
      if (v < 0) return Fail(Errorf("invalid character in \\u hexadecimal character escape at offset {}", pos_));
      cp = cp * 16 + static_cast<char32_t>(v);
    }
    pos_ += 4;
    return cp;
  }

  // Checks the object or array at the current position, whose nesting level is depth, without
  // recursion: the open containers are kept on a stack of their own, so that only max_depth_ bounds
  // how deep the text may nest, never the thread's stack.
  Status SkipContainer(int depth) {
    std::vector<bool> open;  // per open container: whether it is an object
    bool just_opened = false;
    bool after_value = false;
    auto enter = [&]() -> Status {
      if (depth + static_cast<int>(open.size()) > max_depth_) return Failure("exceeded max depth");
      open.push_back(text_[pos_] == '{');
      ++pos_;
      just_opened = true;
      after_value = false;
      return Ok();
    };
    NORVA_TRY_VOID(enter());
    while (!open.empty()) {
      SkipSpace();
      const bool object = open.back();
      const char close = object ? '}' : ']';
      if (after_value || just_opened) {
        if (Peek() == close) {
          ++pos_;
          open.pop_back();
          just_opened = false;
          after_value = true;
          continue;
        }
        if (after_value) {
          if (Peek() != ',') {
            return Failure(object ? "invalid character after object key:value pair"
                                  : "invalid character after array element");
          }
          ++pos_;
          SkipSpace();
        }
      }
      just_opened = false;
      after_value = false;
      if (object) {
        if (Peek() != '"') return Failure("invalid character looking for beginning of object key string");
        NORVA_TRY_VOID(String(nullptr, nullptr));
        SkipSpace();
        if (Peek() != ':') return Failure("invalid character after object key");
        ++pos_;
        SkipSpace();
      }
      if (AtEnd()) return Failure("unexpected end of JSON input");
      if (text_[pos_] == '{' || text_[pos_] == '[') {
        NORVA_TRY_VOID(enter());
        continue;
      }
      NORVA_TRY_VOID(Value(nullptr, 0));
      after_value = true;
    }
    return Ok();
  }

  // An object or an array at the current position: members (a key, ":" and a value) or elements,
  // separated by ",".
  Status Container(std::string* out, int depth, bool object) {
    if (depth > kRawJSONMaxDepth) return Failure("exceeded max depth");
    const char close = object ? '}' : ']';
    Take(out);
    SkipSpace();
    if (Peek() == close) {
      Take(out);
      return Ok();
    }
    while (true) {
      if (object) {
        SkipSpace();
        if (Peek() != '"') return Failure("invalid character looking for beginning of object key string");
        NORVA_TRY_VOID(String(out, nullptr));
        SkipSpace();
        if (Peek() != ':') return Failure("invalid character after object key");
        Take(out);
      }
      NORVA_TRY_VOID(Value(out, depth));
      SkipSpace();
      if (Peek() == ',') {
        Take(out);
        continue;
      }
      if (Peek() == close) {
        Take(out);
        return Ok();
      }
      return Failure(object ? "invalid character after object key:value pair" : "invalid character after array element");
    }
  }

  // Moves past the current character, copying it to out when given.
  void Take(std::string* out) {
    if (out != nullptr) out->push_back(text_[pos_]);
    ++pos_;
  }

  Status Number(std::string* out) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Failure("invalid character in numeric literal");
    }
    if (Peek() == '.') {
      ++pos_;
      if (digits() == 0) return Failure("invalid character after decimal point in numeric literal");
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (digits() == 0) return Failure("invalid character in exponent of numeric literal");
    }
    if (out != nullptr) out->append(text_.substr(start, pos_ - start));
    return Ok();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int max_depth_;
};

// The text must be exactly one value (white space around it allowed).
Status Whole(Scanner& scanner, std::string* out) {
  NORVA_TRY_VOID(scanner.Value(out, 0));
  scanner.SkipSpace();
  if (!scanner.AtEnd()) return scanner.Failure("invalid character after top-level value");
  return Ok();
}

// Reads one JSON value and accepts it only when the writer would write it back byte for byte: a
// refusal means "not known to be in dump form", never "invalid", and sends the caller to parse and dump.
class DumpFormScanner {
 public:
  explicit DumpFormScanner(std::string_view text) : text_(text) {}

  bool Whole() { return Value(0) && pos_ == text_.size(); }

 private:
  // Deeper documents, bigger objects whose names are not in ascending order and longer integers take
  // the parse-and-dump way.
  static constexpr int kMaxDepth = 64;
  static constexpr std::size_t kMaxMembers = 64;
  static constexpr std::size_t kMaxDigits = 18;  // always an integer of the library, never a double

  bool Value(int depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{': return depth < kMaxDepth && Object(depth + 1);
      case '[': return depth < kMaxDepth && Array(depth + 1);
      case '"': return String();
      case 't': return Word("true");
      case 'f': return Word("false");
      case 'n': return Word("null");
      default: return Number();
    }
  }

  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // An integer as the writer writes it, never "-0". A fraction or an exponent after the digits meets a
  // caller expecting ',', ']', '}' or the end, so a double is refused there and rewritten.
  bool Number() {
    const std::size_t start = pos_;
    const bool negative = Take('-');
    const std::size_t digits_start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    const std::size_t digits = pos_ - digits_start;
    if (digits == 0 || digits > kMaxDigits) return false;
    if (text_[digits_start] == '0' && (digits > 1 || negative)) return false;
    return pos_ > start;
  }

  static bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

  // A unicode escape the writer itself produces: '<', '>', '&', or a control character without a short form.
  static bool IsWriterUnicodeEscape(std::string_view hex) {
    if (hex == "003c" || hex == "003e" || hex == "0026") return true;
    if (hex.substr(0, 3) != "001" && hex.substr(0, 3) != "000") return false;
    if (!IsHex(hex[3])) return false;
    const std::string_view shortened[] = {"0008", "0009", "000a", "000c", "000d"};
    for (std::string_view s : shortened) {
      if (hex == s) return false;
    }
    return true;
  }

  static bool IsContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

  // One well-formed UTF-8 sequence starting with a byte of 0x80 or more (the reader refuses any other).
  bool Utf8Sequence() {
    auto at = [&](std::size_t i) -> unsigned char {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0;
    };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (at(1) < low || at(1) > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (!IsContinuation(at(i))) return false;
    }
    pos_ += length;
    return true;
  }

  bool String() {
    if (!Take('"')) return false;
    const std::size_t size = text_.size();
    const char* data = text_.data();
    while (pos_ < size) {
      while (pos_ < size && IsPlainStringByte(static_cast<unsigned char>(data[pos_]))) ++pos_;
      if (pos_ >= size) break;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
      if (c >= 0x80) {
        if (!Utf8Sequence()) return false;
        continue;
      }
      if (c == '\\') {
        if (pos_ + 1 >= text_.size()) return false;
        const char e = text_[pos_ + 1];
        if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          pos_ += 2;
          continue;
        }
        if (e != 'u' || pos_ + 6 > text_.size() || !IsWriterUnicodeEscape(text_.substr(pos_ + 2, 4))) return false;
        pos_ += 6;
        continue;
      }
      ++pos_;
    }
    return false;
  }

  // Members in their order; a repeated name would be folded by the reader, so it is refused here. The
  // names are compared as they stand: the writer's escaping is one-to-one. Names in strictly ascending
  // order cannot repeat, so an object of sorted names (a map the writer wrote, such as a frozen menu of
  // thousands of items) is taken whatever its size; the first kMaxMembers names are kept to tell
  // repeats apart among names in any other order.
  bool Object(int depth) {
    ++pos_;
    if (Take('}')) return true;
    // Each name with a hash of it, so that most pairs are told apart without comparing their text.
    std::string_view names[kMaxMembers];
    std::uint64_t hashes[kMaxMembers];
    std::size_t count = 0;
    std::string_view previous;
    bool ascending = true;
    while (true) {
      const std::size_t name_start = pos_;
      if (!String()) return false;
      const std::string_view name = text_.substr(name_start, pos_ - name_start);
      if (ascending && count > 0 && !(previous < name)) ascending = false;
      std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
      for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      if (!ascending) {
        if (count >= kMaxMembers) return false;  // not every earlier name was kept
        for (std::size_t i = 0; i < count; ++i) {
          if (hashes[i] == hash && names[i] == name) return false;
        }
      }
      if (count < kMaxMembers) {
        hashes[count] = hash;
        names[count] = name;
      }
      ++count;
      previous = name;
      if (!Take(':') || !Value(depth)) return false;
      if (Take('}')) return true;
      if (!Take(',')) return false;
    }
  }

  bool Array(int depth) {
    ++pos_;
    if (Take(']')) return true;
    while (true) {
      if (!Value(depth)) return false;
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace raw_json

Result<std::string> CompactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  raw_json::Scanner scanner(text);
  NORVA_TRY_VOID(raw_json::Whole(scanner, &out));
  return out;
}

Result<std::vector<RawMember>> RawObjectMembers(std::string_view object_text) {
  return RawObjectMembers(object_text, kRawJSONMaxDepth);
}

Result<std::vector<RawMember>> RawObjectMembers(std::string_view object_text, int max_depth) {
  {
    raw_json::Scanner check(object_text, max_depth);
    NORVA_TRY_VOID(raw_json::Whole(check, nullptr));
  }
  // The text is valid: walk it member by member.
  raw_json::Scanner s(object_text, max_depth);
  s.SkipSpace();
  if (s.Peek() != '{') return Fail(Error::New("JSON value is not an object"));
  s.Advance();
  std::vector<RawMember> members;
  s.SkipSpace();
  while (s.Peek() != '}') {
    RawMember member;
    NORVA_TRY_VOID(s.String(nullptr, &member.Key));
    s.SkipSpace();
    s.Advance();  // ':'
    s.SkipSpace();
    const std::size_t begin = s.pos();
    NORVA_TRY_VOID(s.Value(nullptr, 1));
    member.Value = object_text.substr(begin, s.pos() - begin);
    members.push_back(std::move(member));
    s.SkipSpace();
    if (s.Peek() == ',') s.Advance();
    s.SkipSpace();
  }
  return members;
}

Result<std::vector<std::string_view>> RawArrayElements(std::string_view array_text) {
  return RawArrayElements(array_text, kRawJSONMaxDepth);
}

Result<std::vector<std::string_view>> RawArrayElements(std::string_view array_text, int max_depth) {
  {
    raw_json::Scanner check(array_text, max_depth);
    NORVA_TRY_VOID(raw_json::Whole(check, nullptr));
  }
  raw_json::Scanner s(array_text, max_depth);
  s.SkipSpace();
  if (s.Peek() != '[') return Fail(Error::New("JSON value is not an array"));
  s.Advance();
  std::vector<std::string_view> elements;
  s.SkipSpace();
  while (s.Peek() != ']') {
    const std::size_t begin = s.pos();
    NORVA_TRY_VOID(s.Value(nullptr, 1));
    elements.push_back(array_text.substr(begin, s.pos() - begin));
    s.SkipSpace();
    if (s.Peek() == ',') s.Advance();
    s.SkipSpace();
  }
  return elements;
}

std::string_view RawMemberValue(const std::vector<RawMember>& members, std::string_view key) {
  std::string_view found;
  for (const RawMember& m : members) {
    if (m.Key == key) found = m.Value;
  }
  return found;
}

const StrictValue* StrictValue::Find(std::string_view key) const {
  for (const StrictMember& m : Members) {
    if (m.Key == key) return &m.Value;
  }
  return nullptr;
}

Result<StrictValue> StrictParse(std::string_view text, const StrictLimits& limits) {
  if (text.empty() || text.size() > limits.MaxBytes) return Fail(Error::New("JSON text is empty or too large"));
  if (!IsValidUTF8(text)) return Fail(Error::New("JSON text is not valid UTF-8"));
  raw_json::Scanner scanner(text);
  StrictValue value;
  NORVA_TRY_VOID(scanner.Tree(value, 0, limits.MaxDepth));
  scanner.SkipSpace();
  if (!scanner.AtEnd()) return Fail(scanner.Failure("invalid character after top-level value").error());
  return value;
}

bool IsDumpForm(std::string_view text) { return raw_json::DumpFormScanner(text).Whole(); }

Result<std::string> DumpedText(std::string_view text) {
  if (text.empty()) return std::string("null");
  if (IsDumpForm(text)) return std::string(text);
  OrderedJson value = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return Fail(Error::New("json: payload is not one valid JSON value"));
  return Dump(value);
}

bool TakeWrittenInteger(std::string_view text, std::size_t& pos, std::int64_t& out) {
  std::size_t at = pos;
  const bool negative = at < text.size() && text[at] == '-';
  if (negative) ++at;
  const std::size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  if (at == digits) return false;
  // One way of writing each number: no leading zero, no "-0".
  if (text[digits] == '0' && (at - digits > 1 || negative)) return false;
  if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E')) return false;
  std::int64_t value = 0;
  const auto parsed = std::from_chars(text.data() + pos, text.data() + at, value);
  if (parsed.ec != std::errc() || parsed.ptr != text.data() + at) return false;
  out = value;
  pos = at;
  return true;
}

}  // namespace norva::json
