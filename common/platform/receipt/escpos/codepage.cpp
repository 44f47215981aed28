/*
 * Turns UTF-8 text into the single bytes a printer shows under CP437 or CP866. The two upper half
 * tables map byte to character; on first use they are inverted into tables indexed by character,
 * which both encoders read. Each encoder walks the text character by character and tries the
 * typographic replacement before the page. They differ at the end: Encode stops with an error at a
 * character it cannot give, while AppendPrintable puts a question mark and goes on.
 */
#include "common/platform/receipt/escpos/codepage.h"

#include <utility>
#include <vector>

#include "common/platform/base/strings.h"

namespace norva::receipt::escpos {

namespace codepage {

// Bytes 80 to FF of code page 437 (IBM PC, "OEM United States").
constexpr UpperHalf kCP437 = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// Bytes 80 to FF of code page 866 (DOS Cyrillic): the alphabet А to п, the box drawing of CP437,
// р to я, then Ё ё Є є Ї ї Ў ў and signs, among them № at FC.
constexpr UpperHalf kCP866 = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 80
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 88
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 90
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 98
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // A0
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // E0
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // E8
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,  // F8
};

// The byte of every character below U+2600 (all that either page holds), 0 where the page has none.
constexpr char32_t kDirectLimit = 0x2600;
using DirectTable = std::array<unsigned char, kDirectLimit>;

// Inverts a page: entry 0 of CP866 is U+0410, so table[0x0410] becomes 0x80. Zero can mean "no
// byte" because the stored bytes start at 0x80.
DirectTable Direct(const UpperHalf& half) {
  DirectTable table{};
  // The index is not checked, so each character of a page must lie below kDirectLimit; the highest
  // now is U+25A0. A character listed twice would keep its later byte.
  for (std::size_t i = 0; i < half.size(); ++i) table[half[i]] = static_cast<unsigned char>(0x80 + i);
  return table;
}

// Both tables are built on the first call, whichever page is asked for, and then live until the
// program ends, so the reference may be kept. The language makes this first call work from several
// threads.
const DirectTable& DirectOf(Codepage codepage) {
  static const DirectTable cp437 = Direct(kCP437);
  static const DirectTable cp866 = Direct(kCP866);
  return codepage == Codepage::kCP866 ? cp866 : cp437;
}

bool IsTextControl(char32_t c) { return c == '\t' || c == '\n' || c == '\r'; }

// The character at text[i] and its byte length; an invalid byte reads as U+FFFD of length 1.
std::pair<char32_t, std::size_t> NextRune(std::string_view text, std::size_t i) {
  // Without the cast a signed char would make bytes from 0x80 up negative, and they would pass the
  // ASCII test below.
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {b, 1};
  char32_t c;
  const std::size_t n = DecodeRune(text, i, &c);
  // Length 1 keeps the callers' loops moving past a bad byte. It also tells this case from a real
  // U+FFFD in the text, whose length is 3.
  if (n == 0) return {0xFFFD, 1};
  return {c, n};
}

// The character in single quotes with the escapes of a quoted text.
std::string QuoteRune(char32_t c, std::string_view utf8) {
  if (c == '\'') return "'\\''";
  std::string quoted = Quote(utf8);
  std::string inner = quoted.substr(1, quoted.size() - 2);
  // Quote escapes the double quote for a text in double quotes; between single quotes it needs no
  // escape.
  if (inner == "\\\"") inner = "\"";
  return "'" + inner + "'";
}

}  // namespace codepage

Codepage NormalizeCodepage(std::string_view name) {
  return ToLowerASCII(TrimSpace(name)) == "cp866" ? Codepage::kCP866 : Codepage::kCP437;
}

const UpperHalf& UpperHalfOf(Codepage codepage) {
  // The parameter shares its name with the namespace, but a name before :: is looked up only among
  // namespaces and types, so the tables are found.
  return codepage == Codepage::kCP866 ? codepage::kCP866 : codepage::kCP437;
}

