#include "backend/platform/httpserver/connections.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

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
  // An answer leaves in two writes (head, body); with Nagle's algorithm on, the second waits for the
  // client's delayed acknowledgement on every request of a kept-alive connection.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  auto conn = std::make_unique<Connection>();
  conn->fd = fd;
  connections_internal::Describe(*conn);

  std::lock_guard lock(mu_);
  if (stopping_ || (entries_.size() >= limits_.max_connections && !MakeRoomLocked())) {
    ::close(fd);
    return;
  }
  const std::uint64_t id = next_id_++;
  conn->id = id;
  Entry& entry = entries_[id];
  entry.fd = fd;
  entry.peer = conn->remote_ip;
  entry.conn = std::move(conn);
  entry.state = State::kServed;  // not in any order yet
  CountConnectionLocked(entry.peer, /*opened=*/true);
  SetStateLocked(id, entry, State::kHead, Clock::now());
  WatchLocked(id, entry, /*add=*/true);
  WakeLocked();  // the loop may be waiting without a deadline
}

void ConnectionHub::Return(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  ReleaseBodyLocked(*conn);
  auto it = entries_.find(conn->id);
  if (it == entries_.end()) {
    ::close(conn->fd);
    return;
  }
  if (stopping_) {
    CloseLocked(conn->id);
    return;
  }
  Entry& entry = it->second;
  // An idle connection keeps no large buffer.
  if (conn->buffer.capacity() > limits_.max_header_bytes) conn->buffer.shrink_to_fit();
  const bool partial_head = !conn->buffer.empty();
  entry.conn = std::move(conn);
  SetStateLocked(it->first, entry, partial_head ? State::kHead : State::kIdle, Clock::now());
  WatchLocked(it->first, entry, /*add=*/true);
  if (partial_head) KeepPeerUnfinishedLocked(it->first, entry);
  // The loop's wait takes in a descriptor added while it waits; it needs waking only for the new
  // deadline of a partial head.
  if (partial_head) WakeLocked();
}

void ConnectionHub::AwaitBody(std::unique_ptr<Connection> conn, std::size_t whole) {
  std::lock_guard lock(mu_);
  ReleaseBodyLocked(*conn);
  auto it = entries_.find(conn->id);
  if (it == entries_.end()) {
    ::close(conn->fd);
    return;
  }
  if (stopping_) {
    CloseLocked(conn->id);
    return;
  }
  const std::uint64_t id = it->first;
  Entry& entry = it->second;
  const auto now = Clock::now();
  const std::size_t have = conn->buffer.size();
  entry.conn = std::move(conn);
  entry.want = whole;
  entry.last = now;
  WatchLocked(id, entry, /*add=*/true);
  if (!BodyRoomLocked(entry.peer, have)) {
    RefuseLocked(id, entry, PeerBusyAnswer(), now, whole > have ? whole - have : 0);
  } else {
    // The whole request in one allocation: no copies as it grows, and a large one is mapped apart
    // from the heap, so its memory goes back to the system when it is freed.
    entry.conn->buffer.reserve(whole);
    SetStateLocked(id, entry, State::kBody, now);
    KeepPeerUnfinishedLocked(id, entry);
  }
  WakeLocked();  // a new deadline
}

void ConnectionHub::Linger(std::unique_ptr<Connection> conn, std::size_t expected) {
  std::lock_guard lock(mu_);
  ReleaseBodyLocked(*conn);
  auto it = entries_.find(conn->id);
  if (it == entries_.end()) {
    ::close(conn->fd);
    return;
  }
  LingerLocked(it->first, it->second, Clock::now(), expected);
  WatchLocked(it->first, it->second, /*add=*/true);
  WakeLocked();
}

void ConnectionHub::Close(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  ReleaseBodyLocked(*conn);
  ReleaseAnswerLocked(*conn);
  if (!entries_.contains(conn->id)) {
    ::close(conn->fd);
    return;
  }
  CloseLocked(conn->id);
}

void ConnectionHub::CloseAnswered(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mu_);
  ReleaseBodyLocked(*conn);
  if (!entries_.contains(conn->id)) {
    ::close(conn->fd);
    return;
  }
  CloseLocked(conn->id, /*answered=*/true);
}

