#pragma once
// A small URL parser for absolute and relative references of the form
// scheme://userinfo@host:port/path?query#fragment (RFC 3986). It refuses what cannot be a URL:
// control characters, a bad port, characters a host cannot hold, malformed percent-escapes, an
// empty scheme before ":", and a colon in the first segment of a relative path.

#include <optional>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace norva::endpoint {

struct UserInfo {
  std::string Username;  // unescaped
  std::string Password;  // unescaped
  bool HasPassword = false;
};

struct URL {
  std::string Scheme;   // folded to lower case
  std::string Opaque;   // the rest after "scheme:" when it does not start with "/"
  std::optional<UserInfo> User;
  std::string Host;     // host or host:port, unescaped
  std::string Path;     // unescaped
  std::string RawPath;  // the path as written, kept only when it differs from the default escaping
  bool OmitHost = false;    // "scheme:/path": no authority at all
  bool ForceQuery = false;  // a lone "?" at the end
  std::string RawQuery;     // as written, without "?"
  std::string Fragment;     // unescaped
  std::string RawFragment;  // as written, kept only when it differs from the default escaping

  // The path as written when that is a valid escaped form of Path, else Path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Host without the port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  // The port digits, empty when none.
  std::string Port() const;
  // The URL written back as text.
  std::string String() const;
};

// Parses raw as a URL. Errors read `parse "<raw>": <reason>`.
Result<URL> ParseURL(std::string_view raw);

}  // namespace norva::endpoint
