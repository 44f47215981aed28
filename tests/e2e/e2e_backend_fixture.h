#pragma once
// For end-to-end tests: the real runtime on a free port of 127.0.0.1 (or of host_) over a database in a
// fresh folder.
// A first run migrates the database, the test's seed goes in while no runtime runs, and a second run is
// the one the test talks to; the database file can also be read and written beside a running runtime.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/edgeruntime/runtime.h"
#include "backend/platform/sqlite/open.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::e2e_test {

// node-1 of the test site paired to rest-1, with its sync producer.
inline const std::string kPairedNodeSQL = std::string(testkit::kPairedNodeSQL) + testkit::kSyncProducerSQL;

// Every runtime a test starts has its own pipe folder (XDG_RUNTIME_DIR, short: a socket path has
// room for about a hundred bytes), so its adapter pipe never meets the one of a node running on the
// same machine, nor another test's.
class OwnRuntimeDir {
 public:
  OwnRuntimeDir() {
    char dir[] = "/tmp/norva-run-XXXXXX";
    if (::mkdtemp(dir) != nullptr) path_ = dir;
    if (const char* was = std::getenv("XDG_RUNTIME_DIR")) was_ = was;
    if (!path_.empty()) ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~OwnRuntimeDir() {
    if (was_) {
      ::setenv("XDG_RUNTIME_DIR", was_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  OwnRuntimeDir(const OwnRuntimeDir&) = delete;
  OwnRuntimeDir& operator=(const OwnRuntimeDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> was_;
};

class BackendTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Writes the configuration (listen address, database path and the extra JSON members given, e.g.
  // R"("POS_LOG_LEVEL": "WARN")"; the adapter program is off unless they name
  // POS_WINDOWS_PRINTERS_ADAPTER_ENABLED), migrates the database in a first run, runs the seed statements
  // and starts the runtime the test talks to.
  void StartSeeded(const std::string& seed_sql, const std::string& extra_config = "") {
    // No adapter program is started beside the tests unless a test asks for the link.
    const std::string adapter_off = extra_config.find("POS_WINDOWS_PRINTERS_ADAPTER_ENABLED") == std::string::npos
                                        ? R"(, "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false)"
                                        : "";
    const std::string listen = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":0";
    testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": ")" + listen + R"(", "POS_SQLITE_PATH": ")" + DbPath() + "\"" +
                                         adapter_off + (extra_config.empty() ? "" : ", " + extra_config) + "}");
    options_ = Options{ConfigPath(), kDefaultShutdownTimeout, nullptr, std::vector<PluginRegistration>{}};
    options_.ServiceClock = service_clock_;
    ASSERT_NO_FATAL_FAILURE(Start());
    Stop();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(ExecDb(seed_sql));
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  // The runtime drains and stops its workers within the back-end's own bound: on a busy machine a
  // stop may take longer than a few seconds and is still sound, so no test runs it with a shorter one.
  void Start() {
    if (options_.ShutdownTimeout < kDefaultShutdownTimeout) options_.ShutdownTimeout = kDefaultShutdownTimeout;
    auto rt = Runtime::Start(&ctx_, options_);
    ASSERT_TRUE(rt) << rt.error().message();
    rt_ = *rt;
    port_ = std::stoi(rt_->Addr().substr(rt_->Addr().rfind(':') + 1));
  }
  // Each shutdown wait (the HTTP drain, the workers) has the bound; a runtime still running past both
  // and a margin for closing the database on a loaded machine has hung, and fails the test.
  static constexpr std::chrono::seconds kStopDeadline = 2 * kDefaultShutdownTimeout + std::chrono::seconds(10);
  void Stop() {
    if (!rt_) return;
    rt_->Stop();
    const auto until = std::chrono::steady_clock::now() + kStopDeadline;
    while (!rt_->Done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!rt_->Done()) {
      ADD_FAILURE() << "the runtime did not stop within " << kStopDeadline.count() << " s";
      rt_.reset();
      return;
    }
    EXPECT_TRUE(rt_->Wait());
    rt_.reset();
  }

  std::string ConfigPath() const { return (dir_.path() / "config.json").string(); }
  std::string DbPath() const { return (dir_.path() / "data" / "pos-edge.db").string(); }
  httplib::Client Client() const {
    httplib::Client c(host_, port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  // The test site's operator emp-1 on pos-1 of node-1: the headers of a request in its session, and a
  // PIN login with the site's PIN "4821" answering the new session's id (empty after a failure).
  static httplib::Headers Operator(const std::string& session) {
    return {{"X-Node-Device-ID", "node-1"},
            {"X-Client-Device-ID", "pos-1"},
            {"X-Actor-Employee-ID", "emp-1"},
            {"X-Session-ID", session}};
  }
  std::string Login() {
    auto r = Client().Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "pos-1"}},
                           R"({"pin":"4821"})", "application/json");
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 201) << r->body;
    return nlohmann::json::parse(r->body)["session"].value("id", "");
  }
  // The answer's JSON body once its status is the one expected (null when no answer came; a body that
  // is not JSON reads as a discarded value).
  static nlohmann::json Body(const httplib::Result& r, int status) {
    EXPECT_TRUE(r);
    if (!r) return nullptr;
    EXPECT_EQ(r->status, status) << r->body;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // Statements and one-value queries on the database file; a failure fails the test.
  void ExecDb(const std::string& sql) {
    WithDb([&](sqldb::Db& db) { testkit::Exec(db, sql); });
  }
  std::int64_t CountDb(const std::string& sql, const std::vector<std::string>& args = {}) {
    std::int64_t n = -1;
    WithDb([&](sqldb::Db& db) { n = testkit::Count(db, sql, sqldb::Args(args.begin(), args.end())); });
    return n;
  }
  std::string TextDb(const std::string& sql, const std::vector<std::string>& args = {}) {
    std::string s;
    WithDb([&](sqldb::Db& db) { s = testkit::Text(db, sql, sqldb::Args(args.begin(), args.end())); });
    return s;
  }

  OwnRuntimeDir own_run_dir_;
  norva::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  Options options_;
  // The address the runtimes StartSeeded starts listen on and Client connects to (an IPv6 address
  // without brackets).
  std::string host_ = "127.0.0.1";
  // The services' clock of the runtimes StartSeeded starts; null: the system clock.
  std::shared_ptr<const clock::Clock> service_clock_;
  std::shared_ptr<Runtime> rt_;
  int port_ = 0;

 private:
  // Runs use on the database file opened beside the runtime.
  template <class Use>
  void WithDb(Use use) {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    use(**db);
    // Seeding is done; a failed close leaves nothing the test could check.
    (void)(*db)->Close();
  }
};

}  // namespace norva::edgeruntime::e2e_test
