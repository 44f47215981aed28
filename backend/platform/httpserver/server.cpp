#include "backend/platform/httpserver/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/platform/base/strings.h"
#include "common/platform/json/codec.h"

namespace norva::httpserver {

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Errorf("listen tcp {}: missing port in address", addr));
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto port = ParseInt64(port_text);
  if (port_text.empty() || !port || *port < 0 || *port > 65535) {
    return Fail(Errorf("listen tcp {}: invalid port {}", addr, Quote(port_text)));
  }
  return ListenAddress{std::string(host), static_cast<int>(*port)};
}

void WriteEnvelope(httplib::Response& res, int status, std::string_view code, std::string_view message_key,
                   std::string_view correlation_id) {
  json::OrderedJson body = {{"code", code}, {"message_key", message_key}};
  if (!correlation_id.empty()) body["correlation_id"] = correlation_id;
  res.status = status;
  res.set_header("X-Error-Code", std::string(code));
  res.set_content(json::Dump(json::OrderedJson{{"error", body}}) + "\n", "application/json");
}

namespace {
// Whether the request being served on this thread is counted as in progress.
thread_local bool tl_request_counted = false;
}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::atomic<int> in_flight{0};
  httplib::Server server;
  Handler handler;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool served = false;
  bool shutting_down = false;

  // Stops the listener. The library ignores a stop that comes before its loop runs, so wait for the
  // loop to be up when Serve has begun.
  void StopListening() {
    {
      std::lock_guard lock(mu);
      shutting_down = true;
      if (!serving) return;  // Serve has not begun and now never will
    }
    for (int i = 0; i < 2000 && !server.is_running(); ++i) {
      {
        std::lock_guard lock(mu);
        if (!serving) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
  }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  auto& s = impl_->server;
  s.set_read_timeout(options.read_header_timeout);
  // No write or idle limits: long answers (event streams) and idle kept-alive connections are allowed.
  s.set_write_timeout(std::chrono::hours(24 * 365));
  s.set_keep_alive_timeout(std::numeric_limits<int>::max() / 2);
  s.set_keep_alive_max_count(std::numeric_limits<int>::max());
  s.set_payload_max_length(options.max_body_bytes);
  // Address reuse only: without SO_REUSEPORT a second process cannot bind the same port unnoticed.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Every method goes to the one handler; the library reads (and caps) the body before calling it.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    if (!tl_request_counted) {
      tl_request_counted = true;
      ++impl_->in_flight;
    }
    if (impl_->handler) {
      impl_->handler(req, res);
    } else {
      res.status = 404;
    }
  };
  const std::string any = "(.*)";
  s.Get(any, dispatch).Post(any, dispatch).Put(any, dispatch).Patch(any, dispatch).Delete(any, dispatch).Options(any, dispatch);
  // The logger runs once the answer (a streamed one included) has been written.
  s.set_logger([this](const httplib::Request&, const httplib::Response&) {
    if (tl_request_counted) {
      tl_request_counted = false;
      --impl_->in_flight;
    }
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413) {
      WriteEnvelope(res, 413, "PAYLOAD_TOO_LARGE", "errors.validation", "");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
}

Server::~Server() {
  if (impl_->server.is_running()) impl_->server.stop();
}

void Server::SetHandler(Handler handler) { impl_->handler = std::move(handler); }

Result<std::string> Server::Bind(std::string_view addr) {
  NORVA_TRY(ListenAddress la, ParseListenAddress(addr));
  std::string host = la.host.empty() ? "0.0.0.0" : la.host;
  int port = la.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port(host);
    if (port < 0) return Fail(Errorf("listen tcp {}: cannot bind", addr));
  } else if (!impl_->server.bind_to_port(host, port)) {
    return Fail(Errorf("listen tcp {}: bind: address already in use or not available", addr));
  }
  impl_->port = port;
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Status Server::Serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shutting_down) return Ok();
    impl_->serving = true;
  }
  bool ok = impl_->server.listen_after_bind();
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
    impl_->served = true;
  }
  impl_->cv.notify_all();
  // After stop() the library reports the end of listening as a failure; that is the closed state.
  (void)ok;
  return Ok();
}

namespace {
// Shuts down every accepted connection of the listener on the port, so blocked reads and writes in
// the serving threads return. The HTTP library keeps its client sockets to itself; the process's
// open descriptors tell which sockets were accepted on our port.
void ShutdownAcceptedSockets(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    int local_port = -1;
    if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (local_port == port) ::shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}
}  // namespace

Status Server::Shutdown(std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  impl_->StopListening();  // closes the listener; no new connection is accepted
  // Requests in progress may finish; once none is left, the remaining connections are idle and are
  // closed so their serving threads end.
  while (std::chrono::steady_clock::now() < deadline) {
    if (impl_->in_flight.load() == 0) {
      if (impl_->port > 0) ShutdownAcceptedSockets(impl_->port);
      std::unique_lock lock(impl_->mu);
      if (impl_->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !impl_->serving; })) return Ok();
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Close();
  return Fail(kErrDeadlineExceeded);
}

void Server::Close() {
  impl_->StopListening();
  if (impl_->port > 0) ShutdownAcceptedSockets(impl_->port);
}

}  // namespace norva::httpserver
