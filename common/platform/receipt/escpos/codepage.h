#pragma once
// The printer code pages: CP437 and CP866, each a compiled table of its upper half (bytes 80 to FF)
// from the public code page definitions. The lower half is ASCII; of its control characters only
// tab, line feed and carriage return are text, so no other control byte ever leaves as text.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/error.h"
#include "common/platform/base/result.h"

namespace norva::receipt::escpos {

inline constexpr ErrorKind kErrUnsupportedRune{"escpos: unsupported rune for codepage"};

enum class Codepage { kCP437, kCP866 };

// "cp866" (trimmed, any case) is CP866; every other value CP437.
Codepage NormalizeCodepage(std::string_view name);

// The Unicode character of each byte 80 to FF.
using UpperHalf = std::array<char32_t, 128>;
const UpperHalf& UpperHalfOf(Codepage codepage);

// The byte of a character in the code page, or nothing when the page has none.
std::optional<unsigned char> EncodeRune(Codepage codepage, char32_t c);

// The text's replacement for a character printers lack (no-break space, typographic quotes and
// dashes, the ellipsis, the euro and ruble signs), applied before any code page: "" when none.
std::string_view Replacement(char32_t c);

// Every character of the text, after the replacements, as its code page byte. The first character the
// page lacks (an invalid UTF-8 byte reads as U+FFFD) is the error "<kind>: cp437 rune 'c'" (or cp866)
// of kErrUnsupportedRune.
Result<std::string> Encode(Codepage codepage, std::string_view text);
Result<std::string> EncodeCP866(std::string_view text);

// Appends the text as the code page prints it: replacements first, then each character's byte, a
// blank for tab, line feed and carriage return (a filled-in value never breaks the line layout), and
// "?" for every character the page lacks. Never fails.
void AppendPrintable(std::string& out, Codepage codepage, std::string_view text);

}  // namespace norva::receipt::escpos
