/*
 * Dials the back-end over TCP or a Unix-domain socket and moves bytes over the connected socket. A
 * dial fixes one absolute deadline, then ConnectFD starts a non-blocking connect and AwaitConnect
 * sees it through. Afterwards ReadFull and Write loop over WaitReady, the one place where a
 * transfer waits and where the deadline and a Close from another thread are noticed. The closed
 * flag and the deadline are shared between threads; the descriptor stays open until the connection
 * is destroyed.
 */
#include "adapter/transport/conn.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/pipepath/pipepath.h"

namespace norva::adapter::transport {

namespace conn_impl {

using Clock = std::chrono::steady_clock;

Error Errno(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// Milliseconds to wait in poll for the deadline: -1 without one, 0 once it has passed.
int PollTimeout(const Conn::Deadline& deadline) {
  if (!deadline) return -1;
  // Rounding up keeps a wait of 0.3 ms from becoming 0, which would count as already passed; it
  // becomes 1.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap, about 11.5 days, keeps the value within an int. WaitReady loops when a capped wait
  // ends before the deadline.
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

// The earlier of now + timeout and the context's deadline.
Clock::time_point DialDeadline(const Context& ctx, Clock::duration timeout) {
  if (timeout <= Clock::duration::zero()) timeout = std::chrono::seconds(10);
  auto deadline = Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  return deadline;
}

// Finishes a non-blocking connect within the deadline, looking at the context every 50 ms.
Status AwaitConnect(const Context& ctx, int fd, Clock::time_point deadline) {
  for (;;) {
    // The context is looked at before the time, so a cancelled dial reports the context's own
    // error.
    if (ctx.Done()) return Fail(*ctx.Err());
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail(kErrTimeout);
    pollfd p{fd, POLLOUT, 0};
    // Poll knows nothing of the context, so the wait is cut into slices: with 120 ms left it waits
    // 50, 50 and then about 20.
    int rc = ::poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
    if (rc < 0 && errno != EINTR) return Fail(Errno("poll", errno));
    if (rc > 0) {
      // A socket turns writable when the connect has failed as well as when it has succeeded;
      // SO_ERROR tells which.
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Fail(Errno("connect", err));
      return Ok();
    }
  }
}

Result<std::unique_ptr<Conn>> ConnectFD(const Context& ctx, int family, const sockaddr* addr, socklen_t len,
                                        Clock::time_point deadline) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket", errno));
  // The connection owns the descriptor from here on, so every failing return below closes it.
  auto conn = std::make_unique<SocketConn>(fd);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(Errno("connect", errno));
    NORVA_TRY_VOID(AwaitConnect(ctx, fd, deadline));
  }
  // Small frames go out at once instead of waiting for earlier ones to be acknowledged. The option
  // belongs to TCP, and the connection works without it, so its result is not looked at.
  if (family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace conn_impl

// No thread may still be in a read or write here: once closed, the number can be given to another
// file.
SocketConn::~SocketConn() { ::close(fd_); }

// Takes effect at the next wait; a thread already in poll keeps the time-out it worked out before.
Status SocketConn::SetDeadline(Deadline deadline) {
  std::lock_guard lock(deadline_mu_);
  deadline_ = deadline;
  return Ok();
}

// The flag is set before the shutdown, so a thread woken by it finds the flag and reports
// kErrClosed, not an end of stream.
Status SocketConn::Close() {
  // shutdown wakes a read or write blocked in another thread; the descriptor itself is closed only
  // when the connection is destroyed, so it cannot be reused while that thread still holds it.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  return Ok();
}

Status SocketConn::WaitReady(short events) {
  for (;;) {
    if (closed_.load()) return Fail(kErrClosed);
    Deadline deadline;
    {
      std::lock_guard lock(deadline_mu_);
      deadline = deadline_;
    }
    const int timeout = conn_impl::PollTimeout(deadline);
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0) {
      // The remaining time is worked out again from the absolute deadline, so repeated signals
      // cannot stretch the wait.
      if (errno == EINTR) continue;
      return Fail(conn_impl::Errno("poll", errno));
    }
    if (closed_.load()) return Fail(kErrClosed);
    // Error and hang-up events count as ready too; the recv or send that follows reports what
    // happened.
    if (rc > 0) return Ok();
    // A passed deadline still polls once, with 0, so bytes that have already arrived are
    // delivered.
    if (timeout == 0 || (deadline && conn_impl::Clock::now() >= *deadline)) return Fail(kErrTimeout);
  }
}

// Fills exactly n bytes or fails. After a failure the bytes already taken are gone from the
// stream, so reading cannot resume at a frame boundary.
Status SocketConn::ReadFull(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    NORVA_TRY_VOID(WaitReady(POLLIN));
    ssize_t rc = ::recv(fd_, buf + got, n - got, 0);
    if (rc > 0) {
      got += static_cast<std::size_t>(rc);
      continue;
    }
    if (rc == 0) {
      if (closed_.load()) return Fail(kErrClosed);
      // With 4 bytes wanted, an end after 0 is a clean EOF between reads; an end after 2 is an
      // unexpected one.
      return Fail(got == 0 ? protocol::kErrEOF : protocol::kErrUnexpectedEOF);
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (closed_.load()) return Fail(kErrClosed);
    return Fail(conn_impl::Errno("read", errno));
  }
  return Ok();
}

// Sends in as many pieces as the socket takes. A failure can leave a part already sent, and two
// threads writing at once could mix their pieces.
Status SocketConn::Write(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    NORVA_TRY_VOID(WaitReady(POLLOUT));
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the process; this way it is an ordinary error.
    ssize_t rc = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (rc >= 0) {
      sent += static_cast<std::size_t>(rc);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (closed_.load()) return Fail(kErrClosed);
    return Fail(conn_impl::Errno("write", errno));
  }
  return Ok();
}

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address, Context::Clock::duration timeout,
                                      netresolve::HostLookup& lookup) {
  // Fixed before the lookup and shared by every attempt: of 2 s, a lookup of 1.5 s leaves 0.5 s
  // for all addresses together.
  const auto deadline = conn_impl::DialDeadline(ctx, timeout);
  NORVA_TRY(netresolve::HostPort hp, netresolve::SplitHostPort(address));
  if (hp.Host.empty()) hp.Host = "127.0.0.1";
  // A host name is looked up within the dial's own bound.
  Result<std::vector<netresolve::Address>> found = lookup.Lookup(ctx, hp.Host, deadline);
  if (!found) return Fail(Wrap(fmt::format("lookup {}", hp.Host), found.error()));
  std::optional<Error> last;
  // Addresses are tried in the order found and the first connection wins; if none succeeds, the
  // last attempt's error is returned.
  for (netresolve::Address& a : *found) {
    a.SetPort(hp.Port);
    auto conn = conn_impl::ConnectFD(ctx, a.family(), a.data(), a.size, deadline);
    if (conn) return conn;
    last = conn.error();
  }
  // The fallback text appears only when the lookup succeeded with an empty list.
  return Fail(last.value_or(Error::New("no address")));
}

Result<std::unique_ptr<Conn>> DialUnix(const Context& ctx, const std::string& path, Context::Clock::duration timeout) {
  const auto deadline = conn_impl::DialDeadline(ctx, timeout);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The limit keeps one byte for the terminating zero, which the zeroed structure supplies: a
  // field of 108 bytes takes a path of at most 107.
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Error::New("socket path is too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return conn_impl::ConnectFD(ctx, AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), deadline);
}

Result<std::unique_ptr<Conn>> DialNamedPipe(const Context& ctx, std::string_view pipe_name,
                                            Context::Clock::duration timeout) {
  // The folder is checked before anything is sent: a socket in a folder another account made (the
  // short folder in /tmp, made first by someone else) could be anyone's, and the hello carries the
  // token.
  NORVA_TRY(std::string path, pipepath::DialSocketPath(pipe_name));
  // The time-out starts here, after the folder check.
  return DialUnix(ctx, path, timeout);
}

}  // namespace norva::adapter::transport
