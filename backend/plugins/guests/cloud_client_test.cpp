// The cloud client: the requests it sends through the gateway and the mapping of every answer.

#include <gtest/gtest.h>

#include "backend/plugins/guests/cloud_client.h"
#include "backend/plugins/guests/testing/stub_guests_cloud_fixture.h"
#include "testing/refusal.h"

namespace norva::guests::cloud_client_test {

using stub_cloud_test::Answer;

// Members are built in declaration order: the gateway needs the cloud and the client needs the
// gateway, so the order must stay. Googletest creates a new fixture for each test, so scripted
// answers and recorded calls do not carry over.
class CloudClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<stub_cloud_test::StubGuestsCloud> cloud_ = std::make_shared<stub_cloud_test::StubGuestsCloud>();
  std::shared_ptr<stub_cloud_test::StubGateway> gateway_ = std::make_shared<stub_cloud_test::StubGateway>(cloud_);
  cloudClient client_{gateway_};
  Context ctx_ = Context::Background();
};

// Runs the table through sendIntent because it covers both layers: the status mapping in exchange
// and the check of a decoded 200 answer. The two 200 rows fail at different points, one in parsing
// and one on the status "queued", which their messages tell apart.
TEST_F(CloudClientTest, MapsEveryRefusalOntoItsKind) {
  struct Case {
    Answer answer;
    const ErrorKind* kind;
    std::string message;  // empty: not checked
  } cases[] = {
      {{409, R"({"error":{"code":"GUESTS_LOCAL_STORAGE_DISABLED"}})"}, &kErrLocalStorageDisabled, ""},
      {{409, ""}, &guestsport::kErrGuestConflict, "guestsport: guest conflict: "},
      {{409, R"({"error":{"code":"VERSION_CONFLICT"}})"}, &guestsport::kErrGuestVersionConflict, ""},
      {{409, R"({"error":{"code":"DUPLICATE"}})"}, &guestsport::kErrGuestConflict, "guestsport: guest conflict: DUPLICATE"},
      {{404, ""}, &guestsport::kErrGuestNotFound, ""},
      {{401, R"({"error":{"code":"TOKEN_EXPIRED"}})"}, &kErrCloudDenied, "guests: cloud denied the node: HTTP 401 TOKEN_EXPIRED"},
      {{403, R"({"error":{"code":"FORBIDDEN"}})"}, &kErrCloudDenied, "guests: cloud denied the node: HTTP 403 FORBIDDEN"},
      {{422, R"({"error":{"code":"BAD_NAME"}})"}, &guestsport::kErrInvalidGuestData,
       "guestsport: invalid guest data: cloud HTTP 422 BAD_NAME"},
      {{400, "not json"}, &guestsport::kErrInvalidGuestData, "guestsport: invalid guest data: cloud HTTP 400 "},
      {{302, ""}, &guestsport::kErrInvalidGuestData, ""},
      {{503, ""}, &guestsport::kErrGuestsCloudUnavailable, ""},
      {{429, ""}, &guestsport::kErrGuestsCloudUnavailable, ""},
      {{200, "{not json"}, &guestsport::kErrGuestsCloudUnavailable,
       "guestsport: guests cloud unavailable: invalid cloud response"},
      {{200, R"({"status":"queued"})"}, &guestsport::kErrGuestsCloudUnavailable,
       "guestsport: guests cloud unavailable: invalid intent result"},
  };
  for (const Case& c : cases) {
    // The answer has to be scripted before the call that consumes it. Status and body are printed
    // on failure because all rows share these assertions.
    cloud_->Script("intents", c.answer);
    auto got = client_.sendIntent(ctx_, R"({"kind":"create_profile"})");
    ASSERT_FALSE(got) << c.answer.status << " " << c.answer.body;
    EXPECT_TRUE(Is(got.error(), *c.kind)) << c.answer.status << ": " << got.error().message();
    // The texts pin down what the kind cannot show, such as the trailing space after the colon
    // when a 409 carries no code.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // A 404 on search is "not found" like one on get.
  cloud_->Script("search", {404, ""});
  EXPECT_TRUE(Is(testkit::RefusalOf(client_.search(ctx_, "", "", 10)), guestsport::kErrGuestNotFound));
  // A gateway outage wraps the gateway's error; another gateway error passes unchanged.
  gateway_->unreachable = true;
  // The outage is switched on after the scripted answers have been used, since the same gateway
  // serves the whole test.
  auto away = client_.policy(ctx_);
  ASSERT_FALSE(away);
  // Both kinds must hold for one error: the directory's kind for ordinary callers and the
  // gateway's kind for those that look at the cause.
  EXPECT_TRUE(Is(away.error(), guestsport::kErrGuestsCloudUnavailable));
  EXPECT_TRUE(Is(away.error(), edgeplugin::kErrCloudUnavailable));
}

TEST_F(CloudClientTest, ThePolicyModeFollowsTheLocalStorageFlagOnly) {
  // The "mode" in each answer contradicts its flag. With the flag false the result must be
  // "cloud_only" although the body says "edge_replica", and the second answer checks the reverse.
  cloud_->Script("policy", {200, R"({"local_storage_enabled":false,"mode":"edge_replica","revision":4})"});
  auto off = client_.policy(ctx_);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Mode, "cloud_only");
  EXPECT_EQ(off->Revision, 4);
  cloud_->Script("policy", {200, R"({"local_storage_enabled":true,"mode":"cloud_only","revision":5,"extra":1})"});
  // The unknown "extra" field in this answer must not make it undecodable.
  EXPECT_EQ(client_.policy(ctx_).value().Mode, "edge_replica");
}

