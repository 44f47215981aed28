// The guest directory: routing between replica and cloud, the edit rules and their order, the queue
// of one pending edit per profile, and direct edits while the cloud forbids local storage.

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/plugins/guests/testing/plugin_fixture.h"
#include "testing/refusal.h"

namespace norva::guests::directory_test {

using guestsport::Profile;
using stub_cloud_test::StubGuestsCloud;

// Each test gets its own fixture object, so the replica, the stub cloud's call log and the id
// counter start fresh. A failed Open ends SetUp with a fatal failure, and gtest then skips the
// test body, so no test runs with a null dir_.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(p_.Open());
    dir_ = p_.Directory();
  }
  void TearDown() override { (void)p_.plugin->Close(); }
  // Profiles in the replica (as the feed writes them).
  void Replica(std::vector<Profile> profiles) {
    ASSERT_TRUE(p_.Store()->applyChanges(ctx_, profiles, 1, p_.now.load()));
  }
  // The other fields keep their defaults, so a test that needs a tombstone sets it on the returned
  // value.
  static Profile Guest(std::string id, std::int64_t revision, std::string name) {
    Profile p;
    p.ID = std::move(id);
    p.Revision = revision;
    p.DisplayName = std::move(name);
    return p;
  }
  // The stub's log grows over the whole test. An unchanged count after a read therefore proves
  // that the replica, or a check before any routing, gave the answer.
  std::size_t CloudCalls(const std::string& route) { return p_.cloud->CallsTo(route).size(); }

  plugin_test::OpenPlugin p_;
  std::shared_ptr<guestsport::Directory> dir_;
  Context ctx_ = Context::Background();
};

TEST_F(DirectoryTest, SearchLimitsAndTheFullLastPage) {
  p_.Bootstrapped();
  std::vector<Profile> many;
  // Ids run from g100 to g159. All have three digits, so their text order is also their numeric
  // order, which the paging checks below rely on.
  for (int i = 0; i < 60; ++i) many.push_back(Guest("g" + std::to_string(100 + i), 1, "Anna"));
  Replica(many);
  // Limit 0 selects the default page of 50, fewer than the 60 matches, and the upper-case names
  // match a lower-case term.
  EXPECT_EQ(dir_->Search(ctx_, {"anna", "", 0}).value().Items.size(), 50u);
  // Both values lie just outside the accepted range of 0 to 100.
  for (int bad : {101, -1}) {
    auto refused = dir_->Search(ctx_, {"", "", bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "guestsport: invalid guest data: limit");
  }
  // Exactly the limit came back: the page names its last id even though nothing follows.
  auto last = dir_->Search(ctx_, {" anna ", " g149 ", 10});
  // The cursor is trimmed and exclusive: after g149 come g150 to g159, which are exactly ten
  // profiles.
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Items.size(), 10u);
  EXPECT_EQ(last->NextAfter, "g159");
  // A caller learns that the list has ended only from this extra, empty page with its empty
  // cursor.
  auto after = dir_->Search(ctx_, {"anna", "g159", 10});
  EXPECT_TRUE(after->Items.empty());
  EXPECT_EQ(after->NextAfter, "");
  EXPECT_EQ(CloudCalls("search"), 0u);
}

TEST_F(DirectoryTest, ReadsGoToTheCloudUntilTheReplicaIsComplete) {
  p_.cloud->PutProfile(StubGuestsCloud::Profile("c1", 4, "Cloud Anna", "+79001234567"));
  Replica({Guest("l1", 2, "Local Boris")});
  // Bootstrapping: search asks the cloud, get tries the replica first.
  EXPECT_EQ(dir_->Search(ctx_, {"Anna", "", 0}).value().Items.at(0).ID, "c1");
  EXPECT_EQ(dir_->Get(ctx_, "l1").value().DisplayName, "Local Boris");
  // The replica has no c1, so this read falls through to the cloud and accounts for the single
  // "get" call counted next.
  EXPECT_EQ(dir_->Get(ctx_, " c1 ").value().Revision, 4);
  EXPECT_EQ(CloudCalls("get"), 1u);
  p_.Bootstrapped();
  // Once the replica is complete, a miss in it is final: c1 still exists in the cloud, yet it is
  // reported as not found and no call is made.
  EXPECT_TRUE(Is(testkit::RefusalOf(dir_->Get(ctx_, "c1")), guestsport::kErrGuestNotFound));
  // A blank id is answered as an unknown guest, not as invalid data.
  EXPECT_TRUE(Is(testkit::RefusalOf(dir_->Get(ctx_, "  ")), guestsport::kErrGuestNotFound));
  EXPECT_EQ(CloudCalls("get"), 1u);
  EXPECT_EQ(CloudCalls("search"), 1u);
}

