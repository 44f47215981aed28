/*
 * Turns text typed by people into the forms the directory stores and searches. Trimming comes
 * first throughout, so lengths and formats are judged on what is left. Lengths are counted in code
 * points, and malformed UTF-8 is read as a replacement character instead of stopping the scan.
 * normalizePhone serves both contact validation and searchTerm, so a query counts as a phone by
 * the same rule that admits a stored one. The functions share no state.
 */
#include "backend/plugins/guests/normalize.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace norva::guests {

namespace normalize {

using guestsport::kErrInvalidGuestData;

// The next code point of UTF-8 text at i (advanced); a malformed sequence reads as U+FFFD.
UChar32 NextCodePoint(std::string_view text, std::int32_t& i) {
  UChar32 c = 0;
  // U8_NEXT moves i forward even over malformed bytes and reports them as a negative value, so
  // loops built on this function always end.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, static_cast<std::int32_t>(text.size()), c);
  return c < 0 ? 0xFFFD : c;
}

bool IsSpace(UChar32 c) { return u_isUWhiteSpace(c) != 0; }

bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '/':
    case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// dot-atom: atext runs separated by single dots, no dot at either end.
bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  // Starting as if after a dot lets one test cover all neighbours: in "a..b" the second dot finds
  // prev still '.' and is refused.
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

// quoted-string without folding white space: printable ASCII except '"' and '\', or quoted pairs.
bool IsQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash just before the final quote would escape it and leave the string open. In the
      // four characters "a\" the backslash is at 2, and 2 + 2 reaches the size.
      if (i + 2 >= s.size()) return false;
      const unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next < 0x20 && next != '\t') return false;
      if (next > 0x7e) return false;
      // Skips the escaped character, so an escaped quote or backslash is not judged by the plain
      // rule below.
      ++i;
      continue;
    }
    if (c == '"' || c < 0x20 || c > 0x7e) {
      if (c != ' ') return false;
    }
  }
  return true;
}

// domain-literal: "[" dtext* "]" (printable ASCII except "[", "]" and "\").
bool IsDomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x21 || c > 0x7e || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

}  // namespace normalize

std::string lowerSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int32_t i = 0;
  while (i < static_cast<std::int32_t>(text.size())) {
    // One code point in, one out, though the byte length may change. Malformed input comes out as
    // U+FFFD.
    const UChar32 lower = u_tolower(normalize::NextCodePoint(text, i));
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), n, U8_MAX_LENGTH, lower, error);
    (void)error;  // a code point from u_tolower always fits the buffer
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::size_t codePointCount(std::string_view text) {
  std::size_t n = 0;
  std::int32_t i = 0;
  while (i < static_cast<std::int32_t>(text.size())) {
    (void)normalize::NextCodePoint(text, i);
    ++n;
  }
  return n;
}

std::string trimText(std::string_view text) {
  std::int32_t begin = 0;
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    std::int32_t next = begin;
    if (!normalize::IsSpace(normalize::NextCodePoint(text, next))) break;
    begin = next;
  }
  while (end > begin) {
    std::int32_t prev = end;
    UChar32 c = 0;
    // Steps back one whole code point and never before begin. Malformed bytes give a negative c
    // and end the trimming, so they stay in the text.
    U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), begin, prev, c);
    if (c < 0 || !normalize::IsSpace(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool isAddrSpec(std::string_view text) {
  // The domain never holds "@" (dot-atom or a literal without one), so the last "@" splits.
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // A quoted local part may itself hold "@": "a@b"@example.org, quotes included, splits at the
  // second one.
  if (!(normalize::IsDotAtom(local) || normalize::IsQuotedString(local))) return false;
  return normalize::IsDotAtom(domain) || normalize::IsDomainLiteral(domain);
}

phoneDigits normalizePhone(std::string_view text) {
  const std::string trimmed = trimText(text);
  phoneDigits out;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (c >= '0' && c <= '9') {
      out.digits.push_back(c);
    } else if (c == '+' && i == 0) {
      // The index refers to the trimmed text, so a plus after leading blanks still counts as
      // first.
      continue;
    } else if (c == ' ' || c == '-' || c == '(' || c == ')' || c == '.') {
      continue;
    } else {
      // Digits gathered so far are dropped, so an invalid result never carries part of a number.
      out.digits.clear();
      return out;
    }
  }
  out.valid = out.digits.size() >= 5 && out.digits.size() <= 20;
  if (!out.valid) out.digits.clear();
  return out;
}

searchTermResult searchTerm(std::string_view query) {
  const std::string trimmed = trimText(query);
  if (trimmed.empty()) return {};
  // The phone form is tried first. "1234" has too few digits, so it falls through and is searched
  // as text.
  if (phoneDigits phone = normalizePhone(trimmed); phone.valid) return {std::move(phone.digits), true};
  return {lowerSimple(trimmed), false};
}

Result<std::optional<std::string>> normalizeDisplayName(const std::optional<std::string>& name) {
  if (!name) return std::optional<std::string>{};
  std::string trimmed = trimText(*name);
  if (trimmed.empty()) return std::optional<std::string>{};
  // Counted after trimming, so outer blanks never make a name too long.
  if (codePointCount(trimmed) > 200) return Fail(Wrap(normalize::kErrInvalidGuestData, "display_name too long"));
  return std::optional<std::string>(std::move(trimmed));
}

Result<guestsport::Contact> validateContact(std::string_view kind, std::string_view value) {
  std::string trimmed = trimText(value);
  // Length is checked before the kind, so an empty value of an unknown kind is reported as a
  // length error. Both accepted forms are pure ASCII, so for a value that passes, 254 code points
  // are also 254 bytes.
  if (trimmed.empty() || codePointCount(trimmed) > 254) {
    return Fail(Wrap(normalize::kErrInvalidGuestData, "contact value length"));
  }
  if (kind == "email") {
    if (!isAddrSpec(trimmed)) return Fail(Wrap(normalize::kErrInvalidGuestData, "email format"));
  } else if (kind == "phone") {
    if (!normalizePhone(trimmed).valid) return Fail(Wrap(normalize::kErrInvalidGuestData, "phone format"));
  } else {
    return Fail(Wrap(normalize::kErrInvalidGuestData, "contact kind"));
  }
  // The phone is stored as typed, not as digits; normalizePhone only decides whether it is
  // acceptable. A new contact always starts unverified.
  return guestsport::Contact{std::string(kind), std::move(trimmed), false};
}

Result<guestsport::Address> validateAddress(std::string_view line, std::string_view details, std::string_view comment) {
  guestsport::Address a{trimText(line), trimText(details), trimText(comment)};
  const std::size_t n = codePointCount(a.AddressLine);
  // Only the address line must be present; details and comment may be empty.
  if (n < 1 || n > 500 || codePointCount(a.Details) > 500 || codePointCount(a.Comment) > 500) {
    return Fail(Wrap(normalize::kErrInvalidGuestData, "address length"));
  }
  return a;
}

}  // namespace norva::guests
