#pragma once
// Small text helpers shared by every package.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norva {

// Removes ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Removes white space as Unicode defines it (not only ASCII: also no-break and ideographic spaces,
// line and paragraph separators) from both ends; invalid UTF-8 is never removed.
std::string_view TrimUnicodeSpace(std::string_view s);
bool IsUnicodeSpace(char32_t c);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// Case-insensitive (ASCII) substring test.
bool ContainsFold(std::string_view haystack, std::string_view needle);
// Removes every trailing occurrence of c.
std::string_view TrimRight(std::string_view s, char c);
std::vector<std::string_view> Split(std::string_view s, char sep);
// Text in double quotes with backslash escapes: printable text stays, control characters and
// invalid UTF-8 bytes are escaped (\n, \t, \x00, \u2028 ...).
std::string Quote(std::string_view s);
// A base-10 signed 64-bit integer, the whole text, optional sign; nothing on any other text.
std::optional<std::int64_t> ParseInt64(std::string_view s);
// The value (0 to 63) of a digit of the standard Base64 alphabet (RFC 4648: A-Z, a-z, 0-9, '+',
// '/'); -1 for any other character, the padding '=' included.
int Base64DigitValue(char c);
// True when the text is valid UTF-8.
bool IsValidUTF8(std::string_view s);
// Length of the UTF-8 sequence at s[i] and its code point in *out; 0 when the bytes there are not
// valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* out);
// Appends the UTF-8 encoding of the code point (one to four bytes).
void AppendRune(std::string& out, char32_t cp);

}  // namespace norva
