#pragma once
// The outbound HTTP transport of the back-end's cloud clients, as plain settings. The clients apply it
// to their libcurl handles with ApplyOutboundTransport (backend/platform/http/outbound_curl.h).

#include <chrono>

namespace norva::httpx {

struct OutboundTransport {
  // True: take the proxy from the standard proxy environment variables. False: never use a proxy.
  bool use_environment_proxy = false;
  // Limits of establishing a connection: the TCP connect and the TLS handshake after it.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // An idle pooled connection older than this is not reused.
  std::chrono::milliseconds idle_timeout{90'000};
  // How many connections a handle keeps open for reuse.
  long max_connections = 100;
};

// A new transport with the default pooling and time-outs; the proxy only from the environment and only
// when use_environment_proxy is set (configuration key POS_HTTP_PROXY_FROM_ENV).
OutboundTransport NewOutboundTransport(bool use_environment_proxy);

}  // namespace norva::httpx
