#pragma once
// The door's Wi-Fi between a browser and the node, for the checker page tests: a TCP relay on a free
// port of 127.0.0.1 that passes every byte on to the node's port after a delay, resets every
// connection while the link is down, or holds every byte while it is quiet (no error, no answer). A
// link that comes back passes what it held, in order, even to a node whose browser has given up:
// a request held on a quiet link still reaches the node once the link is back.
//
// A test may also aim at one request (the next whose bytes hold a given text): lose its answer, answer
// it in the node's place, or stall its connection; and point the link at a node restarted on another
// port.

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
  // New connections go to the node on this port (a node restarted on another one).
  void Retarget(int node_port) { node_port_ = node_port; }

  // The next request holding the text, on a connection that has carried a request before, reaches
  // the node; then the browser's end of that connection is reset before any byte of the answer, and
  // the node's answer is dropped. A browser may send such a request again by itself: the connection
  // had proved itself and failed before any answer.
  void CutAnswerOfNext(std::string text) { Aim(kCut, std::move(text), {}); }
  // The next request holding the text never reaches the node: the link answers it with the raw HTTP
  // response (which should close the connection) in the node's place.
  void AnswerNext(std::string text, std::string response) { Aim(kAnswer, std::move(text), std::move(response)); }
  // The connection that carries the next request holding the text stalls from then on: nothing more
  // passes on it either way, in particular not that request, until the browser gives it up.
  void StallNext(std::string text) { Aim(kStall, std::move(text), {}); }
  // How many times an aimed action was taken.
  int Taken() const { return taken_; }
  // How many requests holding the text reached the node.
  int Passed(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const std::string& r : passed_) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  enum Mode { kPass, kQuiet, kDown };
  enum Action { kNone, kCut, kAnswer, kStall };

  void Aim(Action action, std::string text, std::string response) {
    std::lock_guard lock(mu_);
    aim_text_ = std::move(text);
    aim_response_ = std::move(response);
    aim_ = action;
  }
  // Whether the bytes are a request the aim is for; the aim is taken by the first that is.
  Action Take(const std::string& bytes, bool reused) {
    std::lock_guard lock(mu_);
    if (aim_ == kNone || bytes.find(aim_text_) == std::string::npos) return kNone;
    if (aim_ == kCut && !reused) return kNone;
    Action a = aim_;
    aim_ = kNone;
    ++taken_;
    return a;
  }
  static bool IsRequest(const std::string& bytes) {
    return bytes.starts_with("GET ") || bytes.starts_with("POST ") || bytes.starts_with("HEAD ");
  }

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
    sockaddr_in addr = Loopback(node_port_.load());
    if (node < 0 || ::connect(node, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Close(node);
      Reset(client);
      return;
    }
    Way up{client, node};
    Way down{node, client};
    char buffer[16384];
    int requests = 0;      // requests seen on this connection
    bool cut = false;      // the browser's end is reset once the aimed request is on its way
    Clock::time_point cut_at;
    bool stalled = false;  // nothing passes any more
    while (!stopping_ && !(up.done && down.done)) {
      if (mode_ == kDown) break;
      if (stalled) {
        // Only the browser giving up ends it.
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0 && ::recv(client, buffer, sizeof buffer, 0) <= 0) break;
        continue;
      }
      // A moment for the rest of the request's bytes, should they come apart from its head.
      if (cut && up.held.empty() && Clock::now() - cut_at > std::chrono::milliseconds(50)) {
        // The request has reached the node: the browser's end goes, the node's answer is dropped.
        Reset(client);
        ::shutdown(node, SHUT_WR);
        while (!stopping_) {
          pollfd p{node, POLLIN, 0};
          if (::poll(&p, 1, 10) > 0 && ::recv(node, buffer, sizeof buffer, 0) <= 0) break;
        }
        Close(node);
        return;
      }
      const bool pass = mode_ == kPass;
      if (pass) {
        Flush(up);
        if (cut) down.held.clear();  // the answer is lost on its way back
        else Flush(down);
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
          std::string bytes(buffer, static_cast<std::size_t>(got));
          if (&w == &up && IsRequest(bytes)) {
            const Action a = Take(bytes, requests > 0);
            ++requests;
            if (a == kAnswer) {
              std::string response;
              {
                std::lock_guard lock(mu_);
                response = aim_response_;
              }
              ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
              Close(client);
              Close(node);
              return;
            }
            if (a == kStall) {
              stalled = true;
              break;
            }
            if (a == kCut) {
              cut = true;
              cut_at = Clock::now();
            }
            std::lock_guard lock(mu_);
            passed_.push_back(bytes.substr(0, bytes.find('\r')));
          }
          w.held.push_back({Clock::now() + delay, std::move(bytes)});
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

  std::atomic<int> node_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> mode_{kPass};
  std::atomic<std::int64_t> up_ms_{0};
  std::atomic<std::int64_t> down_ms_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  Action aim_ = kNone;  // the rest under mu_
  std::string aim_text_;
  std::string aim_response_;
  std::atomic<int> taken_{0};
  std::vector<std::string> passed_;  // the request line of every request passed on
  std::thread acceptor_;
};

}  // namespace norva::edgeruntime::e2e_test
