// A kill -9 while change pages are being applied: after the restart every page is there with its
// cursor, or not at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "backend/plugins/guests/testing/plugin_fixture.h"

namespace norva::guests::store_crash_test {

constexpr int kPage = 200;

// Applies pages 1, 2, ... for ever: page k holds profiles "p<k>-<j>" and moves the cursor to k * 200.
// A byte on `committed` after each page tells the parent that one is in.
[[noreturn]] void ApplyPagesForEver(plugin_test::OpenPlugin& p, int committed) {
  if (!p.Open()) _exit(2);
  auto store = p.Store();
  for (int k = 1;; ++k) {
    std::vector<guestsport::Profile> page;
    for (int j = 0; j < kPage; ++j) {
      guestsport::Profile g;
      g.ID = "p" + std::to_string(k) + "-" + std::to_string(j);
      g.Revision = 1;
      g.DisplayName = "Guest " + g.ID;
      g.Contacts = {{"phone", "+7 900 " + std::to_string(1000000 + j), true}};
      page.push_back(std::move(g));
    }
    if (!store->applyChanges(Context::Background(), page, static_cast<std::int64_t>(k) * kPage, p.now.load())) _exit(3);
    if (k == 1 && ::write(committed, "c", 1) != 1) _exit(4);
  }
}

TEST(StoreCrashTest, AKilledPageApplyLeavesWholePagesOnly) {
  plugin_test::OpenPlugin p;
  ASSERT_TRUE(p.Open());
  ASSERT_TRUE(p.plugin->Close());
  for (int round = 0; round < 3; ++round) {
    int committed[2];
    ASSERT_EQ(::pipe(committed), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(committed[0]);
      p.plugin = std::make_shared<Plugin>();
      ApplyPagesForEver(p, committed[1]);
    }
    ::close(committed[1]);
    // The kill lands after the first page, at a later point of the stream each round, however fast
    // the machine is.
    char byte = 0;
    const bool first_page = ::read(committed[0], &byte, 1) == 1;
    ::close(committed[0]);
    if (first_page) std::this_thread::sleep_for(std::chrono::milliseconds(20 + 70 * round));
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

    p.plugin = std::make_shared<Plugin>();
    ASSERT_TRUE(p.Open());
    const std::int64_t cursor = p.Count("SELECT cursor FROM guest_sync_state");
    const std::int64_t profiles = p.Count("SELECT COUNT(*) FROM guest_profiles");
    const std::int64_t index_rows = p.Count("SELECT COUNT(*) FROM guest_contact_index");
    EXPECT_EQ(cursor % kPage, 0);
    EXPECT_EQ(profiles, cursor) << "round " << round;
    EXPECT_EQ(index_rows, profiles) << "round " << round;
    EXPECT_GT(cursor, 0) << "no page committed before the kill; the test proves nothing";
    // Start the next round from an empty replica, so its pages are new again.
    p.Exec("DELETE FROM guest_profiles");
    p.Exec("UPDATE guest_sync_state SET cursor = 0");
    ASSERT_TRUE(p.plugin->Close());
  }
}

}  // namespace norva::guests::store_crash_test
