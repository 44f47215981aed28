/*
 * Copies the transport settings onto a libcurl easy handle, one option at a time. Check turns a
 * refused option into an error that names it, and the first such error ends the call, leaving the
 * options set before it on the handle.
 */
#include "backend/platform/http/outbound_curl.h"

#include <chrono>
#include <string_view>

namespace norva::httpx {

namespace outbound_curl_internal {

Status Check(CURLcode code, std::string_view option) {
  if (code == CURLE_OK) return Ok();
  return Fail(Errorf("curl_easy_setopt {}: {}", option, curl_easy_strerror(code)));
}

}  // namespace outbound_curl_internal

Status ApplyOutboundTransport(CURL* easy, const OutboundTransport& transport) {
  using outbound_curl_internal::Check;
  if (easy == nullptr) return Fail(Error::New("curl handle is null"));
  // An empty proxy text switches proxies off, the environment's included; null restores libcurl's
  // default of reading the proxy environment variables.
  const char* proxy = transport.use_environment_proxy ? nullptr : "";
  NORVA_TRY_VOID(Check(curl_easy_setopt(easy, CURLOPT_PROXY, proxy), "CURLOPT_PROXY"));
  // The defaults give 30000 + 10000 = 40000 ms; a slow TCP connect leaves less for TLS.
  const auto connect_phase = transport.connect_timeout + transport.tls_handshake_timeout;
  NORVA_TRY_VOID(Check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_phase.count())),
                       "CURLOPT_CONNECTTIMEOUT_MS"));
  // CURLOPT_MAXAGE_CONN takes whole seconds, and the cast drops any remainder: 90000 ms gives 90.
  const auto idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(transport.idle_timeout);
  NORVA_TRY_VOID(
      Check(curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_seconds.count())), "CURLOPT_MAXAGE_CONN"));
  NORVA_TRY_VOID(Check(curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, transport.max_connections), "CURLOPT_MAXCONNECTS"));
  return Ok();
}

}  // namespace norva::httpx
