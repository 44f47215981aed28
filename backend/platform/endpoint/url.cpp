#include "backend/platform/endpoint/url.h"

#include <fmt/format.h>

#include "common/platform/base/strings.h"

namespace norva::endpoint {

namespace url {

enum class UrlPart { kPath, kHost, kZone, kUserPassword, kFragment };

bool UrlIsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool UrlIsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned char UrlUnhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Whether the byte must be percent-escaped when written in that part of a URL.
bool UrlShouldEscape(unsigned char c, UrlPart part) {
  if (UrlIsAlnum(c)) return false;
  if (part == UrlPart::kHost || part == UrlPart::kZone) {
    // Sub-delimiters are allowed in a registered name; ':' and '[' ']' belong to port and IPv6
    // literal; '<' '>' '"' are left as they are (an escaped ASCII byte is refused in a host anyway).
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~': return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case UrlPart::kPath: return c == '?';
        case UrlPart::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case UrlPart::kFragment: return false;
        default: break;
      }
      break;
    default: break;
  }
  if (part == UrlPart::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string UrlEscape(std::string_view s, UrlPart part) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (UrlShouldEscape(c, part)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Error UrlEscapeError(std::string_view s) { return Errorf("invalid URL escape {}", Quote(s)); }

// Decodes percent-escapes. In a host only non-ASCII bytes (and "%25") may be escaped and every ASCII
// byte must be one a host can hold; in an IPv6 zone escapes may only stand for bytes a host can hold
// (or a space).
Result<std::string> UrlUnescape(std::string_view s, UrlPart part) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !UrlIsHex(s[i + 1]) || !UrlIsHex(s[i + 2])) {
        return Fail(UrlEscapeError(s.substr(i, 3)));
      }
      const auto value = static_cast<unsigned char>(UrlUnhex(s[i + 1]) << 4 | UrlUnhex(s[i + 2]));
      const std::string_view escape = s.substr(i, 3);
      if (part == UrlPart::kHost && UrlUnhex(s[i + 1]) < 8 && escape != "%25") return Fail(UrlEscapeError(escape));
      if (part == UrlPart::kZone && escape != "%25" && value != ' ' && UrlShouldEscape(value, UrlPart::kHost)) {
        return Fail(UrlEscapeError(escape));
      }
      out += static_cast<char>(value);
      i += 3;
      continue;
    }
    if ((part == UrlPart::kHost || part == UrlPart::kZone) && c < 0x80 && UrlShouldEscape(c, UrlPart::kHost)) {
      return Fail(Errorf("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// Empty, or ":" followed by digits only.
bool UrlValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether s is a valid escaped form for the part (what may be kept as written).
bool UrlValidEncoded(std::string_view s, UrlPart part) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (UrlShouldEscape(static_cast<unsigned char>(ch), part)) return false;
    }
  }
  return true;
}

bool UrlValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (UrlIsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default: return false;
    }
  }
  return true;
}

Result<std::string> UrlParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error::New("missing ']' in host"));
    const std::string_view colon_port = host.substr(close + 1);
    if (!UrlValidOptionalPort(colon_port)) return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    // "%25" inside the brackets starts an IPv6 zone, which may use escapes more freely.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      NORVA_TRY(std::string before, UrlUnescape(host.substr(0, zone), UrlPart::kHost));
      NORVA_TRY(std::string zone_text, UrlUnescape(host.substr(zone, close - zone), UrlPart::kZone));
      NORVA_TRY(std::string after, UrlUnescape(host.substr(close), UrlPart::kHost));
      return before + zone_text + after;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!UrlValidOptionalPort(colon_port)) return Fail(Errorf("invalid port {} after host", Quote(colon_port)));
    // A registered name holds no colon; only an IPv6 literal in brackets does.
    if (host.substr(0, colon).find(':') != std::string_view::npos) {
      return Fail(Errorf("invalid character {} in host name", Quote(":")));
    }
  }
  return UrlUnescape(host, UrlPart::kHost);
}

