// The guests plugin end to end: the running back-end, paired through seeded provisioning with the stub
// guests cloud served over HTTP, fills its replica from the change feed and answers the guest routes
// from it; a profile created while the cloud is away waits as an intent and comes back in the cloud's
// version; an order guest names it; and the cloud's "cloud_only" policy empties the replica file.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/e2e_backend_fixture.h"
#include "backend/plugins/guests/plugin.h"
#include "backend/plugins/guests/testing/stub_guests_cloud_fixture.h"
#include "backend/sales/order/testing/guest_site_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/pin_hash.h"
#include "testing/site.h"

namespace norva::edgeruntime::guests_e2e_test {

using namespace std::chrono_literals;
using nlohmann::json;
using guests::stub_cloud_test::StubGuestsCloud;

// Checks the guest routes against a stub cloud that runs in the same process, so a test can change
// the cloud through cloud_ and watch the effect over HTTP and in guests.db. SetUp fills the stub,
// migrates and seeds the database, then starts the runtime with the guests plugin and logs in.
// Syncing runs in the background, so the tests poll with Eventually before they assert. The
// cloud's call counters tell whether an answer came from the replica or from the cloud. TearDown
// stops the runtime while the plugin and the stub it talks to still exist.
class GuestsEndToEndTest : public e2e_test::BackendTest {
 protected:
  // StartSeeded is not used because it starts both runs with an empty plugin list, while here the
  // plugin has to be registered between the seeding and the second run.
  void SetUp() override {
    // Ids run from g-000 to g-199 and phones from 1234500 to 1234699; the page sizes, search
    // results and purge counts in the tests are worked out from these ranges.
    for (int i = 0; i < 200; ++i) {
      char name[64], phone[32];
      std::snprintf(name, sizeof name, "Zoltan Kovacs %03d", i);
      std::snprintf(phone, sizeof phone, "+7 900 %07d", 1234500 + i);
      cloud_->PutProfile(StubGuestsCloud::Profile(Id(i), 1, name, phone));
    }
    // The stub cloud is reached over plain HTTP, hence the insecure setting.
    testing::WriteFile(ConfigPath(), R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + DbPath() +
                                         R"(", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false,)"
                                         R"( "POS_CLOUD_ALLOW_INSECURE_HTTP": true, "POS_LOG_LEVEL": "WARN"})");
    // Start raises a shutdown timeout shorter than the back-end's default to that default, so the
    // 2 s here is no tighter bound.
    options_ = Options{ConfigPath(), std::chrono::seconds(2), nullptr, std::vector<PluginRegistration>{}};
    ASSERT_NO_FATAL_FAILURE(Start());
    Stop();
    // The seed needs the tables made by the first run and must go in while no runtime is up. It
    // ties the node to the stub through http_.URL(), which is known only at run time, and stores
    // the hash of the PIN that Login sends.
    ASSERT_NO_FATAL_FAILURE(ExecDb(
        std::string(testkit::kSiteSeedSQL) + e2e_test::kPairedNodeSQL + testkit::kDiningSeedSQL +
        order::store_test_seed::kMenuSeedSQL + order::store_test_seed::kSyncStateSeedSQL +
        order::guest_test_site::kPoliciesSeedSQL +
        testkit::GrantSQL({"pos.order.create", "pos.order.add_line", "pos.order.view", "pos.guests.view",
                           "pos.guests.manage"}) +
        ";UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "';" +
        "INSERT OR REPLACE INTO edge_provisioning_state (id, node_device_id, cloud_url, restaurant_id, status, "
        "credentials_type, credentials_token, created_at, updated_at) VALUES ('local', 'node-1', '" +
        http_.URL() + "', 'rest-1', 'paired', 'bearer', 'tok-e2e', '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"));
    // The short interval lets a change in the stub show up quickly, and a page of 200 holds all
    // the seeded profiles at once.
    plugin_ = std::make_shared<guests::Plugin>(guests::Options{.SyncInterval = 50ms, .PageSize = 200});
    options_.Plugins = std::vector<PluginRegistration>{{plugin_, {std::string(guests::kCloudPrefix)}}};
    ASSERT_NO_FATAL_FAILURE(Start());
    session_ = Login();
    ASSERT_FALSE(session_.empty());
  }
  // The order matters: the runtime is stopped first, then both references to the plugin are
  // dropped. Left to the destructors, this class's members, the stub server among them, would go
  // before the runtime held by the base class.
  void TearDown() override {
    BackendTest::TearDown();
    options_.Plugins.reset();
    plugin_.reset();
  }

