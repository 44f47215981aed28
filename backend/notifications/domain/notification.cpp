#include "backend/notifications/domain/notification.h"

#include <array>

#include "common/platform/base/strings.h"

namespace norva::notifications {

namespace notification_text {

// The redaction works on client text, so every matcher below is written by hand and runs in time
// linear in the text: no backtracking engine, no recursion. Word boundaries and the classes are the
// ASCII ones: a word byte is a letter, a digit or '_'; white space is space, tab, line feed, form feed
// and carriage return. Letters compare without regard to ASCII case.

constexpr std::size_t kNoMatch = std::string_view::npos;

bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool At(std::string_view s, std::size_t i, char c) { return i < s.size() && s[i] == c; }

// Whether s holds the lower-case word at i, in any case.
bool HasWordFold(std::string_view s, std::size_t i, std::string_view lower_word) {
  if (i > s.size() || s.size() - i < lower_word.size()) return false;
  for (std::size_t k = 0; k < lower_word.size(); ++k) {
    if (LowerASCII(s[i + k]) != lower_word[k]) return false;
  }
  return true;
}

// A word boundary before the word byte at i, and after the word byte at end - 1.
bool BoundaryBefore(std::string_view s, std::size_t i) { return i == 0 || !IsWordByte(s[i - 1]); }
bool BoundaryAfter(std::string_view s, std::size_t end) { return end >= s.size() || !IsWordByte(s[end]); }

// The end of one of the words when it stands at i as a whole word, else kNoMatch.
template <std::size_t N>
std::size_t WholeWordAt(std::string_view s, std::size_t i, const std::array<std::string_view, N>& words) {
  if (!IsWordByte(s[i]) || !BoundaryBefore(s, i)) return kNoMatch;
  for (std::string_view word : words) {
    if (HasWordFold(s, i, word) && BoundaryAfter(s, i + word.size())) return i + word.size();
  }
  return kNoMatch;
}

// The end of the line that holds position i: the next line feed, or the end of the text.
std::size_t LineEnd(std::string_view s, std::size_t i) {
  std::size_t nl = s.find('\n', i);
  return nl == std::string_view::npos ? s.size() : nl;
}

// Replaces every leftmost, non-overlapping match. match(s, i) gives the end of the match that starts
// at i (always beyond i) or kNoMatch; replace(s, begin, end, out) writes its replacement.
template <class Match, class Replace>
std::string ReplaceMatches(std::string_view s, Match&& match, Replace&& replace) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t end = match(s, i);
    if (end == kNoMatch) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    replace(s, i, end, out);
    i = end;
  }
  return out;
}

// "Bearer", white space, a token of [A-Za-z0-9._~+/-] and any '=' padding.
std::size_t BearerAt(std::string_view s, std::size_t i) {
  static constexpr std::array<std::string_view, 1> kBearer{"bearer"};
  if (!IsWordByte(s[i]) || !BoundaryBefore(s, i) || !HasWordFold(s, i, kBearer[0])) return kNoMatch;
  std::size_t k = i + kBearer[0].size();
  const std::size_t spaces = k;
  while (k < s.size() && IsSpace(s[k])) ++k;
  if (k == spaces) return kNoMatch;
  const std::size_t token = k;
  while (k < s.size() && (IsLetter(s[k]) || IsDigit(s[k]) || s[k] == '.' || s[k] == '_' || s[k] == '~' ||
                          s[k] == '+' || s[k] == '/' || s[k] == '-')) {
    ++k;
  }
  if (k == token) return kNoMatch;
  while (At(s, k, '=')) ++k;
  return k;
}

// The end of a sensitive field name standing at i as a whole word, else kNoMatch.
std::size_t FieldWordAt(std::string_view s, std::size_t i) {
  static constexpr std::array<std::string_view, 24> kWords{
      "payload", "receipt", "qr",  "customer", "phone", "email", "token", "pin",   "secret",  "credential",
      "authorization", "cookie", "password", "passwd", "bearer", "session", "raw", "sql", "query", "stack",
      "error",   "cause",   "request", "body"};
  if (!IsWordByte(s[i]) || !BoundaryBefore(s, i)) return kNoMatch;
  for (std::string_view word : kWords) {
    if (HasWordFold(s, i, word) && BoundaryAfter(s, i + word.size())) return i + word.size();
  }
  // "api" and "access" followed by "key", with an optional '_' or '-' between.
  for (std::string_view prefix : {std::string_view("api"), std::string_view("access")}) {
    if (!HasWordFold(s, i, prefix)) continue;
    std::size_t k = i + prefix.size();
    if ((At(s, k, '_') || At(s, k, '-')) && HasWordFold(s, k + 1, "key") && BoundaryAfter(s, k + 4)) return k + 4;
    if (HasWordFold(s, k, "key") && BoundaryAfter(s, k + 3)) return k + 3;
  }
  return kNoMatch;
}

// A field name, an optional '"', white space, ':' or '=', white space, an optional '"', the value (up
// to a comma, white space, '}' or '"') and an optional closing '"'. Writes the name's end to *word_end.
std::size_t FieldValueAt(std::string_view s, std::size_t i, std::size_t* word_end) {
  const std::size_t word = FieldWordAt(s, i);
  if (word == kNoMatch) return kNoMatch;
  std::size_t k = word;
  if (At(s, k, '"')) ++k;
  while (k < s.size() && IsSpace(s[k])) ++k;
  if (!At(s, k, ':') && !At(s, k, '=')) return kNoMatch;
  ++k;
  while (k < s.size() && IsSpace(s[k])) ++k;
  if (At(s, k, '"')) ++k;
  while (k < s.size() && s[k] != ',' && !IsSpace(s[k]) && s[k] != '}' && s[k] != '"') ++k;
  if (At(s, k, '"')) ++k;
  *word_end = word;
  return k;
}

