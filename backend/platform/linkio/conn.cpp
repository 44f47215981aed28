#include "backend/platform/linkio/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/base/context.h"
#include "common/platform/base/strings.h"
#include "common/platform/pipepath/pipepath.h"

namespace norva::linkio {

namespace conn {

// How long the live check of a pipe's socket waits for an answer before it counts the socket as served.
constexpr std::chrono::milliseconds kPipeProbeBound{500};

// A blocked read, write or accept looks at its deadline and at Close at least this often.
constexpr std::chrono::milliseconds kPollSlice{10};

Error Errno(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// Milliseconds to wait in one poll: a slice, less when the deadline is nearer, 0 once it passed.
int SliceTimeout(const Deadline& deadline) {
  if (!deadline) return static_cast<int>(kPollSlice.count());
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min(left, kPollSlice).count());
}

// Waits until the descriptor is ready or the slice passes; 1 when ready, 0 when not yet.
Result<int> PollOnce(int fd, short events, int timeout) {
  pollfd p{fd, events, 0};
  int rc = ::poll(&p, 1, timeout);
  if (rc < 0) {
    if (errno == EINTR) return 0;
    return Fail(Errno("poll", errno));
  }
  return rc > 0 ? 1 : 0;
}

void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

Result<std::unique_ptr<Conn>> ConnectFD(int family, const sockaddr* addr, socklen_t len, Clock::time_point deadline) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket", errno));
  auto c = std::make_unique<SocketConn>(fd);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(Errno("connect", errno));
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail(kErrTimeout);
      NORVA_TRY(int ready, PollOnce(fd, POLLOUT, static_cast<int>(left)));
      if (ready == 0) continue;
      int err = 0;
      socklen_t err_len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len);
      if (err != 0) return Fail(Errno("connect", err));
      break;
    }
  }
  if (family != AF_UNIX) SetNoDelay(fd);
  return std::unique_ptr<Conn>(std::move(c));
}

// A listening socket; connections are accepted as non-blocking SocketConns.
class SocketListener final : public Listener {
 public:
  SocketListener(int fd, std::string addr, std::string socket_path, bool check_peer, dev_t dev = 0, ino_t ino = 0)
      : fd_(fd),
        addr_(std::move(addr)),
        socket_path_(std::move(socket_path)),
        check_peer_(check_peer),
        socket_dev_(dev),
        socket_ino_(ino) {}
  ~SocketListener() override {
    Close();
    ::close(fd_);
  }

  Result<std::unique_ptr<Conn>> Accept() override { return AcceptUntil(nullptr); }

  Result<std::unique_ptr<Conn>> AcceptUntil(const std::function<bool()>& stop) override {
    for (;;) {
      if (closed_.load() || (stop && stop())) return Fail(kErrClosed);
      NORVA_TRY(int ready, PollOnce(fd_, POLLIN, static_cast<int>(kPollSlice.count())));
      if (closed_.load() || (stop && stop())) return Fail(kErrClosed);
      if (ready == 0) continue;
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
        return Fail(Errno("accept", errno));
      }
      if (check_peer_) {
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            !PeerAllowed(cred.uid, ::geteuid())) {
          ::close(fd);
          continue;  // a peer of another user: closed, as the pipe's access list would refuse it
        }
        return std::unique_ptr<Conn>(std::make_unique<SocketConn>(fd, static_cast<int>(cred.pid)));
      }
      SetNoDelay(fd);
      return std::unique_ptr<Conn>(std::make_unique<SocketConn>(fd));
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (socket_path_.empty()) return;
    // Only the socket this listener made: another process may have put its own at the path since.
    struct stat st{};
    if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_dev_ &&
        st.st_ino == socket_ino_) {
      ::unlink(socket_path_.c_str());
    }
  }

  std::string Addr() const override { return addr_; }

 private:
  const int fd_;
  const std::string addr_;
  const std::string socket_path_;
  const bool check_peer_;
  const dev_t socket_dev_;
  const ino_t socket_ino_;
  std::atomic<bool> closed_{false};
};

}  // namespace conn

bool PeerAllowed(unsigned peer_uid, unsigned self_uid) { return peer_uid == self_uid || peer_uid == 0; }

SocketConn::~SocketConn() { ::close(fd_); }

void SocketConn::SetReadDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  read_deadline_ = deadline;
}

void SocketConn::SetWriteDeadline(Deadline deadline) {
  std::lock_guard lock(mu_);
  write_deadline_ = deadline;
}