// The recorded calls are checked by index, so the order of the five requests below must match the
// expectations: get, visits, two searches, changes.
TEST_F(CloudClientTest, RequestsCarryTheirPathsAndQueries) {
  // The id holds a slash and a space, both of which must be escaped for the request to stay within
  // one path segment.
  cloud_->PutProfile(stub_cloud_test::StubGuestsCloud::Profile("a/b c", 2, "Anna", "+79001234567"));
  auto got = client_.get(ctx_, "a/b c");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->DisplayName, "Anna");
  ASSERT_TRUE(client_.visits(ctx_, "a/b c", 20, 0));
  // Empty text and cursor: the matching expectation, calls[2], holds only "limit", while the next
  // search fills in all three parameters.
  ASSERT_TRUE(client_.search(ctx_, "", "", 7));
  ASSERT_TRUE(client_.search(ctx_, "ann", "g1", 7));
  ASSERT_TRUE(client_.changes(ctx_, 12, 200));
  const auto calls = cloud_->Calls();
  // Exactly five records for five calls also shows that nothing is sent twice. It is an ASSERT
  // because the lines below index into the list.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].path, "/api/v1/edge/guests/a%2Fb%20c");
  EXPECT_EQ(calls[1].path, "/api/v1/edge/guests/a%2Fb%20c/visits");
  EXPECT_EQ(calls[1].query, (std::map<std::string, std::string>{{"limit", "20"}, {"offset", "0"}}));
  EXPECT_EQ(calls[2].path, "/api/v1/edge/guests");
  EXPECT_EQ(calls[2].query, (std::map<std::string, std::string>{{"limit", "7"}}));
  EXPECT_EQ(calls[3].query, (std::map<std::string, std::string>{{"after", "g1"}, {"limit", "7"}, {"query", "ann"}}));
  EXPECT_EQ(calls[4].path, "/api/v1/edge/guests/changes");
  EXPECT_EQ(calls[4].query, (std::map<std::string, std::string>{{"after", "12"}, {"limit", "200"}}));
}

TEST_F(CloudClientTest, CloudProfilesBecomeDirectoryProfiles) {
  // Covers the three ways a field can be missing or set: null (the first name, its addresses, the
  // second tombstone), absent (the second guest's contacts) and present. The "sequence" numbers
  // are not read by the client.
  cloud_->Script("changes", {200, R"({"items":[
      {"sequence":5,"profile":{"id":"g1","revision":3,"display_name":null,"tombstoned_at":"2026-01-01T00:00:00Z",
        "contacts":[{"kind":"email","value":"a@b.c","verified":true}],"addresses":null}},
      {"sequence":6,"profile":{"id":"g2","revision":1,"display_name":"Bo","tombstoned_at":null,
        "addresses":[{"address_line":"Main 1","details":"","comment":"gate"}]}}],
      "next_cursor":6,"policy_revision":2})"});
  auto page = client_.changes(ctx_, 0, 200);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_TRUE(page->Items[0].Tombstoned);
  // Tests that the optional is unset, not that the name is empty; a null name must not turn into
  // an empty string.
  EXPECT_FALSE(page->Items[0].DisplayName);
  EXPECT_TRUE(page->Items[0].Contacts.at(0).Verified);
  EXPECT_TRUE(page->Items[0].Addresses.empty());
  EXPECT_FALSE(page->Items[1].Tombstoned);
  EXPECT_EQ(page->Items[1].Addresses.at(0).Comment, "gate");
  EXPECT_TRUE(page->Items[1].Contacts.empty());
  EXPECT_EQ(page->NextCursor, 6);
  // A numeric id is a wrong type, not a missing field, so the whole page is refused with the
  // outage kind.
  cloud_->Script("changes", {200, R"({"items":[{"profile":{"id":7}}]})"});
  EXPECT_TRUE(Is(testkit::RefusalOf(client_.changes(ctx_, 0, 200)), guestsport::kErrGuestsCloudUnavailable));
}

// The payloads are filled by position, so adding or moving a field of intentPayload means
// revisiting each initialiser here. The expected texts also fix the key order, which follows the
// record declaration.
TEST(IntentPayloadTest, LeavesOutWhatTheKindDoesNotCarry) {
  // A create has no earlier revision: the 0 is left out of the JSON, and so are the address's
  // empty details and comment.
  intentPayload create{"c1", "create_profile", "p1", 0, "Anna", {{"phone", "12345"}}, {{"Main 1", "", ""}}, {}, {}};
  EXPECT_EQ(json::EncodeText(create, false),
            R"({"command_id":"c1","kind":"create_profile","profile_id":"p1","display_name":"Anna",)"
            R"("contacts":[{"kind":"phone","value":"12345"}],"addresses":[{"address_line":"Main 1"}]})");
  // Clearing a name is expressed by the absence of display_name together with the kind; no null is
  // written.
  intentPayload clear{"c2", "update_display_name", "p1", 3, std::nullopt, {}, {}, {}, {}};
  EXPECT_EQ(json::EncodeText(clear, false),
            R"({"command_id":"c2","kind":"update_display_name","profile_id":"p1","expected_revision":3})");
  // A single added contact travels under "contact", separate from the "contacts" list that a
  // create uses.
  intentPayload contact{"c3", "add_contact", "p1", 3, std::nullopt, {}, {}, guestsport::ContactInput{"email", "a@b.c"}, {}};
  EXPECT_EQ(json::EncodeText(contact, false),
            R"({"command_id":"c3","kind":"add_contact","profile_id":"p1","expected_revision":3,)"
            R"("contact":{"kind":"email","value":"a@b.c"}})");
}

}  // namespace norva::guests::cloud_client_test
