#pragma once
// The plain HTTP/1.1 listener of the back-end over the HTTP library: bind, serve, drain within a
// bound, and close every connection when the bound passes. Handlers see the library's types only in
// the .cpp files that install them (see handler.h).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/platform/base/result.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace norva::httpserver {

struct ServerOptions {
  // A request head must be complete within this time; idle kept-alive connections have no limit.
  std::chrono::seconds read_header_timeout{5};
  // Request bodies above this size are refused with 413 and the JSON error envelope.
  std::size_t max_body_bytes = 4u << 20;
};

// A host and port split from a listen address such as ":8080", "127.0.0.1:0" or "[::1]:8080". An
// empty host means every interface.
struct ListenAddress {
  std::string host;
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(std::string_view addr);

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Server {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every request goes to the handler.
  void SetHandler(Handler handler);
  // Binds a TCP listener; returns the address actually bound ("host:port", the chosen port when 0).
  Result<std::string> Bind(std::string_view addr);
  // Serves connections until Shutdown or Close; returns an error only when serving fails.
  Status Serve();
  // Stops accepting and waits up to the bound for requests in progress; when the bound passes, drops
  // every connection and returns an error.
  Status Shutdown(std::chrono::nanoseconds bound);
  // Drops every connection at once.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes the JSON error envelope for a status the error model has no kind for (413).
void WriteEnvelope(httplib::Response& res, int status, std::string_view code, std::string_view message_key,
                   std::string_view correlation_id);

}  // namespace norva::httpserver
