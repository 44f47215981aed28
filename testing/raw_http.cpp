/*
 * Opens plain TCP connections to the loopback address, sends chosen bytes on them and reads what
 * comes back, each read loop held to one deadline fixed at its start. The single-connection
 * helpers hand a raw descriptor to the caller, who must close it. The two client classes own many
 * descriptors instead: the constructor dials, Run drives them all from one thread, alternating
 * timed one-byte sends with a poll for answers and closes, and the destructor closes them. The
 * counters read the per-connection records Run leaves behind, so they are meant to be asked after
 * it returns.
 */
#include "testing/raw_http.h"

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cerrno>
#include <utility>
#include <cstdint>
#include <cstdlib>

namespace norva::testing {

namespace raw_http {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as waiting forever. Less than a
// millisecond left also gives 0, which makes poll look once without waiting.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The Content-Length of an answer head, or 0.
std::size_t ContentLength(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading line break ties the match to the start of a header line, so a name that merely
  // ends in "content-length" is not taken. The 17 below is the length of this pattern; strtoull
  // then skips the blank and stops at the end of the digits.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 17, nullptr, 10));
}

}  // namespace raw_http

std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
    (void)getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

int DialLoopback(int port, int receive_buffer) { return DialLoopbackFrom(port, "", receive_buffer); }

int DialLoopbackFrom(int port, const std::string& source_ip, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connecting because the TCP window scale is settled in the handshake.
  if (receive_buffer > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  bool ready = true;
  if (!source_ip.empty()) {
    // The port is chosen at connect, by the whole address pair: a bind to port 0 would take one no
    // socket of the source address holds, TIME_WAIT ones included, and the suites running beside
    // this one leave tens of thousands of those on the loopback addresses, so the search slows and
    // can run out.
    const int no_port = 1;
    (void)::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof(no_port));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // A source address that does not parse or cannot be bound leaves ready false, so the connect
    // below is skipped and the descriptor is closed on the shared failure path.
    ready = inet_pton(AF_INET, source_ip.c_str(), &from.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (!ready || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ReadAnswer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = raw_http::Clock::now() + timeout;
  std::string text;
  char buf[16384];
  while (true) {
    // Searched again over all the text after every read, since the blank line may be split between
    // two reads. With the head ending at 40 and a Content-Length of 5, the answer is complete at
    // 40 + 4 + 5 = 49 bytes. Without a Content-Length it returns once the head is in.
    const std::size_t head_end = text.find("\r\n\r\n");
    if (head_end != std::string::npos &&
        text.size() >= head_end + 4 + raw_http::ContentLength(text.substr(0, head_end))) {
      return text;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, raw_http::RemainingMs(deadline)) <= 0) return text;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

bool ReadUntilContains(int fd, std::string_view part, std::chrono::milliseconds timeout, std::string& received) {
  const auto deadline = raw_http::Clock::now() + timeout;
  char buf[16384];
  // Looks before it reads, so a part already in received succeeds at once, and one split across
  // two reads is still found. Bytes that arrived after the part stay in received for the caller.
  while (received.find(part) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, raw_http::RemainingMs(deadline)) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    received.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadUntilClosed(int fd, std::chrono::milliseconds timeout, std::string* received) {
  const auto deadline = raw_http::Clock::now() + timeout;
  char buf[16384];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, raw_http::RemainingMs(deadline)) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // An orderly end gives 0 and a reset gives an error; both count as closed.
    if (n <= 0) return true;
    if (received != nullptr) received->append(buf, static_cast<std::size_t>(n));
  }
}

std::string GetOnce(int port, std::string_view path, std::chrono::milliseconds timeout) {
  const int fd = DialLoopback(port);
  if (fd < 0) return {};
  std::string answer;
  if (SendAll(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n")) {
    answer = ReadAnswer(fd, timeout);
  }
  ::close(fd);
  return answer;
}

TricklingClients::TricklingClients(int port, std::size_t count) {
  clients_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Client client;
    client.fd = DialLoopback(port);
    // The first failed dial ends the loop, so connected() can be lower than count.
    if (client.fd < 0) break;
    client.opened = raw_http::Clock::now();
    clients_.push_back(client);
  }
}

TricklingClients::~TricklingClients() {
  for (const Client& client : clients_) ::close(client.fd);
}

void TricklingClients::Run(std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
  // A head that never ends while the test lasts.
  const std::string head = "GET /health HTTP/1.1\r\nHost: test\r\nX-Trickle: " + std::string(4096, 'a');
  const auto end = raw_http::Clock::now() + limit;
  auto next_send = raw_http::Clock::now();
  std::vector<pollfd> fds;
  std::vector<Client*> owners;
  // Only marks the record and freezes its life. The descriptor stays open until the destructor, so
  // its number cannot be handed out again meanwhile.
  auto close_client = [](Client& client) {
    client.closed = true;
    client.life = raw_http::Clock::now() - client.opened;
  };
  while (raw_http::Clock::now() < end) {
    if (raw_http::Clock::now() >= next_send) {
      for (Client& client : clients_) {
        if (client.closed) continue;
        // Wraps round to the start after the last byte. Neither the head nor the seam where it
        // repeats holds a blank line, so the server never sees the end of the head.
        const char byte = head[client.sent % head.size()];
        // MSG_DONTWAIT keeps one full send buffer from holding up all the other connections. A
        // byte that was not taken is not counted in sent, so the next round tries the same one.
        const ssize_t n = ::send(client.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == 1) {
          ++client.sent;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          close_client(client);
        }
      }
      // Counted from the planned time and not from now, so a late round does not shift the
      // schedule: missed rounds follow one another without a wait until it has caught up.
      next_send += interval;
    }
    // Both lists are rebuilt each pass and run in step: owners[i] is the client behind fds[i]. The
    // pointers hold because clients_ does not grow or shrink during Run.
    fds.clear();
    owners.clear();
    for (Client& client : clients_) {
      if (client.closed) continue;
      fds.push_back(pollfd{client.fd, POLLIN | POLLRDHUP, 0});
      owners.push_back(&client);
    }
    if (fds.empty()) return;
    // Sleeps until the next round or the end, whichever comes first; a timeout or an interrupted
    // poll just goes back to the loop's time checks.
    const int wait = std::min(raw_http::RemainingMs(next_send), raw_http::RemainingMs(end));
    if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      // One read per pass is enough, since poll reports a descriptor again while data or a close
      // is still pending. Bytes sent before an orderly close are read first, so the answer is
      // noted before the connection is marked closed.
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        owners[i]->answered = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_client(*owners[i]);
      }
    }
  }
}

std::size_t TricklingClients::connected() const { return clients_.size(); }

std::size_t TricklingClients::closed() const {
  return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.closed; }));
}

