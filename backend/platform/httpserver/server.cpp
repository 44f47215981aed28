#include "backend/platform/httpserver/server.h"

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/platform/base/strings.h"
#include "backend/platform/allocator/allocator.h"
#include "backend/platform/httpserver/connection_stream.h"
#include "backend/platform/httpserver/connections.h"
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
  // Once, even when an earlier step of the same answer wrote the envelope already.
  res.headers.erase("X-Error-Code");
  res.set_header("X-Error-Code", std::string(code));
  res.set_content(json::Dump(json::OrderedJson{{"error", body}}) + "\n", "application/json");
}

namespace server_internal {

// The request being served on this thread: its connection, and what its head declared and the
// server has read of its body.
struct RequestScope {
  Connection* conn = nullptr;
  ConnectionStream* stream = nullptr;
  bool head_read = false;     // the library parsed the whole head
  bool body_declared = false;  // a length above zero or a chunked body
  bool body_read = false;      // the body (when declared) was read to its end
  // The declared length of the body (kUnknownLength: chunked), for the drain after an answer.
  std::size_t declared_length = 0;
  // A body with a length within the bound, that the hub collects when it has not all come.
  std::size_t collectable_length = 0;
  // The request waits for its body in the hub: nothing was answered, it is tried again once whole.
  bool put_off = false;
};
thread_local RequestScope* tl_request = nullptr;

// Drops the scheme and authority of an absolute-form target ("http://node:8080/api/v1/orders?x=1"
// becomes "/api/v1/orders?x=1", no path "/"): false when the text is not one.
bool DropSchemeAndAuthority(std::string& text) {
  if (text.empty() || text.front() == '/') return false;
  const std::size_t mark = text.find("://");
  if (mark == std::string::npos) return false;
  const std::string scheme = ToLowerASCII(std::string_view(text).substr(0, mark));
  if (scheme != "http" && scheme != "https") return false;
  const std::size_t rest = text.find_first_of("/?#", mark + 3);
  if (rest == std::string::npos) {
    text = "/";
  } else if (text[rest] != '/') {
    text = "/" + text.substr(rest);
  } else {
    text.erase(0, rest);
  }
  return true;
}

// A request line may name its target in absolute form, as clients talking to a proxy do, and an
// HTTP/1.1 server must accept it: such a request is the request for its path, whatever the path,
// the query and everything routed on them see.
void AcceptAbsoluteForm(httplib::Request& req) {
  if (!DropSchemeAndAuthority(req.target)) return;
  (void)DropSchemeAndAuthority(req.path);
}

// The library's server with its connection handling taken over: an accepted socket goes to the
// connection hub instead of holding a thread of its own, and requests are read through the
// connection's stream.
class Transport final : public httplib::Server {
 public:
  void SetHub(ConnectionHub* hub) { hub_ = hub; }
  using httplib::Server::process_request;
  int listen_socket() const { return svr_sock_; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    hub_->Adopt(sock);
    return true;
  }
  ConnectionHub* hub_ = nullptr;
};

// The library's accept loop hands every accepted socket to a task; adopting one never blocks, so
// the task runs at once on the accepting thread.
class InlineTaskQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The listen backlog: the system's bound on it, so bursts of connections are not refused.
int ListenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int value = 0;
  if (in >> value && value > 0) return value;
  return SOMAXCONN;
}

// The open connections the descriptor limit leaves room for, beside a reserve for the database,
// logs and the rest of the process.
std::size_t ConnectionRoom(std::size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t soft = limit.rlim_cur;
  const std::size_t reserve = std::max<std::size_t>(64, soft / 8);
  return std::clamp<std::size_t>(soft > reserve ? soft - reserve : 0, 16, std::max<std::size_t>(wanted, 16));
}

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
using server_internal::InlineTaskQueue;
using server_internal::RequestScope;
using server_internal::SinkWriter;
using server_internal::tl_request;
using server_internal::Transport;