void SocketConn::Close() {
  // shutdown wakes the peer; the descriptor itself is closed only when the connection is destroyed,
  // so it cannot be reused while another thread still holds it.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Status SocketConn::WaitReady(short events, Deadline SocketConn::*which) {
  for (;;) {
    if (closed_.load()) return Fail(kErrClosed);
    Deadline deadline;
    {
      std::lock_guard lock(mu_);
      deadline = this->*which;
    }
    if (deadline && Clock::now() >= *deadline) return Fail(kErrTimeout);
    NORVA_TRY(int ready, conn::PollOnce(fd_, events, conn::SliceTimeout(deadline)));
    if (closed_.load()) return Fail(kErrClosed);
    if (ready) return Ok();
  }
}

Status SocketConn::ReadFull(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t rc = ::recv(fd_, buf + got, n - got, 0);
    if (rc > 0) {
      got += static_cast<std::size_t>(rc);
      continue;
    }
    if (rc == 0) {
      if (closed_.load()) return Fail(kErrClosed);
      return Fail(got == 0 ? kErrEOF : kErrUnexpectedEOF);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      NORVA_TRY_VOID(WaitReady(POLLIN, &SocketConn::read_deadline_));
      continue;
    }
    if (closed_.load()) return Fail(kErrClosed);
    return Fail(conn::Errno("read", errno));
  }
  return Ok();
}

Status SocketConn::Write(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t rc = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (rc >= 0) {
      sent += static_cast<std::size_t>(rc);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      NORVA_TRY_VOID(WaitReady(POLLOUT, &SocketConn::write_deadline_));
      continue;
    }
    if (closed_.load()) return Fail(kErrClosed);
    return Fail(conn::Errno("write", errno));
  }
  return Ok();
}

Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> ConnPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    return Fail(conn::Errno("socketpair", errno));
  }
  return std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>(std::make_unique<SocketConn>(fds[0]),
                                                                 std::make_unique<SocketConn>(fds[1]));
}

Result<std::unique_ptr<Conn>> DialTCP(std::string_view address, Clock::duration timeout, netresolve::HostLookup& lookup) {
  const auto deadline = Clock::now() + timeout;
  NORVA_TRY(netresolve::HostPort hp, netresolve::SplitHostPort(address));
  if (hp.Host.empty()) hp.Host = "127.0.0.1";
  // A host name is looked up within the dial's own bound.
  Result<std::vector<netresolve::Address>> found = lookup.Lookup(Context::Background(), hp.Host, deadline);
  if (!found) return Fail(Wrap(fmt::format("lookup {}", hp.Host), found.error()));
  std::optional<Error> last;
  for (netresolve::Address& a : *found) {
    a.SetPort(hp.Port);
    auto c = conn::ConnectFD(a.family(), a.data(), a.size, deadline);
    if (c) return c;
    last = c.error();
  }
  return Fail(last.value_or(Error::New("no address")));
}

Result<std::unique_ptr<Conn>> DialPipe(std::string_view pipe_name, Clock::duration timeout) {
  // The folder is checked as the listening side checks it, before anything is sent there.
  NORVA_TRY(std::string path, pipepath::DialSocketPath(pipe_name));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Error::New("socket path is too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return conn::ConnectFD(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr), Clock::now() + timeout);
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address, netresolve::HostLookup& lookup) {
  NORVA_TRY(netresolve::HostPort hp, netresolve::SplitHostPort(address));
  std::vector<netresolve::Address> found;
  if (hp.Host.empty()) {
    // Every address: IPv4's first, then IPv6's.
    for (const char* any : {"0.0.0.0", "::"}) found.push_back(*netresolve::ParseNumeric(any));
  } else {
    Result<std::vector<netresolve::Address>> looked_up =
        lookup.Lookup(Context::Background(), hp.Host, Clock::now() + kListenLookupLimit);
    if (!looked_up) return Fail(Wrap(fmt::format("listen tcp {}", address), looked_up.error()));
    found = std::move(*looked_up);
  }
  std::optional<Error> last;
  for (netresolve::Address& a : found) {
    a.SetPort(hp.Port);
    int fd = ::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = conn::Errno("socket", errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, a.data(), a.size) != 0 || ::listen(fd, 16) != 0) {
      last = Errorf("listen tcp {}: {}", address, std::strerror(errno));
      ::close(fd);
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    char host[NI_MAXHOST] = {0};
    char port[NI_MAXSERV] = {0};
    ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, host, sizeof(host), port, sizeof(port),
                  NI_NUMERICHOST | NI_NUMERICSERV);
    std::string shown = bound.ss_family == AF_INET6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    return std::unique_ptr<Listener>(std::make_unique<conn::SocketListener>(fd, std::move(shown), "", false));
  }
  return Fail(last.value_or(Errorf("listen tcp {}: no address", address)));
}

