#pragma once
// Applying the outbound transport to a libcurl easy handle. Include only in the .cpp files of clients
// that use libcurl (and link CURL::libcurl there).

#include <curl/curl.h>

#include "backend/platform/http/outbound.h"
#include "common/platform/base/result.h"

namespace norva::httpx {

// Sets the handle's proxy rule, connect-phase limit (TCP connect plus TLS handshake, which libcurl
// measures as one phase), idle-connection age and connection cache size. Without the environment
// flag the handle uses no proxy at all, whatever the proxy environment variables say.
Status ApplyOutboundTransport(CURL* easy, const OutboundTransport& transport);

}  // namespace norva::httpx