TEST_F(DirectoryTest, VisitsAreCheckedThenAlwaysAskedOfTheCloud) {
  p_.cloud->PutProfile(StubGuestsCloud::Profile("c1", 4, "Anna", ""));
  struct Case {
    int limit, offset;
    std::string id;
    bool ok;
  } cases[] = {{0, 0, "c1", true},      {100, 10000, "c1", true}, {101, 0, "c1", false},
               {-1, 0, "c1", false},    {10, 10001, "c1", false}, {10, -1, "c1", false},
               {10, 0, "  ", false}};
  // The accepted rows sit on the limits (100 and 10000) and the refused ones just past them. The
  // blank id is refused as invalid data here, unlike in Get.
  for (const Case& c : cases) {
    auto got = dir_->Visits(ctx_, c.id, c.limit, c.offset);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.limit << " " << c.offset << " '" << c.id << "'";
    if (!got) {
      EXPECT_EQ(got.error().message(), "guestsport: invalid guest data");
    }
  }
  const auto calls = p_.cloud->CallsTo("visits");
  // Seven cases but two calls: the five refused ones never reached the cloud. The first call
  // carried limit 0, which was sent as the default 20.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].query.at("limit"), "20");
}

TEST_F(DirectoryTest, CreateInModeUnknownIsStoredPendingAndQueued) {
  // Each text has outer blanks to trim. The phone keeps its inner spaces and dashes, because only
  // the search index needs bare digits.
  guestsport::CreateProfile input{"  Anna  ", {{"phone", " +7 900 123-45-67 "}}, {{" Main 1 ", "", " gate "}}};
  auto created = dir_->Create(ctx_, input);
  ASSERT_TRUE(created) << created.error().message();
  // Revision 0 marks a profile the cloud has not confirmed yet.
  EXPECT_EQ(created->Revision, 0);
  EXPECT_TRUE(created->PendingSync);
  EXPECT_EQ(created->DisplayName, "Anna");
  EXPECT_EQ(created->Contacts.at(0).Value, "+7 900 123-45-67");
  // Queuing the intent also signals the wake channel, so a waiting sender need not sit out its
  // deadline.
  EXPECT_TRUE(p_.plugin->wake().pending());
  auto queue = p_.Store()->pendingIntents(ctx_, 10).value();
  ASSERT_EQ(queue.size(), 1u);
  // The profile id is drawn before the command id, hence id-0001 and id-0002; swapping the draws
  // would break this text. The empty address details are left out of the payload instead of being
  // sent as an empty string.
  EXPECT_EQ(queue[0].Payload, R"({"command_id":"id-0002","kind":"create_profile","profile_id":"id-0001",)"
                              R"("display_name":"Anna","contacts":[{"kind":"phone","value":"+7 900 123-45-67"}],)"
                              R"("addresses":[{"address_line":"Main 1","comment":"gate"}]})");
  EXPECT_EQ(CloudCalls("intents"), 0u);
}

TEST_F(DirectoryTest, CreateRefusesTooManyEntriesBeforeLookingAtThem) {
  guestsport::CreateProfile input;
  // The name is too long, the contact kind is unknown and its value is empty, yet the expected
  // message speaks of the count. The count check must therefore run before any entry or the name
  // is validated.
  input.DisplayName = std::string(300, 'x');
  input.Contacts.assign(21, {"fax", ""});
  EXPECT_EQ(testkit::RefusalOf(dir_->Create(ctx_, input)).message(),
            "guestsport: invalid guest data: too many contacts or addresses");
  input.Contacts.clear();
  input.Addresses.assign(21, {"", "", ""});
  EXPECT_FALSE(dir_->Create(ctx_, input));
  input.DisplayName = "ok";
  // Twenty of each is the largest accepted number, and 12345 is the shortest valid phone.
  input.Contacts.assign(20, {"phone", "12345"});
  input.Addresses.assign(20, {"Main 1", "", ""});
  EXPECT_TRUE(dir_->Create(ctx_, input));
  // Only the accepted create left an intent; the two refused ones stored nothing.
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_intents"), 1);
}

