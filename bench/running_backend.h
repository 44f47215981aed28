#pragma once
// The running back-end that the HTTP measurements talk to (http_bench.cpp,
// floor_beside_support_bench.cpp).

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <httplib.h>

#include "backend/edgeruntime/runtime.h"
#include "backend/platform/sqlite/open.h"
#include "bench/bench_site.h"
#include "bench/quiet_stdout.h"
#include "testing/temp_dir.h"

namespace norva::bench {

using namespace std::chrono_literals;

// The back-end runtime on 127.0.0.1:0 over a fresh data folder. Seeded, a first run migrates the
// database, the paired site of bench_site.h (and any further statements given) goes in while no
// runtime runs, the runtime starts again and the operator logs in with the PIN; OperatorHeaders then
// carry that session.
class RunningBackend {
 public:
  explicit RunningBackend(bool seeded = false, std::string extra_seed = "") : extra_seed_(std::move(extra_seed)) {
    const std::string data = (dir_.path() / "data").string();
    const std::string config = dir_.File("config.json");
    testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, "POS_SQLITE_PATH": ")" + data +
                                   R"(/pos-edge.db", "POS_SQLITE_BACKUP_DIR": ")" + data + R"(/backups"})");
    if (!Start(config)) return;
    if (!seeded) return;
    rt_->Stop();
    // The first run only migrated the database; the seed and the second start report any trouble.
    (void)rt_->Wait();
    rt_.reset();
    if (!Seed(data + "/pos-edge.db") || !Start(config)) return;
    Login();
  }
  ~RunningBackend() {
    if (rt_) {
      rt_->Stop();
      // A destructor has nobody to report a failed shutdown to.
      (void)rt_->Wait();
    }
  }
  RunningBackend(const RunningBackend&) = delete;
  RunningBackend& operator=(const RunningBackend&) = delete;

  int port() const { return port_; }
  const std::string& error() const { return error_; }
  const httplib::Headers& OperatorHeaders() const { return operator_headers_; }

 private:
  bool Start(const std::string& config) {
    auto rt = edgeruntime::Runtime::Start(&ctx_, edgeruntime::Options{config, 2s, nullptr});
    if (!rt) {
      error_ = "runtime start: " + rt.error().message();
      return false;
    }
    rt_ = *rt;
    const std::string addr = rt_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    return true;
  }
  bool Seed(const std::string& db_path) {
    auto db = sqlite::OpenWithDriver(db_path, nullptr);
    if (!db) {
      error_ = "open for seeding: " + db.error().message();
      return false;
    }
    // The paired site with the permission of the measured routes and the floor plans.
    auto seeded = (*db)->ExecContext(Context::Background(), BenchSiteSQL() + extra_seed_);
    // The seed's outcome is what counts; the runtime opens the file afresh.
    (void)(*db)->Close();
    if (!seeded) error_ = "seed: " + seeded.error().message();
    return static_cast<bool>(seeded);
  }
  void Login() {
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                           std::string(R"({"pin":")") + kBenchPIN + "\"}", "application/json");
    if (!res || res->status != 201) {
      error_ = "pin login failed" + (res ? ": " + std::to_string(res->status) + " " + res->body : std::string());
      return;
    }
    // The session is the first "id" of the answer.
    const std::string key = "\"id\":\"";
    const auto at = res->body.find(key);
    if (at == std::string::npos) {
      error_ = "pin login answered no session id";
      return;
    }
    const auto start = at + key.size();
    operator_headers_ = {{"X-Node-Device-ID", "node-1"},
                         {"X-Client-Device-ID", "pos-1"},
                         {"X-Actor-Employee-ID", "emp-1"},
                         {"X-Session-ID", res->body.substr(start, res->body.find('"', start) - start)}};
  }

  std::string extra_seed_;
  QuietStdout quiet_;
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<edgeruntime::Runtime> rt_;
  int port_ = 0;
  std::string error_;
  httplib::Headers operator_headers_;
};

}  // namespace norva::bench
