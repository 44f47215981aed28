#pragma once
// For tests: a TCP listener on 127.0.0.1 standing in for a network printer, and what it receives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace norva::receipt::escpos::testsupport {

class LoopbackPrinter {
 public:
  // On the given port, or on a free one for 0; bound() tells whether the port could be taken.
  explicit LoopbackPrinter(int backlog = 8, int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, backlog) == 0;
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPrinter() { ::close(fd_); }
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  bool bound() const { return bound_; }

  // Accepts one connection and reads it to its end, waiting at most the timeout for each step.
  std::string AcceptAndReadAll(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "<no connection>";
    const int conn = ::accept(fd_, nullptr, nullptr);
    std::string got;
    char buf[65536];
    for (pollfd q{conn, POLLIN, 0}; ::poll(&q, 1, static_cast<int>(timeout.count())) > 0;) {
      const ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(conn);
    return got;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool bound_ = false;
};

}  // namespace norva::receipt::escpos::testsupport