Status UrlParseAuthority(std::string_view authority, URL& url) {
  const std::size_t at = authority.rfind('@');
  NORVA_TRY(url.Host, UrlParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!UrlValidUserinfo(userinfo)) return Fail(Error::New("net/url: invalid userinfo"));
  UserInfo user;
  const std::size_t colon = userinfo.find(':');
  NORVA_TRY(user.Username, UrlUnescape(userinfo.substr(0, colon), UrlPart::kUserPassword));
  if (colon != std::string_view::npos) {
    NORVA_TRY(user.Password, UrlUnescape(userinfo.substr(colon + 1), UrlPart::kUserPassword));
    user.HasPassword = true;
  }
  url.User = std::move(user);
  return Ok();
}

// Splits "scheme:rest"; no scheme when the text does not start with a letter followed by letters,
// digits, '+', '-' or '.' up to a ':'.
Status UrlSplitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return Ok();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::New("missing protocol scheme"));
      scheme = ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    return Ok();
  }
  return Ok();
}

Status UrlParseReference(std::string_view raw, URL& url) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(Error::New("net/url: invalid control character in URL"));
    }
  }
  std::string_view rest;
  NORVA_TRY_VOID(UrlSplitScheme(raw, url.Scheme, rest));

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.Scheme.empty()) {
      url.Opaque = std::string(rest);
      return Ok();
    }
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!url.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    NORVA_TRY_VOID(UrlParseAuthority(authority, url));
  } else if (!url.Scheme.empty() && rest.starts_with('/')) {
    url.OmitHost = true;
  }

  NORVA_TRY(url.Path, UrlUnescape(rest, UrlPart::kPath));
  if (UrlEscape(url.Path, UrlPart::kPath) != rest) url.RawPath = std::string(rest);
  return Ok();
}

}  // namespace url

Result<URL> ParseURL(std::string_view raw) {
  auto failed = [&](const Error& cause) { return Fail(Error::Wrapping(fmt::format("parse {}: {}", Quote(raw), cause.message()), {cause})); };
  URL url;
  std::string_view reference = raw;
  std::optional<std::string_view> fragment;
  if (const std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    reference = raw.substr(0, hash);
    fragment = raw.substr(hash + 1);
  }
  if (auto parsed = url::UrlParseReference(reference, url); !parsed) return failed(parsed.error());
  if (fragment) {
    auto unescaped = url::UrlUnescape(*fragment, url::UrlPart::kFragment);
    if (!unescaped) return failed(unescaped.error());
    url.Fragment = std::move(*unescaped);
    if (url::UrlEscape(url.Fragment, url::UrlPart::kFragment) != *fragment) url.RawFragment = std::string(*fragment);
  }
  return url;
}

std::string URL::EscapedPath() const {
  if (!RawPath.empty() && url::UrlValidEncoded(RawPath, url::UrlPart::kPath)) {
    auto unescaped = url::UrlUnescape(RawPath, url::UrlPart::kPath);
    if (unescaped && *unescaped == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return url::UrlEscape(Path, url::UrlPart::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && url::UrlValidEncoded(RawFragment, url::UrlPart::kFragment)) {
    auto unescaped = url::UrlUnescape(RawFragment, url::UrlPart::kFragment);
    if (unescaped && *unescaped == Fragment) return RawFragment;
  }
  return url::UrlEscape(Fragment, url::UrlPart::kFragment);
}

namespace url {
// Host and port of "host:port" / "[v6]:port"; the port is empty when there is none.
std::pair<std::string_view, std::string_view> UrlSplitHostPort(std::string_view host_port) {
  std::string_view host = host_port;
  std::string_view port;
  if (const std::size_t colon = host.rfind(':');
      colon != std::string_view::npos && UrlValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return {host, port};
}
}  // namespace url

std::string URL::Hostname() const { return std::string(url::UrlSplitHostPort(Host).first); }
std::string URL::Port() const { return std::string(url::UrlSplitHostPort(Host).second); }

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) out += "//";
        if (User) {
          out += url::UrlEscape(User->Username, url::UrlPart::kUserPassword);
          if (User->HasPassword) {
            out += ':';
            out += url::UrlEscape(User->Password, url::UrlPart::kUserPassword);
          }
          out += '@';
        }
        if (!Host.empty()) out += url::UrlEscape(Host, url::UrlPart::kHost);
      }
    }
    const std::string path = EscapedPath();
    if (!path.empty() && path.front() != '/' && !Host.empty()) out += '/';
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read as a scheme.
      if (std::string_view(path).substr(0, path.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

}  // namespace norva::endpoint
