// The sync loop against the stub guests cloud: intent delivery and its refusals, refreshes, the
// change feed's pages and cursor, the cloud-only purge, and the loop's timer, wake and cancellation.

#include <gtest/gtest.h>

#include <thread>

#include "backend/platform/logging/logging.h"
#include "backend/plugins/guests/testing/plugin_fixture.h"
#include "testing/refusal.h"

namespace norva::guests::sync_test {

using guestsport::Profile;
using stub_cloud_test::Answer;
using stub_cloud_test::StubGuestsCloud;

// Opens a fresh plugin for each test and runs cycles by direct calls on the test thread, with no
// loop or timer involved. When Cycle returns, its results can be read from the store, the stub's
// call list and the captured log.
class SyncTest : public ::testing::Test {
 protected:
  explicit SyncTest(Options opts = {}) : p_(opts) {}
  void SetUp() override {
    ASSERT_TRUE(p_.Open());
    dir_ = p_.Directory();
    // The default logger is shared by the whole process, so the previous one is kept and put back
    // in TearDown.
    previous_log_ = logging::SetDefault(std::make_shared<logging::Logger>(
        logging::NewJSONHandler(log_, logging::kLevelInfo)));
  }
  void TearDown() override {
    logging::SetDefault(previous_log_);
    (void)p_.plugin->Close();
  }
  void Cycle() { p_.plugin->syncOnce(ctx_); }
  syncState State() { return p_.Store()->state(ctx_).value(); }
  Profile Created(std::string name) {
    auto p = dir_->Create(ctx_, {std::move(name), {}, {}});
    EXPECT_TRUE(p) << p.error().message();
    return p.value_or(Profile{});
  }
  // Joins state, error code and attempts with bars: "applied||1" is an applied intent with no
  // error code after one attempt.
  std::string Intent(const std::string& command) {
    return p_.Text("SELECT state || '|' || error_code || '|' || attempts FROM guest_intents WHERE command_id = '" +
                   command + "'");
  }
  // If a profile has several intents, this takes the one whose command id sorts highest as text.
  std::string CommandOf(const std::string& profile) {
    return p_.Text("SELECT command_id FROM guest_intents WHERE profile_id = '" + profile + "' ORDER BY command_id DESC");
  }
  std::size_t Lines(std::string_view needle) {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so a line holding the needle twice still counts once.
    for (const std::string& line : log_->Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  plugin_test::OpenPlugin p_;
  std::shared_ptr<guestsport::Directory> dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<logging::CaptureWriter> log_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<logging::Logger> previous_log_;
};

TEST_F(SyncTest, ACreatedProfileIsPushedAndTheFeedBringsTheCloudVersion) {
  const Profile created = Created("Anna");
  Cycle();
  EXPECT_EQ(Intent(CommandOf(created.ID)), "applied||1");
  const Profile now = dir_->Get(ctx_, created.ID).value();
  EXPECT_EQ(now.Revision, 1);
  EXPECT_FALSE(now.PendingSync);
  const syncState s = State();
  EXPECT_EQ(s.Mode, "edge_replica");
  EXPECT_TRUE(s.BootstrapComplete);
  EXPECT_EQ(s.LastErrorCode, "");
  EXPECT_TRUE(s.LastSuccessAt);
  // Once the intent is completed its stored payload is blanked to an empty object, so no guest
  // data stays in the queue table.
  EXPECT_EQ(p_.Text("SELECT payload_json FROM guest_intents"), "{}");
}

// An answer the cloud will never take as sent completes the intent, so the queue goes on in the
// same cycle; the created profile the cloud does not know goes away.
TEST_F(SyncTest, AnIntentRefusedOutrightIsRejectedAndTheNextOneIsPushed) {
  struct Case {
    Answer answer;
  } cases[] = {{{400, R"({"error":{"code":"VALIDATION_FAILED"}})"}},
               {{422, ""}},
               {{409, R"({"error":{"code":"DUPLICATE"}})"}},
               {{409, R"({"error":{"code":"VERSION_CONFLICT"}})"}}};
  for (const Case& c : cases) {
    const Profile poison = Created("Poison");
    const Profile next = Created("Next");
    // The scripted answer serves one call. Poison was queued first and takes it; Next gets the
    // stub's normal answer.
    p_.cloud->Script("intents", c.answer);
    Cycle();
    EXPECT_EQ(Intent(CommandOf(poison.ID)), "rejected|GUESTS_INTENT_REFUSED|1") << c.answer.status;
    EXPECT_EQ(Intent(CommandOf(next.ID)), "applied||1") << c.answer.status;
    EXPECT_TRUE(Is(testkit::RefusalOf(p_.Store()->get(ctx_, poison.ID)), guestsport::kErrGuestNotFound));
    EXPECT_EQ(p_.Store()->get(ctx_, next.ID).value().Revision, 1);
    // A refused intent is handled within the cycle, so the cycle itself still ends as a success.
    EXPECT_EQ(State().LastErrorCode, "");
  }
}

TEST_F(SyncTest, ACloudAwayOrDenyingLeavesTheQueueAsItIs) {
  // Two cases are easy to misread: a 200 whose status is "queued" is no final answer and counts as
  // the cloud being unavailable, while a 404 matches none of the named errors and gets the general
  // code. Neither completes the intent.
  struct Case {
    Answer answer;
    bool unreachable;
    std::string code;
  } cases[] = {
      {{503, ""}, false, "GUESTS_CLOUD_UNAVAILABLE"},
      {{429, ""}, false, "GUESTS_CLOUD_UNAVAILABLE"},
      {{401, R"({"error":{"code":"TOKEN"}})"}, false, "GUESTS_CLOUD_DENIED"},
      {{403, ""}, false, "GUESTS_CLOUD_DENIED"},
      {{200, R"({"status":"queued"})"}, false, "GUESTS_CLOUD_UNAVAILABLE"},
      {{404, ""}, false, "GUESTS_SYNC_FAILED"},
  };
  const Profile first = Created("First");
  const Profile second = Created("Second");
  int attempts = 0;
  for (const Case& c : cases) {
    p_.cloud->Script("intents", c.answer);
    Cycle();
    ++attempts;
    // Each cycle stops at the first intent, so its attempts climb from 1 to 6 while the second
    // intent stays at 0.
    EXPECT_EQ(Intent(CommandOf(first.ID)), "pending||" + std::to_string(attempts)) << c.answer.status;
    EXPECT_EQ(Intent(CommandOf(second.ID)), "pending||0") << c.answer.status;
    EXPECT_EQ(State().LastErrorCode, c.code) << c.answer.status;
  }
  EXPECT_EQ(p_.cloud->CallsTo("intents").size(), std::size(cases));
  // The failed push returns from syncOnce before pullChanges is reached.
  EXPECT_EQ(p_.cloud->CallsTo("changes").size(), 0u);
  EXPECT_FALSE(State().LastSuccessAt);
}

TEST_F(SyncTest, AnUnreachableCloudRecordsTheCodeLogsOnceAndSendsNothing) {
  Cycle();
  const auto last_success = State().LastSuccessAt;
  ASSERT_TRUE(last_success);
  Created("Anna");
  // Moving the clock on makes a wrongly rewritten success time differ from the saved one.
  p_.now.store(p_.now.load() + std::chrono::minutes(1));
  p_.gateway->unreachable = true;
  const std::size_t calls = p_.cloud->Calls().size();
  Cycle();
  EXPECT_EQ(State().LastErrorCode, "GUESTS_CLOUD_UNAVAILABLE");
  EXPECT_EQ(State().LastSuccessAt, last_success);
  EXPECT_EQ(State().Mode, "edge_replica");
  EXPECT_EQ(p_.cloud->Calls().size(), calls);
  EXPECT_EQ(Lines("guests plugin sync cycle incomplete"), 1u);
  EXPECT_EQ(Lines(R"("error_code":"GUESTS_CLOUD_UNAVAILABLE")"), 1u);
}

TEST_F(SyncTest, ARejectedEditOfAKnownProfileTakesTheCloudVersion) {
  p_.cloud->PutProfile(StubGuestsCloud::Profile("c1", 4, "Anna", ""));
  Cycle();
  ASSERT_TRUE(dir_->UpdateDisplayName(ctx_, "c1", 4, "Anna local"));
  // Here the cloud answers normally and rejects in the body, so its own code is stored instead of
  // GUESTS_INTENT_REFUSED.
  p_.cloud->Script("intents", {200, R"({"status":"rejected","error_code":"NAME_LOCKED"})"});
  Cycle();
  EXPECT_EQ(Intent(CommandOf("c1")), "rejected|NAME_LOCKED|1");
  // The refresh brings back revision 4, the same revision the local edit started from, and it must
  // still replace the edited name.
  const Profile now = dir_->Get(ctx_, "c1").value();
  EXPECT_EQ(now.DisplayName, "Anna");
  EXPECT_FALSE(now.PendingSync);
}

TEST_F(SyncTest, AFailedRefreshIsRepairedByALaterCycle) {
  p_.cloud->PutProfile(StubGuestsCloud::Profile("c1", 4, "Anna", ""));
  Cycle();
  ASSERT_TRUE(dir_->UpdateDisplayName(ctx_, "c1", 4, "Anna local"));
  p_.cloud->Script("intents", {200, R"({"status":"rejected","error_code":"NAME_LOCKED"})"});
  // The rejection is stored but the fetch that follows it fails, which leaves the profile pending
  // and listed by rejectedProfiles.
  p_.cloud->Script("get", {503, ""});
  Cycle();
  EXPECT_EQ(State().LastErrorCode, "GUESTS_CLOUD_UNAVAILABLE");
  EXPECT_TRUE(dir_->Get(ctx_, "c1").value().PendingSync);
  EXPECT_EQ(p_.Store()->rejectedProfiles(ctx_, 50).value(), (std::vector<std::string>{"c1"}));
  // The queue is empty now, so the repair comes from refreshRejectedIntents and not from
  // pushIntents.
  Cycle();
  EXPECT_FALSE(dir_->Get(ctx_, "c1").value().PendingSync);
  EXPECT_EQ(State().LastErrorCode, "");
}

TEST_F(SyncTest, AFeedRefusalSetsCloudOnlyBeforeTheCodeIsRecorded) {
  // The stub's policy still allows a replica, so the switch to cloud_only can come only from the
  // feed's refusal.
  p_.cloud->Script("changes", {409, R"({"error":{"code":"GUESTS_LOCAL_STORAGE_DISABLED"}})"});
  Cycle();
  const syncState s = State();
  EXPECT_EQ(s.Mode, "cloud_only");
  EXPECT_EQ(s.LastErrorCode, "GUESTS_LOCAL_STORAGE_DISABLED");
  // The next policy answer reverses it.
  Cycle();
  EXPECT_EQ(State().Mode, "edge_replica");
}

TEST_F(SyncTest, TheCursorNeverMovesBack) {
  for (int i = 0; i < 3; ++i) p_.cloud->PutProfile(StubGuestsCloud::Profile("g" + std::to_string(i), 1, "G", ""));
  Cycle();
  EXPECT_EQ(State().Cursor, 3);
  // This page claims a next cursor of 1, behind the stored 3. Its item must be applied while the
  // cursor stays put.
  p_.cloud->Script("changes", {200, R"({"items":[{"sequence":1,"profile":{"id":"g9","revision":1}}],"next_cursor":1})"});
  Cycle();
  EXPECT_EQ(State().Cursor, 3);
  EXPECT_TRUE(p_.Store()->get(ctx_, "g9"));
  EXPECT_EQ(p_.cloud->CallsTo("changes").back().query.at("after"), "3");
}

TEST_F(SyncTest, TheCloudOnlyPurgeWaitsForTheQueueAndRunsOnce) {
  for (int i = 0; i < 5; ++i) p_.cloud->PutProfile(StubGuestsCloud::Profile("g" + std::to_string(i), 1, "G", ""));
  Cycle();
  ASSERT_EQ(p_.Store()->countProfiles(ctx_).value(), 5);
  Created("Queued");
  p_.cloud->SetPolicy(false, 7);
  // The failed push ends this cycle before purgeIfDelivered, so the new mode is stored but nothing
  // is removed yet.
  p_.cloud->Script("intents", {503, ""});
  Cycle();
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_purge_audit"), 0);
  EXPECT_EQ(dir_->Status(ctx_).State, "purge_pending");
  Cycle();
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_purge_audit"), 1);
  // Six removed are the five profiles from the feed plus the queued one; 7 is the revision given
  // to SetPolicy.
  EXPECT_EQ(p_.Text("SELECT profiles_removed || '/' || policy_revision FROM guest_purge_audit"), "6/7");
  EXPECT_EQ(Lines("guests plugin replica purged for cloud_only storage policy"), 1u);
  const guestsport::Status s = dir_->Status(ctx_);
  EXPECT_EQ(s.Mode, "cloud_only");
  EXPECT_EQ(s.State, "ready");
  // With no replica left, purgeIfDelivered returns early and writes no second audit row.
  Cycle();
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_purge_audit"), 1);
  // Only the first cycle read the feed; the cloud-only cycles skip it.
  EXPECT_EQ(p_.cloud->CallsTo("changes").size(), 1u);
}

class SmallPageSyncTest : public SyncTest {
 protected:
  // A page size of 2 lets a few profiles fill many pages.
  SmallPageSyncTest() : SyncTest(Options{std::chrono::seconds(30), 2}) {}
};

TEST_F(SmallPageSyncTest, OneCycleReadsAtMostFiftyPages) {
  for (int i = 0; i < 120; ++i) p_.cloud->PutProfile(StubGuestsCloud::Profile("g" + std::to_string(1000 + i), 1, "G", ""));
  Cycle();
  // Fifty pages of 2 give 100 of the 120 profiles. The page limit is no failure: the cursor is
  // kept at 100 and the next cycle reads the other 20.
  EXPECT_EQ(p_.Store()->countProfiles(ctx_).value(), 100);
  EXPECT_FALSE(State().BootstrapComplete);
  EXPECT_EQ(State().Cursor, 100);
  EXPECT_EQ(p_.cloud->CallsTo("changes").size(), 50u);
  Cycle();
  EXPECT_EQ(p_.Store()->countProfiles(ctx_).value(), 120);
  EXPECT_TRUE(State().BootstrapComplete);
  // 10 full pages and then the empty one that completes the bootstrap.
  EXPECT_EQ(p_.cloud->CallsTo("changes").size(), 61u);
}

TEST_F(SmallPageSyncTest, AFullLastPageCompletesOnTheEmptyPageAfterIt) {
  for (int i = 0; i < 2; ++i) p_.cloud->PutProfile(StubGuestsCloud::Profile("g" + std::to_string(i), 1, "G", ""));
  Cycle();
  EXPECT_TRUE(State().BootstrapComplete);
  EXPECT_EQ(p_.cloud->CallsTo("changes").size(), 2u);
}

// A timer the test rings by hand.
class HandTimer final : public syncTimer {
 public:
  // Ignores the interval and keeps the latest callback. Run arms the timer after syncOnce returns,
  // so the count also tells the test how many cycles have finished.
  void arm(Duration, std::function<void()> r) override {
    std::lock_guard lock(mu);
    ring = std::move(r);
    ++armed;
  }
  void Ring() {
    std::function<void()> r;
    {
      std::lock_guard lock(mu);
      r = ring;
    }
    // The callback runs outside the lock, so the loop it wakes can call arm without waiting for
    // Ring to return.
    if (r) r();
  }
  int Armed() {
    std::lock_guard lock(mu);
    return armed;
  }
  std::mutex mu;
  std::function<void()> ring;
  int armed = 0;
};

TEST(SyncRunTest, RunsAtOnceThenOnTheTimerAndOnWakesUntilCancelled) {
  auto timer = std::make_shared<HandTimer>();
  plugin_test::OpenPlugin p;
  // The timer is handed over in the constructor, so the fixture's plugin is replaced before Open.
  p.plugin = std::make_shared<Plugin>(Options{}, timer);
  ASSERT_TRUE(p.Open());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread runner([&, ctx = ctx] { p.plugin->Run(ctx); });
  auto policies = [&] { return p.cloud->CallsTo("policy").size(); };
  auto wait_for = [&](auto pred) {
    // Polls for up to 2000 sleeps of a millisecond, so a loop that hangs fails the test after a
    // few seconds.
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  };
  // Waiting for the arm count first makes the exact policy count below free of races: the cycle is
  // over and the next needs a ring.
  ASSERT_TRUE(wait_for([&] { return timer->Armed() == 1; }));
  EXPECT_EQ(policies(), 1u);
  timer->Ring();
  ASSERT_TRUE(wait_for([&] { return timer->Armed() == 2; }));
  EXPECT_EQ(policies(), 2u);
  // A wake from the plugin itself starts a cycle without the timer ringing, and the timer is armed
  // again afterwards.
  p.plugin->signal();
  ASSERT_TRUE(wait_for([&] { return timer->Armed() == 3; }));
  EXPECT_EQ(policies(), 3u);
  cancel();
  runner.join();
  // Cancelling during the wait must end Run without one last cycle, so both counts stay at 3.
  EXPECT_EQ(policies(), 3u);
  EXPECT_EQ(timer->Armed(), 3);
  (void)p.plugin->Close();
}

TEST(SyncRunTest, AClosedPluginCycleDoesNothing) {
  plugin_test::OpenPlugin p;
  // Open was not called, so ready() fails and syncOnce returns before it asks for the policy.
  p.plugin->syncOnce(Context::Background());
  EXPECT_TRUE(p.cloud->Calls().empty());
}

}  // namespace norva::guests::sync_test