  static std::string Id(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "g-%03d", i);
    return id;
  }
  // Polls pred until it holds or the bound has passed, with one last try after the deadline. An
  // EXPECT that fails inside pred fails the test even if a later try succeeds, so a predicate
  // should only use helpers whose expectations hold on every poll.
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // A wrong status is a non-fatal failure: the body is still returned and the test goes on.
  json Get(const std::string& path, int status = 200) {
    return Body(Client().Get("/api/v1" + path, Operator(session_)), status);
  }
  // Any method other than PATCH is sent as POST.
  json Send(const std::string& method, const std::string& path, const std::string& body, int status) {
    auto c = Client();
    const std::string url = "/api/v1" + path;
    if (method == "PATCH") return Body(c.Patch(url, Operator(session_), body, "application/json"), status);
    return Body(c.Post(url, Operator(session_), body, "application/json"), status);
  }
  // Unlike Get, this records no failure when the answer is missing or not 200; it returns null,
  // which lets it be polled while the state is still changing.
  json Status() {
    auto r = Client().Get("/api/v1/guests/status", Operator(session_));
    return r && r->status == 200 ? json::parse(r->body) : json();
  }
  std::string GuestsFile() const { return (dir_.path() / "data" / "guests.db").string(); }
  // A one-value query on guests.db beside the running back-end.
  std::int64_t GuestsCount(const std::string& sql) {
    auto db = sqlite::OpenWithDriver(GuestsFile(), nullptr);
    // EXPECT rather than ASSERT, since a fatal assertion can only return from a void function; -1
    // then stands for a count that could not be read.
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return -1;
    const std::int64_t n = testkit::Count(**db, sql);
    (void)(*db)->Close();
    return n;
  }
  bool Replicated() {
    const json s = Status();
    // value() throws on anything but an object, so the null of a failed Status is ruled out first.
    return s.is_object() && s.value("state", "") == "ready" && s.value("profile_count", 0) == 200;
  }

  // Must stay declared before http_, which is built from it; members are initialised in
  // declaration order.
  std::shared_ptr<StubGuestsCloud> cloud_ = std::make_shared<StubGuestsCloud>();
  guests::stub_cloud_test::HttpStubGuestsCloud http_{cloud_};
  std::shared_ptr<guests::Plugin> plugin_;
  std::string session_;
};

