#pragma once
// A listening back-end for program tests: accepts connections on a Unix socket or on 127.0.0.1, and
// hands each accepted connection to the test.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "adapter/transport/conn.h"

namespace norva::adapter::testing {

class Listener {
 public:
  // On a Unix socket path (its folder must exist), removed again with the listener.
  static Listener Unix(const std::string& path) {
    Listener l;
    l.path_ = path;
    l.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    l.ok_ = ::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(l.fd_, 8) == 0;
    return l;
  }
  // On 127.0.0.1 and a free port.
  static Listener TCP() {
    Listener l;
    l.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.ok_ = ::bind(l.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(l.fd_, 8) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    l.port_ = ntohs(addr.sin_port);
    return l;
  }
  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_), ok_(o.ok_), path_(std::move(o.path_)) {
    o.fd_ = -1;
    o.path_.clear();
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
    if (ok_ && !path_.empty()) ::unlink(path_.c_str());
  }

  bool ok() const { return ok_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The next connection; null when none comes within the time.
  std::unique_ptr<transport::SocketConn> Accept(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return nullptr;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return nullptr;
    // A back-end answers each frame at once, as the adapter's own side does: without this, a small
    // frame written in two parts waits for the peer's delayed acknowledgement (about 40 ms).
    if (port_ != 0) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return std::make_unique<transport::SocketConn>(c);
  }

 private:
  Listener() = default;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::string path_;  // of a Unix socket
};

}  // namespace norva::adapter::testing
