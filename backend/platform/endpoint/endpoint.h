#pragma once
// Canonical forms of an operator- or configuration-supplied cloud address.
//
//   NormalizeHTTPBase(" https://cloud.example.com/api/ ")  -> "https://cloud.example.com/api"
//   NormalizeHTTPBase("cloud.example.com:8443")            -> "http://cloud.example.com:8443"
//   NormalizeHTTPOrigin("https://u:p@cloud.example.com:8443/api") -> "https://cloud.example.com:8443"

#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::endpoint {

// The base URL: "http" or "https", "://", the user info and host (with port) as written, and the
// path in escaped form, without query, fragment or trailing "/". A blank text (or slashes only)
// gives the empty text. Errors: "parse http endpoint: <parser's message>",
// "unsupported http endpoint scheme \"<scheme>\"", "http endpoint host is required".
Result<std::string> NormalizeHTTPBase(std::string_view raw);
// The base URL, or when it cannot be made, the input trimmed of white space and trailing "/".
std::string NormalizeHTTPBaseOrRaw(std::string_view raw);

// Scheme "://" host (with its port), nothing else; the empty text for a blank input. Errors as
// NormalizeHTTPBase.
Result<std::string> NormalizeHTTPOrigin(std::string_view raw);
// Exactly NormalizeHTTPOrigin: the origin, or the error. Callers that only show the address take
// value_or(""), so an address that does not normalise shows as empty.
Result<std::string> NormalizeHTTPOriginOrRaw(std::string_view raw);

}  // namespace norva::endpoint
