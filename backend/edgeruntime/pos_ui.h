#pragma once
// The optional POS web client: when a folder is configured, GET and HEAD requests outside "/health"
// and "/api/" are answered with the folder's static files (its "index.html" for any path that names
// no file, so client-side routes work), never cached by the browser. Everything else goes to the API.

#include <string>
#include <string_view>

#include "backend/platform/httpserver/server.h"

namespace norva::edgeruntime {

// The next handler itself when the trimmed folder is empty; else the web client wrapper over the
// folder. The folder is read at each request, so replaced files are served at once.
httpserver::Handler withOptionalPOSUI(httpserver::Handler next, std::string_view dist_dir);

// Cache-Control, Pragma and Expires forbidding any caching, each replacing an earlier value.
void setPOSUINoStoreHeaders(httplib::Response& res);

// The request path rooted and cleaned lexically: repeated "/" collapsed, "." removed, ".." resolved
// without ever going above the root.
std::string cleanURLPath(std::string_view path);

}  // namespace norva::edgeruntime