TEST_F(DirectoryTest, EditsAreRefusedInTheirOrderAndLeaveNoIntent) {
  Profile gone = Guest("gone", 3, "Gone");
  gone.Tombstoned = true;
  Replica({gone, Guest("anna", 3, "Anna")});
  // saveLocal stores the profile together with its queued intent, which gives "fresh" revision 0
  // and an unsent create.
  ASSERT_TRUE(p_.Store()->saveLocal(ctx_, p_.now.load(), Guest("fresh", 0, "New"),
                                    {"c-fresh", "create_profile", "fresh", "{}"}));
  ASSERT_TRUE(p_.Store()->saveLocal(ctx_, p_.now.load(), Guest("busy", 0, "Busy"), {"c-busy", "create_profile", "busy", "{}"}));
  // Raising the revision while the create is still queued takes "busy" past the "not synchronized
  // yet" rule, so the pending rule is the one that answers.
  p_.Exec("UPDATE guest_profiles SET revision = 5 WHERE id = 'busy'");
  // The two saveLocal calls already queued intents, so the refusals are measured against this
  // count and not against zero.
  const std::int64_t intents_before = p_.Count("SELECT COUNT(*) FROM guest_intents");
  struct Case {
    std::string id;
    std::int64_t expected;
    std::string message;
  } cases[] = {
      {"nobody", 0, "guestsport: invalid guest data: expected_revision"},  // before the store is read
      {"nobody", 1, "guestsport: guest not found"},
      {"gone", 9, "guestsport: guest not found"},                          // tombstoned before revisions
      {"fresh", 9, "guestsport: guest conflict: profile is not synchronized yet"},
      {"busy", 9, "guestsport: guest conflict: profile synchronization is pending"},
      {"anna", 2, "guestsport: guest version conflict"},
  };
  // All three edits must apply the same rules in the same order. Where the expected revision 9 is
  // also wrong, the message shows that the profile's state is judged before its version.
  for (const Case& c : cases) {
    EXPECT_EQ(testkit::RefusalOf(dir_->UpdateDisplayName(ctx_, c.id, c.expected, "X")).message(), c.message) << c.id;
    EXPECT_EQ(testkit::RefusalOf(dir_->AddContact(ctx_, c.id, c.expected, {"phone", "12345"})).message(), c.message)
        << c.id;
    EXPECT_EQ(testkit::RefusalOf(dir_->AddAddress(ctx_, c.id, c.expected, {"Main 1", "", ""})).message(), c.message)
        << c.id;
  }
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_intents"), intents_before);
  EXPECT_EQ(dir_->Get(ctx_, "anna").value().DisplayName, "Anna");

  // The id and the value are trimmed, but the letter case of the address is kept. The revision
  // stays 3, since only the cloud advances it.
  auto renamed = dir_->AddContact(ctx_, " anna ", 3, {"email", " Anna@Example.org "});
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_TRUE(renamed->PendingSync);
  EXPECT_EQ(renamed->Revision, 3);
  EXPECT_EQ(renamed->Contacts.back().Value, "Anna@Example.org");
  // Revision 3 is still correct here, so the refusal comes solely from the intent queued by the
  // edit above.
  EXPECT_EQ(testkit::RefusalOf(dir_->UpdateDisplayName(ctx_, "anna", 3, "Y")).message(),
            "guestsport: guest conflict: profile synchronization is pending");
}

TEST_F(DirectoryTest, RacingEditsOfOneProfileGiveOneIntent) {
  Replica({Guest("anna", 3, "Anna")});
  constexpr int kThreads = 8;
  // The barrier holds the threads until all eight have arrived, which makes their edits overlap as
  // much as possible.
  std::barrier start(kThreads);
  std::atomic<int> ok{0}, conflicts{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = dir_->UpdateDisplayName(Context::Background(), "anna", 3, "Anna " + std::to_string(i));
      if (r) {
        ++ok;
      } else if (Is(r.error(), guestsport::kErrGuestConflict)) {
        ++conflicts;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflicts.load(), kThreads - 1);
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_intents WHERE profile_id = 'anna'"), 1);
}

TEST_F(DirectoryTest, CloudOnlyEditsGoStraightToTheCloud) {
  // The mode is written straight into the state row, so no feed has to run to reach it.
  p_.Exec("UPDATE guest_sync_state SET mode = 'cloud_only'");
  p_.cloud->PutProfile(StubGuestsCloud::Profile("c1", 4, "Anna", ""));
  struct Case {
    std::string code;
    std::string message;
  } cases[] = {
      {"VALIDATION_FAILED", "guestsport: invalid guest data"},
      {"NOT_FOUND", "guestsport: guest not found"},
      {"VERSION_CONFLICT", "guestsport: guest version conflict"},
      {"CUSTOMER_MERGED", "guestsport: guest conflict: CUSTOMER_MERGED"},
  };
  for (const Case& c : cases) {
    // The refusal travels in the body of a 200 answer, so the edit must read the status field and
    // not just the HTTP code. Each scripted answer serves one call.
    p_.cloud->Script("intents", {200, R"({"status":"rejected","error_code":")" + c.code + R"("})"});
    EXPECT_EQ(testkit::RefusalOf(dir_->UpdateDisplayName(ctx_, "c1", 4, "Bo")).message(), c.message);
  }
  // With no scripted answers left, the stub applies the edit itself and raises the revision from 4
  // to 5. The result is final, so nothing is pending.
  auto applied = dir_->UpdateDisplayName(ctx_, "c1", 4, "Bo");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->Revision, 5);
  EXPECT_EQ(applied->DisplayName, "Bo");
  EXPECT_FALSE(applied->PendingSync);
  auto created = dir_->Create(ctx_, {"Cleo", {}, {}});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Revision, 1);
  // Neither count can be negative, so a sum of zero proves that both tables are empty.
  EXPECT_EQ(p_.Count("SELECT COUNT(*) FROM guest_profiles") + p_.Count("SELECT COUNT(*) FROM guest_intents"), 0);
  // With no replica to fall back on, an unreachable cloud becomes an error for the reader.
  p_.cloud->SetDown(true);
  EXPECT_TRUE(Is(testkit::RefusalOf(dir_->Search(ctx_, {})), guestsport::kErrGuestsCloudUnavailable));
}

