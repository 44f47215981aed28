#pragma once
// The one HTTP handler tree of the POS API: the middleware chain every request passes, the root routes
// ("/health", the OPTIONS catch-all, the entrance checker's pages) and "/api/v1".
//
// The runtime builds it once, after the services are wired, and serves it through the HTTP server:
//   server.SetHandler(posapi::HTTPLibHandler(posapi::NewRouter(handler)));

#include <string_view>

#include "backend/pos/api/handler.h"
#include "backend/pos/api/transport.h"

namespace norva::posapi {

// Builds the tree. Never fails. The handler record is copied; the tree does not change afterwards.
HandlerFunc NewRouter(const Handler& handler);

// GET "/health": 200 with {"build": {...}, "status": "ok"}.
void Health(ApiResponseWriter& w, ApiRequest& req);

// The operation of a route whose service is not built yet: the "capability not available" envelope.
HandlerFunc NotBuilt(std::string_view name);

}  // namespace norva::posapi