void ConnectionHub::Deliver(std::unique_ptr<Connection> conn, After after, std::size_t expected) {
  std::lock_guard lock(mu_);
  ReleaseBodyLocked(*conn);
  auto it = entries_.find(conn->id);
  if (it == entries_.end()) {
    ReleaseAnswerLocked(*conn);
    ::close(conn->fd);
    return;
  }
  const std::uint64_t id = it->first;
  Entry& entry = it->second;
  const auto now = Clock::now();
  entry.conn = std::move(conn);
  entry.after = after;
  entry.expected = expected;
  entry.sent = 0;
  entry.since = now;
  entry.waiting_next = false;
  entry.watch.emplace(entry.fd, limits_.answer_stall_timeout);
  SetStateLocked(id, entry, State::kDeliver, now);
  // Room to write is an event; the client reading without a byte left to write to it is none, so
  // that is looked at on the entry's deadlines.
  WatchForLocked(id, entry, EPOLL_CTL_ADD, entry.conn->unsent.empty() ? 0u : EPOLLOUT);
  WakeLocked();  // a new deadline
}

bool ConnectionHub::HoldAnswer(Connection& conn, std::size_t n) {
  std::lock_guard lock(mu_);
  if (held_answer_bytes_ + n > limits_.max_held_answer_bytes) return false;
  held_answer_bytes_ += n;
  conn.held_answer_bytes += n;
  return true;
}

void ConnectionHub::ReleaseAnswer(Connection& conn) {
  std::lock_guard lock(mu_);
  ReleaseAnswerLocked(conn);
}

void ConnectionHub::ReleaseAnswerLocked(Connection& conn) {
  held_answer_bytes_ -= conn.held_answer_bytes;
  conn.held_answer_bytes = 0;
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

bool ConnectionHub::ReleaseBody(Connection& conn) {
  // The serving thread owns the connection: a request without a body costs no lock.
  if (conn.held_body_bytes != 0) {
    std::lock_guard lock(mu_);
    ReleaseBodyLocked(conn);
  }
  return trim_due_.load(std::memory_order_relaxed) && trim_due_.exchange(false);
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
  // burst, some of them held at once (counted across the falls to none within it, which the most held
  // at once alone would miss). Bodies sent one at a time are no burst: the heaps keep one for the next.
  if (pending_body_bytes_ == 0 && body_bytes_passed_ >= (32u << 20) && body_bytes_peak_ >= (8u << 20)) {
    body_bytes_peak_ = 0;
    body_bytes_passed_ = 0;
    trim_due_ = true;
  }
  if (peer.empty()) return;
  auto it = peers_.find(peer);
  if (it != peers_.end()) it->second.body_bytes -= n;
}

void ConnectionHub::PrunePeerLocked(const std::string& peer) {
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  const Peer& p = it->second;
  if (p.connections == 0 && p.served == 0 && p.unfinished.empty() && p.body_bytes == 0) peers_.erase(it);
}

void ConnectionHub::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  std::vector<std::uint64_t> waiting;
  std::vector<std::uint64_t> answered;
  for (const auto& [id, entry] : entries_) {
    if (entry.state == State::kHead || entry.state == State::kBody || entry.state == State::kIdle) {
      waiting.push_back(id);
    }
    // A next request waiting for its client to read is not served any more; an answer still
    // being written goes on until it is out.
    if (entry.state == State::kDeliver && entry.sent >= entry.conn->unsent.size()) answered.push_back(id);
  }
  for (std::uint64_t id : waiting) CloseLocked(id);
  for (std::uint64_t id : answered) CloseLocked(id, /*answered=*/true);
  WakeLocked();
}

