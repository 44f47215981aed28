/*
 * Text helpers that work on bytes or on UTF-8, without consulting the locale. DecodeRune is the
 * core of the UTF-8 half: Quote, IsValidUTF8 and TrimUnicodeSpace step through text by the length
 * it returns and treat 0 as malformed input. The trimming and splitting functions return views
 * into the caller's buffer, so that buffer must outlive the results, while the case and quoting
 * functions build new strings.
 */
#include "common/platform/base/strings.h"

#include <charconv>

#include <fmt/format.h>

namespace norva {

namespace strings {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace strings

// Decodes the code point starting at byte i, which must be below s.size(). Returns its length of 1
// to 4 bytes, or 0 when malformed, in which case *out is left unset.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *out = b0;
    return 1;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    // The lead byte gives the length and the top bits; min is the smallest value that needs this
    // length. For C3 A9, cp starts at 3 and becomes (3 << 6) | 0x29 = 0xE9.
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or a lead of F8 and above.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past Unicode's end. C0 80 decodes to 0, below
  // its min of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *out = cp;
  return n;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && strings::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && strings::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = strings::Lower(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = strings::Upper(c);
  return out;
}

// Folds ASCII letters only; other bytes must match exactly.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && strings::Lower(haystack[i + k]) == strings::Lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = DecodeRune(s, i, &cp);
    // A malformed byte is escaped alone and decoding resumes at the next one, so one bad byte does
    // not swallow valid text after it.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          // C1 controls, the line and paragraph separators and the byte order mark are escaped
          // because they would be invisible or break lines in the output.
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Returns -1 for anything outside the standard alphabet, the padding '=' included.
int Base64DigitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::int64_t> ParseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  if (s[0] == '+') start = 1;  // from_chars takes '-' but not '+'
  if (start == s.size()) return std::nullopt;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + s.size(), value);
  // An out-of-range number sets ec; trailing text as in "12x" leaves ptr short of the end.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  // After skipping '+', from_chars would accept the '-' of "+-5" and yield -5.
  if (start == 1 && s.size() > 1 && s[1] == '-') return std::nullopt;
  return value;
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = DecodeRune(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    char32_t c;
    std::size_t n = DecodeRune(s, 0, &c);
    if (n == 0 || !IsUnicodeSpace(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes to the lead byte, looking at no more than the last four
    // bytes, the longest encoding.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t n = DecodeRune(s, start, &c);
    // The decoded rune must end exactly at the end of s; otherwise the tail is malformed and
    // stays.
    if (n == 0 || start + n != s.size() || !IsUnicodeSpace(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Does not validate, so the caller passes a real code point. U+20AC takes the three-byte branch
// and becomes E2 82 AC.
void AppendRune(std::string& out, char32_t cp) {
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

}  // namespace norva
