#include "backend/platform/httpserver/connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include <httplib.h>

#include "backend/platform/allocator/allocator.h"
#include "common/platform/json/codec.h"

namespace norva::httpserver {

namespace connections_internal {

// The numeric address and port of a socket address.
void AddressOf(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), serv, sizeof(serv),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

void Describe(Connection& conn) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(conn.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    AddressOf(addr, len, conn.remote_ip, conn.remote_port);
  }
  len = sizeof(addr);
  if (getsockname(conn.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    AddressOf(addr, len, conn.local_ip, conn.local_port);
  }
}

// What the hub reads of a body being collected per turn: a few system calls per body of the
// server's bound, while it serves every other connection between them.
constexpr std::size_t kBodyReadBytes = 256u << 10;

constexpr std::string_view kHeaderTooLargeBody =
    "{\"error\":{\"code\":\"REQUEST_HEADERS_TOO_LARGE\",\"message_key\":\"errors.validation\"}}\n";

const std::string& HeaderTooLarge() {
  static const std::string answer = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                    "Content-Type: application/json\r\n"
                                    "X-Error-Code: REQUEST_HEADERS_TOO_LARGE\r\n"
                                    "Connection: close\r\n"
                                    "Content-Length: " +
                                    std::to_string(kHeaderTooLargeBody.size()) + "\r\n\r\n" +
                                    std::string(kHeaderTooLargeBody);
  return answer;
}

// How long a refused peer is asked to wait: its served connections end within a request's time.
constexpr std::string_view kPeerBusyRetryAfterSeconds = "1";

const std::string& PeerBusyJSON() {
  static const std::string body =
      json::Dump(json::OrderedJson{{"error",
                                    {{"code", "RATE_LIMITED"},
                                     {"message_key", "errors.rateLimit"},
                                     {"details", {{"retry_after_seconds", kPeerBusyRetryAfterSeconds}}}}}}) +
      "\n";
  return body;
}

const std::string& PeerBusy() {
  static const std::string answer = "HTTP/1.1 429 Too Many Requests\r\n"
                                    "Content-Type: application/json\r\n"
                                    "X-Error-Code: RATE_LIMITED\r\n"
                                    "Retry-After: " +
                                    std::string(kPeerBusyRetryAfterSeconds) +
                                    "\r\n"
                                    "Connection: close\r\n"
                                    "Content-Length: " +
                                    std::to_string(PeerBusyJSON().size()) + "\r\n\r\n" + PeerBusyJSON();
  return answer;
}

// The envelope the serving threads write for a request that ran out of time, word for word.
const std::string& RequestTimeout() {
  static const std::string answer = [] {
    const std::string body =
        json::Dump(json::OrderedJson{{"error", {{"code", "REQUEST_TIMEOUT"}, {"message_key", "errors.validation"}}}}) +
        "\n";
    return "HTTP/1.1 408 Request Timeout\r\n"
           "Content-Type: application/json\r\n"
           "X-Error-Code: REQUEST_TIMEOUT\r\n"
           "Connection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  return answer;
}

// The time allowed for bytes to come at the rate: one second for every rate bytes (none when the
// rate is 0: no bound).
std::chrono::steady_clock::duration AtRate(std::size_t bytes, std::size_t rate) {
  if (rate == 0) return std::chrono::steady_clock::duration::max() / 2;
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(
      static_cast<std::int64_t>(bytes / rate) * 1'000'000'000 +
      static_cast<std::int64_t>(bytes % rate) * 1'000'000'000 / static_cast<std::int64_t>(rate)));
}

// Whether a header line of the head (after the request line, each with its line end) is longer than
// the HTTP library reads: it would refuse the request with a bare 400, so the head counts as too large.
bool HasOverlongHeaderLine(std::string_view head) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t begin = at + 2;
    const std::size_t end = head.find("\r\n", begin);
    if (end == std::string_view::npos) return false;
    if (end + 2 - begin > CPPHTTPLIB_HEADER_MAX_LENGTH) return true;
    at = end;
  }
  return false;
}

}  // namespace connections_internal

HeadState FindHead(Connection& conn, std::size_t max_header_bytes) {
  const std::size_t from = conn.scanned >= 3 ? conn.scanned - 3 : 0;
  const std::size_t end = conn.buffer.find("\r\n\r\n", from);
  if (end != std::string::npos) {
    conn.scanned = 0;
    if (end + 4 > max_header_bytes) return HeadState::kTooLarge;
    if (connections_internal::HasOverlongHeaderLine(std::string_view(conn.buffer).substr(0, end + 4))) {
      return HeadState::kTooLarge;
    }
    conn.head_size = end + 4;
    return HeadState::kComplete;
  }
  conn.scanned = conn.buffer.size();
  return conn.buffer.size() >= max_header_bytes ? HeadState::kTooLarge : HeadState::kPartial;
}

std::string_view HeaderTooLargeAnswer() { return connections_internal::HeaderTooLarge(); }

std::string_view PeerBusyAnswer() { return connections_internal::PeerBusy(); }

std::string_view PeerBusyBody() { return connections_internal::PeerBusyJSON(); }

std::string_view PeerBusyRetryAfter() { return connections_internal::kPeerBusyRetryAfterSeconds; }

std::string_view RequestTimeoutAnswer() { return connections_internal::RequestTimeout(); }

void ResetOnClose(int fd) {
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

std::size_t Available(int fd) {
  int bytes = 0;
  if (::ioctl(fd, FIONREAD, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

std::size_t NotSent(int fd) {
  int bytes = 0;
  if (::ioctl(fd, SIOCOUTQNSD, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

std::size_t Unacknowledged(int fd) {
  int bytes = 0;
  if (::ioctl(fd, SIOCOUTQ, &bytes) != 0 || bytes < 0) return 0;
  return static_cast<std::size_t>(bytes);
}

ConnectionHub::ConnectionHub(ConnectionLimits limits, Dispatch dispatch)
    : limits_(limits), dispatch_(std::move(dispatch)) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "connection hub");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;  // connection ids start at 1
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
  thread_ = std::thread([this] { Loop(); });
}

ConnectionHub::~ConnectionHub() {
  End();
  std::lock_guard lock(mu_);
  for (auto& [id, entry] : entries_) ::close(entry.fd);
  entries_.clear();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void ConnectionHub::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    stopping_ = true;
    WakeLocked();
  }
  if (thread_.joinable()) thread_.join();
}

void ConnectionHub::Adopt(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // An answer's head waits for its body (see ConnectionStream::Flush); what is written goes at once.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  if (limits_.send_buffer_bytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &limits_.send_buffer_bytes, sizeof(limits_.send_buffer_bytes));
  }
  auto conn = std::make_unique<Connection>();
  conn->fd = fd;
  connections_internal::Describe(*conn);

  std::lock_guard lock(mu_);
  if (stopping_ || (entries_.size() >= limits_.max_connections && !MakeRoomLocked(conn->remote_ip))) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = next_id_++;
  conn->id = id;
  Entry& entry = entries_[id];
  entry.fd = fd;
  entry.peer = conn->remote_ip;
  entry.conn = std::move(conn);
  CountConnectionLocked(entry.peer, /*opened=*/true);
  EnterLocked(id, entry, Reading{}, Clock::now());
  WatchLocked(id, entry, EPOLLIN | EPOLLRDHUP);
  WakeLocked();  // the loop may be waiting without a deadline
}

void ConnectionHub::Return(std::unique_ptr<Connection> conn) {
  std::vector<std::unique_ptr<Connection>> ready;
  {
    std::lock_guard lock(mu_);
    GiveBackLocked(std::move(conn), After::kNext, 0, ready);
  }
  // Its next request was whole and it may be served at once: it takes its turn among the others.
  for (auto& c : ready) dispatch_(std::move(c));
}

void ConnectionHub::Linger(std::unique_ptr<Connection> conn, std::size_t expected) {
  std::vector<std::unique_ptr<Connection>> ready;
  std::lock_guard lock(mu_);
  GiveBackLocked(std::move(conn), After::kLinger, expected, ready);
}

void ConnectionHub::CloseAnswered(std::unique_ptr<Connection> conn) {
  std::vector<std::unique_ptr<Connection>> ready;
  std::lock_guard lock(mu_);
  GiveBackLocked(std::move(conn), After::kClose, 0, ready);
}

void ConnectionHub::GiveBackLocked(std::unique_ptr<Connection> conn, After after, std::size_t expected,
                                   std::vector<std::unique_ptr<Connection>>& ready) {
  Parked(*conn, false);
  ReleaseBodyLocked(*conn);
  auto it = entries_.find(conn->id);
  if (it == entries_.end()) {
    DropAnswerLocked(*conn);
    ::close(conn->fd);
    return;
  }
  const std::uint64_t id = it->first;
  Entry& entry = it->second;
  const auto now = Clock::now();
  const bool unsent = conn->Unsent() != 0;
  entry.conn = std::move(conn);
  if (stopping_ && (unsent || after == After::kNext)) {
    // A stopping server serves no next request, and waits for no client to take an answer: one
    // left untaken is dropped whole (reset), never cut short as if it were complete.
    if (unsent) ResetOnClose(entry.fd);
    CloseLocked(id, /*answered=*/!unsent);
    return;
  }
  if (unsent) {
    DeliverHeldLocked(id, entry, after, expected, now);
    return;
  }
  switch (after) {
    case After::kClose:
      CloseLocked(id, /*answered=*/true);
      return;
    case After::kLinger:
      LingerLocked(id, entry, now, expected);
      WatchLocked(id, entry, EPOLLIN | EPOLLRDHUP);
      WakeLocked();
      return;
    case After::kNext: {
      // An idle connection keeps no large buffer.
      if (entry.conn->buffer.empty() && entry.conn->buffer.capacity() > limits_.max_header_bytes) {
        entry.conn->buffer.shrink_to_fit();
      }
      NextLocked(id, entry, now, ready);
      return;
    }
  }
}

void ConnectionHub::DeliverHeldLocked(std::uint64_t id, Entry& entry, After after, std::size_t expected,
                                      Clock::time_point now) {
  EnterLocked(id, entry,
              Delivering{.since = now, .last_taken = now, .queued = Unacknowledged(entry.fd), .after = after,
                         .expected = expected},
              now);
  WatchLocked(id, entry, EPOLLOUT);
  WakeLocked();  // a new deadline
}

void ConnectionHub::AwaitBody(std::unique_ptr<Connection> conn, std::size_t whole) {
  std::lock_guard lock(mu_);
  Parked(*conn, false);
  ReleaseBodyLocked(*conn);
  auto it = entries_.find(conn->id);
  if (it == entries_.end()) {
    DropAnswerLocked(*conn);
    ::close(conn->fd);
    return;
  }
  const std::uint64_t id = it->first;
  Entry& entry = it->second;
  entry.conn = std::move(conn);
  if (stopping_) {
    CloseLocked(id);
    return;
  }
  const auto now = Clock::now();
  const std::size_t have = entry.conn->buffer.size();
  WatchLocked(id, entry, EPOLLIN | EPOLLRDHUP);
  // The whole request is held from the start (see Collecting): there must be room for all of it.
  if (!BodyRoomLocked(entry.peer, std::max(whole, have))) {
    RefuseLocked(id, entry, PeerBusyAnswer(), now, whole > have ? whole - have : 0);
  } else {
    EnterLocked(id, entry, Collecting{.since = now, .last = now, .want = whole}, now);
    KeepPeerUnfinishedLocked(id, entry);
  }
  WakeLocked();  // a new deadline
}

void ConnectionHub::Close(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  Parked(*conn, false);
  ReleaseBodyLocked(*conn);
  DropAnswerLocked(*conn);
  if (!entries_.contains(conn->id)) {
    ::close(conn->fd);
    return;
  }
  CloseLocked(conn->id);
}

bool ConnectionHub::HoldAnswer(Connection& conn, std::size_t n) {
  std::lock_guard lock(mu_);
  // Past the bound on all, the address holding the most gives up first: its answer waiting longest
  // for its client. A serving thread of that address would hold more: its own connection gives up.
  while (held_answer_bytes_ + n > limits_.max_held_answer_bytes) {
    std::uint64_t give_up = 0;
    for (auto it = holding_answers_.rbegin(); it != holding_answers_.rend(); ++it) {
      const Peer& p = peers_.at(*it->second);
      if (!p.delivering.empty()) {
        give_up = p.delivering.begin()->second;
        break;
      }
      if (*it->second == conn.remote_ip) return false;
    }
    if (give_up == 0) return false;
    CloseLocked(give_up);
  }
  AddAnswerBytesLocked(conn.remote_ip, n);
  return true;
}

void ConnectionHub::ReleaseAnswer(Connection& conn, std::size_t n) {
  std::lock_guard lock(mu_);
  SubAnswerBytesLocked(conn.remote_ip, n);
}

bool ConnectionHub::MustWait(const Connection& conn) {
  if (conn.Unsent() > limits_.answer_high_mark) return true;
  // No lock while no address is past its share, as almost always.
  if (over_share_.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard lock(mu_);
  return OverShareLocked(conn.remote_ip);
}

bool ConnectionHub::OverShareLocked(const std::string& peer) const {
  if (limits_.max_held_answer_bytes_per_peer == 0 || peer.empty()) return false;
  auto it = peers_.find(peer);
  return it != peers_.end() && it->second.answer_bytes > limits_.max_held_answer_bytes_per_peer;
}

void ConnectionHub::AddAnswerBytesLocked(const std::string& peer, std::size_t n) {
  if (n == 0) return;
  held_answer_bytes_ += n;
  auto it = peers_.try_emplace(peer).first;
  Peer& p = it->second;
  const bool was_over = OverShareLocked(peer);
  if (p.answer_bytes != 0) holding_answers_.erase({p.answer_bytes, &it->first});
  p.answer_bytes += n;
  holding_answers_.insert({p.answer_bytes, &it->first});
  if (!was_over && OverShareLocked(peer)) over_share_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionHub::SubAnswerBytesLocked(const std::string& peer, std::size_t n) {
  if (n == 0) return;
  held_answer_bytes_ -= n;
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  Peer& p = it->second;
  const bool was_over = OverShareLocked(peer);
  holding_answers_.erase({p.answer_bytes, &it->first});
  p.answer_bytes -= n;
  if (p.answer_bytes != 0) holding_answers_.insert({p.answer_bytes, &it->first});
  if (was_over && !OverShareLocked(peer)) over_share_.fetch_sub(1, std::memory_order_relaxed);
  // Its requests that waited for its share go on: the hub's thread dispatches them.
  if (was_over && !OverShareLocked(peer) && !p.waiting.empty()) {
    resumable_.insert(peer);
    WakeLocked();
  }
}

void ConnectionHub::DropAnswerLocked(Connection& conn) {
  SubAnswerBytesLocked(conn.remote_ip, conn.Unsent());
  conn.unsent = std::string();
  conn.unsent_from = 0;
}

void ConnectionHub::Parked(Connection& conn, bool parked) {
  // The address's record stays while the connection is counted among its served ones.
  if (conn.parked_of_peer == nullptr || conn.parked == parked) return;
  conn.parked = parked;
  if (parked) {
    conn.parked_of_peer->fetch_add(1, std::memory_order_relaxed);
    parked_total_.fetch_add(1, std::memory_order_relaxed);
  } else {
    conn.parked_of_peer->fetch_sub(1, std::memory_order_relaxed);
    parked_total_.fetch_sub(1, std::memory_order_relaxed);
  }
}

bool ConnectionHub::HoldBody(Connection& conn, std::size_t total) {
  std::lock_guard lock(mu_);
  if (total <= conn.held_body_bytes) return true;
  const std::size_t more = total - conn.held_body_bytes;
  if (!BodyRoomLocked(conn.remote_ip, more)) return false;
  AddBodyBytesLocked(conn.remote_ip, more);
  conn.held_body_bytes = total;
  return true;
}

void ConnectionHub::ReleaseBody(Connection& conn) {
  // The serving thread owns the connection: a request without a body costs no lock.
  if (conn.held_body_bytes == 0) return;
  std::lock_guard lock(mu_);
  ReleaseBodyLocked(conn);
}

bool ConnectionHub::TrimDue() {
  if (!trim_due_.load(std::memory_order_relaxed)) return false;
  return trim_due_.exchange(false);
}

void ConnectionHub::ReleaseBodyLocked(Connection& conn) {
  if (conn.held_body_bytes == 0) return;
  SubBodyBytesLocked(conn.remote_ip, conn.held_body_bytes);
  conn.held_body_bytes = 0;
  PrunePeerLocked(conn.remote_ip);
}

bool ConnectionHub::BodyRoomLocked(const std::string& peer, std::size_t n) const {
  const std::size_t max = limits_.max_pending_body_bytes;
  if (pending_body_bytes_ + n > max) return false;
  if (peer.empty() || pending_body_bytes_ + n <= max - max / 4) return true;
  auto it = peers_.find(peer);
  const std::size_t held = it == peers_.end() ? 0 : it->second.body_bytes;
  return held + n <= max / 32;
}

void ConnectionHub::AddBodyBytesLocked(const std::string& peer, std::size_t n) {
  pending_body_bytes_ += n;
  body_bytes_peak_ = std::max(body_bytes_peak_, pending_body_bytes_);
  body_bytes_passed_ += n;
  if (!peer.empty()) peers_[peer].body_bytes += n;
}

void ConnectionHub::SubBodyBytesLocked(const std::string& peer, std::size_t n) {
  pending_body_bytes_ -= n;
  // A burst ends: held bytes fell back to none after more than a few large bodies since the last
  // burst, some of them held at once. Its memory goes back now, or, when it last went back less than
  // kTrimSpacing ago, once that time is up (the loop's deadline): bodies coming a few at a time end
  // a burst every few bodies, and a trim for each would cost more than the bodies themselves.
  if (pending_body_bytes_ == 0 && body_bytes_passed_ >= (32u << 20) && body_bytes_peak_ >= (8u << 20)) {
    body_bytes_peak_ = 0;
    body_bytes_passed_ = 0;
    const auto now = Clock::now();
    if (now - last_trim_ >= kTrimSpacing) {
      last_trim_ = now;
      trim_due_ = true;
    } else if (!burst_ended_) {
      burst_ended_ = true;
      WakeLocked();  // a new deadline
    }
  }
  if (peer.empty()) return;
  auto it = peers_.find(peer);
  if (it != peers_.end()) it->second.body_bytes -= n;
}

void ConnectionHub::PrunePeerLocked(const std::string& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const Peer& p = it->second;
  if (p.connections == 0 && p.served == 0 && p.unfinished.empty() && p.body_bytes == 0 && p.answer_bytes == 0) {
    peers_.erase(it);
  }
}

void ConnectionHub::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  const auto now = Clock::now();
  std::vector<std::uint64_t> closing;
  for (auto& [id, entry] : entries_) {
    if (std::holds_alternative<Served>(entry.phase)) continue;
    if (std::holds_alternative<Lingering>(entry.phase)) {
      // The answer is out; the drain that lets its client read it is cut short.
      SetDeadlineLocked(id, entry, std::min(entry.deadline, now + std::min(limits_.linger_timeout, kStopLinger)));
      continue;
    }
    closing.push_back(id);
  }
  // Heads and bodies still coming, idle connections and requests waiting for their share close;
  // answers waiting for their client are reset (CloseLocked: what the socket holds is dropped).
  for (std::uint64_t id : closing) CloseLocked(id);
  WakeLocked();
}

void ConnectionHub::ShutdownServed() {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> lingering;
  for (const auto& [id, entry] : entries_) {
    if (std::holds_alternative<Served>(entry.phase)) {
      ::shutdown(entry.fd, SHUT_RDWR);
    } else {
      lingering.push_back(id);
    }
  }
  for (std::uint64_t id : lingering) CloseLocked(id);
}

void ConnectionHub::WaitEmpty() {
  std::unique_lock lock(mu_);
  emptied_.wait(lock, [&] { return entries_.empty(); });
}

void ConnectionHub::WakeLocked() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

void ConnectionHub::WatchLocked(std::uint64_t id, Entry& entry, std::uint32_t events) {
  if (events == 0) {
    // Not watched at all: a hang-up would be told even with no events asked for.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry.fd, nullptr);
    return;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  // A connection given back from a serving thread is watched again; one watched already, changed.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, entry.fd, &ev) != 0 && errno == ENOENT) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, entry.fd, &ev);
  }
}

ConnectionHub::Order* ConnectionHub::ListOf(Peer& peer, const Phase& phase) {
  struct Lists {
    Peer& p;
    Order* operator()(const Reading&) const { return &p.unfinished; }
    Order* operator()(const Collecting&) const { return &p.unfinished; }
    Order* operator()(const Served&) const { return nullptr; }
    Order* operator()(const Delivering&) const { return &p.delivering; }
    Order* operator()(const Waiting&) const { return &p.waiting; }
    Order* operator()(const Idle&) const { return &p.idle; }
    Order* operator()(const Lingering&) const { return &p.lingering; }
  };
  return std::visit(Lists{peer}, phase);
}

namespace connections_internal {
// When the state began: its place on its address's list.
std::chrono::steady_clock::time_point SinceOf(const auto& phase) {
  return std::visit(
      [](const auto& p) {
        if constexpr (requires { p.since; }) {
          return p.since;
        } else {
          return std::chrono::steady_clock::time_point{};
        }
      },
      phase);
}
}  // namespace connections_internal

void ConnectionHub::SetDeadlineLocked(std::uint64_t id, Entry& entry, Clock::time_point deadline) {
  if (entry.deadline != Clock::time_point::max()) deadlines_.erase({entry.deadline, id});
  entry.deadline = deadline;
  if (deadline != Clock::time_point::max()) deadlines_.insert({deadline, id});
}

void ConnectionHub::EnterLocked(std::uint64_t id, Entry& entry, Phase phase, Clock::time_point now) {
  // Out of the old state.
  Peer& peer = peers_[entry.peer];
  if (Order* list = ListOf(peer, entry.phase)) list->erase({connections_internal::SinceOf(entry.phase), id});
  if (auto* body = std::get_if<Collecting>(&entry.phase)) {
    if (std::holds_alternative<Served>(phase) && entry.conn) {
      // Handed to a serving thread: the body stays counted until its request is answered.
      entry.conn->held_body_bytes += body->pending;
    } else {
      SubBodyBytesLocked(entry.peer, body->pending);
    }
  }
  if (!std::holds_alternative<Served>(phase)) CountServedLocked(entry, false);
  SetDeadlineLocked(id, entry, Clock::time_point::max());

  // Into the new one.
  entry.phase = std::move(phase);
  std::visit(
      [&](auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, Reading>) {
          p.since = now;
          entry.conn->request_start = now;
          SetDeadlineLocked(id, entry, now + limits_.read_header_timeout);
        } else if constexpr (std::is_same_v<P, Collecting>) {
          // The buffer takes the whole request at once, and it is counted whole from now on.
          p.pending = std::max(p.want, entry.conn->buffer.size());
          entry.conn->buffer.reserve(p.pending);
          AddBodyBytesLocked(entry.peer, p.pending);
          SetDeadlineLocked(id, entry, BodyDeadline(entry, p));
        } else if constexpr (std::is_same_v<P, Delivering>) {
          SetDeadlineLocked(id, entry, DeliverDeadline(p, now));
        } else if constexpr (std::is_same_v<P, Lingering>) {
          SetDeadlineLocked(id, entry, LingerDeadline(p));
        } else if constexpr (std::is_same_v<P, Idle> || std::is_same_v<P, Waiting>) {
          p.since = now;
        }
      },
      entry.phase);
  if (Order* list = ListOf(peer, entry.phase)) list->insert({connections_internal::SinceOf(entry.phase), id});
}

ConnectionHub::Clock::time_point ConnectionHub::BodyDeadline(const Entry& entry, const Collecting& body) const {
  // As on a serving thread: each wait is bounded, and the whole request at the rate from its start.
  const Connection& conn = *entry.conn;
  const std::size_t size = conn.buffer.size() > conn.head_size ? conn.buffer.size() - conn.head_size : 0;
  return std::min(body.last + limits_.read_header_timeout,
                  conn.request_start + limits_.read_header_timeout +
                      connections_internal::AtRate(size, limits_.min_body_rate));
}

ConnectionHub::Clock::time_point ConnectionHub::DeliverDeadline(const Delivering& delivering,
                                                                Clock::time_point now) const {
  // Room to write is an event; the socket taking less than makes room is none, so what it
  // acknowledged is looked at an eighth of the stall time apart.
  const Clock::duration slice = std::max<Clock::duration>(std::chrono::milliseconds(1), limits_.answer_stall_timeout / 8);
  return std::min(now + slice, delivering.last_taken + limits_.answer_stall_timeout);
}

ConnectionHub::Clock::time_point ConnectionHub::LingerDeadline(const Lingering& linger) const {
  return std::min({linger.last + limits_.linger_timeout,
                   linger.since + limits_.linger_timeout + connections_internal::AtRate(linger.drained, limits_.min_body_rate),
                   linger.since + limits_.linger_most});
}

void ConnectionHub::LingerLocked(std::uint64_t id, Entry& entry, Clock::time_point now, std::size_t expected) {
  ::shutdown(entry.fd, SHUT_WR);
  if (entry.conn) {
    DropAnswerLocked(*entry.conn);
    ReleaseBodyLocked(*entry.conn);
  }
  entry.conn.reset();
  EnterLocked(id, entry, Lingering{.since = now, .last = now, .left = std::min(expected, limits_.linger_bytes)}, now);
  if (stopping_) SetDeadlineLocked(id, entry, std::min(entry.deadline, now + std::min(limits_.linger_timeout, kStopLinger)));
}

void ConnectionHub::RefuseLocked(std::uint64_t id, Entry& entry, std::string_view answer, Clock::time_point now,
                                 std::size_t expected) {
  if (entry.conn && entry.conn->Unsent() != 0) {
    // The rest of the answer before it still waits for its client: the refusal follows that rest,
    // and the drain follows both.
    entry.conn->unsent.append(answer);
    AddAnswerBytesLocked(entry.peer, answer.size());
    DeliverHeldLocked(id, entry, After::kLinger, expected, now);
    return;
  }
  (void)!::send(entry.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  LingerLocked(id, entry, now, expected);
}

void ConnectionHub::ExpireLocked(std::uint64_t id, std::vector<std::unique_ptr<Connection>>& ready) {
  Entry& entry = entries_.at(id);
  if (std::holds_alternative<Delivering>(entry.phase)) {
    DeliverLocked(id, entry, ready);
    return;
  }
  if (auto* body = std::get_if<Collecting>(&entry.phase)) {
    const std::size_t have = entry.conn->buffer.size();
    const std::size_t want = body->want;
    RefuseLocked(id, entry, RequestTimeoutAnswer(), Clock::now(), want > have ? want - have : 0);
    return;
  }
  CloseLocked(id);
}

void ConnectionHub::CloseLocked(std::uint64_t id, bool answered) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  // An answer given up while it waits for its client is dropped whole: the kernel keeps none of it.
  const bool waits_for_client = std::holds_alternative<Delivering>(entry.phase);
  EnterLocked(id, entry, Served{}, Clock::now());  // leaves every list
  CountServedLocked(entry, false);
  if (entry.conn) {
    ReleaseBodyLocked(*entry.conn);
    DropAnswerLocked(*entry.conn);
  }
  CountConnectionLocked(entry.peer, /*opened=*/false);
  const std::string peer = std::move(entry.peer);
  if (!answered && (waits_for_client || NotSent(entry.fd) != 0)) ResetOnClose(entry.fd);
  ::close(entry.fd);  // also ends its watch
  entries_.erase(it);
  PrunePeerLocked(peer);
  if (entries_.empty()) emptied_.notify_all();
}

void ConnectionHub::CountServedLocked(Entry& entry, bool served) {
  if (entry.counted == served || entry.peer.empty()) return;
  entry.counted = served;
  if (served) {
    ++peers_[entry.peer].served;
    ++served_total_;
    return;
  }
  --served_total_;
  auto it = peers_.find(entry.peer);
  if (it != peers_.end()) --it->second.served;
}

bool ConnectionHub::PeerBusyLocked(const Entry& entry) const {
  if (entry.peer.empty()) return false;
  auto it = peers_.find(entry.peer);
  // Parked connections are not served; a thread parking or unparking meanwhile moves the counts by
  // one at most.
  auto unparked = [](std::size_t served, std::size_t parked) { return served > parked ? served - parked : 0; };
  const std::size_t served =
      it == peers_.end() ? 0 : unparked(it->second.served, it->second.parked.load(std::memory_order_relaxed));
  const std::size_t served_total = unparked(served_total_, parked_total_.load(std::memory_order_relaxed));
  if (limits_.max_served_per_peer != 0 && served >= limits_.max_served_per_peer) return true;
  // The reserve: once the other threads are taken, only an address served little takes one.
  const std::size_t open = limits_.serving_threads > limits_.reserved_threads
                               ? limits_.serving_threads - limits_.reserved_threads
                               : 0;
  return limits_.reserved_threads != 0 && served_total >= open && served >= limits_.reserve_share;
}

void ConnectionHub::KeepPeerUnfinishedLocked(std::uint64_t id, const Entry& entry) {
  if (limits_.max_unfinished_per_peer == 0 || entry.peer.empty()) return;
  auto it = peers_.find(entry.peer);
  if (it == peers_.end()) return;
  auto& unfinished = it->second.unfinished;
  const auto now = Clock::now();
  auto oldest = unfinished.begin();
  while (unfinished.size() > limits_.max_unfinished_per_peer) {
    // The oldest that has begun: never the one just begun, nor a connection nothing has been read
    // from yet (its bytes may be waiting for this thread to read them).
    while (oldest != unfinished.end() &&
           (oldest->second == id || entries_.at(oldest->second).conn->buffer.empty())) {
      ++oldest;
    }
    if (oldest == unfinished.end()) return;
    // A head not yet whole is closed, as when its time runs out; a request whose body is being
    // collected is answered 429 and drained like every refusal, so the device learns why. The peer
    // stays: the entry just begun is still unfinished.
    const std::uint64_t refused = oldest->second;
    ++oldest;  // leaving the set below leaves this iterator valid
    Entry& other = entries_.at(refused);
    auto* body = std::get_if<Collecting>(&other.phase);
    if (body == nullptr) {
      CloseLocked(refused);
      continue;
    }
    const std::size_t have = other.conn->buffer.size();
    const std::size_t want = body->want;
    RefuseLocked(refused, other, PeerBusyAnswer(), now, want > have ? want - have : 0);
  }
}

void ConnectionHub::CountConnectionLocked(const std::string& peer, bool opened) {
  auto it = peers_.try_emplace(peer).first;
  Peer& p = it->second;
  if (p.connections != 0) holding_.erase({p.connections, &it->first});
  if (opened) {
    ++p.connections;
  } else {
    --p.connections;
  }
  if (p.connections != 0) holding_.insert({p.connections, &it->first});
}

bool ConnectionHub::MakeRoomLocked(const std::string& newcomer) {
  // The address holding the most connections makes room, so a device holding many pays for them,
  // never a terminal holding few: neither its new connection nor the kept-alive one it leaves idle
  // between two orders. Of that address's connections, one closing anyway goes first, then its
  // longest idle (it reopens when its client needs it), then its answer waiting longest for its
  // client, then a request waiting for its share, then its oldest unfinished request. An address
  // whose connections are all being served is passed over. No address gives up a connection for a
  // newcomer whose own address would then hold as many as it: past them only the newcomer's own
  // address may, and else the newcomer is refused.
  auto give_up = [&](Peer& peer) {
    for (Order* room : {&peer.lingering, &peer.idle, &peer.delivering, &peer.waiting, &peer.unfinished}) {
      if (room->empty()) continue;
      CloseLocked(room->begin()->second);
      return true;
    }
    return false;
  };
  auto own = peers_.find(newcomer);
  const std::size_t mine = own == peers_.end() ? 0 : own->second.connections;
  for (auto it = holding_.rbegin(); it != holding_.rend(); ++it) {
    if (*it->second != newcomer && it->first <= mine + 1) break;
    if (give_up(peers_.at(*it->second))) return true;
  }
  return own != peers_.end() && give_up(own->second);
}

void ConnectionHub::ContinueHeadLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                                       std::vector<std::unique_ptr<Connection>>& ready) {
  switch (FindHead(*entry.conn, limits_.max_header_bytes)) {
    case HeadState::kComplete:
      HandOverLocked(id, entry, now, ready);
      return;
    case HeadState::kTooLarge:
      RefuseLocked(id, entry, HeaderTooLargeAnswer(), now, kUnknownLength);
      return;
    case HeadState::kPartial:
      return;
  }
}

void ConnectionHub::HandOverLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                                   std::vector<std::unique_ptr<Connection>>& ready) {
  if (PeerBusyLocked(entry)) {
    // Refused here, on this thread: a peer at its bound never waits for a serving thread, and what
    // it still sends is drained without one.
    RefuseLocked(id, entry, PeerBusyAnswer(), now, kUnknownLength);
    return;
  }
  if (OverShareLocked(entry.peer)) {
    // Its address holds more answers its clients have not taken than its share: the request waits,
    // neither read on nor served, until they have taken enough.
    WatchLocked(id, entry, 0);
    EnterLocked(id, entry, Waiting{}, now);
    return;
  }
  WatchLocked(id, entry, 0);
  EnterLocked(id, entry, Served{}, now);
  CountServedLocked(entry, true);
  entry.conn->parked_of_peer = entry.peer.empty() ? nullptr : &peers_.at(entry.peer).parked;
  ready.push_back(std::move(entry.conn));
}

void ConnectionHub::ResumeWaitingLocked(const std::string& peer, std::vector<std::unique_ptr<Connection>>& ready) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  Order& waiting = it->second.waiting;
  const auto now = Clock::now();
  while (!waiting.empty() && !OverShareLocked(peer)) {
    const std::uint64_t id = waiting.begin()->second;
    Entry& entry = entries_.at(id);
    const std::size_t before = waiting.size();
    entry.conn->request_start = now;  // it waited for the server, not its client
    HandOverLocked(id, entry, now, ready);
    if (waiting.size() >= before) return;  // still waiting
  }
}

void ConnectionHub::ReadHeadLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready) {
  char buf[16384];
  const ssize_t n = ::recv(entry.fd, buf, sizeof(buf), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    CloseLocked(id);
    return;
  }
  const bool first_bytes = entry.conn->buffer.empty();
  entry.conn->buffer.append(buf, static_cast<std::size_t>(n));
  // The request has begun: it may be refused for its peer's bound from now on.
  if (first_bytes) KeepPeerUnfinishedLocked(id, entry);
  ContinueHeadLocked(id, entry, Clock::now(), ready);
}

