// What a client has taken of the bytes sent to it, as the kernel tells it. Kept apart from the rest
// of the server: the kernel's own TCP header, which has the fields read here, cannot share a file
// with the C library's, which the HTTP library brings in.
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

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
    : fd_(fd), limit_(limit), seen_(Look(fd)), low_(seen_), last_(std::chrono::steady_clock::now()) {}

TakeWatch::Progress TakeWatch::Look(int fd) {
  Progress now;
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
      len >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) {
    now.acked = info.tcpi_bytes_acked;
    now.window = info.tcpi_snd_wnd;
    now.info = true;
    // Written and not acknowledged: not sent yet, and sent once (a retransmission counts again in
    // what was sent) beyond what was acknowledged.
    const std::uint64_t sent = info.tcpi_bytes_sent - info.tcpi_bytes_retrans;
    now.waiting = info.tcpi_notsent_bytes + (sent > now.acked ? sent - now.acked : 0);
    return now;
  }
  // A kernel that tells neither: the bytes waiting falling is what the client takes.
  now.waiting = Unacknowledged(fd);
  return now;
}

std::size_t TakeWatch::Untaken(const Progress& seen, std::uint32_t& peak_window) {
  if (!seen.info) return seen.waiting;
  peak_window = std::max(peak_window, seen.window);
  return seen.waiting + (peak_window - seen.window);
}

std::size_t TakeWatch::Untaken(std::uint32_t& peak_window) const { return Untaken(seen_, peak_window); }

std::size_t TakeWatch::UntakenNow(int fd, std::uint32_t& peak_window) { return Untaken(Look(fd), peak_window); }

bool TakenEnough(Connection& conn, std::size_t served_ahead) {
  const std::size_t ahead = std::max(conn.ahead, kAnswersAhead);
  return served_ahead <= ahead && TakeWatch::UntakenNow(conn.fd, conn.peak_window) <= conn.last_answer + ahead;
}

void ProbeWindow(Connection& conn, bool on, std::chrono::milliseconds limit) {
  if (conn.probed == on) return;
  conn.probed = on;
  const int yes = on ? 1 : 0;
  if (on) {
    // A second apart, the fewest the kernel allows; a client that answers none for the stall time
    // is gone.
    const int second = 1;
    const int count = static_cast<int>(std::clamp<std::int64_t>(limit.count() / 1000, 1, 127));
    (void)::setsockopt(conn.fd, IPPROTO_TCP, TCP_KEEPIDLE, &second, sizeof(second));
    (void)::setsockopt(conn.fd, IPPROTO_TCP, TCP_KEEPINTVL, &second, sizeof(second));
    (void)::setsockopt(conn.fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  }
  (void)::setsockopt(conn.fd, SOL_SOCKET, SO_KEEPALIVE, &yes, sizeof(yes));
}

bool TakeWatch::Taking() {
  const Progress now = Look(fd_);
  // What it took since it last took: a client whose kernel squeezes a few more bytes into a full
  // buffer now and then, without its client reading, takes less than any reader does.
  low_.window = std::min(low_.window, now.window);
  low_.waiting = std::max(low_.waiting, now.waiting);
  const bool took = now.info ? now.acked >= low_.acked + kTakenAtLeast || now.window >= low_.window + kTakenAtLeast
                             : now.waiting + kTakenAtLeast <= low_.waiting;
  if (took) low_ = now;
  seen_ = now;
  const auto at = std::chrono::steady_clock::now();
  if (took) last_ = at;
  return at - last_ < limit_;
}

}  // namespace norva::httpserver
