/*
 * Checks, compares and escapes the parts of cloud addresses, without any state between calls. The
 * base check and the origin comparison both start from the endpoint normalisers but treat failure
 * differently: the first returns a domain error with the reason, the second just answers false.
 */
#include "backend/terminal/app/cloud_url.h"

#include <cctype>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/endpoint/endpoint.h"
#include "backend/platform/endpoint/url.h"
#include "common/platform/base/strings.h"

namespace norva::terminal::app {

namespace cloud_url {

std::string Lower(std::string text) {
  // The cast matters: std::tolower is undefined for negative values other than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace cloud_url

Result<std::string> CheckCloudBaseURL(std::string_view raw, bool allow_http) {
  using domainerror::kErrInvalidDomainOperation;
  auto base = endpoint::NormalizeHTTPBase(raw);
  if (!base) return Fail(Wrap(kErrInvalidDomainOperation, base.error()));
  // An empty base is not an error to the normaliser, so it needs its own refusal.
  if (base->empty()) return Fail(kErrInvalidDomainOperation, "cloud_url is required");
  auto url = endpoint::ParseURL(*base);
  if (!url) return Fail(kErrInvalidDomainOperation, "cloud_url is invalid");
  if (url->Scheme == "https") return std::move(*base);
  if (url->Scheme == "http" && allow_http) return std::move(*base);
  return Fail(kErrInvalidDomainOperation, "cloud_url must use https");
}

bool SameCloudOrigin(std::string_view candidate, std::string_view reference) {
  auto a = endpoint::NormalizeHTTPOrigin(candidate);
  auto b = endpoint::NormalizeHTTPOrigin(reference);
  // Without the emptiness checks two blank addresses would count as the same origin.
  if (!a || !b || a->empty() || b->empty()) return false;
  return cloud_url::Lower(std::move(*a)) == cloud_url::Lower(std::move(*b));
}

std::string EscapePathSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: '/' is 0x2F and becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace norva::terminal::app
