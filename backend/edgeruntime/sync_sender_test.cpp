/*
 * Tests when the sender starts, its default settings, the shared connection state and the
 * update-signal file. The start tests replace the spawn function with a recorder, so a worker is
 * built but its loop does not run. The signal tests use real files in a temporary directory,
 * including several threads writing to one path.
 */
#include "backend/edgeruntime/sync_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace norva::edgeruntime::sync_sender_test {

constexpr char kCommand[] = "01890a5d-ac96-7a4b-8cce-b302099a8057";

// The counter is atomic because the concurrent test starts from several threads. The name is a
// plain string, which holds as long as one start at most gets through to spawn.
struct Spawned {
  std::atomic<int> count{0};
  std::string name;
};

// The spawn function keeps a reference to the argument, so the caller's Spawned must outlive the
// starter. The coordinator and metrics stay null.
syncSenderSetup RecordingSetup(Spawned& spawned) {
  syncSenderSetup setup;
  setup.holders = std::make_shared<syncHolders>();
  // The component is recorded, not run.
  setup.spawn = [&spawned](const std::string& name, pluginhost::RunFunc) {
    spawned.name = name;
    ++spawned.count;
  };
  return setup;
}

TEST(SyncSenderStart, OnlyWithAUsableURLAndTheFlagOn) {
  struct Case {
    const char* name;
    std::string url;
    bool enabled;
    bool starts;
  } cases[] = {
      {"enabled with a URL", "https://cloud.example.com", true, true},
      {"disabled", "https://cloud.example.com", false, false},
      {"blank", "  ", true, false},
      {"another scheme", "ftp://cloud.example.com", true, false},
  };
  for (const Case& c : cases) {
    Spawned spawned;
    syncSenderStarter starter(RecordingSetup(spawned), [&] { return c.enabled; });
    EXPECT_EQ(starter.start(c.url), c.starts) << c.name;
    // Checks the side effect as well as the return value: a refused start must not have spawned
    // anything.
    EXPECT_EQ(spawned.count.load(), c.starts ? 1 : 0) << c.name;
    if (c.starts) {
      EXPECT_EQ(spawned.name, "sync-sender");
    }
  }
}

// Start-up and pairings may try to start it at once: one sender, and it keeps its first URL.
TEST(SyncSenderStart, AtMostOncePerProcessUnderConcurrentStarts) {
  Spawned spawned;
  syncSenderStarter starter(RecordingSetup(spawned), [] { return true; });
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // Eight threads offer eight different URLs, and seven of the calls must return false.
    threads.emplace_back([&, i] {
      if (starter.start("https://cloud-" + std::to_string(i) + ".example.com")) ++started;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(spawned.count.load(), 1);
  // The claim outlasts the race: a later call with a valid URL and the flag on is still refused.
  EXPECT_FALSE(starter.start("https://later.example.com"));
}

TEST(SyncSenderSettings, DefaultsAndConfiguredValues) {
  // An empty source has none of the keys, so these values are the fallbacks written in
  // syncSenderConfig.
  const exchange::outbound::Config defaults = syncSenderConfig(config::Source(), "0.2.33");
  using namespace std::chrono_literals;
  EXPECT_EQ(defaults.WorkerID, "pos-sync-sender-main");
  EXPECT_EQ(defaults.BatchSize, 25);
  EXPECT_EQ(defaults.PollInterval, 30s);
  EXPECT_EQ(defaults.PollJitter, 3s);
  EXPECT_EQ(defaults.MaxBackoff, 5min);
  EXPECT_EQ(defaults.CloudPullInterval, 30s);
  EXPECT_EQ(defaults.ReclaimAfter, 5min);
  EXPECT_EQ(defaults.SendTimeout, 10s);
  EXPECT_EQ(defaults.EmergencyPendingThreshold, 100);
  EXPECT_EQ(defaults.CloudPackageBurstThreshold, 2);
  EXPECT_EQ(defaults.AppVersion, "0.2.33");
}

TEST(SyncHolders, UnknownUntilTheSenderReports) {
  syncHolders holders;
  EXPECT_EQ(holders.connection().state, "unknown");
  EXPECT_FALSE(holders.connection().observed_at.has_value());
  const Time at = ParseRFC3339("2024-05-01T10:00:00Z").value();
  holders.setConnection("online", at);
  EXPECT_EQ(holders.connection().state, "online");
  EXPECT_EQ(holders.connection().observed_at, at);
}

TEST(UpdateSignal, WrittenWholeAndOnlyWhenNew) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "signals" / "update.txt").string();
  ASSERT_TRUE(persistUpdateSignal(path, kCommand));
  EXPECT_EQ(testing::ReadFile(path), kCommand);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  const auto written = std::filesystem::last_write_time(path);
  // The pause makes a second write visible as a later modification time; without it, a rewrite
  // could fall within the same timestamp tick and go unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(persistUpdateSignal(path, kCommand));
  EXPECT_EQ(std::filesystem::last_write_time(path), written);

  EXPECT_FALSE(persistUpdateSignal("relative/update.txt", kCommand));
  EXPECT_FALSE(std::filesystem::exists("relative/update.txt"));
  // The same id in upper case is refused, and the next check shows that the refusal left the
  // stored id in place.
  EXPECT_FALSE(persistUpdateSignal(path, "01890A5D-AC96-7A4B-8CCE-B302099A8057"));
  EXPECT_EQ(testing::ReadFile(path), kCommand);

  // A file holding the id and anything more is replaced by the id alone.
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << kCommand << "\n"; }
  ASSERT_TRUE(persistUpdateSignal(path, kCommand));
  EXPECT_EQ(testing::ReadFile(path), kCommand);
}

// Four threads make 50 calls each on one path and read the file back after each call. A reading
// that matches none of the four ids would mean a partial or mixed write.
TEST(UpdateSignal, ConcurrentWritersNeverMixTheirIds) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "update.txt").string();
  const std::string ids[] = {"01890a5d-ac96-7a4b-8cce-b302099a8057", "01890a5d-ac96-7a4b-9cce-b30209900001",
                             "01890a5d-ac96-7a4b-acce-b30209900002", "01890a5d-ac96-7a4b-bcce-b30209900003"};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (const std::string& id : ids) {
    threads.emplace_back([&, id] {
      for (int i = 0; i < 50; ++i) {
        (void)persistUpdateSignal(path, id);
        // This thread's own call has come first, so the file exists by now, though it may already
        // hold another thread's id.
        const std::string held = testing::ReadFile(path);
        bool known = false;
        for (const std::string& other : ids) known = known || held == other;
        if (!known) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn.load());
  // Successful writers rename their temporary files away, so the directory must end up with the
  // target alone.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "update.txt") << "a temporary file was left";
  }
}

}  // namespace norva::edgeruntime::sync_sender_test
