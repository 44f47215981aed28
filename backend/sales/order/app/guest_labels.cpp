/*
 * Decodes a label into units of code point, byte offset and byte length, then trims, measures and
 * checks those units instead of raw bytes. The result is one slice of the original text, so the
 * kept bytes are copied unchanged, invalid sequences included.
 */
#include "backend/sales/order/app/guest_labels.h"

#include <cstdint>
#include <vector>

#include "backend/platform/domainerror/domainerror.h"

namespace norva::order::app {

namespace guest_labels {

// Lies above 0x10FFFF, so no decoded code point can equal it, and the checks below take it for
// neither white space nor a control character.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// The code point at the text's start and its length in bytes; an invalid sequence is one byte of
// kInvalid.
std::pair<char32_t, std::size_t> Decode(std::string_view text) {
  // The text must not be empty; the loop in NormalizeGuestLabel ensures that.
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (text.size() < length) return {kInvalid, 1};
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 80 give 0,
  // below the minimum 0x80, so C0 counts as one invalid byte and decoding resumes at 80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, length};
}

// Unicode white space (the space separators, the line and paragraph separators, and the ASCII and
// Latin-1 spacing controls).
bool IsSpace(char32_t cp) {
  switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace guest_labels

Result<std::string> NormalizeGuestLabel(std::string_view label) {
  using namespace domainerror;
  struct Unit {
    char32_t cp;
    std::size_t at, length;
  };
  std::vector<Unit> units;
  for (std::size_t at = 0; at < label.size();) {
    auto [cp, length] = guest_labels::Decode(label.substr(at));
    units.push_back({cp, at, length});
    at += length;
  }
  std::size_t first = 0, last = units.size();
  while (first < last && guest_labels::IsSpace(units[first].cp)) ++first;
  while (last > first && guest_labels::IsSpace(units[last - 1].cp)) --last;
  if (last - first > kMaxGuestLabelCodePoints) return Fail(kErrInvalidDomainOperation, "display_label is too long");
  // A tab or line break at either end is already trimmed; one inside the label is refused.
  for (std::size_t i = first; i < last; ++i) {
    if (units[i].cp < 32 || units[i].cp == 127) {
      return Fail(kErrInvalidDomainOperation, "display_label contains control characters");
    }
  }
  // Without units left, the indexing below would be out of range.
  if (first == last) return std::string();
  return std::string(label.substr(units[first].at, units[last - 1].at + units[last - 1].length - units[first].at));
}

}  // namespace norva::order::app