namespace codepage {

// ASCII and the three text controls are their own bytes; the other controls, 0x7F and U+0080 to
// U+009F are refused. The limit test must stand before table[c], which would otherwise read past
// the end. U+0416 gives 0x86 with the CP866 table and nothing with the CP437 one.
std::optional<unsigned char> EncodeWith(const DirectTable& table, char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || IsTextControl(c)) return static_cast<unsigned char>(c);
  if (c < 0xA0 || c >= kDirectLimit || table[c] == 0) return std::nullopt;
  return table[c];
}

}  // namespace codepage

// Applies no replacement: U+00A0 gives 0xFF here, while Encode turns it into a plain blank.
std::optional<unsigned char> EncodeRune(Codepage codepage, char32_t c) {
  return codepage::EncodeWith(codepage::DirectOf(codepage), c);
}

// Each replacement is plain ASCII, so callers append it as it is under either page. It may be
// longer than one character, so a width has to be counted after replacing. The empty string means
// "no replacement", so the table cannot express dropping a character.
std::string_view Replacement(char32_t c) {
  switch (c) {
    case 0x00A0:
      return " ";
    case 0x00AB:
    case 0x00BB:
    case 0x201C:
    case 0x201D:
    case 0x201E:
      return "\"";
    case 0x00D7:
      return "x";
    case 0x2013:
    case 0x2014:
    case 0x2212:
      return "-";
    case 0x2018:
    case 0x2019:
      return "'";
    case 0x2026:
      return "...";
    case 0x20AC:
      return "EUR";
    case 0x20BD:
      return "RUB";
    default:
      return "";
  }
}

Result<std::string> Encode(Codepage codepage, std::string_view text) {
  const auto& table = codepage::DirectOf(codepage);
  std::string out;
  // Enough for the whole result: no character gives more bytes than its UTF-8 form has. The
  // three-byte replacements, such as EUR, come from characters of three bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, n] = codepage::NextRune(text, i);
    // Asked before the page, since CP437 has its own bytes for « and », 0xAE and 0xAF, which would
    // win otherwise.
    if (std::string_view r = Replacement(c); !r.empty()) {
      out.append(r);
    } else if (std::optional<unsigned char> b = codepage::EncodeWith(table, c)) {
      out.push_back(static_cast<char>(*b));
    } else {
      // The raw bad byte would make the message itself invalid UTF-8, so the message carries
      // U+FFFD in its place.
      const std::string utf8 = n == 1 && c == 0xFFFD ? std::string("\xEF\xBF\xBD") : std::string(text.substr(i, n));
      return Fail(Wrap(kErrUnsupportedRune, fmt::format("{} rune {}", codepage == Codepage::kCP866 ? "cp866" : "cp437",
                                                        codepage::QuoteRune(c, utf8))));
    }
    i += n;
  }
  return out;
}

Result<std::string> EncodeCP866(std::string_view text) { return Encode(Codepage::kCP866, text); }

void AppendPrintable(std::string& out, Codepage codepage, std::string_view text) {
  const auto& table = codepage::DirectOf(codepage);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Skipping the replacements changes nothing here, as none is defined for an ASCII character.
    if (b >= 0x20 && b <= 0x7E) {  // the common case: plain ASCII
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const auto [c, n] = codepage::NextRune(text, i);
    i += n;
    // Must come before EncodeWith, which would let the control through as its own byte.
    if (codepage::IsTextControl(c)) {
      out.push_back(' ');
    } else if (std::string_view r = Replacement(c); !r.empty()) {
      out.append(r);
    } else if (std::optional<unsigned char> byte = codepage::EncodeWith(table, c)) {
      out.push_back(static_cast<char>(*byte));
    } else {
      out.push_back('?');
    }
  }
}

}  // namespace norva::receipt::escpos
