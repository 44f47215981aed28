// What a client has taken of the bytes sent to it, as the kernel tells it. Kept apart from the rest
// of the server: the kernel's own TCP header, which has the fields read here, cannot share a file
// with the C library's, which the HTTP library brings in.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

#include "backend/platform/httpserver/connections.h"

namespace norva::httpserver {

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

TakeWatch::TakeWatch(int fd, std::chrono::milliseconds limit)
    : fd_(fd), limit_(limit), seen_(Look(fd)), last_(std::chrono::steady_clock::now()) {}

TakeWatch::Progress TakeWatch::Look(int fd) {
  Progress now;
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) {
    now.acked = info.tcpi_bytes_acked;
    now.window = info.tcpi_snd_wnd;
    now.info = true;
    return now;
  }
  // A kernel that tells neither: the bytes waiting falling is what the client takes.
  now.waiting = Unacknowledged(fd);
  return now;
}

bool TakeWatch::Taking() {
  const Progress now = Look(fd_);
  const bool took = now.info ? now.acked > seen_.acked || now.window > seen_.window : now.waiting < seen_.waiting;
  seen_ = now;
  const auto at = std::chrono::steady_clock::now();
  if (took) last_ = at;
  return at - last_ < limit_;
}

}  // namespace norva::httpserver