std::chrono::milliseconds TricklingClients::longest_life() const {
  raw_http::Clock::duration longest{};
  for (const Client& client : clients_) {
    // A connection still open counts with its age so far, so the result can keep growing after
    // Run.
    longest = std::max(longest, client.closed ? client.life : raw_http::Clock::now() - client.opened);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

std::size_t TricklingClients::answered() const {
  return static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.answered; }));
}

SlowBodyClients::SlowBodyClients(int port, std::size_t count, const std::string& source_ip, std::string head)
    : port_(port), source_ip_(source_ip), head_(std::move(head)) {
  clients_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Client client;
    client.fd = DialLoopbackFrom(port, source_ip);
    if (client.fd < 0) break;
    client.opened = raw_http::Clock::now();
    const bool sent = SendAll(client.fd, head_);
    // Stored even when the head could not be sent, so that the destructor closes the descriptor;
    // only then does the loop stop.
    clients_.push_back(std::move(client));
    if (!sent) break;
  }
}

SlowBodyClients::~SlowBodyClients() {
  for (const Client& client : clients_) ::close(client.fd);
}

void SlowBodyClients::Run(std::chrono::milliseconds interval, std::chrono::milliseconds limit, bool reopen) {
  const auto end = raw_http::Clock::now() + limit;
  auto next_send = raw_http::Clock::now();
  std::vector<pollfd> fds;
  std::vector<Client*> owners;
  // With reopen, the record moves to a new connection: its start time and received bytes begin
  // afresh, so longest_life() and statuses() tell only of the latest one. The old descriptor is
  // closed once the new head is sent. If dialling or sending fails, the client is marked closed
  // and is not tried again.
  auto close_client = [&](Client& client) {
    if (reopen) {
      const int fd = DialLoopbackFrom(port_, source_ip_);
      if (fd >= 0 && SendAll(fd, head_)) {
        ::close(client.fd);
        client.fd = fd;
        client.opened = raw_http::Clock::now();
        client.received.clear();
        ++reopened_;
        return;
      }
      if (fd >= 0) ::close(fd);
    }
    client.closed = true;
    client.life = raw_http::Clock::now() - client.opened;
  };
  while (raw_http::Clock::now() < end) {
    if (raw_http::Clock::now() >= next_send) {
      for (Client& client : clients_) {
        if (client.closed) continue;
        const char byte = ' ';
        (void)::send(client.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);  // a refusal shows on the read side
      }
      next_send += interval;
    }
    fds.clear();
    owners.clear();
    for (Client& client : clients_) {
      if (client.closed) continue;
      fds.push_back(pollfd{client.fd, POLLIN | POLLRDHUP, 0});
      owners.push_back(&client);
    }
    if (fds.empty()) return;
    const int wait = std::min(raw_http::RemainingMs(next_send), raw_http::RemainingMs(end));
    if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        owners[i]->received.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        close_client(*owners[i]);
      }
    }
  }
}

std::size_t SlowBodyClients::closed() const {
  return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [](const Client& c) { return c.closed; }));
}

std::chrono::milliseconds SlowBodyClients::longest_life() const {
  raw_http::Clock::duration longest{};
  for (const Client& client : clients_) {
    longest = std::max(longest, client.closed ? client.life : raw_http::Clock::now() - client.opened);
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

std::map<std::string, std::size_t> SlowBodyClients::statuses() const {
  std::map<std::string, std::size_t> counts;
  for (const Client& client : clients_) {
    // "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and needs 12 bytes: "HTTP/1.1 408"
    // gives "408". Anything shorter or different counts under the empty key.
    const bool has_status = client.received.rfind("HTTP/1.1 ", 0) == 0 && client.received.size() >= 12;
    ++counts[has_status ? client.received.substr(9, 3) : std::string()];
  }
  return counts;
}

std::string SlowBodyClients::answer_with(const std::string& status) const {
  for (const Client& client : clients_) {
    // A prefix match, so "40" would also find a 408.
    if (client.received.rfind("HTTP/1.1 " + status, 0) == 0) return client.received;
  }
  return {};
}

long DataSegmentsIn(int fd) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  // The kernel sets size to what it filled in, which may be less than this struct; the field
  // counts only if it lies wholly within that.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_data_segs_in) + sizeof(info.tcpi_data_segs_in)) {
    return -1;
  }
  return static_cast<long>(info.tcpi_data_segs_in);
}

}  // namespace norva::testing
