#include "backend/platform/httpserver/connection_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace norva::httpserver {

namespace connection_stream_internal {

enum class Wait { kReady, kTimeout, kFailed };

// No stop to watch, for a look that does not wait.
constexpr int kNoStopFd = -1;

// Waits until the socket has the events (or a hang-up), the time is up, the socket fails, or the
// server stops (stop_fd readable; kNoStopFd: no stop to watch).
Wait AwaitFor(int fd, short events, int timeout_ms, int stop_fd) {
  pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int n = ::poll(p, stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Wait::kTimeout;
    if (n > 0 && p[1].revents != 0) return Wait::kFailed;
    const bool ready =
        n > 0 && (p[0].revents & (events | POLLHUP)) != 0 && (p[0].revents & (POLLERR | POLLNVAL)) == 0;
    return ready ? Wait::kReady : Wait::kFailed;
  }
}

// Waits until the socket has room to send, as long as it takes some of what waits in it at least
// once every limit (counted from the last bytes it took): false when it took nothing for that long,
// the socket failed or the server stops. The socket tells no event for taking less than makes room,
// so what it has not had acknowledged is looked at every slice.
bool AwaitRoom(int fd, std::chrono::milliseconds limit, int stop_fd) {
  const int slice_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count() / 8, 10, 1000));
  auto last_taken = std::chrono::steady_clock::now();
  std::size_t queued = Unacknowledged(fd);
  while (true) {
    switch (AwaitFor(fd, POLLOUT, slice_ms, stop_fd)) {
      case Wait::kReady:
        return true;
      case Wait::kFailed:
        return false;
      case Wait::kTimeout:
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    const std::size_t left = Unacknowledged(fd);
    if (left < queued) last_taken = now;
    queued = left;
    if (now - last_taken >= limit) return false;
  }
}

// A head held back to go out with what follows it is at most this long, and so is what is sent
// with it in one piece.
constexpr std::size_t kHeldBytes = 16u << 10;

// Whether the bytes are the whole head of a final answer: a status line other than an
// informational one ("100 Continue" goes out at once, the client waits for it) through the blank
// line, and short enough to hold.
bool IsFinalHead(std::string_view bytes) {
  return bytes.size() <= kHeldBytes && bytes.starts_with("HTTP/1.") && !bytes.starts_with("HTTP/1.1 1") &&
         !bytes.starts_with("HTTP/1.0 1") && bytes.ends_with("\r\n\r\n");
}

}  // namespace connection_stream_internal

bool BodyWaits::TryAcquire() {
  std::size_t now = count_.load();
  do {
    if (now >= max_) return false;
  } while (!count_.compare_exchange_weak(now, now + 1));
  return true;
}

void BodyWaits::Release() { count_.fetch_sub(1); }

ConnectionStream::ConnectionStream(Connection& conn, std::chrono::milliseconds read_timeout,
                                   std::size_t min_body_rate, std::chrono::milliseconds stall_timeout,
                                   BodyWaits& waits, ConnectionHub& hub, int stop_fd)
    : conn_(conn),
      read_timeout_(read_timeout),
      min_body_rate_(min_body_rate),
      stall_timeout_(stall_timeout),
      waits_(waits),
      hub_(hub),
      stop_fd_(stop_fd) {}

ConnectionStream::~ConnectionStream() { ReleaseWait(); }

void ConnectionStream::ReleaseWait() {
  if (!waiting_) return;
  waiting_ = false;
  waits_.Release();
}

void ConnectionStream::BeginRequest() {
  skip_continue_ = conn_.continue_sent;
  conn_.continue_sent = false;
  put_off_ = false;
  keep_thread_ = false;
  pos_ = 0;
  head_left_ = conn_.head_size;
  body_left_ = 0;
  body_bytes_ = 0;
  over_is_error_ = false;
  over_limit_ = false;
  hold_head_ = true;
}

void ConnectionStream::AllowBody(std::size_t bytes, bool over_is_error) {
  body_left_ = bytes;
  over_is_error_ = over_is_error;
}

void ConnectionStream::EndRequest() {
  ReleaseWait();
  conn_.buffer.erase(0, pos_);
  pos_ = 0;
  head_left_ = 0;
  body_left_ = 0;
  conn_.head_size = 0;
  conn_.scanned = 0;
}

