#include "backend/platform/endpoint/endpoint.h"

#include "backend/platform/endpoint/url.h"
#include "common/platform/base/strings.h"

namespace norva::endpoint {

namespace endpoint {

Result<URL> EndpointParse(std::string_view text) {
  auto parsed = ParseURL(text);
  if (!parsed) return Fail(Wrap("parse http endpoint", parsed.error()));
  return parsed;
}

}  // namespace endpoint

Result<std::string> NormalizeHTTPBase(std::string_view raw) {
  const std::string_view trimmed = TrimRight(TrimSpace(raw), '/');
  if (trimmed.empty()) return std::string();
  std::string text(trimmed);
  if (text.find("://") == std::string::npos) text = "http://" + text;

  NORVA_TRY(URL url, endpoint::EndpointParse(text));
  if (url.Scheme != "http" && url.Scheme != "https") {
    return Fail(Errorf("unsupported http endpoint scheme {}", Quote(url.Scheme)));
  }
  if (TrimSpace(url.Hostname()).empty()) return Fail(Error::New("http endpoint host is required"));

  url.RawQuery.clear();
  url.ForceQuery = false;
  url.Fragment.clear();
  url.RawFragment.clear();
  return std::string(TrimRight(url.String(), '/'));
}

std::string NormalizeHTTPBaseOrRaw(std::string_view raw) {
  auto base = NormalizeHTTPBase(raw);
  if (base) return std::move(*base);
  return std::string(TrimRight(TrimSpace(raw), '/'));
}

Result<std::string> NormalizeHTTPOrigin(std::string_view raw) {
  NORVA_TRY(std::string base, NormalizeHTTPBase(raw));
  if (base.empty()) return std::string();
  NORVA_TRY(URL url, endpoint::EndpointParse(base));
  return url.Scheme + "://" + url.Host;
}

Result<std::string> NormalizeHTTPOriginOrRaw(std::string_view raw) { return NormalizeHTTPOrigin(raw); }

}  // namespace norva::endpoint
