/*
 * Trims and case-maps record text and builds refusals: the case helpers trim first and pass the
 * remaining view to MapCase, while both error builders wrap one shared kind and differ only in
 * where the detail comes from.
 */
#include "backend/exchange/inbound/rule_support.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "backend/platform/domainerror/domainerror.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::inbound::rule_support {

namespace rule_support_impl {

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    // The loop variable is unsigned because a signed char would hold these bytes as negative
    // values and the test would miss them.
    if (c >= 0x80) return false;
  }
  return true;
}

// ASCII text maps without ICU; anything else through ICU's root-locale case mapping, which also
// changes the length where Unicode says so ("ß" upper-cases to "SS").
std::string MapCase(std::string_view s, bool upper) {
  if (IsASCII(s)) return upper ? ToUpperASCII(s) : ToLowerASCII(s);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    // The root locale keeps the result independent of the host's language setting: "i" becomes "I"
    // even on a Turkish system.
    text.toUpper(icu::Locale::getRoot());
  } else {
    text.toLower(icu::Locale::getRoot());
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace rule_support_impl

std::string Trimmed(std::string_view s) { return std::string(TrimUnicodeSpace(s)); }

bool Blank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

std::string TrimmedUpper(std::string_view s) { return rule_support_impl::MapCase(TrimUnicodeSpace(s), true); }

std::string TrimmedLower(std::string_view s) { return rule_support_impl::MapCase(TrimUnicodeSpace(s), false); }

void Trim(std::string& s) {
  const std::string_view trimmed = TrimUnicodeSpace(s);
  // Equal sizes mean nothing was cut, so no copy is made. Otherwise the new string is built in
  // full before s, which the view points into, is replaced.
  if (trimmed.size() != s.size()) s = std::string(trimmed);
}

Error Invalid(std::string_view detail) { return Wrap(domainerror::kErrInvalidDomainOperation, detail); }

Error InvalidAround(const Error& cause) { return Wrap(domainerror::kErrInvalidDomainOperation, cause.message()); }

}  // namespace norva::exchange::inbound::rule_support
