#pragma once
// For end-to-end tests: the real runtime on a free port of 127.0.0.1 over a database in a fresh folder.
// A first run migrates the database, the test's seed goes in while no runtime runs, and a second run is
// the one the test talks to; the database file can also be read and written beside a running runtime.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/edgeruntime/runtime.h"
#include "backend/platform/sqlite/open.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::e2e_test {

// The node-1 of the store test site paired to rest-1, with its sync producer.
inline constexpr char kPairedNodeSQL[] =
    "INSERT INTO edge_node_identity (id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
    "created_at, updated_at) VALUES ('local', 'node-1', 'rest-1', 'paired', 'h', '2024-05-01T09:00:00Z', "
    "'2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
    "INSERT INTO edge_sync_producer (producer_id, node_device_id, epoch_id, last_sequence_no, created_at, "
    "updated_at) VALUES ('node-1', 'node-1', 'epoch-p', 0, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');";

class BackendTest : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Writes the configuration (listen address, database path and the extra JSON members given, e.g.
  // R"("POS_LOG_LEVEL": "WARN")"), migrates the database in a first run, runs the seed statements
  // and starts the runtime the test talks to.
  void StartSeeded(const std::string& seed_sql, const std::string& extra_config = "") {
    testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() + "\"" +
                                         (extra_config.empty() ? "" : ", " + extra_config) + "}");
    options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Stop();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(ExecDb(seed_sql));
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void Start() {
    auto rt = Runtime::Start(&ctx_, options_);
    ASSERT_TRUE(rt) << rt.error().message();
    rt_ = *rt;
    port_ = std::stoi(rt_->Addr().substr(rt_->Addr().rfind(':') + 1));
  }
  void Stop() {
    if (!rt_) return;
    rt_->Stop();
    EXPECT_TRUE(rt_->Wait());
    rt_.reset();
  }

  std::string ConfigPath() const { return (dir_.path() / "config.json").string(); }
  std::string DbPath() const { return (dir_.path() / "data" / "pos-edge.db").string(); }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  // Statements and one-value queries on the database file; a failure fails the test.
  void ExecDb(const std::string& sql) {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    auto r = (*db)->ExecContext(Context::Background(), sql);
    EXPECT_TRUE(r) << r.error().message();
    (void)(*db)->Close();
  }
  std::int64_t CountDb(const std::string& sql, const std::vector<std::string>& args = {}) {
    std::int64_t n = -1;
    QueryDb(sql, args, n);
    return n;
  }
  std::string TextDb(const std::string& sql, const std::vector<std::string>& args = {}) {
    std::string s;
    QueryDb(sql, args, s);
    return s;
  }

  norva::testing::TempDir dir_;
  Context ctx_ = Context::Background();
  Options options_;
  std::shared_ptr<Runtime> rt_;
  int port_ = 0;

 private:
  template <class T>
  void QueryDb(const std::string& sql, const std::vector<std::string>& args, T& out) {
    auto db = sqlite::OpenWithDriver(DbPath(), nullptr);
    ASSERT_TRUE(db) << db.error().message();
    sqldb::Args bound(args.begin(), args.end());
    auto scanned = (*db)->QueryRowContext(Context::Background(), sql, bound).Scan(out);
    EXPECT_TRUE(scanned) << sql << ": " << scanned.error().message();
    (void)(*db)->Close();
  }
};

}  // namespace norva::edgeruntime::e2e_test