TEST_F(GuestsEndToEndTest, TheReplicaFillsAndAnswersSearchesAndReads) {
  ASSERT_TRUE(Eventually([&] { return Replicated(); })) << Status().dump();
  const json status = Status();
  EXPECT_EQ(status["mode"], "edge_replica");
  EXPECT_EQ(status["pending_changes"], 0);
  EXPECT_TRUE(status.contains("last_sync_at"));
  EXPECT_EQ(GuestsCount("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name LIKE 'guest%'"), 5);
  // The indexes SQLite makes for its own constraints are named sqlite_autoindex_..., so the
  // pattern counts only those created by name.
  EXPECT_EQ(GuestsCount("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'guest%'"), 4);
  EXPECT_EQ(GuestsCount("SELECT cursor FROM guest_sync_state"), 200);
  // The 200-profile page and then the empty page.
  EXPECT_GE(cloud_->CallsTo("changes").size(), 2u);

  // Phone digits: the 100 numbers 1234500..1234599 start with them, in pages of 50.
  const std::size_t cloud_searches = cloud_->CallsTo("search").size();
  // The query decodes to "+7 (900) 123-45", whose digits are 790012345. Profile g-099 has
  // 79001234599 and matches, g-100 has 79001234600 and does not.
  json first = Get("/guests?query=%2B7%20(900)%20123-45");
  ASSERT_EQ(first["items"].size(), 50u) << first.dump();
  EXPECT_EQ(first["items"][0]["id"], "g-000");
  // next_after is the last id of the page, and passing it as after continues with g-050.
  EXPECT_EQ(first["next_after"], "g-049");
  json second = Get("/guests?query=%2B7%20(900)%20123-45&after=g-049");
  EXPECT_EQ(second["items"].size(), 50u);
  EXPECT_EQ(second["items"][49]["id"], "g-099");
  EXPECT_EQ(Get("/guests?query=%2B7%20(900)%20123-45&after=g-099")["items"].size(), 0u);
  // "04" has to match the start of a word and case is ignored: that gives 040 to 049, ten names. A
  // match anywhere in the number would add 004 and 104.
  json named = Get("/guests?query=KOVACS%2004&limit=20");
  ASSERT_EQ(named["items"].size(), 10u) << named.dump();
  EXPECT_EQ(named["items"][0]["display_name"], "Zoltan Kovacs 040");
  // Ten results under a limit of 20 leave no further page to point to.
  EXPECT_FALSE(named.contains("next_after"));
  // An unchanged counter shows that the replica answered all the searches above.
  EXPECT_EQ(cloud_->CallsTo("search").size(), cloud_searches);

  const std::size_t cloud_gets = cloud_->CallsTo("get").size();
  json one = Get("/guests/g-007");
  EXPECT_EQ(one["revision"], 1);
  EXPECT_EQ(one["contacts"][0]["value"], "+7 900 1234507");
  EXPECT_EQ(cloud_->CallsTo("get").size(), cloud_gets);
  Get("/guests/nobody", 404);
  json visits = Get("/guests/g-007/visits");
  EXPECT_EQ(visits["items"][0]["visit_id"], "visit-1");
  // Visits are fetched from the cloud even in replica mode.
  EXPECT_EQ(cloud_->CallsTo("visits").size(), 1u);
  Body(Client().Get("/api/v1/guests?limit=x", Operator(session_)), 400);
}