struct Server::Impl {
  explicit Impl(const ServerOptions& opts)
      : options(opts),
        body_waits(opts.max_body_waits),
        hub(Limits(opts), [this](std::unique_ptr<Connection> conn) { Dispatch(std::move(conn)); }),
        pool(opts.ready_threads, opts.max_threads) {}
  ~Impl() { ::close(stop_fd); }

  static ConnectionLimits Limits(const ServerOptions& opts) {
    ConnectionLimits limits;
    limits.read_header_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.read_header_timeout);
    limits.max_header_bytes = opts.max_header_bytes;
    limits.max_connections = server_internal::ConnectionRoom(opts.max_connections);
    limits.max_served_per_peer = opts.max_served_per_peer;
    limits.serving_threads = opts.max_threads;
    // Without a bound per address, no address is told apart from another for its threads either.
    limits.reserved_threads = opts.max_served_per_peer == 0 ? 0 : std::min(opts.reserved_threads, opts.max_threads / 4);
    limits.reserve_share = std::max<std::size_t>(1, limits.reserved_threads / 16);
    limits.max_unfinished_per_peer =
        std::min(opts.max_unfinished_per_peer, std::max<std::size_t>(1, limits.max_connections / 4));
    limits.min_body_rate = opts.min_body_rate;
    limits.max_pending_body_bytes = opts.max_pending_body_bytes;
    limits.answer_stall_timeout = opts.answer_stall_timeout;
    limits.max_held_answer_bytes = opts.max_held_answer_bytes;
    limits.max_held_answer_bytes_per_peer = opts.max_held_answer_bytes_per_peer;
    // Enough to take in a refused body of a size clients commonly send whole before reading.
    limits.linger_bytes = 2 * opts.max_body_bytes;
    return limits;
  }

  ServerOptions options;
  // Ends every open stream when the server stops.
  Context stop_ctx = Context::Background();
  CancelFunc stop_streams;
  std::mutex streams_mu;
  std::size_t open_streams = 0;
  ConnectionWatcher watcher;
  Transport server;
  Handler handler;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool served = false;
  bool shutting_down = false;
  bool listener_stopped = false;
  std::atomic<bool> stopping{false};
  // Readable once the server stops (see StopListening).
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Declared last: the serving threads use everything above, and end before it goes.
  BodyWaits body_waits;
  ConnectionHub hub;
  WorkerPool pool;

  // A connection with a complete request head, to a serving thread. A task the pool never runs
  // still gives its connection back.
  void Dispatch(std::unique_ptr<Connection> conn) {
    struct Pending {
      Pending(Impl* owner, std::unique_ptr<Connection> c) : impl(owner), conn(std::move(c)) {}
      ~Pending() {
        if (conn) impl->hub.Close(std::move(conn));
      }
      Impl* impl;
      std::unique_ptr<Connection> conn;
    };
    auto pending = std::make_shared<Pending>(this, std::move(conn));
    // Waiting requests are taken address by address.
    const std::string lane = pending->conn->remote_ip;
    pool.Enqueue(lane, [pending] { pending->impl->ServeConnection(std::move(pending->conn)); });
  }

  // What the head allows the request to read of its body. Only the methods that carry one read it;
  // a length past the bound is refused by the library (413) without reading, and a chunked body
  // is bounded twice: its content (the receiver below), and its framing with it (here).
  void OnHead(RequestScope& scope, const httplib::Request& req) {
    scope.head_read = true;
    const bool chunked = strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
    const std::uint64_t length = req.get_header_value<std::uint64_t>("Content-Length");
    const bool carries_body =
        req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    scope.body_declared = chunked || length > 0;
    scope.body_read = !scope.body_declared;
    scope.declared_length = chunked ? kUnknownLength : static_cast<std::size_t>(length);
    if (!carries_body) {
      scope.stream->AllowBody(0, false);
    } else if (chunked) {
      scope.stream->AllowBody(2 * options.max_body_bytes + (64u << 10), /*over_is_error=*/true);
    } else {
      scope.stream->AllowBody(length <= options.max_body_bytes ? length : 0, false);
      if (length <= options.max_body_bytes) scope.collectable_length = static_cast<std::size_t>(length);
    }
  }

  // Before a body with a length is read: when it has not all come, the request is put off and its
  // connection given to the hub to collect the rest, so no thread waits for a client's bytes.
  bool PutOffUntilBodyCame(const httplib::Request& req) {
    RequestScope* scope = tl_request;
    if (scope == nullptr || scope->collectable_length == 0 || scope->stream->BodyArrived()) return false;
    scope->put_off = true;
    scope->stream->PutOff();
    // The library sent "100 Continue" already; on the next try it is not sent again.
    if (req.get_header_value("Expect") == "100-continue") scope->conn->continue_sent = true;
    return true;
  }

  // What is left to come of the request's body that nobody read: what the drain after the answer
  // reads at most.
  static std::size_t BodyLeft(const RequestScope& scope, const ConnectionStream& stream, const Connection& conn) {
    if (!scope.head_read || scope.declared_length == kUnknownLength) return kUnknownLength;
    const std::size_t seen = stream.body_bytes() + conn.buffer.size();
    return scope.declared_length > seen ? scope.declared_length - seen : 0;
  }

  enum class NextRequest { kBegun, kQuiet, kGone };
  // After an answer, the serving thread keeps the kept-alive connection for up to kNextRequestWait
  // while its client sends nothing: a client sending requests back to back is served again on this
  // thread, without handing its connection to the hub's thread and back to a serving thread (two
  // wake-ups per request). It stops waiting early when queued connections need the thread, or when
  // the server stops. kBegun: bytes of the next request are in the buffer; kQuiet: nothing came;
  // kGone: the client closed the connection or it failed.
  NextRequest AwaitNextRequest(Connection& conn) {
    const auto until = std::chrono::steady_clock::now() + kNextRequestWait;
    while (!stopping.load() && !pool.Saturated()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto slice = std::min<std::chrono::steady_clock::duration>(left, kNextRequestSlice);
      const timespec wait{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count())};
      pollfd p{conn.fd, POLLIN, 0};
      const int n = ::ppoll(&p, 1, &wait, nullptr);
      if (n < 0 && errno != EINTR) return NextRequest::kGone;
      if (n <= 0) continue;
      char buf[16384];
      const ssize_t got = ::recv(conn.fd, buf, sizeof(buf), 0);
      if (got > 0) {
        conn.buffer.append(buf, static_cast<std::size_t>(got));
        return NextRequest::kBegun;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return NextRequest::kGone;
    }
    return NextRequest::kQuiet;
  }
  // Long enough to outlast a client that loses its core for a scheduling slice or two between two
  // requests (on a busy machine a few milliseconds are common, and each hand-over costs two more
  // wake-ups); each slice looks again at the server stopping and at connections waiting for a thread.
  static constexpr std::chrono::microseconds kNextRequestWait{50000};
  static constexpr std::chrono::microseconds kNextRequestSlice{2000};

  // Serves the requests of the connection while their heads are complete, then gives it back.
  void ServeConnection(std::unique_ptr<Connection> conn) {
    ConnectionStream stream(*conn, std::chrono::duration_cast<std::chrono::milliseconds>(options.read_header_timeout),
                            options.min_body_rate, options.answer_stall_timeout, body_waits, hub, stop_fd);
    // Its address may have passed its share of held answer bytes while the request waited for a
    // thread: it waits in the hub instead.
    if (hub.MustWait(*conn)) return hub.Return(std::move(conn));
    while (true) {
      if (stopping.load()) return hub.Close(std::move(conn));
      RequestScope scope{conn.get(), &stream};
      bool client_closes = false;
      stream.BeginRequest();
      tl_request = &scope;
      const bool ok = server.process_request(stream, /*close_connection=*/stopping.load(), client_closes,
                                             [&](httplib::Request& req) {
                                               server_internal::AcceptAbsoluteForm(req);
                                               OnHead(scope, req);
                                             });
      tl_request = nullptr;
      // The answer is complete. From before its last bytes go out until this thread takes the
      // connection's next request, or gives the connection back, it serves the address nothing, so a
      // terminal's next connection, opened as soon as it read this answer, is not refused for this one
      // while the thread tidies up (a give-back of memory among it). The hub unparks it when it is
      // given back.
      if (!scope.put_off) hub.Parked(*conn, true);
      // Its head, held back by the stream, goes out with the rest of it.
      const bool sent = stream.Flush();
      // The request and its body are gone; after a burst of large bodies, the memory they took goes
      // back to the system (now and then, not after every burst).
      if (!scope.put_off) {
        hub.ReleaseBody(*conn);
        if (hub.TrimDue()) allocator::ReturnFreeMemory();
      }
      if (scope.put_off) {
        stream.Rewind();
        const std::size_t whole = conn->head_size + scope.collectable_length;
        return hub.AwaitBody(std::move(conn), whole);
      }
      stream.EndRequest();
      // A request that ran out of time was answered 408, one refused for want of a body wait 429;
      // their connections close below as ones whose body was not read.
      if (!ok || !sent || (stream.failed() && !stream.timed_out() && !stream.busy())) return hub.Close(std::move(conn));
      // The answer is out; what is left of a request the server did not read in full is drained
      // before the connection closes, so the client reads the answer rather than a reset.
      if (!scope.head_read || !scope.body_read) {
        const std::size_t left = BodyLeft(scope, stream, *conn);
        return hub.Linger(std::move(conn), left);
      }
      // The answer is all written: what the socket has not taken of it, the hub writes, and what the
      // client has still to read of it, the kernel delivers.
      if (client_closes || stopping.load()) return hub.CloseAnswered(std::move(conn));
      HeadState next = FindHead(*conn, options.max_header_bytes);
      if (next == HeadState::kPartial && conn->buffer.empty() && conn->Unsent() == 0) {
        hub.Parked(*conn, true);
        switch (AwaitNextRequest(*conn)) {
          case NextRequest::kBegun:
            next = FindHead(*conn, options.max_header_bytes);
            break;
          case NextRequest::kQuiet:
            return hub.Return(std::move(conn));
          case NextRequest::kGone:
            return hub.Close(std::move(conn));
        }
      }
      switch (next) {
        case HeadState::kComplete:
          // The client sent its next request already. It is served on this thread unless the
          // socket has not taken enough of the answers before it (the hub writes them, and serves
          // it once they are out), its address holds more than its share of such answers, or
          // requests of others wait for a thread: then it takes its turn after theirs.
          if (hub.MustWait(*conn) || pool.Saturated()) return hub.Return(std::move(conn));
          hub.Parked(*conn, false);  // served again
          conn->request_start = std::chrono::steady_clock::now();
          continue;
        case HeadState::kTooLarge: {
          const std::string_view answer = HeaderTooLargeAnswer();
          (void)stream.write(answer.data(), answer.size());
          return hub.Linger(std::move(conn));
        }
        case HeadState::kPartial:
          return hub.Return(std::move(conn));
      }
    }
  }

  // Stops the listener. The library ignores a stop that comes before its loop runs, so wait for the
  // loop to be up when Serve has begun.
  void StopListening() {
    stop_streams();
    stopping = true;
    // Every wait of a serving thread for a client ends.
    std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof(one));
    {
      std::lock_guard lock(mu);
      shutting_down = true;
      if (!serving || listener_stopped) return;  // Serve has not begun and now never will, or it was done
      listener_stopped = true;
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

namespace server {
// The server whose handler runs on this thread, for StartStream.
thread_local Server::Impl* tl_serving = nullptr;
}  // namespace server

Server::Server(ServerOptions options) {
  if (options.max_threads < 2) options.max_threads = 2;
  if (options.ready_threads > options.max_threads) options.ready_threads = options.max_threads;
  if (options.max_streams >= options.max_threads) options.max_streams = options.max_threads - 1;
  if (options.max_body_waits >= options.max_threads) options.max_body_waits = options.max_threads - 1;
  impl_ = std::make_unique<Impl>(options);
  std::tie(impl_->stop_ctx, impl_->stop_streams) = Context::Background().WithCancel();
  auto& s = impl_->server;
  s.SetHub(&impl_->hub);
  s.new_task_queue = [] { return new InlineTaskQueue(); };
  // Idle kept-alive connections have no time limit (the hub holds them without a thread).
  s.set_keep_alive_timeout(std::numeric_limits<int>::max() / 2);
  s.set_keep_alive_max_count(std::numeric_limits<int>::max());
  s.set_payload_max_length(options.max_body_bytes);
  s.set_tcp_nodelay(true);
  // Address reuse only: without SO_REUSEPORT a second process cannot bind the same port unnoticed.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // Every method goes to the one handler.
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    if (impl_->handler) {
      struct Serving {
        Server::Impl* previous = server::tl_serving;
        explicit Serving(Server::Impl* impl) { server::tl_serving = impl; }
        ~Serving() { server::tl_serving = previous; }
      } serving(impl_.get());
      impl_->handler(req, res);
    } else {
      res.status = 404;
    }
  };
  // The methods with a body read it here, bounded by what it holds however it is sent (a length,
  // chunks, compressed), before the handler runs.
  auto read_body = [this, dispatch](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& read) {
    if (impl_->PutOffUntilBodyCame(req)) return;
    const std::size_t max = impl_->options.max_body_bytes;
    auto& request = const_cast<httplib::Request&>(req);  // the library's own request, handed over as const
    RequestScope* scope = tl_request;
    // Every body byte is held against the bound on body bytes before it is read, until the answer.
    bool no_room = false;
    auto hold = [&](std::size_t bytes) {
      if (scope == nullptr || impl_->hub.HoldBody(*scope->conn, scope->conn->head_size + bytes)) return true;
      no_room = true;
      return false;
    };
    std::size_t total = 0;
    bool over = false;
    auto take = [&](std::size_t n) {
      total += n;
      over = total > max;
      return !over && (scope == nullptr || scope->collectable_length != 0 || hold(total));
    };
    bool ok = false;
    if (scope != nullptr && scope->collectable_length != 0 && !hold(scope->collectable_length)) {
      ok = false;
    } else if (scope != nullptr && scope->collectable_length != 0 && !req.is_multipart_form_data() &&
               !req.has_header("Content-Encoding") && scope->stream->TakeBody(request.body)) {
      // The body came whole: the buffer it came in is the request's body.
      ok = true;
    } else if (req.is_multipart_form_data()) {
      auto part = request.files.end();
      ok = read([&](const httplib::MultipartFormData& file) {
                  part = request.files.emplace(file.name, file);
                  return true;
                },
                [&](const char* data, std::size_t n) {
                  if (!take(n) || part == request.files.end()) return false;
                  part->second.content.append(data, n);
                  return true;
                });
    } else {
      ok = read([&](const char* data, std::size_t n) {
        if (!take(n)) return false;
        request.body.append(data, n);
        return true;
      });
    }
    if (!ok) {
      const bool too_large = over || res.status == 413 || (tl_request != nullptr && tl_request->stream->over_limit());
      if (too_large) {
        WriteEnvelope(res, 413, "PAYLOAD_TOO_LARGE", "errors.validation", "");
      } else if (tl_request != nullptr && tl_request->stream->timed_out()) {
        WriteEnvelope(res, 408, "REQUEST_TIMEOUT", "errors.validation", "");
      } else if (no_room || (tl_request != nullptr && tl_request->stream->busy())) {
        // As many threads wait for bodies as may: the client is asked to come back.
        res.status = 429;
        res.set_header("Retry-After", std::string(PeerBusyRetryAfter()));
        res.set_header("X-Error-Code", "RATE_LIMITED");
        res.set_content(std::string(PeerBusyBody()), "application/json");
      } else if (res.status < 400) {
        res.status = 400;  // cut short or malformed; the library's own status (415, 400) stands
      }
      return;
    }
    if (tl_request != nullptr) tl_request->body_read = true;
    dispatch(req, res);
  };
  const std::string any = "(.*)";
  s.Get(any, dispatch).Options(any, dispatch);
  s.Post(any, read_body).Put(any, read_body).Patch(any, read_body).Delete(any, read_body);
  // A client that announces a body past the bound is answered before it sends it.
  s.set_expect_100_continue_handler([max = options.max_body_bytes](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value<std::uint64_t>("Content-Length") <= max) return 100;
    res.status = 413;
    return 413;
  });
  // The library's own refusals answer the JSON error envelope like every other refusal. The library
  // calls this for every answer of 400 and above, the handler's too: those carry their own body.
  s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    switch (res.status) {
      case 400:
        WriteEnvelope(res, 400, "VALIDATION_FAILED", "errors.validation", "");
        return httplib::Server::HandlerResponse::Handled;
      case 413:
        WriteEnvelope(res, 413, "PAYLOAD_TOO_LARGE", "errors.validation", "");
        return httplib::Server::HandlerResponse::Handled;
      case 414:
        WriteEnvelope(res, 414, "URI_TOO_LONG", "errors.validation", "");
        return httplib::Server::HandlerResponse::Handled;
      default:
        return httplib::Server::HandlerResponse::Unhandled;
    }
  }));
}

