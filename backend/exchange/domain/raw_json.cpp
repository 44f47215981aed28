/*
 * Checks JSON text against the grammar and cuts it into raw pieces without building a tree. A
 * single forward scanner does all the reading; its position is the only state, and each reader
 * leaves it just past what it took. CompactJSON copies tokens during one pass, while the two
 * splitting functions first check the whole text and then walk it again, relying on that check to
 * step over punctuation. The pieces they return are views into the caller's text, so that text
 * must outlive them.
 */
#include "backend/exchange/domain/raw_json.h"

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::exchange {

namespace raw_json {

// Exactly the four characters JSON counts as white space; the C library's isspace would also
// accept vertical tab and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns -1 for a character that is no hexadecimal digit; Hex4 relies on that to refuse it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks one to four bytes by the size of the code point: U+20AC is below 0x10000 and becomes E2 82
// AC. It does not check for surrogates; String has already replaced unpaired ones.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A recursive-descent reader of one JSON text. With an output it writes the value compact; with a
// decoded string it fills the string's decoded text.
class Scanner {
 public:
  // Keeps only a view, so the text must stay alive as long as the scanner.
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }
  // Gives NUL at the end of the text, which matches no JSON token, so callers can compare without
  // a separate end check. A NUL byte in the text looks the same; AtEnd tells them apart.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  // Has no bounds check: call it only when a character is known to be there.
  void Advance() { ++pos_; }

  // Reads one value at the current position (after white space); appends it compact to out when given.
  Status Value(std::string* out, int depth) {
    SkipSpace();
    if (AtEnd()) return Failure("unexpected end of JSON input");
    const char c = text_[pos_];
    // The outermost container gets depth 1, since Whole starts at 0. With the limit of 128, 128
    // nested arrays pass and the 129th is refused.
    if (c == '{') return Object(out, depth + 1);
    if (c == '[') return Array(out, depth + 1);
    if (c == '"') return String(out, nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
    for (std::string_view literal : {"true", "false", "null"}) {
      // Matches only the start of what follows: "nullx" is read as null here, and the caller then
      // refuses the "x" as neither separator nor end.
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
      // The cast matters where char is signed: bytes of multi-byte UTF-8 would be negative and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Failure("invalid control character in string literal");
      if (c != '\\') {
        ++pos_;
        if (decoded != nullptr) decoded->push_back(c);
        continue;
      }
      if (pos_ + 1 >= text_.size()) return Failure("unexpected end of JSON input");
      const char e = text_[pos_ + 1];
      // Steps over the backslash and the character after it together, so an escaped quote does not
      // end the string.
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
          if (decoded != nullptr) AppendUTF8(*decoded, cp);
          break;
        }
        default:
          return Failure("invalid character in string escape code");
      }
    }
    ++pos_;  // the closing quote
    const std::string_view token = text_.substr(start, pos_ - start);
    // Checked over the whole raw token once its end is known. The decoded string may already be
    // filled by then, so callers must not use it after an error.
    if (!IsValidUTF8(token)) return Failure("invalid UTF-8 in string literal");
    if (out != nullptr) out->append(token);
    return Ok();
  }

  Status Failure(std::string what) const { return Fail(Errorf("{} at offset {}", what, pos_)); }

 private:
  Result<char32_t> Hex4() {
    // Keeps the loop below inside the text. The position moves only after all four digits are
    // good, so an error names the offset where they begin.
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

  Status Object(std::string* out, int depth) {
    // Value, Object and Array call one another, so this limit also bounds how deep the call stack
    // can grow on nested input.
    if (depth > kRawJSONMaxDepth) return Failure("exceeded max depth");
    ++pos_;
    if (out != nullptr) out->push_back('{');
    SkipSpace();
    // The empty object is accepted only here. After a comma the loop insists on a key, which is
    // why {"a":1,} is refused.
    if (Peek() == '}') {
      ++pos_;
      if (out != nullptr) out->push_back('}');
      return Ok();
    }
    while (true) {
      SkipSpace();
      if (Peek() != '"') return Failure("invalid character looking for beginning of object key string");
      NORVA_TRY_VOID(String(out, nullptr));
      SkipSpace();
      if (Peek() != ':') return Failure("invalid character after object key");
      ++pos_;
      if (out != nullptr) out->push_back(':');
      // The depth goes on unchanged; Value adds one only if the member is itself an object or
      // array.
      NORVA_TRY_VOID(Value(out, depth));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        if (out != nullptr) out->push_back(',');
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        if (out != nullptr) out->push_back('}');
        return Ok();
      }
      return Failure("invalid character after object key:value pair");
    }
  }

  Status Array(std::string* out, int depth) {
    if (depth > kRawJSONMaxDepth) return Failure("exceeded max depth");
    ++pos_;
    if (out != nullptr) out->push_back('[');
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
      if (out != nullptr) out->push_back(']');
      return Ok();
    }
    while (true) {
      // After a comma this call needs a value, so the "]" in [1,] is refused there.
      NORVA_TRY_VOID(Value(out, depth));
      SkipSpace();
      if (Peek() == ',') {
        ++pos_;
        if (out != nullptr) out->push_back(',');
        continue;
      }
      if (Peek() == ']') {
        ++pos_;
        if (out != nullptr) out->push_back(']');
        return Ok();
      }
      return Failure("invalid character after array element");
    }
  }

  Status Number(std::string* out) {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (Peek() == '-') ++pos_;
    // A leading zero stands alone: for 01 the scanner takes the 0 and stops, and the caller
    // refuses the 1 that is left.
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
    // The literal is copied, not converted, so 1.0 stays 1.0 and long numbers lose no digits.
    if (out != nullptr) out->append(text_.substr(start, pos_ - start));
    return Ok();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// The text must be exactly one value (white space around it allowed).
Status Whole(Scanner& scanner, std::string* out) {
  NORVA_TRY_VOID(scanner.Value(out, 0));
  scanner.SkipSpace();
  // Without this, text after a complete first value, as in {} {}, would go unnoticed.
  if (!scanner.AtEnd()) return scanner.Failure("invalid character after top-level value");
  return Ok();
}

}  // namespace raw_json

