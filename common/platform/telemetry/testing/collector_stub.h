#pragma once
// A trace collector for tests and benchmarks: an HTTP server on 127.0.0.1 (a free port) that keeps
// every POST it receives, whatever its target, and answers each with a fixed status, or with a 307 to
// another URL, or (kHang) not at all until it is stopped. Bodies of failure answers carry a text that must never show up in this program's
// reports. Test support only: production code never includes it.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norva::telemetry::testsupport {

class CollectorStub {
 public:
  struct Received {
    std::string target;  // as the request line names it (a proxied request names the whole URL)
    std::string authorization;
    std::string content_type;
    std::string body;
  };

  // The answer that never comes.
  static constexpr int kHang = -1;

  explicit CollectorStub(int answer = 200, std::string redirect_to = "") {
    server_.Post(".*", [this, answer, redirect_to](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        received_.push_back({req.target, req.get_header_value("Authorization"), req.get_header_value("Content-Type"),
                             req.body});
      }
      if (answer == kHang) {
        std::unique_lock lock(mu_);
        released_.wait(lock, [&] { return stopping_; });
        res.status = 503;
      } else if (!redirect_to.empty()) {
        res.set_redirect(redirect_to, 307);
      } else {
        res.status = answer;
        if (answer >= 300) res.set_content("{\"collector\":\"failure details that must not leak\"}", "application/json");
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CollectorStub() { Stop(); }
  CollectorStub(const CollectorStub&) = delete;
  CollectorStub& operator=(const CollectorStub&) = delete;

  // Closes the listener: later exports find nobody at the port.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    released_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/traces"; }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::vector<Received> received_;
};

}  // namespace norva::telemetry::testsupport
