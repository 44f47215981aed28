#pragma once
// The door's Wi-Fi between a browser and the node, for the checker page tests: a TCP relay on a free
// port of 127.0.0.1 that passes every byte on to the node's port after a delay, resets every
// connection while the link is down, or holds every byte while it is quiet (no error, no answer). A
// link that comes back passes what it held, in order, even to a node whose browser has given up:
// a request held on a quiet link still reaches the node once the link is back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norva::edgeruntime::e2e_test {

class DoorLink {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DoorLink(int node_port) : node_port_(node_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      Close(listen_fd_);
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~DoorLink() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    for (std::thread& t : pumps) t.join();
    Close(listen_fd_);
  }
  DoorLink(const DoorLink&) = delete;
  DoorLink& operator=(const DoorLink&) = delete;

  // The relay's port, or 0 when it could not listen.
  int port() const { return port_; }

  // Every byte goes on this long after it came, in both directions (so a check's answer comes about
  // twice the delay after it was sent). Up to the node and down to the browser may differ.
  void Delay(std::chrono::milliseconds up, std::chrono::milliseconds down) {
    up_ms_ = up.count();
    down_ms_ = down.count();
  }
  // The link drops: every open connection is reset, and so is every new one until Up.
  void Drop() { mode_ = kDown; }
  // The link goes quiet: connections open, bytes are taken but none goes on, until Up.
  void Quiet() { mode_ = kQuiet; }
  // The link passes again, first what it held.
  void Up() { mode_ = kPass; }

 private:
  enum Mode { kPass, kQuiet, kDown };

  struct Chunk {
    Clock::time_point due;
    std::string bytes;
  };
  // One direction of a connection: what was read from `from` waits to be written to `to`.
  struct Way {
    int from = -1;
    int to = -1;
    std::deque<Chunk> held;
    bool eof = false;      // `from` has ended
    bool done = false;     // everything is written and `to` is shut for writing, or `to` is gone
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Closes with a reset rather than an orderly end, as a link that drops does to both peers.
  static void Reset(int& fd) {
    if (fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close(fd);
  }

  void Accept() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (mode_ == kDown) {
        Reset(client);
        continue;
      }
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client] { Pump(client); });
    }
  }

  // Relays one connection until both directions have ended, or resets both ends when the link drops.
  void Pump(int client) {
    int node = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(node_port_);
    if (node < 0 || ::connect(node, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close(node);
      Reset(client);
      return;
    }
    Way up{client, node};
    Way down{node, client};
    char buffer[16384];
    while (!stopping_ && !(up.done && down.done)) {
      if (mode_ == kDown) break;
      const bool pass = mode_ == kPass;
      if (pass) {
        Flush(up);
        Flush(down);
      }
      pollfd p[2];
      int n = 0;
      Way* ways[2];
      for (Way* w : {&up, &down}) {
        if (w->eof || w->done) continue;
        p[n] = {w->from, POLLIN, 0};
        ways[n++] = w;
      }
      ::poll(p, static_cast<nfds_t>(n), 10);
      for (int i = 0; i < n; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        Way& w = *ways[i];
        if (got > 0) {
          const auto delay = std::chrono::milliseconds(&w == &up ? up_ms_.load() : down_ms_.load());
          w.held.push_back({Clock::now() + delay, std::string(buffer, static_cast<std::size_t>(got))});
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          w.eof = true;
        }
      }
    }
    if (mode_ == kDown || stopping_) {
      Reset(client);
      Reset(node);
      return;
    }
    Close(client);
    Close(node);
  }

  // Writes the bytes that are due; once `from` has ended and all is written, ends `to` for writing.
  static void Flush(Way& w) {
    if (w.done) return;
    const auto now = Clock::now();
    while (!w.held.empty() && w.held.front().due <= now) {
      const std::string& bytes = w.held.front().bytes;
      std::size_t off = 0;
      while (off < bytes.size()) {
        const ssize_t put = ::send(w.to, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (put <= 0) {
          if (put < 0 && errno == EINTR) continue;
          // The peer is gone: nothing more can go this way.
          w.held.clear();
          w.eof = true;
          w.done = true;
          return;
        }
        off += static_cast<std::size_t>(put);
      }
      w.held.pop_front();
    }
    if (w.eof && w.held.empty()) {
      ::shutdown(w.to, SHUT_WR);
      w.done = true;
    }
  }

  const int node_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> mode_{kPass};
  std::atomic<std::int64_t> up_ms_{0};
  std::atomic<std::int64_t> down_ms_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace norva::edgeruntime::e2e_test