Result<std::string> CompactJSON(std::string_view text) {
  std::string out;
  // Enough for the whole result: the output is the input less white space, so it is never longer.
  out.reserve(text.size());
  raw_json::Scanner scanner(text);
  NORVA_TRY_VOID(raw_json::Whole(scanner, &out));
  return out;
}

Result<std::vector<RawMember>> RawObjectMembers(std::string_view object_text) {
  {
    // A pass with no output, only to prove the text valid. The walk below depends on it: it skips
    // the colon without looking and loops until "}", which a valid object is sure to reach.
    raw_json::Scanner check(object_text);
    NORVA_TRY_VOID(raw_json::Whole(check, nullptr));
  }
  // The text is valid: walk it member by member.
  raw_json::Scanner s(object_text);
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
    // Depth 1 is what Object passed for the same value in the checking pass, so the nesting limit
    // falls in the same place.
    NORVA_TRY_VOID(s.Value(nullptr, 1));
    // Cut from the first to the last byte of the value, so its inner white space stays and the
    // space around it does not.
    member.Value = object_text.substr(begin, s.pos() - begin);
    members.push_back(std::move(member));
    s.SkipSpace();
    if (s.Peek() == ',') s.Advance();
    s.SkipSpace();
  }
  return members;
}

Result<std::vector<std::string_view>> RawArrayElements(std::string_view array_text) {
  {
    // The same two passes as for objects. Splitting an inner piece in turn checks that piece
    // again, so taking nested text apart level by level rereads the inner parts.
    raw_json::Scanner check(array_text);
    NORVA_TRY_VOID(raw_json::Whole(check, nullptr));
  }
  raw_json::Scanner s(array_text);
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
    // The comma may be passed over without an error branch, since the first pass has shown that
    // only a comma or "]" can follow an element.
    if (s.Peek() == ',') s.Advance();
    s.SkipSpace();
  }
  return elements;
}

std::string_view RawMemberValue(const std::vector<RawMember>& members, std::string_view key) {
  std::string_view found;
  for (const RawMember& m : members) {
    // Does not stop at the first match, so a later repeat replaces an earlier one. With members
    // from RawObjectMembers an empty result can only mean that the key is absent, as each JSON
    // value has at least one character.
    if (m.Key == key) found = m.Value;
  }
  return found;
}

}  // namespace norva::exchange
