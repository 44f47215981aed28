#include "backend/platform/httpserver/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/platform/base/strings.h"
#include "backend/platform/httpserver/worker_pool.h"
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

namespace server_internal {
// Whether the request being served on this thread is counted as in progress.
thread_local bool tl_request_counted = false;

// The connection threads of the library, taken from the growing pool.
class PoolTaskQueue final : public httplib::TaskQueue {
 public:
  PoolTaskQueue(std::size_t ready, std::size_t max) : pool_(ready, max) {}
  void enqueue(std::function<void()> fn) override { pool_.Enqueue(std::move(fn)); }
  void shutdown() override { pool_.Shutdown(); }

 private:
  WorkerPool pool_;
};

// Watches the connections of open streams for the client hanging up, so a stream ends at once
// instead of at its next write. One thread for all streams, started with the first one.
class ConnectionWatcher {
 public:
  ConnectionWatcher() = default;
  ConnectionWatcher(const ConnectionWatcher&) = delete;
  ConnectionWatcher& operator=(const ConnectionWatcher&) = delete;
  ~ConnectionWatcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Calls gone once when the peer of the socket hangs up, until Remove. 0 when watching is not
  // possible (the stream then ends at its next failed write or at shutdown).
  std::uint64_t Add(int fd, std::function<void()> gone) {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    if (wake_fd_ < 0) {
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_fd_ < 0) return 0;
    }
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{fd, std::move(gone), false});
    WakeLocked();
    return id;
  }

  void Remove(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    entries_.erase(id);
    WakeLocked();  // stop polling the descriptor before the library closes it
  }

 private:
  struct Entry {
    int fd;
    std::function<void()> gone;
    bool fired;
  };

  void Wake() {
    std::lock_guard lock(mu_);
    WakeLocked();
  }
  void WakeLocked() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> ids;
    while (true) {
      fds.clear();
      ids.clear();
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        fds.push_back(pollfd{wake_fd_, POLLIN, 0});
        ids.push_back(0);
        for (const auto& [id, entry] : entries_) {
          if (entry.fired) continue;
          fds.push_back(pollfd{entry.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof(count));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        std::function<void()> gone;
        {
          // A descriptor removed meanwhile may already name another connection: only a
          // registration still present counts.
          std::lock_guard lock(mu_);
          auto it = entries_.find(ids[i]);
          if (it == entries_.end() || it->second.fired) continue;
          it->second.fired = true;
          gone = it->second.gone;
        }
        gone();
      }
    }
  }

  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
  int wake_fd_ = -1;
  bool stopping_ = false;
  std::thread thread_;
};

// The accepted socket of the connection a request came on: the one whose local port is the
// request's and whose peer is the request's client. The library keeps its sockets to itself.
int FindConnection(const std::string& remote_addr, int remote_port, int local_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) continue;
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&local), local_len, nullptr, 0, serv, sizeof(serv), NI_NUMERICSERV) != 0 ||
        std::atoi(serv) != local_port) {
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), peer_len, host, sizeof(host), serv, sizeof(serv),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      continue;
    }
    if (std::atoi(serv) == remote_port && remote_addr == host) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// A stream's chunks go straight to the library's sink.
class SinkWriter final : public StreamWriter {
 public:
  explicit SinkWriter(httplib::DataSink& sink) : sink_(sink) {}
  bool Write(std::string_view data) override {
    if (data.empty()) return true;  // an empty chunk would end the answer
    return sink_.write(data.data(), data.size());
  }

 private:
  httplib::DataSink& sink_;
};
}  // namespace server_internal

using server_internal::ConnectionWatcher;
using server_internal::FindConnection;
using server_internal::PoolTaskQueue;
using server_internal::SinkWriter;
using server_internal::tl_request_counted;

struct Server::Impl {
  ServerOptions options;
  // Ends every open stream when the server stops.
  Context stop_ctx = Context::Background();
  CancelFunc stop_streams;
  std::mutex streams_mu;
  std::size_t open_streams = 0;
  ConnectionWatcher watcher;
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
    stop_streams();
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

namespace {
// The server whose handler runs on this thread, for StartStream.
thread_local Server::Impl* tl_serving = nullptr;
}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.max_threads < 2) options.max_threads = 2;
  if (options.ready_threads > options.max_threads) options.ready_threads = options.max_threads;
  if (options.max_streams >= options.max_threads) options.max_streams = options.max_threads - 1;
  impl_->options = options;
  std::tie(impl_->stop_ctx, impl_->stop_streams) = Context::Background().WithCancel();
  auto& s = impl_->server;
  s.new_task_queue = [ready = options.ready_threads, max = options.max_threads] {
    return new PoolTaskQueue(ready, max);
  };
  s.set_read_timeout(options.read_header_timeout);
  // No write or idle limits: long answers (event streams) and idle kept-alive connections are allowed.
  s.set_write_timeout(std::chrono::hours(24 * 365));
  s.set_keep_alive_timeout(std::numeric_limits<int>::max() / 2);
  s.set_keep_alive_max_count(std::numeric_limits<int>::max());
  s.set_payload_max_length(options.max_body_bytes);
  // An answer leaves in two writes (head, body); with Nagle's algorithm on, the second waits for the
  // client's delayed acknowledgement (about 40 ms) on every request of a kept-alive connection.
  s.set_tcp_nodelay(true);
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
      struct Serving {
        Server::Impl* previous = tl_serving;
        explicit Serving(Server::Impl* impl) { tl_serving = impl; }
        ~Serving() { tl_serving = previous; }
      } serving(impl_.get());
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

bool StreamingAvailable() { return tl_serving != nullptr; }

Status StartStream(const httplib::Request& req, httplib::Response& res, std::string_view content_type,
                   StreamBody body) {
  Server::Impl* impl = tl_serving;
  if (impl == nullptr || impl->stop_ctx.Done()) return Fail(kErrStreamingUnavailable);
  {
    std::lock_guard lock(impl->streams_mu);
    if (impl->open_streams >= impl->options.max_streams) return Fail(kErrTooManyStreams);
    ++impl->open_streams;
  }
  // Holds the stream's place until the answer is gone, whether or not its body ever ran.
  struct Slot {
    Server::Impl* impl;
    ~Slot() {
      std::lock_guard lock(impl->streams_mu);
      --impl->open_streams;
    }
  };
  std::shared_ptr<Slot> slot(new Slot{impl});
  if (res.status == -1) res.status = 200;
  res.set_chunked_content_provider(
      std::string(content_type),
      [impl, slot, body = std::move(body), remote_addr = req.remote_addr, remote_port = req.remote_port,
       local_port = req.local_port](std::size_t, httplib::DataSink& sink) {
        auto [ctx, cancel] = impl->stop_ctx.WithCancel();
        std::uint64_t watch = 0;
        if (int fd = FindConnection(remote_addr, remote_port, local_port); fd >= 0) watch = impl->watcher.Add(fd, cancel);
        SinkWriter out(sink);
        try {
          body(ctx, out);
        } catch (...) {
          // The body's own code reports its failures; the answer simply ends here.
        }
        impl->watcher.Remove(watch);
        cancel();
        sink.done();
        return true;
      });
  return Ok();
}

void Server::Close() {
  impl_->StopListening();
  if (impl_->port > 0) ShutdownAcceptedSockets(impl_->port);
}

}  // namespace norva::httpserver
