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

// Waits until the socket has the events (or a hang-up), the time is up, or the socket fails.
Wait AwaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Wait::kTimeout;
    const bool ready = n > 0 && (p.revents & (events | POLLHUP)) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
    return ready ? Wait::kReady : Wait::kFailed;
  }
}

// Waits until the socket has room to send, while its peer takes some of what waits in it at least
// once every limit: false when it took nothing for that long or the socket failed. The socket
// tells no event for a peer taking a little, so it is looked at every slice.
bool AwaitRoom(int fd, std::chrono::milliseconds limit) {
  TakeWatch watch(fd, limit);
  const int slice_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(limit.count() / 8, 10, 1000));
  while (true) {
    switch (AwaitFor(fd, POLLOUT, slice_ms)) {
      case Wait::kReady:
        return true;
      case Wait::kFailed:
        return false;
      case Wait::kTimeout:
        break;
    }
    if (!watch.Taking()) return false;
  }
}

// Waits until the socket has the events (or a hang-up or error); false on time-out or failure.
bool Await(int fd, short events, int timeout_ms) { return AwaitFor(fd, events, timeout_ms) == Wait::kReady; }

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
                                   BodyWaits& waits, ConnectionHub& hub)
    : conn_(conn),
      read_timeout_(read_timeout),
      min_body_rate_(min_body_rate),
      stall_timeout_(stall_timeout),
      waits_(waits),
      hub_(hub) {}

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
  answer_bytes_ = 0;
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
  conn_.last_answer = answer_bytes_;
  conn_.buffer.erase(0, pos_);
  pos_ = 0;
  head_left_ = 0;
  body_left_ = 0;
  conn_.head_size = 0;
  conn_.scanned = 0;
}

bool ConnectionStream::BodyArrived() {
  char buf[16384];
  while (conn_.buffer.size() - pos_ < body_left_) {
    const std::size_t want = std::min(sizeof(buf), body_left_ - (conn_.buffer.size() - pos_));
    const ssize_t n = ::recv(conn_.fd, buf, want, MSG_DONTWAIT);
    if (n > 0) {
      conn_.buffer.append(buf, static_cast<std::size_t>(n));
      continue;
    }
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
  if (!waiting_ &&
      connection_stream_internal::AwaitFor(conn_.fd, POLLIN, 0) == connection_stream_internal::Wait::kTimeout) {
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
    switch (connection_stream_internal::AwaitFor(conn_.fd, POLLIN, static_cast<int>(wait.count()))) {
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
  answer_bytes_ += size;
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
  // Once some of the answer is held, the rest follows it.
  if (!conn_.unsent.empty()) {
    if (hub_.HoldAnswer(conn_, size)) {
      conn_.unsent.append(ptr, size);
      return true;
    }
    if (!FlushHeld()) return false;
  }
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(conn_.fd, ptr + sent, size - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The client has not made room for the rest yet: the hub writes it as it does, and the thread
      // is free for others.
      if (!keep_thread_ && hub_.HoldAnswer(conn_, size - sent)) {
        conn_.unsent.append(ptr + sent, size - sent);
        return true;
      }
      // A client that takes nothing of the answer for the stall time is gone as far as the server
      // is concerned: the write fails, the connection closes (reset, what waits for it dropped) and
      // its thread is free for others. A long answer waits as long as its client keeps taking some
      // of it, however slowly.
      if (connection_stream_internal::AwaitRoom(conn_.fd, stall_timeout_)) continue;
    }
    return false;
  }
  return true;
}

bool ConnectionStream::FlushHeld() {
  std::size_t sent = 0;
  while (sent < conn_.unsent.size()) {
    const ssize_t n = ::send(conn_.fd, conn_.unsent.data() + sent, conn_.unsent.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
        connection_stream_internal::AwaitRoom(conn_.fd, stall_timeout_)) {
      continue;
    }
    return false;
  }
  conn_.unsent = std::string();
  hub_.ReleaseAnswer(conn_);
  return true;
}

bool ConnectionStream::is_readable() const {
  return pos_ < conn_.buffer.size() ||
         connection_stream_internal::Await(conn_.fd, POLLIN, static_cast<int>(read_timeout_.count()));
}

bool ConnectionStream::is_writable() const {
  // A write the socket has no room for is held for the hub, unless the answer is streamed.
  return !keep_thread_ || connection_stream_internal::AwaitRoom(conn_.fd, stall_timeout_);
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
