#pragma once
// A guests plugin opened on a fresh folder for one test, with the stub guests cloud behind its
// gateway, a clock the test moves and predictable ids. Include only in test and bench files.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "backend/platform/sqlite/open.h"
#include "backend/plugins/guests/directory.h"
#include "backend/plugins/guests/plugin.h"
#include "backend/plugins/guests/testing/stub_guests_cloud_fixture.h"
#include "testing/temp_dir.h"

namespace norva::guests::plugin_test {

class OpenPlugin {
 public:
  explicit OpenPlugin(Options opts = {}) : plugin(std::make_shared<Plugin>(opts)) {}

  // The host record the plugin is opened with: the stub cloud, the test clock and ids "id-0001", ...
  edgeplugin::Host HostRecord() {
    edgeplugin::Host host;
    host.DataDir = dir.path().string();
    host.BackupDir = dir.File("backup");
    host.SQLiteDriver = &sqlitedriver::Default();
    host.ModuleVersion = "test";
    host.Cloud = gateway;
    host.Now = [this] { return now.load(); };
    host.NewID = [this] {
      char buf[16];
      std::snprintf(buf, sizeof buf, "id-%04d", ids.fetch_add(1) + 1);
      return std::string(buf);
    };
    return host;
  }
  Status Open() { return plugin->Open(Context::Background(), HostRecord()); }
  std::shared_ptr<guests::store> Store() { return plugin->ready().value().store; }
  std::shared_ptr<guestsport::Directory> Directory() { return plugin->GuestDirectory(); }
  // One value of the database.
  std::int64_t Count(std::string_view sql) {
    std::int64_t n = 0;
    EXPECT_TRUE(Store()->db()->QueryRowContext(Context::Background(), sql).Scan(n)) << sql;
    return n;
  }
  std::string Text(std::string_view sql) {
    std::string s;
    EXPECT_TRUE(Store()->db()->QueryRowContext(Context::Background(), sql).Scan(s)) << sql;
    return s;
  }
  void Exec(std::string_view sql) { ASSERT_TRUE(Store()->db()->ExecContext(Context::Background(), sql)) << sql; }
  // Moves to edge_replica with a complete replica (as after a first full read of the feed).
  void Bootstrapped() {
    Exec("UPDATE guest_sync_state SET mode = 'edge_replica', policy_revision = 1, bootstrap_complete = 1 WHERE id = 1");
  }

  testing::TempDir dir;
  std::shared_ptr<stub_cloud_test::StubGuestsCloud> cloud = std::make_shared<stub_cloud_test::StubGuestsCloud>();
  std::shared_ptr<stub_cloud_test::StubGateway> gateway = std::make_shared<stub_cloud_test::StubGateway>(cloud);
  std::atomic<Time> now{Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}} + std::chrono::hours(9)};
  std::atomic<int> ids{0};
  std::shared_ptr<Plugin> plugin;
};

}  // namespace norva::guests::plugin_test