void ConnectionHub::ShutdownServed() {
  std::lock_guard lock(mu_);
  std::vector<std::uint64_t> lingering;
  for (const auto& [id, entry] : entries_) {
    if (entry.state == State::kServed) ::shutdown(entry.fd, SHUT_RDWR);
    if (entry.state == State::kLinger || entry.state == State::kDeliver) lingering.push_back(id);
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

void ConnectionHub::WatchLocked(std::uint64_t id, Entry& entry, bool add) {
  WatchForLocked(id, entry, add ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, EPOLLIN | EPOLLRDHUP);
}

void ConnectionHub::WatchForLocked(std::uint64_t id, Entry& entry, int op, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = id;
  ::epoll_ctl(epoll_fd_, op, entry.fd, &ev);
}

void ConnectionHub::SetStateLocked(std::uint64_t id, Entry& entry, State state, Clock::time_point now) {
  if (state != State::kServed) CountServedLocked(entry, false);
  if (entry.state == State::kHead || entry.state == State::kBody || entry.state == State::kLinger ||
      entry.state == State::kDeliver) {
    deadlines_.erase({entry.deadline, id});
  }
  if ((entry.state == State::kHead || entry.state == State::kBody) && !entry.peer.empty()) {
    auto peer = peers_.find(entry.peer);
    if (peer != peers_.end()) peer->second.unfinished.erase({entry.unfinished_since, id});
  }
  if (entry.state == State::kIdle) peers_[entry.peer].idle.erase({entry.idle_since, id});
  if (entry.state == State::kLinger) peers_[entry.peer].lingering.erase({entry.since, id});
  if (entry.state == State::kDeliver && !entry.peer.empty()) --peers_[entry.peer].delivering;
  if (entry.state == State::kBody) {
    if (state == State::kServed && entry.conn) {
      // Handed to a serving thread: the body stays counted until its request is answered.
      entry.conn->held_body_bytes += entry.pending;
    } else {
      SubBodyBytesLocked(entry.peer, entry.pending);
    }
    entry.pending = 0;
  }
  entry.state = state;
  if ((state == State::kHead || state == State::kBody) && !entry.peer.empty()) {
    entry.unfinished_since = now;
    peers_[entry.peer].unfinished.insert({now, id});
  }
  switch (state) {
    case State::kHead:
      entry.deadline = now + limits_.read_header_timeout;
      deadlines_.insert({entry.deadline, id});
      if (entry.conn) entry.conn->request_start = now;
      break;
    case State::kBody:
      entry.pending = entry.conn->buffer.size();
      AddBodyBytesLocked(entry.peer, entry.pending);
      entry.deadline = BodyDeadline(entry);
      deadlines_.insert({entry.deadline, id});
      break;
    case State::kLinger:
      entry.deadline = LingerDeadline(entry);
      deadlines_.insert({entry.deadline, id});
      peers_[entry.peer].lingering.insert({entry.since, id});
      break;
    case State::kIdle:
      entry.idle_since = now;
      peers_[entry.peer].idle.insert({now, id});
      break;
    case State::kDeliver:
      if (!entry.peer.empty()) ++peers_[entry.peer].delivering;
      entry.deadline = DeliverDeadline(entry, now);
      deadlines_.insert({entry.deadline, id});
      break;
    case State::kServed:
      break;
  }
}

void ConnectionHub::RenewDeadlineLocked(std::uint64_t id, Entry& entry, Clock::time_point deadline) {
  deadlines_.erase({entry.deadline, id});
  entry.deadline = deadline;
  deadlines_.insert({entry.deadline, id});
}

ConnectionHub::Clock::time_point ConnectionHub::BodyDeadline(const Entry& entry) const {
  // As on a serving thread: each wait is bounded, and the whole request at the rate from its start.
  const Connection& conn = *entry.conn;
  const std::size_t body = conn.buffer.size() > conn.head_size ? conn.buffer.size() - conn.head_size : 0;
  return std::min(entry.last + limits_.read_header_timeout,
                  conn.request_start + limits_.read_header_timeout +
                      connections_internal::AtRate(body, limits_.min_body_rate));
}

ConnectionHub::Clock::time_point ConnectionHub::DeliverDeadline(const Entry& entry, Clock::time_point now) const {
  // While bytes wait to be written, room to write is an event, and what the client takes is looked
  // at an eighth of the stall time apart. Once all is written, the client reading makes no event:
  // it is looked at again after half the time it has been waited for so far, so one answered soon
  // is soon served again and one that never reads is looked at a few times in all.
  const Clock::duration slice = std::max<Clock::duration>(std::chrono::milliseconds(1), limits_.answer_stall_timeout / 8);
  Clock::duration wait = slice;
  if (entry.sent >= entry.conn->unsent.size()) {
    wait = std::clamp<Clock::duration>((now - entry.since) / 2, std::chrono::milliseconds(1), slice);
    // The next request may be served on the next turn (see ReadEnoughLocked).
    if (entry.waiting_next && next_turn_ > now) wait = std::max(wait, next_turn_ - now);
  }
  return std::min(now + wait, entry.watch->deadline());
}

ConnectionHub::Clock::time_point ConnectionHub::LingerDeadline(const Entry& entry) const {
  return std::min({entry.last + limits_.linger_timeout,
                   entry.since + limits_.linger_timeout + connections_internal::AtRate(entry.drained, limits_.min_body_rate),
                   entry.since + limits_.linger_most});
}

void ConnectionHub::LingerLocked(std::uint64_t id, Entry& entry, Clock::time_point now, std::size_t expected) {
  ::shutdown(entry.fd, SHUT_WR);
  entry.conn.reset();
  entry.linger_left = std::min(expected, limits_.linger_bytes);
  entry.since = now;
  entry.last = now;
  entry.drained = 0;
  SetStateLocked(id, entry, State::kLinger, now);
}

void ConnectionHub::RefuseLocked(std::uint64_t id, Entry& entry, std::string_view answer, Clock::time_point now,
                                 std::size_t expected) {
  (void)!::send(entry.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  LingerLocked(id, entry, now, expected);
}

void ConnectionHub::ExpireLocked(std::uint64_t id, std::vector<std::unique_ptr<Connection>>& ready) {
  Entry& entry = entries_.at(id);
  if (entry.state == State::kDeliver) {
    DeliverLocked(id, entry, ready);
    return;
  }
  if (entry.state != State::kBody) {
    CloseLocked(id);
    return;
  }
  const std::size_t have = entry.conn->buffer.size();
  RefuseLocked(id, entry, RequestTimeoutAnswer(), Clock::now(), entry.want > have ? entry.want - have : 0);
}

void ConnectionHub::CloseLocked(std::uint64_t id, bool answered) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  SetStateLocked(id, entry, State::kServed, Clock::now());  // leaves every order
  CountServedLocked(entry, false);
  if (entry.conn) {
    ReleaseBodyLocked(*entry.conn);
    ReleaseAnswerLocked(*entry.conn);
  }
  CountConnectionLocked(entry.peer, /*opened=*/false);
  const std::string peer = std::move(entry.peer);
  if (!answered && NotSent(entry.fd) != 0) ResetOnClose(entry.fd);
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

bool ConnectionHub::PeerCrowdedLocked(const Entry& entry) const {
  if (limits_.max_served_per_peer == 0 || entry.peer.empty()) return false;
  auto it = peers_.find(entry.peer);
  if (it == peers_.end()) return false;
  const Peer& peer = it->second;
  const std::size_t parked = peer.parked.load(std::memory_order_relaxed);
  const std::size_t served = peer.served > parked ? peer.served - parked : 0;
  return served + peer.delivering > limits_.max_served_per_peer;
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
    if (other.state != State::kBody) {
      CloseLocked(refused);
      continue;
    }
    const std::size_t have = other.conn->buffer.size();
    RefuseLocked(refused, other, PeerBusyAnswer(), now, other.want > have ? other.want - have : 0);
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

bool ConnectionHub::MakeRoomLocked() {
  // The address holding the most connections makes room, so a device holding many pays for them,
  // never a terminal holding few: neither its new connection nor the kept-alive one it leaves idle
  // between two orders. Of that address's connections, one closing anyway goes first, then its
  // longest idle (it reopens when its client needs it), then its oldest unfinished request; an
  // address whose connections are all being served is passed over.
  for (auto it = holding_.rbegin(); it != holding_.rend(); ++it) {
    const Peer& peer = peers_.at(*it->second);
    const auto* room = !peer.lingering.empty() ? &peer.lingering
                       : !peer.idle.empty()    ? &peer.idle
                       : !peer.unfinished.empty() ? &peer.unfinished
                                                  : nullptr;
    if (room == nullptr) continue;
    CloseLocked(room->begin()->second);
    return true;
  }
  // Connections without an address (none on TCP) are the last resort.
  for (const auto& [when, id] : deadlines_) {
    const State state = entries_.at(id).state;
    if (state == State::kHead || state == State::kBody) {
      CloseLocked(id);
      return true;
    }
  }
  return false;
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
  WatchLocked(id, entry, /*add=*/false);
  SetStateLocked(id, entry, State::kServed, now);
  CountServedLocked(entry, true);
  entry.conn->parked_of_peer = entry.peer.empty() ? nullptr : &peers_.at(entry.peer).parked;
  ready.push_back(std::move(entry.conn));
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
  char buf[16384];
  // Never past the request: what follows it stays in the socket for the next one.
  const std::size_t room = std::min(sizeof(buf), entry.want - conn.buffer.size());
  const ssize_t n = ::recv(entry.fd, buf, room, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    CloseLocked(id);
    return;
  }
  const auto got = static_cast<std::size_t>(n);
  const auto now = Clock::now();
  if (!BodyRoomLocked(entry.peer, got)) {
    RefuseLocked(id, entry, PeerBusyAnswer(), now, entry.want - conn.buffer.size() - got);
    return;
  }
  conn.buffer.append(buf, got);
  entry.pending += got;
  AddBodyBytesLocked(entry.peer, got);
  entry.last = now;
  if (conn.buffer.size() >= entry.want) {
    HandOverLocked(id, entry, now, ready);
    return;
  }
  RenewDeadlineLocked(id, entry, BodyDeadline(entry));
}

void ConnectionHub::DrainLocked(std::uint64_t id, Entry& entry) {
  char buf[16384];
  const ssize_t n = ::recv(entry.fd, buf, sizeof(buf), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0 || static_cast<std::size_t>(n) >= entry.linger_left) {
    CloseLocked(id);
    return;
  }
  entry.linger_left -= static_cast<std::size_t>(n);
  entry.drained += static_cast<std::size_t>(n);
  entry.last = Clock::now();
  RenewDeadlineLocked(id, entry, LingerDeadline(entry));
}

void ConnectionHub::DeliverLocked(std::uint64_t id, Entry& entry, std::vector<std::unique_ptr<Connection>>& ready) {
  Connection& conn = *entry.conn;
  while (entry.sent < conn.unsent.size()) {
    const ssize_t n = ::send(entry.fd, conn.unsent.data() + entry.sent, conn.unsent.size() - entry.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      entry.sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    CloseLocked(id);  // the client is gone
    return;
  }
  const auto now = Clock::now();
  // One look tells both what the client took since the last and what it holds unread.
  const bool taking = entry.watch->Taking();
  auto wait_on = [&] {
    if (!taking) {
      // It took nothing for the stall time: what waits for it is dropped.
      ResetOnClose(entry.fd);
      CloseLocked(id);
      return;
    }
    RenewDeadlineLocked(id, entry, DeliverDeadline(entry, now));
  };
  if (entry.sent < conn.unsent.size()) return wait_on();
  if (!conn.unsent.empty()) {
    conn.unsent = std::string();
    entry.sent = 0;
    ReleaseAnswerLocked(conn);
    WatchForLocked(id, entry, EPOLL_CTL_MOD, 0);
  }
  if (entry.after == After::kClose || (entry.after == After::kNext && stopping_)) {
    CloseLocked(id, /*answered=*/true);
    return;
  }
  if (entry.after == After::kLinger) {
    WatchForLocked(id, entry, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
    LingerLocked(id, entry, now, entry.expected);
    return;
  }
  const HeadState next = FindHead(conn, limits_.max_header_bytes);
  if (next == HeadState::kComplete && !entry.waiting_next && PeerCrowdedLocked(entry)) {
    // Its next request would wait here beside as many of its address's as may be served at once:
    // it is refused, as a request of an address at its bound is.
    WatchForLocked(id, entry, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
    RefuseLocked(id, entry, PeerBusyAnswer(), now, kUnknownLength);
    return;
  }
  if (next == HeadState::kComplete && !ReadEnoughLocked(entry, now)) return wait_on();
  ProbeWindow(conn, false, limits_.answer_stall_timeout);
  WatchForLocked(id, entry, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP);
  switch (next) {
    case HeadState::kComplete:
      conn.request_start = now;
      HandOverLocked(id, entry, now, ready);
      return;
    case HeadState::kTooLarge:
      RefuseLocked(id, entry, HeaderTooLargeAnswer(), now, kUnknownLength);
      return;
    case HeadState::kPartial: {
      const bool partial_head = !conn.buffer.empty();
      SetStateLocked(id, entry, partial_head ? State::kHead : State::kIdle, now);
      if (partial_head) KeepPeerUnfinishedLocked(id, entry);
      return;
    }
  }
}

bool ConnectionHub::ReadEnoughLocked(Entry& entry, Clock::time_point now) {
  Connection& conn = *entry.conn;
  const TakeWatch& watch = *entry.watch;
  if (!entry.waiting_next) {
    entry.waiting_next = true;
    // Where the client's window will end once it has acknowledged what is on its way, if it
    // offers the same window then: it ends further on only if the client reads meanwhile.
    entry.edge_before = watch.edge() + watch.InFlight();
    // The kernel asks the client for its window from now on, so room it makes by reading is told.
    ProbeWindow(conn, true, limits_.answer_stall_timeout);
    return false;
  }
  // It read: its window moved on by more than its kernel gives a client that reads nothing as its
  // buffer grows. It is served on, and further ahead from now on.
  if (watch.edge() >= entry.edge_before + kAnswersAhead) {
    conn.ahead = std::min(2 * std::max(conn.ahead, kAnswersAhead), kMostAhead);
    return true;
  }
  // A client's kernel may offer the same window whether its client has read its answers or holds
  // them unread (its buffer grows into its room meanwhile): such a client, once it has acknowledged
  // what it was sent, is served on in turns, a few answers at a time, and the turns of all of them
  // are at most one every kTurnSpacing, so any number of clients that never read cost the server
  // little. One whose buffer is full (or nearly: its kernel squeezes a few bytes more in now and
  // then) has no room for the answers of a turn, and no turn.
  const std::size_t ahead = std::max(conn.ahead, kAnswersAhead);
  if (watch.InFlight() > conn.last_answer + ahead || watch.window() < ahead) return false;
  if (now < next_turn_) return false;
  next_turn_ = now + kTurnSpacing;
  return true;
}

void ConnectionHub::Loop() {
  epoll_event events[256];
  while (true) {
    int timeout_ms = -1;
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (!deadlines_.empty()) {
        const auto left = deadlines_.begin()->first - Clock::now();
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
        switch (entry.state) {
          case State::kIdle:
            // The next request begins: its head has the whole time limit from now.
            SetStateLocked(id, entry, State::kHead, Clock::now());
            [[fallthrough]];
          case State::kHead:
            if (stopping_) {
              CloseLocked(id);
            } else {
              ReadHeadLocked(id, entry, ready);
            }
            break;
          case State::kBody:
            if (stopping_) {
              CloseLocked(id);
            } else {
              ReadBodyLocked(id, entry, ready);
            }
            break;
          case State::kLinger:
            DrainLocked(id, entry);
            break;
          case State::kDeliver:
            if ((events[i].events & (EPOLLERR | EPOLLHUP)) != 0) {
              CloseLocked(id);
            } else {
              DeliverLocked(id, entry, ready);
            }
            break;
          case State::kServed:
            break;
        }
      }
      const auto now = Clock::now();
      while (!deadlines_.empty() && deadlines_.begin()->first <= now) ExpireLocked(deadlines_.begin()->second, ready);
    }
    for (std::unique_ptr<Connection>& conn : ready) dispatch_(std::move(conn));
    // A burst of bodies ended on this thread (refused or closed ones): the memory they took goes back.
    if (trim_due_.exchange(false)) allocator::ReturnFreeMemory();
  }
}

}  // namespace norva::httpserver