Server::~Server() {
  Close();
  // Nothing is dispatched any more; the serving threads finish and give their connections back.
  impl_->hub.End();
  impl_->pool.Shutdown();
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
  // The library listens with a backlog of 5; a burst of clients connecting at once would wait for
  // the system to retry their connects. Listening again only widens the queue.
  ::listen(impl_->server.listen_socket(), server_internal::ListenBacklog());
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
  // No connection is accepted any more: the waiting ones close, the served ones when their
  // request is done.
  impl_->stopping = true;
  impl_->hub.Stop();
  impl_->hub.WaitEmpty();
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

Status Server::Shutdown(std::chrono::nanoseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  impl_->StopListening();  // closes the listener; no new connection is accepted
  // Idle connections and unfinished heads close at once; requests in progress may finish.
  impl_->hub.Stop();
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->cv.wait_until(lock, deadline, [&] { return !impl_->serving; })) return Ok();
  }
  Close();
  return Fail(kErrDeadlineExceeded);
}

bool StreamingAvailable() { return server::tl_serving != nullptr; }

Status StartStream(const httplib::Request&, httplib::Response& res, std::string_view content_type, StreamBody body) {
  Server::Impl* impl = server::tl_serving;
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
  // The body runs on this thread, serving this connection, once the handler has returned; its writes
  // wait for room here too.
  const int fd = tl_request != nullptr ? tl_request->conn->fd : -1;
  ConnectionStream* stream = tl_request != nullptr ? tl_request->stream : nullptr;
  if (stream != nullptr) stream->KeepThread();
  if (res.status == -1) res.status = 200;
  res.set_chunked_content_provider(
      std::string(content_type), [impl, slot, body = std::move(body), fd, stream](std::size_t, httplib::DataSink& sink) {
        // The client has the head before the body waits for its first chunk.
        if (stream != nullptr && !stream->Flush()) return false;
        auto [ctx, cancel] = impl->stop_ctx.WithCancel();
        std::uint64_t watch = fd >= 0 ? impl->watcher.Add(fd, cancel) : 0;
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
  impl_->hub.Stop();
  impl_->hub.ShutdownServed();
}

}  // namespace norva::httpserver
