/*
 * Parses JSON text into a Value tree in one pass by recursive descent. ReadDocument asks ReadValue
 * for the single top-level value; ReadValue picks a method by the first byte, and arrays and
 * objects call it again for their contents. The methods share the cursor pos_, and the first error
 * ends the whole read. Messages name the byte at pos_, so a method must leave the cursor on the
 * offending byte before it fails. Numbers keep their spelling, strings are decoded, and object
 * members end up sorted with unique keys.
 */
#include <algorithm>

#include <fmt/format.h>

#include "common/platform/base/strings.h"
#include "common/syncjson/value.h"

namespace norva::syncjson::internal {

namespace reader {

// Deeper documents are refused instead of exhausting the stack of the reading thread (reading,
// writing and freeing a value all recurse once per level). Master data nests a few levels deep.
constexpr int kMaxDepth = 1000;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool StartsValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || IsDigit(c) || c == 't' || c == 'f' || c == 'n';
}

// Gives a byte a printable form for error messages: x becomes 'x', the quote is escaped, and a
// control or non-ASCII byte is shown in hex, such as byte 0x0a.
std::string Describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b == '\'') return "'\\''";
  if (b >= 0x20 && b < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", b);
}

constexpr char32_t kReplacement = 0xFFFD;

// Holds only a view, so the text must outlive the reader. The cursor is never reset, so one
// instance reads one document.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  Result<Value> ReadDocument() {
    Value value;
    NORVA_TRY_VOID(ReadValue(value, 0));
    SkipSpace();
    if (pos_ < data_.size()) {
      // Tells a second document from stray bytes: {} {} gives "multiple JSON values", while {} x
      // names the invalid character.
      if (StartsValue(data_[pos_])) return Fail(Error::New("multiple JSON values"));
      return Fail(Errorf("invalid character {} after top-level value", Describe(data_[pos_])));
    }
    return value;
  }

 private:
  void SkipSpace() {
    while (pos_ < data_.size() && IsJsonSpace(data_[pos_])) ++pos_;
  }

  // Picks the message by the cursor: at the end of the text the input was cut short, otherwise the
  // byte there is wrong.
  std::unexpected<Error> EndOrInvalid(std::string_view where) {
    if (pos_ >= data_.size()) return Fail(Error::New("unexpected end of JSON input"));
    return Fail(Errorf("invalid character {} {}", Describe(data_[pos_]), where));
  }

  // Expects a fresh Value, since arrays and objects append to it without clearing. The depth
  // counts the enclosing containers, so 1000 nested arrays are accepted and the 1001st is refused.
  Status ReadValue(Value& out, int depth) {
    SkipSpace();
    if (pos_ >= data_.size()) return EndOrInvalid("looking for beginning of value");
    switch (data_[pos_]) {
      case '{': return ReadObject(out, depth + 1);
      case '[': return ReadArray(out, depth + 1);
      case '"':
        out.kind = Value::Kind::kString;
        return ReadString(out.text);
      case 't': return ReadLiteral("true", Value::Kind::kTrue, out);
      case 'f': return ReadLiteral("false", Value::Kind::kFalse, out);
      case 'n': return ReadLiteral("null", Value::Kind::kNull, out);
      default:
        if (data_[pos_] == '-' || IsDigit(data_[pos_])) return ReadNumber(out);
        return EndOrInvalid("looking for beginning of value");
    }
  }

  // Does not look past the word: for truex it succeeds, and the caller then refuses the x as a
  // byte that cannot follow a value.
  Status ReadLiteral(std::string_view word, Value::Kind kind, Value& out) {
    for (char c : word) {
      if (pos_ >= data_.size() || data_[pos_] != c) {
        return EndOrInvalid(fmt::format("in literal {} (expecting '{}')", word, c));
      }
      ++pos_;
    }
    out.kind = kind;
    return Ok();
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  Status ReadNumber(Value& out) {
    const std::size_t start = pos_;
    if (data_[pos_] == '-') ++pos_;
    if (pos_ >= data_.size()) return EndOrInvalid("in numeric literal");
    // A leading zero ends the integer part, so in [01] the number is 0 and the array then refuses
    // the 1.
    if (data_[pos_] == '0') {
      ++pos_;
    } else if (IsDigit(data_[pos_])) {
      while (pos_ < data_.size() && IsDigit(data_[pos_])) ++pos_;
    } else {
      return EndOrInvalid("in numeric literal");
    }
    if (pos_ < data_.size() && data_[pos_] == '.') {
      ++pos_;
      if (pos_ >= data_.size() || !IsDigit(data_[pos_])) return EndOrInvalid("after decimal point in numeric literal");
      while (pos_ < data_.size() && IsDigit(data_[pos_])) ++pos_;
    }
    if (pos_ < data_.size() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < data_.size() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
      if (pos_ >= data_.size() || !IsDigit(data_[pos_])) return EndOrInvalid("in exponent of numeric literal");
      while (pos_ < data_.size() && IsDigit(data_[pos_])) ++pos_;
    }
    out.kind = Value::Kind::kNumber;
    // The range is not checked here: 1e2000000 fits the grammar and is kept as text for whoever
    // uses the number.
    out.text.assign(data_.substr(start, pos_ - start));
    return Ok();
  }

  // Returns the value of four hex digits, 00e9 giving 233, or -1 for a short or bad group. On
  // failure the cursor stays at the first digit, which BadHex relies on.
  int Hex4() {
    if (pos_ + 4 > data_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = data_[pos_ + i];
      int d;
      if (IsDigit(c)) d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  Status BadHex() {
    while (pos_ < data_.size()) {
      char c = data_[pos_];
      if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) break;
      ++pos_;
    }
    return EndOrInvalid("in \\u hexadecimal character escape");
  }

  // A string literal: escapes resolved, an unpaired surrogate escape and every byte of invalid
  // UTF-8 become U+FFFD, a raw control character is refused.
  Status ReadString(std::string& out) {
    ++pos_;  // opening quote
    out.clear();
    for (;;) {
      // Copy the plain run up to the next quote, backslash, control or non-ASCII byte at once.
      std::size_t run = pos_;
      while (run < data_.size()) {
        const auto b = static_cast<unsigned char>(data_[run]);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++run;
      }
      out.append(data_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= data_.size()) return Fail(Error::New("unexpected end of JSON input"));
      const auto b = static_cast<unsigned char>(data_[pos_]);
      if (b == '"') {
        ++pos_;
        return Ok();
      }
      if (b < 0x20) return EndOrInvalid("in string literal");
      if (b >= 0x80) {
        char32_t cp;
        std::size_t n = DecodeRune(data_, pos_, &cp);
        // A length of 0 means no valid sequence starts here. Stepping on by a single byte lets the
        // next byte be tried on its own, so a stray E2 80 yields two replacements.
        if (n == 0) {
          AppendRune(out, kReplacement);
          ++pos_;
        } else {
          out.append(data_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= data_.size()) return Fail(Error::New("unexpected end of JSON input"));
      char e = data_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int hi = Hex4();
          if (hi < 0) return BadHex();
          char32_t cp = static_cast<char32_t>(hi);
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only when a low surrogate escape follows at once.
            if (pos_ + 1 < data_.size() && data_[pos_] == '\\' && data_[pos_ + 1] == 'u') {
              std::size_t save = pos_;
              pos_ += 2;
              int lo = Hex4();
              if (lo < 0) return BadHex();
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              } else {
                cp = kReplacement;
                pos_ = save;  // the next escape is read on its own
              }
            } else {
              cp = kReplacement;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            // A low surrogate reaches this point only when no high one came before it, since a
            // proper pair is consumed above.
            cp = kReplacement;
          }
          AppendRune(out, cp);
          break;
        }
        default:
          // Steps back onto the letter after the backslash so that the message names it.
          --pos_;
          return EndOrInvalid("in string escape code");
      }
    }
  }

  Status ReadArray(Value& out, int depth) {
    if (depth > kMaxDepth) return Fail(Error::New("exceeded max depth"));
    ++pos_;
    out.kind = Value::Kind::kArray;
    SkipSpace();
    if (pos_ < data_.size() && data_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      // The reference stays valid during the nested read, because that read grows only the item's
      // own contents and not this vector.
      Value& item = out.items.emplace_back();
      NORVA_TRY_VOID(ReadValue(item, depth));
      SkipSpace();
      if (pos_ < data_.size() && data_[pos_] == ',') {
        ++pos_;
        // After a comma ReadValue must find a value, so [1,] fails at the closing bracket.
        continue;
      }
      if (pos_ < data_.size() && data_[pos_] == ']') {
        ++pos_;
        return Ok();
      }
      return EndOrInvalid("after array element");
    }
  }

  Status ReadObject(Value& out, int depth) {
    if (depth > kMaxDepth) return Fail(Error::New("exceeded max depth"));
    ++pos_;
    out.kind = Value::Kind::kObject;
    SkipSpace();
    if (pos_ < data_.size() && data_[pos_] == '}') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      SkipSpace();
      // Also reached after a comma, so {"a":1,} is refused at the closing brace.
      if (pos_ >= data_.size() || data_[pos_] != '"') return EndOrInvalid("looking for beginning of object key string");
      auto& member = out.members.emplace_back();
      NORVA_TRY_VOID(ReadString(member.first));
      SkipSpace();
      if (pos_ >= data_.size() || data_[pos_] != ':') return EndOrInvalid("after object key");
      ++pos_;
      NORVA_TRY_VOID(ReadValue(member.second, depth));
      SkipSpace();
      if (pos_ < data_.size() && data_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < data_.size() && data_[pos_] == '}') {
        ++pos_;
        break;
      }
      return EndOrInvalid("after object key:value pair");
    }
    // Sorting waits until all members are read, because a later duplicate has to win over an
    // earlier one.
    SortMembers(out.members);
    return Ok();
  }

  // Sorts by key bytes; of members sharing a key only the last one read is kept.
  static void SortMembers(std::vector<std::pair<std::string, Value>>& members) {
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (!std::is_sorted(members.begin(), members.end(), by_key)) {
      // The sort must be stable: equal keys have to stay in reading order for the last of a run to
      // be the last one read.
      std::stable_sort(members.begin(), members.end(), by_key);
    }
    // Compacts in place. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3; b:1 is skipped because its
    // neighbour has the same key, b:3 moves to slot 1, and two members remain.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      // Skips moving an element onto itself, which could lose its contents.
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace reader

// The tree holds copies of the text it needs, so data need not outlive the call.
Result<Value> Read(std::string_view data) { return reader::Reader(data).ReadDocument(); }

}  // namespace norva::syncjson::internal