TEST_F(GuestsEndToEndTest, AnOfflineCreationWaitsAndComesBackInTheCloudVersion) {
  ASSERT_TRUE(Eventually([&] { return Replicated(); })) << Status().dump();
  cloud_->SetDown(true);
  json created = Send("POST", "/guests", R"({"display_name":"Anna Offline","contacts":[{"kind":"phone","value":"+7 911 555-00-11"}],"addresses":[]})", 201);
  ASSERT_TRUE(created.is_object());
  EXPECT_EQ(created["pending_sync"], true);
  EXPECT_EQ(created["revision"], 0);
  const std::string id = created["id"];
  // A profile whose creation is still queued cannot be edited: each kind of change is answered
  // 409, whatever revision it names.
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PATCH", "/guests/" + id, R"({"expected_revision":1,"display_name":"X"})"},
           {"POST", "/guests/" + id + "/contacts", R"({"expected_revision":1,"kind":"phone","value":"12345"})"},
           {"POST", "/guests/" + id + "/addresses", R"({"expected_revision":1,"address_line":"Main 1"})"}}) {
    // Sent without the Send helper because the error code is read from a header, and Send returns
    // only the body.
    auto c = Client();
    auto r = method == "PATCH" ? c.Patch("/api/v1" + path, Operator(session_), body, "application/json")
                               : c.Post("/api/v1" + path, Operator(session_), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << method << " " << path << " " << r->body;
    EXPECT_EQ(r->get_header_value("X-Error-Code"), "CONFLICT") << r->body;
  }
  // Waiting for the error shows that a push was really tried and failed, so the count below is
  // taken with the intent kept after a failure. It is 1 because the refused edits queued nothing.
  EXPECT_TRUE(Eventually([&] { return Status().value("last_error_code", "") == "GUESTS_CLOUD_UNAVAILABLE"; }));
  EXPECT_EQ(Status()["pending_changes"], 1);

  cloud_->SetDown(false);
  // The id given out offline stays valid throughout: Get expects 200 on every poll, so the profile
  // may not vanish while the cloud's version replaces the local one.
  ASSERT_TRUE(Eventually([&] {
    const json p = Get("/guests/" + id);
    return p.value("revision", 0) == 1 && !p.contains("pending_sync");
  })) << Get("/guests/" + id).dump();
  EXPECT_EQ(GuestsCount("SELECT COUNT(*) FROM guest_intents WHERE state = 'applied'"), 1);
  EXPECT_EQ(Get("/guests/" + id)["display_name"], "Anna Offline");

  // An order guest naming the profile is seated with its name.
  json order = Send("POST", "/orders", R"({"table_id":"tab-1","guest_count":1})", 201);
  ASSERT_TRUE(order.is_object());
  json guest = Send("POST", "/orders/" + order["id"].get<std::string>() + "/guests",
                    R"({"guest_profile_id":")" + id + R"("})", 201);
  EXPECT_EQ(guest["guest_profile_id"], id) << guest.dump();
  EXPECT_EQ(guest["display_label"], "Anna Offline") << guest.dump();
}

TEST_F(GuestsEndToEndTest, TheCloudOnlyPolicyPurgesTheReplicaFile) {
  ASSERT_TRUE(Eventually([&] { return Replicated(); })) << Status().dump();
  cloud_->SetPolicy(false, 5);
  // Both fields are awaited, since the new mode alone would not show that the state is ready
  // again.
  ASSERT_TRUE(Eventually([&] {
    const json s = Status();
    return s.value("mode", "") == "cloud_only" && s.value("state", "") == "ready";
  })) << Status().dump();
  EXPECT_EQ(Status()["profile_count"], 0);
  EXPECT_EQ(GuestsCount("SELECT COUNT(*) FROM guest_purge_audit"), 1);
  EXPECT_EQ(GuestsCount("SELECT profiles_removed FROM guest_purge_audit"), 200);
  // Deleted rows can leave their bytes in free pages and in the write-ahead log, so the raw files
  // are searched for a name and for the phone of g-007. A log file that does not exist reads as
  // empty and passes.
  for (const std::string& file : {GuestsFile(), GuestsFile() + "-wal"}) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("Zoltan"), std::string::npos) << file;
    EXPECT_EQ(bytes.find("1234507"), std::string::npos) << file;
  }
  const std::size_t cloud_searches = cloud_->CallsTo("search").size();
  json page = Get("/guests?query=Zoltan%20Kovacs%20007");
  EXPECT_EQ(page["items"][0]["id"], "g-007") << page.dump();
  // With the replica emptied, the same kind of search costs exactly one call to the cloud.
  EXPECT_EQ(cloud_->CallsTo("search").size(), cloud_searches + 1);
}