// A whole word of the list and the rest of its line.
template <std::size_t N>
std::size_t WordToLineEndAt(std::string_view s, std::size_t i, const std::array<std::string_view, N>& words) {
  const std::size_t word = WholeWordAt(s, i, words);
  return word == kNoMatch ? kNoMatch : LineEnd(s, word);
}

bool IsEmailLocalByte(char c) {
  return IsLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool IsEmailDomainByte(char c) { return IsLetter(c) || IsDigit(c) || c == '.' || c == '-'; }

// After the '@': the longest run of [A-Z0-9.-] that still ends in '.' and two or more letters, then
// every letter that follows that dot. kNoMatch when no split of the run has that ending.
std::size_t EmailDomainEnd(std::string_view s, std::size_t from) {
  std::size_t run = from;
  while (run < s.size() && IsEmailDomainByte(s[run])) ++run;
  // The dot at p needs a domain byte before it and two letters after it (inside the run).
  for (std::size_t p = run; p-- > from + 1;) {
    if (s[p] == '.' && p + 2 < run && IsLetter(s[p + 1]) && IsLetter(s[p + 2])) {
      std::size_t end = p + 1;
      while (end < s.size() && IsLetter(s[end])) ++end;
      return end;
    }
  }
  return kNoMatch;
}

// Every e-mail address becomes "[redacted-email]". A run of local-part bytes either ends at an '@'
// with a valid domain after it, and then the match starts where the run starts, or no match starts
// anywhere inside the run; so each byte is looked at a bounded number of times.
std::string RedactEmails(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (!IsEmailLocalByte(s[i])) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    std::size_t run = i;
    while (run < s.size() && IsEmailLocalByte(s[run])) ++run;
    if (At(s, run, '@')) {
      const std::size_t end = EmailDomainEnd(s, run + 1);
      if (end != kNoMatch) {
        out += "[redacted-email]";
        i = end;
        continue;
      }
    }
    out.append(s.substr(i, run - i));
    i = run;
  }
  return out;
}

// A whole-word run of ten or more digits.
std::size_t LongNumberAt(std::string_view s, std::size_t i) {
  if (!IsDigit(s[i]) || !BoundaryBefore(s, i)) return kNoMatch;
  std::size_t k = i;
  while (k < s.size() && IsDigit(s[k])) ++k;
  if (k - i < 10 || !BoundaryAfter(s, k)) return kNoMatch;
  return k;
}

void AppendRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace notification_text

bool IsValidLevel(std::string_view level) {
  return level == kLevelInfo || level == kLevelSuccess || level == kLevelWarning || level == kLevelDanger;
}

std::string TruncateText(std::string_view text, int max_chars) {
  std::string mapped;
  mapped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t width = DecodeRune(text, i, &c);
    if (width == 0) {
      notification_text::AppendRune(mapped, U'\uFFFD');
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      mapped.push_back(' ');
    } else if (c >= 32) {
      mapped.append(text.substr(i, width));
    }
    i += width;
  }
  std::string_view trimmed = TrimUnicodeSpace(mapped);
  if (max_chars <= 0) return std::string(trimmed);
  std::size_t end = 0;
  for (int n = 0; end < trimmed.size() && n < max_chars; ++n) {
    char32_t c = 0;
    end += DecodeRune(trimmed, end, &c);
  }
  return std::string(trimmed.substr(0, end));
}

std::string SafeDetails(std::string_view text) {
  namespace t = notification_text;
  std::string_view trimmed = TrimUnicodeSpace(text);
  if (trimmed.empty()) return {};

  std::string s = t::ReplaceMatches(trimmed, t::BearerAt,
                                    [](std::string_view, std::size_t, std::size_t, std::string& out) {
                                      out += "Bearer [redacted]";
                                    });
  s = t::ReplaceMatches(
      s,
      [](std::string_view in, std::size_t i) {
        std::size_t word_end = 0;
        return t::FieldValueAt(in, i, &word_end);
      },
      [](std::string_view in, std::size_t begin, std::size_t, std::string& out) {
        // The name as written: the match is found again to learn where the name ends.
        std::size_t word_end = begin;
        (void)t::FieldValueAt(in, begin, &word_end);
        out.append(in.substr(begin, word_end - begin));
        out += "=[redacted]";
      });
  static constexpr std::array<std::string_view, 4> kSQLWords{"select", "insert", "update", "delete"};
  s = t::ReplaceMatches(
      s, [](std::string_view in, std::size_t i) { return t::WordToLineEndAt(in, i, kSQLWords); },
      [](std::string_view, std::size_t, std::size_t, std::string& out) { out += "[redacted-sql]"; });
  // "panic" heads a crash report; "backtrace" heads the frame list of a thread in a native stack
  // dump (the C library's "Backtrace:" block, a debugger's "backtrace" of each thread).
  static constexpr std::array<std::string_view, 2> kStackWords{"panic", "backtrace"};
  s = t::ReplaceMatches(
      s, [](std::string_view in, std::size_t i) { return t::WordToLineEndAt(in, i, kStackWords); },
      [](std::string_view, std::size_t, std::size_t, std::string& out) { out += "[redacted-stack]"; });
  s = t::RedactEmails(s);
  s = t::ReplaceMatches(s, t::LongNumberAt, [](std::string_view, std::size_t, std::size_t, std::string& out) {
    out += "[redacted-number]";
  });
  return TruncateText(s, 240);
}

}  // namespace norva::notifications
