#pragma once
// For tests: a network receipt printer on 127.0.0.1 that takes each connection's bytes until the
// sender closes it, or (kNeverReads) accepts connections and never reads a byte. Stop closes it, and a
// later connect is refused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norva::printing::loopback {

class LoopbackPrinter {
 public:
  enum class Mode { kReads, kNeverReads };

  explicit LoopbackPrinter(Mode mode = Mode::kReads) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 8) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackPrinter() { Stop(); }
  LoopbackPrinter(const LoopbackPrinter&) = delete;
  LoopbackPrinter& operator=(const LoopbackPrinter&) = delete;

  int port() const { return port_; }

  // The payloads of the first n connections once they have all been closed by their sender, or what
  // came by the timeout.
  std::vector<std::string> WaitPayloads(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return payloads_.size() >= n; });
    return payloads_;
  }
  int Accepted() const { return accepted_.load(); }

  // Closes the listener and every held connection; later connects are refused.
  void Stop() {
    if (stopping_.exchange(true)) return;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  void Serve() {
    while (!stopping_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      ++accepted_;
      if (mode_ == Mode::kNeverReads) {
        held_.push_back(conn);
        continue;
      }
      std::string got;
      char buf[4096];
      while (!stopping_.load()) {
        pollfd q{conn, POLLIN, 0};
        if (::poll(&q, 1, 20) <= 0) continue;
        const ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(conn);
      std::lock_guard lock(mu_);
      payloads_.push_back(std::move(got));
      cv_.notify_all();
    }
  }

  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> payloads_;
};

}  // namespace norva::printing::loopback
