#pragma once
// What the record rules share: Unicode trimming and case mapping, the current time for unset times,
// and the refusal of the shared invalid-operation kind.

#include <string>
#include <string_view>

#include "common/platform/base/result.h"
#include "common/platform/base/time.h"

namespace norva::exchange::inbound::rule_support {

// The text without its leading and trailing Unicode white space.
std::string Trimmed(std::string_view s);
// True when the text is empty or white space only.
bool Blank(std::string_view s);
// The Unicode upper- and lower-case mappings of the trimmed text.
std::string TrimmedUpper(std::string_view s);
std::string TrimmedLower(std::string_view s);
// Trims the text in place.
void Trim(std::string& s);
// An unset time (the zero value) becomes now.
inline Time OrNow(Time t, Time now) { return t == Time{} ? now : t; }
// "invalid domain operation: <detail>".
Error Invalid(std::string_view detail);
// "invalid domain operation: <cause's text>", the cause kept as text only.
Error InvalidAround(const Error& cause);

}  // namespace norva::exchange::inbound::rule_support