bool ConnectionStream::BodyArrived() {
  const std::size_t have = conn_.buffer.size() - pos_;
  if (have >= body_left_) return true;
  // What the socket has of the rest goes into one buffer of the request's size, which the hub keeps
  // collecting into when the rest has not all come: a body never grows through a series of smaller
  // buffers, whose freed blocks would split the heaps' free space for the bodies after it.
  if (Available(conn_.fd) == 0) return false;
  conn_.buffer.reserve(pos_ + body_left_);
  while (conn_.buffer.size() - pos_ < body_left_) {
    const std::size_t want = body_left_ - (conn_.buffer.size() - pos_);
    ssize_t n = 0;
    conn_.buffer.resize_and_overwrite(conn_.buffer.size() + want, [&](char* data, std::size_t size) {
      n = ::recv(conn_.fd, data + size - want, want, MSG_DONTWAIT);
      return size - want + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return false;  // nothing more yet, or the connection ended (whoever reads next finds out)
  }
  return true;
}

bool ConnectionStream::TakeBody(std::string& out) {
  if (head_left_ != 0 || body_left_ == 0 || body_bytes_ != 0 || conn_.buffer.size() - pos_ < body_left_) return false;
  if (conn_.buffer.size() - pos_ == body_left_) {
    // Nothing of a next request follows: the buffer becomes the body, without a copy.
    conn_.buffer.erase(0, pos_);
    out = std::move(conn_.buffer);
    conn_.buffer = std::string();
  } else {
    out.assign(conn_.buffer, pos_, body_left_);
    conn_.buffer.erase(0, pos_ + body_left_);
  }
  pos_ = 0;
  body_bytes_ = body_left_;
  body_left_ = 0;
  return true;
}

void ConnectionStream::PutOff() { put_off_ = true; }

void ConnectionStream::Rewind() {
  ReleaseWait();
  put_off_ = false;
  pos_ = 0;
  head_left_ = 0;
  body_left_ = 0;
  body_bytes_ = 0;
}

std::chrono::milliseconds ConnectionStream::WaitAllowed() const {
  if (min_body_rate_ == 0) return read_timeout_;
  // The body's share grows with what came of it: a client sending at the rate or faster never runs
  // out of time, one that trickles does, however often each of its bytes comes.
  const auto body_share = std::chrono::nanoseconds(
      static_cast<std::int64_t>(body_bytes_ / min_body_rate_) * 1'000'000'000 +
      static_cast<std::int64_t>(body_bytes_ % min_body_rate_) * 1'000'000'000 / static_cast<std::int64_t>(min_body_rate_));
  const auto deadline = conn_.request_start + read_timeout_ + body_share;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::min(left, read_timeout_);
}

bool ConnectionStream::Fill() {
  if (pos_ == conn_.buffer.size()) {
    conn_.buffer.clear();
    pos_ = 0;
  }
  // A read that would wait for the client holds a place among the body waits from now on.
  using connection_stream_internal::AwaitFor;
  using connection_stream_internal::kNoStopFd;
  if (!waiting_ && AwaitFor(conn_.fd, POLLIN, 0, kNoStopFd) == connection_stream_internal::Wait::kTimeout) {
    if (!waits_.TryAcquire()) {
      busy_ = true;
      return false;
    }
    waiting_ = true;
  }
  char buf[16384];
  while (true) {
    const std::chrono::milliseconds wait = WaitAllowed();
    if (wait.count() <= 0) {
      timed_out_ = true;
      return false;
    }
    switch (connection_stream_internal::AwaitFor(conn_.fd, POLLIN, static_cast<int>(wait.count()), stop_fd_)) {
      case connection_stream_internal::Wait::kReady:
        break;
      case connection_stream_internal::Wait::kTimeout:
        timed_out_ = true;
        return false;
      case connection_stream_internal::Wait::kFailed:
        return false;
    }
    const ssize_t n = ::recv(conn_.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      conn_.buffer.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return false;  // the end of the connection, or an error
  }
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  std::size_t* left = &head_left_;
  if (head_left_ == 0) {
    if (body_left_ == 0) {
      if (!over_is_error_) return 0;  // the end of what this request may read
      over_limit_ = true;
      return -1;
    }
    left = &body_left_;
  }
  if (pos_ == conn_.buffer.size() && !Fill()) {
    failed_ = true;
    return -1;
  }
  const std::size_t n = std::min({size, conn_.buffer.size() - pos_, *left});
  std::memcpy(ptr, conn_.buffer.data() + pos_, n);
  pos_ += n;
  *left -= n;
  if (left == &body_left_) body_bytes_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (put_off_) return static_cast<ssize_t>(size);
  if (skip_continue_) {
    // The library answers "Expect: 100-continue" on each try of the request; the client had it on
    // the first.
    skip_continue_ = false;
    if (std::string_view(ptr, size).starts_with("HTTP/1.1 100 ")) return static_cast<ssize_t>(size);
  }
  if (hold_head_ && connection_stream_internal::IsFinalHead(std::string_view(ptr, size))) {
    hold_head_ = false;
    held_.assign(ptr, size);
    return static_cast<ssize_t>(size);
  }
  if (!held_.empty()) {
    // What follows a held head goes with it when it is short; a long body goes on its own after it.
    std::string out = std::move(held_);
    held_.clear();
    if (size <= connection_stream_internal::kHeldBytes) {
      out.append(ptr, size);
      return Send(out.data(), out.size()) ? static_cast<ssize_t>(size) : -1;
    }
    if (!Send(out.data(), out.size())) return -1;
  }
  return Send(ptr, size) ? static_cast<ssize_t>(size) : -1;
}

bool ConnectionStream::Flush() {
  hold_head_ = false;
  if (held_.empty()) return true;
  std::string out = std::move(held_);
  held_.clear();
  return Send(out.data(), out.size());
}

bool ConnectionStream::Send(const char* ptr, std::size_t size) {
  // What is held goes first; what the socket does not take of it, the rest follows.
  if (!WriteHeld(/*wait=*/keep_thread_)) return false;
  std::size_t sent = 0;
  while (sent < size && conn_.Unsent() == 0) {
    const ssize_t n = ::send(conn_.fd, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A streamed answer's body runs on this thread: it waits for room, as long as its client
      // takes some of what waits for it.
      if (keep_thread_) {
        if (connection_stream_internal::AwaitRoom(conn_.fd, stall_timeout_, stop_fd_)) continue;
        return false;
      }
      break;
    }
    return false;
  }
  if (sent == size) return true;
  // The socket has no room for the rest: it is held for the hub to write as the socket takes it,
  // and the thread never waits for the client.
  if (!hub_.HoldAnswer(conn_, size - sent)) return false;
  if (conn_.unsent_from != 0) {
    conn_.unsent.erase(0, conn_.unsent_from);
    conn_.unsent_from = 0;
  }
  conn_.unsent.append(ptr + sent, size - sent);
  return true;
}

bool ConnectionStream::WriteHeld(bool wait) {
  std::size_t wrote = 0;
  bool ok = true;
  while (conn_.Unsent() != 0) {
    const ssize_t n = ::send(conn_.fd, conn_.unsent.data() + conn_.unsent_from, conn_.Unsent(),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      conn_.unsent_from += static_cast<std::size_t>(n);
      wrote += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait && connection_stream_internal::AwaitRoom(conn_.fd, stall_timeout_, stop_fd_)) continue;
      ok = !wait;
      break;
    }
    ok = false;
    break;
  }
  if (wrote != 0) hub_.ReleaseAnswer(conn_, wrote);
  if (conn_.Unsent() == 0) {
    conn_.unsent.clear();
    conn_.unsent_from = 0;
  }
  return ok;
}

bool ConnectionStream::is_readable() const {
  return pos_ < conn_.buffer.size() ||
         connection_stream_internal::AwaitFor(conn_.fd, POLLIN, static_cast<int>(read_timeout_.count()), stop_fd_) ==
             connection_stream_internal::Wait::kReady;
}

bool ConnectionStream::is_writable() const {
  // A write the socket has no room for is held for the hub, unless the answer is streamed.
  return !keep_thread_ || connection_stream_internal::AwaitRoom(conn_.fd, stall_timeout_, stop_fd_);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = conn_.remote_ip;
  port = conn_.remote_port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = conn_.local_ip;
  port = conn_.local_port;
}

}  // namespace norva::httpserver
