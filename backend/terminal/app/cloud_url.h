#pragma once
// The rules a cloud address must meet before the node talks to it or stores it.

#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::terminal::app {

// The normalised base URL of raw, which must use "https"; "http" passes only with allow_http (a
// development setting). A blank text is refused as well. Refusals wrap kErrInvalidDomainOperation.
Result<std::string> CheckCloudBaseURL(std::string_view raw, bool allow_http);

// True when both addresses normalise to the same origin (scheme, host and port).
bool SameCloudOrigin(std::string_view candidate, std::string_view reference);

// One path segment in percent-encoded form: unreserved bytes (letters, digits, '-', '.', '_', '~')
// stay, every other byte becomes %XX.
std::string EscapePathSegment(std::string_view segment);

}  // namespace norva::terminal::app