void ConnectionHub::ReadBodyLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready) {
  Connection& conn = *entry.conn;
  auto& body = std::get<Collecting>(entry.phase);
  // Straight into the buffer, whose capacity is the whole request: never past the request (what
  // follows it stays in the socket for the next one), and a bounded share at a time, so one body
  // does not hold the hub while others wait.
  const std::size_t room = std::min(connections_internal::kBodyReadBytes, body.want - conn.buffer.size());
  ssize_t n = 0;
  conn.buffer.resize_and_overwrite(conn.buffer.size() + room, [&](char* data, std::size_t size) {
    const std::size_t at = size - room;
    n = ::recv(entry.fd, data + at, room, 0);
    return at + (n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    CloseLocked(id);
    return;
  }
  const auto now = Clock::now();
  body.last = now;
  if (conn.buffer.size() >= body.want) {
    HandOverLocked(id, entry, now, ready);
    return;
  }
  SetDeadlineLocked(id, entry, BodyDeadline(entry, body));
}

void ConnectionHub::DrainLocked(std::uint64_t id, Entry& entry) {
  auto& linger = std::get<Lingering>(entry.phase);
  char buf[16384];
  const ssize_t n = ::recv(entry.fd, buf, sizeof(buf), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0 || static_cast<std::size_t>(n) >= linger.left) {
    CloseLocked(id);
    return;
  }
  linger.left -= static_cast<std::size_t>(n);
  linger.drained += static_cast<std::size_t>(n);
  linger.last = Clock::now();
  // A stopping server's drains keep the short deadline they were given.
  if (!stopping_) SetDeadlineLocked(id, entry, LingerDeadline(linger));
}

void ConnectionHub::DeliverLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready) {
  Connection& conn = *entry.conn;
  auto& delivering = std::get<Delivering>(entry.phase);
  std::size_t wrote = 0;
  while (conn.Unsent() != 0) {
    const ssize_t n = ::send(entry.fd, conn.unsent.data() + conn.unsent_from, conn.Unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn.unsent_from += static_cast<std::size_t>(n);
      wrote += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    CloseLocked(id);  // the client is gone
    return;
  }
  SubAnswerBytesLocked(entry.peer, wrote);
  const auto now = Clock::now();
  // The socket took bytes: some were written, or what it had not had acknowledged fell.
  const std::size_t queued = Unacknowledged(entry.fd);
  if (wrote != 0 || queued < delivering.queued) delivering.last_taken = now;
  delivering.queued = queued;
  if (conn.Unsent() == 0) {
    conn.unsent = std::string();
    conn.unsent_from = 0;
  } else if (conn.unsent_from >= (1u << 20) && conn.unsent_from >= conn.Unsent()) {
    conn.unsent.erase(0, conn.unsent_from);  // what was written goes, now and then
    conn.unsent_from = 0;
  }
  // At the low mark a whole next request is served; one that would wait for its address's share
  // waits with nothing of its own left to write.
  const bool next_whole = delivering.after == After::kNext && conn.Unsent() <= limits_.answer_low_mark &&
                          !OverShareLocked(entry.peer) &&
                          FindHead(conn, limits_.max_header_bytes) != HeadState::kPartial;
  if (conn.Unsent() != 0 && !next_whole) {
    if (now - delivering.last_taken >= limits_.answer_stall_timeout) {
      // It took nothing for the stall time: what waits for it is dropped.
      ResetOnClose(entry.fd);
      CloseLocked(id);
      return;
    }
    SetDeadlineLocked(id, entry, DeliverDeadline(delivering, now));
    return;
  }
  switch (delivering.after) {
    case After::kClose:
      CloseLocked(id, /*answered=*/true);
      return;
    case After::kLinger: {
      const std::size_t expected = delivering.expected;
      LingerLocked(id, entry, now, expected);
      WatchLocked(id, entry, EPOLLIN | EPOLLRDHUP);
      return;
    }
    case After::kNext:
      if (stopping_) {
        CloseLocked(id, /*answered=*/true);
        return;
      }
      NextLocked(id, entry, now, ready);
      return;
  }
}

void ConnectionHub::NextLocked(std::uint64_t id, Entry& entry, Clock::time_point now,
                               std::vector<std::unique_ptr<Connection>>& ready) {
  Connection& conn = *entry.conn;
  switch (FindHead(conn, limits_.max_header_bytes)) {
    case HeadState::kComplete:
      // Served now, whatever the client's window shows: the answers before it are out (or nearly,
      // their rest goes first). Its time counts from now: it waited for the server, not its client.
      conn.request_start = now;
      HandOverLocked(id, entry, now, ready);
      return;
    case HeadState::kTooLarge:
      WatchLocked(id, entry, EPOLLIN | EPOLLRDHUP);
      RefuseLocked(id, entry, HeaderTooLargeAnswer(), now, kUnknownLength);
      return;
    case HeadState::kPartial: {
      const bool partial_head = !conn.buffer.empty();
      if (partial_head) {
        EnterLocked(id, entry, Reading{}, now);
        KeepPeerUnfinishedLocked(id, entry);
      } else {
        EnterLocked(id, entry, Idle{}, now);
      }
      WatchLocked(id, entry, EPOLLIN | EPOLLRDHUP);
      // The loop's wait takes in a descriptor added while it waits; it needs waking only for the
      // new deadline of a partial head.
      if (partial_head) WakeLocked();
      return;
    }
  }
}

void ConnectionHub::Loop() {
  epoll_event events[256];
  while (true) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      auto next = deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
      if (burst_ended_) next = std::min(next, last_trim_ + kTrimSpacing);
      if (next != Clock::time_point::max()) {
        const auto left = next - Clock::now();
        timeout_ms = left <= Clock::duration::zero()
                         ? 0
                         : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    }
    const int n = ::epoll_wait(epoll_fd_, events, static_cast<int>(std::size(events)), timeout_ms);
    std::vector<std::unique_ptr<Connection>> ready;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == 0) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd_, &count, sizeof(count));
          continue;
        }
        auto it = entries_.find(id);
        if (it == entries_.end()) continue;
        Entry& entry = it->second;
        const auto now = Clock::now();
        if (std::holds_alternative<Idle>(entry.phase)) {
          // The next request begins: its head has the whole time limit from now.
          EnterLocked(id, entry, Reading{}, now);
        }
        std::visit(
            [&](auto& p) {
              using P = std::decay_t<decltype(p)>;
              if constexpr (std::is_same_v<P, Reading>) {
                if (stopping_) {
                  CloseLocked(id);
                } else {
                  ReadHeadLocked(id, entry, ready);
                }
              } else if constexpr (std::is_same_v<P, Collecting>) {
                if (stopping_) {
                  CloseLocked(id);
                } else {
                  ReadBodyLocked(id, entry, ready);
                }
              } else if constexpr (std::is_same_v<P, Lingering>) {
                DrainLocked(id, entry);
              } else if constexpr (std::is_same_v<P, Delivering>) {
                if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
                  CloseLocked(id);
                } else {
                  DeliverLocked(id, entry, ready);
                }
              }
            },
            entry.phase);
      }
      const auto now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) ExpireLocked(deadlines_.begin()->second, ready);
      // Requests that waited for their address's share, where the share has room again.
      for (const std::string& peer : std::exchange(resumable_, {})) ResumeWaitingLocked(peer, ready);
      if (burst_ended_ && now - last_trim_ >= kTrimSpacing) {
        burst_ended_ = false;
        last_trim_ = now;
        trim_due_ = true;
      }
    }
    for (std::unique_ptr<Connection>& conn : ready) dispatch_(std::move(conn));
    // A burst of bodies ended (on this thread, or its time to give the memory back came).
    if (TrimDue()) allocator::ReturnFreeMemory();
  }
}

}  // namespace norva::httpserver