// A profile id holding "/" or "%" stays one path segment on the way in and on the way to the cloud;
// a query with a broken escape is refused before the cloud is asked.
TEST_F(GuestsEndToEndTest, AnIdWithASlashOrAPercentIsOneSegmentAndABrokenQueryIsRefused) {
  ASSERT_TRUE(Eventually([&] { return Replicated(); })) << Status().dump();
  // From the replica: the route is found, and the id is one the directory does not know.
  auto unknown = Client().Get("/api/v1/guests/no%2Fbody", Operator(session_));
  // A decoded slash that split the path would miss this route, so the error code is checked along
  // with the status.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->get_header_value("X-Error-Code"), "NOT_FOUND") << unknown->body;

  cloud_->PutProfile(StubGuestsCloud::Profile("a/b%c", 1, "Slash Percent", "+7 900 7654321"));
  cloud_->SetPolicy(false, 5);
  ASSERT_TRUE(Eventually([&] { return Status().value("mode", "") == "cloud_only"; })) << Status().dump();
  const std::size_t gets = cloud_->CallsTo("get").size();
  json one = Get("/guests/a%2Fb%25c");
  EXPECT_EQ(one["id"], "a/b%c") << one.dump();
  // Fatal, so that back() below is sure to be the call made by this request.
  ASSERT_EQ(cloud_->CallsTo("get").size(), gets + 1);
  // The id is decoded to "a/b%c" on arrival and has to be encoded again for the cloud, where a
  // bare slash would make two segments.
  EXPECT_EQ(cloud_->CallsTo("get").back().path, std::string(guests::kCloudPrefix) + "/a%2Fb%25c");
  json visits = Get("/guests/a%2Fb%25c/visits");
  EXPECT_EQ(visits["items"][0]["visit_id"], "visit-1") << visits.dump();
  EXPECT_EQ(cloud_->CallsTo("visits").back().path, std::string(guests::kCloudPrefix) + "/a%2Fb%25c/visits");

  const std::size_t searches = cloud_->CallsTo("search").size();
  // Three ways to break an escape: digits that are not hexadecimal, a percent sign with nothing
  // after it, and one digit instead of two.
  for (const char* query : {"?query=%zz", "?query=50%", "?after=%2"}) {
    SCOPED_TRACE(query);
    auto refused = Client().Get(std::string("/api/v1/guests") + query, Operator(session_));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    EXPECT_EQ(refused->get_header_value("X-Error-Code"), "VALIDATION_FAILED");
  }
  auto visits_refused = Client().Get("/api/v1/guests/g-007/visits?limit=%zz", Operator(session_));
  ASSERT_TRUE(visits_refused);
  EXPECT_EQ(visits_refused->status, 400);
  EXPECT_EQ(cloud_->CallsTo("search").size(), searches);
}

// The cloud refuses one queued creation outright; it is completed "rejected" and the next is pushed.
TEST_F(GuestsEndToEndTest, APoisonIntentDoesNotBlockTheQueue) {
  ASSERT_TRUE(Eventually([&] { return Replicated(); })) << Status().dump();
  // With the cloud away both creations are queued, the poison one first.
  cloud_->SetDown(true);
  json poison = Send("POST", "/guests", R"({"display_name":"Poison","contacts":[],"addresses":[]})", 201);
  json next = Send("POST", "/guests", R"({"display_name":"Next","contacts":[],"addresses":[]})", 201);
  // Scripted before the cloud comes back, so that the first push to get through meets the refusal.
  cloud_->Script("intents", {400, R"({"error":{"code":"VALIDATION_FAILED"}})"});
  cloud_->SetDown(false);
  ASSERT_TRUE(Eventually([&] { return GuestsCount("SELECT COUNT(*) FROM guest_intents WHERE state <> 'pending'") == 2; }));
  EXPECT_EQ(GuestsCount("SELECT COUNT(*) FROM guest_intents WHERE state = 'rejected' AND error_code = "
                        "'GUESTS_INTENT_REFUSED'"),
            1);
  EXPECT_TRUE(Eventually([&] { return Get("/guests/" + next["id"].get<std::string>()).value("revision", 0) == 1; }));
  // The refused profile was answered 201 when it was created, yet its local copy is gone once the
  // intent is rejected.
  Get("/guests/" + poison["id"].get<std::string>(), 404);
}

}  // namespace norva::edgeruntime::guests_e2e_test