TEST_F(DirectoryTest, StatusFollowsTheModeAndAClosedPluginIsDisabled) {
  auto s = dir_->Status(ctx_);
  EXPECT_EQ(s.State, "bootstrapping");
  EXPECT_EQ(s.Mode, "unknown");
  // Profiles left in the replica under cloud_only are what turns the state into purge_pending;
  // deleting them is enough to make it ready.
  Replica({Guest("a", 1, "A"), Guest("b", 1, "B")});
  p_.Exec("UPDATE guest_sync_state SET mode = 'cloud_only'");
  s = dir_->Status(ctx_);
  EXPECT_EQ(s.State, "purge_pending");
  EXPECT_EQ(s.ProfileCount, 2);
  p_.Exec("DELETE FROM guest_profiles");
  EXPECT_EQ(dir_->Status(ctx_).State, "ready");
  p_.Bootstrapped();
  EXPECT_EQ(dir_->Status(ctx_).State, "ready");
  ASSERT_TRUE(p_.plugin->Close());
  // Closing again must succeed as well, because TearDown closes the plugin once more.
  ASSERT_TRUE(p_.plugin->Close());
  // Status has no error to return, so it reports the closed plugin in its fields, while Get
  // refuses with an error.
  s = dir_->Status(ctx_);
  EXPECT_EQ(s.State, "disabled");
  EXPECT_EQ(s.Mode, "unknown");
  EXPECT_EQ(s.LastErrorCode, "GUESTS_UNAVAILABLE");
  EXPECT_TRUE(Is(testkit::RefusalOf(dir_->Get(ctx_, "a")), guestsport::kErrGuestsUnavailable));
}

TEST(PluginOpenTest, AnIncompleteHostOpensNothing) {
  for (int missing = 0; missing < 4; ++missing) {
    plugin_test::OpenPlugin p;
    // Each pass starts from a complete record and removes one part, so the refusal can only come
    // from that part.
    edgeplugin::Host host = p.HostRecord();
    if (missing == 0) host.Now = nullptr;
    if (missing == 1) host.NewID = nullptr;
    if (missing == 2) host.Cloud = nullptr;
    if (missing == 3) host.SQLiteDriver = nullptr;
    Status s = p.plugin->Open(Context::Background(), host);
    ASSERT_FALSE(s) << missing;
    EXPECT_EQ(s.error().message(), "guests plugin: incomplete host");
    // The host is checked before the database is touched, so a refused Open leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(p.dir.File("guests.db")));
    EXPECT_TRUE(Is(testkit::RefusalOf(p.plugin->ready()), guestsport::kErrGuestsUnavailable));
  }
}

TEST(PluginOpenTest, TheOpenErrorNamesTheFileNotThePath) {
  plugin_test::OpenPlugin p;
  edgeplugin::Host host = p.HostRecord();
  // The data folder is a file: the database cannot be created below it.
  std::ofstream(p.dir.File("blocker")) << "x";
  host.DataDir = p.dir.File("blocker");
  Status s = p.plugin->Open(Context::Background(), host);
  ASSERT_FALSE(s);
  // rfind with position 0 tests for a prefix. The text after it comes from the layer below, so it
  // is not compared.
  EXPECT_EQ(s.error().message().rfind("guests plugin: open guests.db: ", 0), 0u) << s.error().message();
}

}  // namespace norva::guests::directory_test
