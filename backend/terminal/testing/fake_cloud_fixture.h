/*
 * Runs a real HTTP server on its own thread, so client code under test goes through actual
 * sockets. The constructor installs the routes, binds a free port and returns once the server is
 * running; the destructor stops it and joins the thread. Tests steer the answers with Assign and
 * FailRegistrationWith and inspect what arrived through the reader methods. Handlers and test code
 * run on different threads, so the state they share is guarded by one mutex.
 */
#pragma once
// A stand-in for the cloud back office in tests: an HTTP server on 127.0.0.1 answering device
// registration and assignment status. A registered node is "pending_admin_approval" until the test
// assigns it. The same server is the cloud's sync receiver and plugin API (Sync(), see
// backend/exchange/testing/sync_receiver_fixture.h). Include only in test files (it brings in
// cpp-httplib and the JSON library).

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/exchange/testing/sync_receiver_fixture.h"

namespace norva::terminal::fake_cloud_test {

// What the assignment-status route returns for a node; blank strings and a zero version are left
// out of the JSON, which lets a test cover answers with absent members.
struct Assignment {
  std::string RestaurantID;
  std::string CloudURL;  // empty: left out of the answer
  std::string Token;     // empty: no credentials
  std::string DisplayName;
  std::int64_t DisplayNameVersion = 0;
  std::string LifecycleState;
};

class FakeCloud {
 public:
  FakeCloud() {
    server_.Post("/api/v1/devices/register", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's threads while the test reads the same fields, so the whole
      // exchange is recorded under the lock.
      std::lock_guard lock(mu_);
      ++register_calls_;
      last_register_body_ = req.body;
      last_content_type_ = req.get_header_value("Content-Type");
      // The call, body and content type are already recorded at this point, so a refused
      // registration still counts in RegisterCalls; its node is not added to Registered.
      if (register_status_ != 200) {
        res.status = register_status_;
        return;
      }
      // With exceptions switched off, malformed JSON gives a discarded value that is not an
      // object, so the node becomes an empty string and is still recorded and answered.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      const std::string node = body.is_object() ? body.value("node_device_id", "") : "";
      registered_.push_back(node);
      res.set_content(nlohmann::json{{"node_device_id", node}, {"status", "pending_admin_approval"}, {"extra", 1}}
                          .dump(),
                      "application/json");
    });
    server_.Get(R"(/api/v1/devices/(.+)/assignment-status)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  ++assignment_calls_;
                  // The target is kept as sent, so a test can check how the client escaped the
                  // node ID; the match below comes from the decoded path.
                  last_assignment_target_ = req.target;
                  last_authorization_ = req.get_header_value("Authorization");
                  const std::string node = req.matches[1];
                  // Pending is the starting answer for every node, including one that never
                  // registered; only an entry in assignments_ changes it.
                  nlohmann::json answer{{"node_device_id", node}, {"status", "pending_admin_approval"}};
                  if (auto it = assignments_.find(node); it != assignments_.end()) {
                    const Assignment& a = it->second;
                    answer["status"] = "assigned";
                    answer["restaurant_id"] = a.RestaurantID;
                    if (!a.CloudURL.empty()) answer["cloud_url"] = a.CloudURL;
                    answer["snapshot_url"] = "https://cloud.example/snapshots/1";
                    if (!a.Token.empty()) answer["credentials"] = {{"type", "bearer"}, {"token", a.Token}};
                    if (!a.DisplayName.empty()) answer["display_name"] = a.DisplayName;
                    if (a.DisplayNameVersion != 0) answer["display_name_version"] = a.DisplayNameVersion;
                    if (!a.LifecycleState.empty()) answer["lifecycle_state"] = a.LifecycleState;
                    // An extra member lets tests show that the client tolerates fields it does not
                    // know.
                    answer["unknown_member"] = "ignored";
                  }
                  res.set_content(answer.dump(), "application/json");
                });
    // Mounted before listening starts, so the sync routes are there for the first request.
    sync_.Mount(server_);
    // Answers leave at once, as a real server's do (no wait for the client's delayed acknowledgement).
    server_.set_tcp_nodelay(true);
    // Binding happens before the thread starts, so port_ is set once and URL() can read it without
    // the lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeCloud() {
    // Stopping makes listen_after_bind return; joining first would wait forever, and destroying a
    // joinable thread would terminate the process.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The route handlers capture this, so a copy would leave them pointing at the other object.
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The sync receiver and plugin API of this cloud.
  exchange::sync_receiver_test::SyncReceiver& Sync() { return sync_; }

  // Replaces any earlier assignment of the node as a whole; the next status request sees it.
  void Assign(const std::string& node, Assignment assignment) {
    std::lock_guard lock(mu_);
    assignments_[node] = std::move(assignment);
  }
  // The status stays in force for later registrations until it is set again; 200 brings back
  // normal answers.
  void FailRegistrationWith(int status) {
    std::lock_guard lock(mu_);
    register_status_ = status;
  }

  int RegisterCalls() const { return read(register_calls_); }
  int AssignmentCalls() const { return read(assignment_calls_); }
  std::vector<std::string> Registered() const { return read(registered_); }
  std::string LastRegisterBody() const { return read(last_register_body_); }
  std::string LastContentType() const { return read(last_content_type_); }
  std::string LastAssignmentTarget() const { return read(last_assignment_target_); }
  std::string LastAuthorization() const { return read(last_authorization_); }

 private:
  // Returns a copy made under the lock, so the caller's value cannot change while a handler writes
  // the member.
  template <class T>
  T read(const T& member) const {
    std::lock_guard lock(mu_);
    return member;
  }

  httplib::Server server_;
  exchange::sync_receiver_test::SyncReceiver sync_;
  std::thread thread_;
  int port_ = 0;
  // Mutable because the const readers have to lock it.
  mutable std::mutex mu_;
  std::map<std::string, Assignment> assignments_;
  std::vector<std::string> registered_;
  int register_status_ = 200;
  int register_calls_ = 0;
  int assignment_calls_ = 0;
  std::string last_register_body_;
  std::string last_content_type_;
  std::string last_assignment_target_;
  std::string last_authorization_;
};

}  // namespace norva::terminal::fake_cloud_test
