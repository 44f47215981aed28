/*
 * Forwards a plugin's request to the cloud over HTTP after checking its path. Do first cleans the
 * path and compares it with the allowed prefixes, so a refused path costs neither a provisioning
 * read nor a network call. It then reads the node's state, builds the URL and headers, sends, and
 * sorts the answer into success or error. The path that was checked is the very string that is
 * sent, and Do changes no member, so calls share only the reader and the client.
 */
#include "backend/exchange/cloudgateway/gateway.h"

#include <fmt/format.h>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/endpoint/endpoint.h"
#include "common/platform/base/strings.h"

namespace norva::exchange::cloudgateway {

namespace gateway_internal {

using edgeplugin::kErrCloudUnavailable;

// The value 0 to 15 of a hex digit in either case, or -1 for any other character, which the caller
// must test before combining two digits.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F may have.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// One path segment, percent-encoded again for the URL.
std::string EscapeSegment(std::string_view segment) {
  // Works byte by byte, so a UTF-8 character becomes several escapes: "é" turns into "%C3%A9".
  std::string out;
  for (unsigned char c : segment) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Form encoding of one key or value: unreserved bytes stay, a blank is "+", every other byte %XX.
std::string FormEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Error Unavailable(std::string_view detail) { return Wrap(kErrCloudUnavailable, detail); }

}  // namespace gateway_internal

Result<std::string> CleanPluginPath(std::string_view path) {
  auto refused = [&] { return Fail(Wrap(edgeplugin::kErrCloudPathNotAllowed, path)); };
  if (path.empty() || path.front() != '/') return refused();
  // Checked on the raw text, where "?" or "#" would start a query or fragment. Their escaped forms
  // pass and are escaped again below.
  if (path.find_first_of("?#\\") != std::string_view::npos) return refused();
  // Each segment is decoded on its own and escaped again, so an escaped "/" or "%" inside a segment
  // (a profile id "a/b" sent as "a%2Fb") stays inside it and never becomes a separator. Encoded dots
  // and backslashes, malformed escapes and control characters are refused.
  std::string cleaned;
  for (std::string_view raw : Split(path.substr(1), '/')) {
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(raw[i]);
      if (c == '%') {
        // An escape needs two more characters: "%2" has size 2, so at i = 0 the test 0 + 2 >= 2
        // refuses it before reading past the end.
        if (i + 2 >= raw.size()) return refused();
        const int hi = gateway_internal::Hex(raw[i + 1]);
        const int lo = gateway_internal::Hex(raw[i + 2]);
        if (hi < 0 || lo < 0) return refused();
        // For "%2F", 2 * 16 + 15 gives 47, the "/". Decoding happens once only, so "%252e" becomes
        // the text "%2e" and goes out as "%252e" again.
        c = static_cast<unsigned char>(hi * 16 + lo);
        if (c == '.' || c == '\\') return refused();
        i += 2;
      }
      // Applies to raw and decoded bytes alike, so "%00" is refused just as a literal control
      // character is.
      if (c < 0x20 || c == 0x7F) return refused();
      decoded += static_cast<char>(c);
    }
    // Repeated "/" and "." segments go; ".." anywhere is refused.
    if (decoded.find("..") != std::string::npos) return refused();
    // A trailing "/" also yields an empty segment and is dropped.
    if (decoded.empty() || decoded == ".") continue;
    cleaned += '/';
    cleaned += gateway_internal::EscapeSegment(decoded);
  }
  if (cleaned.empty()) cleaned = "/";
  return cleaned;
}

bool PathAllowed(std::string_view cleaned, const std::vector<std::string>& prefixes) {
  for (const std::string& raw : prefixes) {
    // Prefixes count the same with or without a closing "/". One that is empty or only slashes is
    // skipped, so "/" allows nothing rather than everything.
    const std::string_view prefix = TrimRight(raw, '/');
    if (prefix.empty()) continue;
    if (cleaned == prefix) return true;
    // The "/" after the prefix keeps "/a/guestsadmin" from matching "/a/guests".
    if (cleaned.starts_with(prefix) && cleaned.size() > prefix.size() && cleaned[prefix.size()] == '/') return true;
  }
  return false;
}

Gateway::Gateway(std::shared_ptr<ProvisioningReader> provisioning, std::shared_ptr<httpcall::Client> http,
                 std::vector<std::string> allowed)
    : provisioning_(std::move(provisioning)), http_(std::move(http)), allowed_(std::move(allowed)) {}

Status Gateway::Do(const Context& ctx, const edgeplugin::CloudRequest& request, edgeplugin::CloudResponse& response) {
  using gateway_internal::Unavailable;
  // Cleared first, so a reused response never shows an earlier answer after an early error.
  response = edgeplugin::CloudResponse{};
  NORVA_TRY(std::string path, CleanPluginPath(request.Path));
  if (!PathAllowed(path, allowed_)) return Fail(Wrap(edgeplugin::kErrCloudPathNotAllowed, request.Path));

  if (!provisioning_) return Fail(Unavailable("edge node is not provisioned"));
  auto state = provisioning_->GetEdgeProvisioningState(ctx);
  if (!state) {
    // Only a missing state counts as unavailable; other store errors are passed on unchanged.
    if (Is(state.error(), domainerror::kErrNotFound)) return Fail(Unavailable("edge node is not provisioned"));
    return Fail(state.error());
  }
  auto base = endpoint::NormalizeHTTPBase(state->CloudURL);
  const std::string node(TrimSpace(state->NodeDeviceID));
  const std::string restaurant(TrimSpace(state->RestaurantID));
  const std::string token(TrimSpace(state->CredentialsToken));
  if (!base || base->empty() || node.empty() || restaurant.empty() || token.empty()) {
    return Fail(Unavailable("edge node is not paired with cloud"));
  }
  // The credential never goes out in the clear.
  if (!httpcall::SchemeAllowed(*base, http_->options().AllowInsecureHTTP)) {
    return Fail(Unavailable("cloud_url must use https"));
  }

  std::string url = *base + path;
  if (!request.Query.empty()) {
    std::string query;
    for (const auto& [key, values] : request.Query) {  // the map keeps keys sorted
      for (const std::string& value : values) {
        if (!query.empty()) query += '&';
        query += gateway_internal::FormEscape(key) + "=" + gateway_internal::FormEscape(value);
      }
    }
    // Keys whose value lists are empty leave the query empty, and then no bare "?" is added.
    if (!query.empty()) url += "?" + query;
  }

  httpcall::Request call;
  call.Method = ToUpperASCII(TrimSpace(request.Method));
  if (call.Method.empty()) call.Method = "GET";
  call.URL = std::move(url);
  call.BodyLimit = kAnswerLimit;
  if (!request.Body.empty()) {
    call.Body = request.Body;
    call.Headers.emplace_back("Content-Type", "application/json");
  }
  call.Headers.emplace_back("Accept", "application/json");
  call.Headers.emplace_back("Authorization", "Bearer " + token);
  call.Headers.emplace_back("X-Node-Device-ID", node);
  call.Headers.emplace_back("X-Restaurant-ID", restaurant);

  auto answer = http_->Do(ctx, call);
  if (!answer) return Fail(Wrap(edgeplugin::kErrCloudUnavailable, answer.error()));
  // Set before the checks below, so the caller sees the HTTP status even when the call ends in an
  // error.
  response.Status = answer->Status;
  if (answer->BodyExceeded) {
    return Fail(Errorf("edgeplugin: cloud answer exceeds {} bytes (HTTP {})", kAnswerLimit, answer->Status));
  }
  if (answer->ReadError) return Fail(Unavailable("read response: " + answer->ReadError->message()));
  response.Body = std::move(answer->Body);
  // Other statuses, such as 404 or 401, are ordinary answers for the plugin to read. Here the body
  // is already handed over along with the error.
  if (answer->Status == 429 || answer->Status >= 500) {
    return Fail(Unavailable(fmt::format("cloud returned HTTP {}", answer->Status)));
  }
  return Ok();
}

}  // namespace norva::exchange::cloudgateway
