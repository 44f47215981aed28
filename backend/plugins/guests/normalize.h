#pragma once
// The guest directory's normalisers: phone digits, search terms, display names, contacts and
// addresses. Every refusal wraps "guestsport: invalid guest data".

#include <optional>
#include <string>
#include <string_view>

#include "backend/plugins/guestsport/guestsport.h"
#include "common/platform/base/result.h"

namespace norva::guests {

// Unicode simple lower case, code point by code point (no locale, no expansion).
std::string lowerSimple(std::string_view text);
// The number of Unicode code points of UTF-8 text.
std::size_t codePointCount(std::string_view text);
// True when the text is one RFC 5322 addr-spec (local-part "@" domain), nothing else: no display
// name, no angle brackets, no comments or folding white space around it.
bool isAddrSpec(std::string_view text);

struct phoneDigits {
  std::string digits;
  bool valid = false;
};
// Trimmed; ASCII digits kept, "+" allowed only first and dropped, space "-" "(" ")" "." dropped, any
// other character invalid; valid with 5 to 20 digits.
phoneDigits normalizePhone(std::string_view text);

struct searchTermResult {
  std::string term;
  bool phone = false;
};
// Empty after trimming: no filter; a valid phone: its digits; else the trimmed text lower-cased.
searchTermResult searchTerm(std::string_view query);

// Absent stays absent; trimmed, blank becomes absent; over 200 code points refused.
Result<std::optional<std::string>> normalizeDisplayName(const std::optional<std::string>& name);
// Kind "email" or "phone" exactly; value trimmed, 1..254 bytes, of its kind's form.
Result<guestsport::Contact> validateContact(std::string_view kind, std::string_view value);
// All three trimmed; line 1..500 code points, details and comment at most 500.
Result<guestsport::Address> validateAddress(std::string_view line, std::string_view details, std::string_view comment);

// Trims ASCII and Unicode white space as the directory does.
std::string trimText(std::string_view text);

}  // namespace norva::guests
