#pragma once
// Serves the API's handler tree on the HTTP server: turns the library's request into an ApiRequest
// (the peer address from the connection, never from forwarded headers) and writes the answer back.

#include "backend/platform/httpserver/server.h"
#include "backend/pos/api/transport.h"

namespace norva::posapi {

// The server handler that passes every request to the tree:
//   server.SetHandler(HTTPLibHandler(NewRouter(handler)));
httpserver::Handler HTTPLibHandler(HandlerFunc tree);

// One request through the tree.
void ServeHTTPLib(const HandlerFunc& tree, const httplib::Request& in, httplib::Response& out);

}  // namespace norva::posapi