Status EnsurePipeFree(std::string_view pipe_name) {
  NORVA_TRY(std::string path, pipepath::SocketPath(pipe_name));
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return Ok();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return Fail(conn::Errno("socket", errno));
  struct CloseProbe {
    int fd;
    ~CloseProbe() { ::close(fd); }
  } close_probe{probe};
  const Status in_use = Fail(Wrap(fmt::format("listen pipe {}", pipe_name), Error(kErrPipeInUse)));
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return in_use;
  const int err = errno;
  // A full backlog answers EAGAIN at once: somebody listens there, only too busy to take more.
  if (err == EAGAIN || err == EWOULDBLOCK) return in_use;
  if (err != EINPROGRESS) return Ok();  // refused or gone: nobody serves the socket any more
  const auto deadline = Clock::now() + conn::kPipeProbeBound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return in_use;  // no answer within the bound: taken as served, never waited on
    NORVA_TRY(int ready, conn::PollOnce(probe, POLLOUT, static_cast<int>(left)));
    if (ready == 0) continue;
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(probe, SOL_SOCKET, SO_ERROR, &so_error, &len);
    return so_error == 0 ? in_use : Ok();
  }
}

PipeClaim::~PipeClaim() {
  // The file goes while it is still locked, and only while the path still names it: a claim that
  // opened it meanwhile finds, once it holds the lock, that the path no longer names its file, and
  // starts again on the path's new file.
  struct stat held{};
  struct stat named{};
  if (::fstat(fd_, &held) == 0 && ::lstat(lock_path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    ::unlink(lock_path_.c_str());
  }
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Result<std::unique_ptr<PipeClaim>> ClaimPipe(std::string_view pipe_name) {
  NORVA_TRY(std::string path, pipepath::PrepareSocketPath(pipe_name));
  const std::string lock_path = path + ".lock";
  // A holder removes its lock file as it lets go (PipeClaim's destructor): the lock taken here counts
  // only while the path still names the file locked, else the file was removed between the open and
  // the lock, and the claim starts again on the path's current file. Each new round needs a holder
  // that let go meanwhile, so a few rounds are enough.
  constexpr int kRounds = 64;
  for (int round = 0; round < kRounds; ++round) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(Errorf("claim pipe {}: {}", pipe_name, std::strerror(errno)));
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return Fail(Wrap(fmt::format("listen pipe {}", pipe_name), Error(kErrPipeInUse)));
      return Fail(Errorf("claim pipe {}: {}", pipe_name, std::strerror(err)));
    }
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) != 0 || ::lstat(lock_path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      ::flock(fd, LOCK_UN);
      ::close(fd);
      continue;
    }
    auto claim = std::make_unique<PipeClaim>(fd, lock_path);
    // A process that serves the socket without a claim of its own still owns it.
    NORVA_TRY_VOID(EnsurePipeFree(pipe_name));
    return claim;
  }
  return Fail(Wrap(fmt::format("listen pipe {}", pipe_name), Error(kErrPipeInUse)));
}

Result<std::unique_ptr<Listener>> ListenPipe(std::string_view pipe_name) {
  NORVA_TRY(std::string path, pipepath::PrepareSocketPath(pipe_name));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail(Error::New("socket path is too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(conn::Errno("socket", errno));
  // A socket file that a live process still serves belongs to it (another back-end of this user): the
  // pipe is refused, never taken over. One nobody answers on was left by a process that ended.
  if (Status free = EnsurePipeFree(pipe_name); !free) {
    ::close(fd);
    return Fail(free.error());
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // The folder admits nobody else, so the socket is owner-only from its creation on; it is narrowed
  // to 0600 besides, before anyone can be listened for.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("listen pipe {}: {}", pipe_name, std::strerror(err)));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errorf("listen pipe {}: {}", pipe_name, std::strerror(err)));
  }
  if (::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(Errorf("listen pipe {}: {}", pipe_name, std::strerror(err)));
  }
  // The socket file as made here: closing removes it only while it is still this one.
  struct stat made{};
  ::lstat(path.c_str(), &made);
  return std::unique_ptr<Listener>(
      std::make_unique<conn::SocketListener>(fd, std::string(pipe_name), path, true, made.st_dev, made.st_ino));
}

}  // namespace norva::linkio
