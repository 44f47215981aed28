// The guest directory routes through the API tree: the gate (session, permission, attached
// directory) before anything is read, the query and body readers, and the mapping of the directory's
// errors.

#include "backend/pos/api/guest_handlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::posapi::guest_handlers_test {

using nlohmann::json;
using testkit::MigratedDb;

// A directory that records the calls it gets and answers with a scripted error or a fixed profile.
class RecordingDirectory final : public guestsport::Directory {
 public:
  // The record is the operation name, then the id, the revision and the address line separated by
  // spaces, so one string comparison checks both which operation ran and which arguments reached
  // it.
  Result<guestsport::Profile> AddAddress(const Context&, std::string_view id, std::int64_t rev,
                                         const guestsport::AddressInput& a) override {
    return Answer("AddAddress " + std::string(id) + " " + std::to_string(rev) + " " + a.AddressLine);
  }
  Result<guestsport::Profile> AddContact(const Context&, std::string_view id, std::int64_t rev,
                                         const guestsport::ContactInput& c) override {
    return Answer("AddContact " + std::string(id) + " " + std::to_string(rev) + " " + c.Kind + " " + c.Value);
  }
  // Only the display name enters the record, and "-" stands for an absent one.
  Result<guestsport::Profile> Create(const Context&, const guestsport::CreateProfile& p) override {
    return Answer("Create " + p.DisplayName.value_or("-"));
  }
  Result<guestsport::Profile> Get(const Context&, std::string_view id) override { return Answer("Get " + std::string(id)); }
  // The three parts are joined with "|" rather than spaces because a query may itself contain a
  // space; a search without parameters is recorded as "Search ||0".
  Result<guestsport::SearchPage> Search(const Context&, const guestsport::SearchQuery& q) override {
    calls.push_back("Search " + q.Query + "|" + q.After + "|" + std::to_string(q.Limit));
    if (error) return Fail(*error);
    return guestsport::SearchPage{{profile}, ""};
  }
  // The return type is not a Result, so a scripted error has no effect here and the answer stays
  // the same.
  guestsport::Status Status(const Context&) override {
    calls.push_back("Status");
    return {"edge_replica", "ready", 1, 0, std::nullopt, ""};
  }
  Result<guestsport::Profile> UpdateDisplayName(const Context&, std::string_view id, std::int64_t rev,
                                                const std::optional<std::string>& name) override {
    return Answer("UpdateDisplayName " + std::string(id) + " " + std::to_string(rev) + " " + name.value_or("-"));
  }
  // Limit and offset are recorded exactly as the route passed them, before the error check, so a
  // test sees zero and negative values unchanged.
  Result<guestsport::VisitPage> Visits(const Context&, std::string_view id, int limit, int offset) override {
    calls.push_back("Visits " + std::string(id) + " " + std::to_string(limit) + " " + std::to_string(offset));
    if (error) return Fail(*error);
    return guestsport::VisitPage{};
  }

  // Shared tail of the operations that return a profile. The call is recorded before the error is
  // looked at, so a failing call still shows up in the list.
  Result<guestsport::Profile> Answer(std::string call) {
    calls.push_back(std::move(call));
    if (error) return Fail(*error);
    return profile;
  }
  // Grows for the life of the fixture and is not cleared between requests; tests compare either
  // the whole list or its last entry.
  std::vector<std::string> calls;
  // While set, it fails the Result-returning operations until a test resets it.
  std::optional<Error> error;
  guestsport::Profile profile{"g1", 3, "Anna", {}, {}, false, false};
};

class GuestRoutesTest : public ::testing::Test {
 protected:
  // The site is seeded before the permissions are set, because the UPDATE in Permit changes only
  // rows that already exist. The default grants both permissions, so a test has to narrow them to
  // see a 403.
  void SetUp() override {
    db_.SeedSite();
    Permit(R"({"pos.guests.view":true,"pos.guests.manage":true})");
    repo_ = testkit::NewSiteTestRepository(db_.db());
    Mount(directory_);
  }
  // The UPDATE has no WHERE clause, so it replaces the permissions of every role and the
  // operator's own role need not be known. Tests call it between requests without mounting again
  // and expect the next request to obey the new permissions.
  void Permit(const std::string& permissions) {
    db_.Exec("UPDATE roles SET permissions_json = '" + permissions + "'");
  }
  // Builds a new tree and replaces the previous one, so a test can swap the directory midway, also
  // for null. The pointer is taken by value: moving it leaves directory_ in place for inspecting
  // the recorded calls.
  void Mount(std::shared_ptr<guestsport::Directory> directory) {
    Handler handler;
    MountGuestHandlers(handler, {.Guests = std::move(directory),
                                 .Operators = repo_,
                                 .Sessions = testkit::SiteTestSessions(clock_)});
    tree_ = NewRouter(handler);
  }
  // Calls the tree directly, with no HTTP server, so query pairs are given already decoded.
  ApiRecorder Serve(std::string method, std::string path, HeaderList query = {}, std::string body = {},
                    bool with_session = true) {
    ApiRequest req = SiteOperatorRequest(std::move(method), std::move(path), std::move(query), std::move(body));
    if (!with_session) {
      // The operator request carries its session in this header; erasing it gives the request
      // without a session that must end in 401.
      std::erase_if(req.headers, [](const auto& h) { return h.first == "X-Session-ID"; });
    }
    ApiRecorder rec;
    tree_(rec, req);
    return rec;
  }
  // Parsing runs with exceptions off, so an empty or non-JSON body yields an empty code and a
  // failed comparison instead of ending the test.
  static std::string Code(const ApiRecorder& rec) {
    json body = json::parse(rec.body(), nullptr, false);
    return body.is_object() && body.contains("error") ? body["error"].value("code", "") : "";
  }

  // Declared before the repository built on it: members are destroyed in reverse order, so the
  // tree and the repository go first and the database last.
  MigratedDb db_;
  std::shared_ptr<posstore::Repository> repo_;
  std::shared_ptr<clock::FixedClock> clock_ =
      std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  std::shared_ptr<RecordingDirectory> directory_ = std::make_shared<RecordingDirectory>();
  HandlerFunc tree_;
};

// The manage flag tells which permission the route needs: pos.guests.manage when true,
// pos.guests.view when false.
struct Route {
  std::string method, path, body;
  bool manage;
};
// The order matters: the expected calls in EveryRouteCallsItsDirectoryOperation are matched to
// these rows by index. The bodies are valid, so a refusal in the gate test cannot come from the
// body.
const Route kRoutes[] = {
    {"GET", "/guests/status", "", false},
    {"GET", "/guests", "", false},
    {"GET", "/guests/g1", "", false},
    {"GET", "/guests/g1/visits", "", false},
    {"POST", "/guests", R"({"display_name":"Anna","contacts":[],"addresses":[]})", true},
    {"PATCH", "/guests/g1", R"({"expected_revision":3,"display_name":"Bo"})", true},
    {"POST", "/guests/g1/contacts", R"({"expected_revision":3,"kind":"phone","value":"12345"})", true},
    {"POST", "/guests/g1/addresses", R"({"expected_revision":3,"address_line":"Main 1"})", true},
};

TEST_F(GuestRoutesTest, TheGateRefusesBeforeTheDirectoryIsCalledOrTheBodyRead) {
  for (const Route& r : kRoutes) {
    const ApiRecorder none = Serve(r.method, r.path, {}, r.body, false);
    EXPECT_EQ(none.status(), 401) << r.method << " " << r.path << " " << none.body();
  }
  // With view alone the manage routes must refuse. The malformed body proves the order: a route
  // that parsed first would answer 400 instead of 403.
  Permit(R"({"pos.guests.view":true})");
  for (const Route& r : kRoutes) {
    if (!r.manage) continue;
    EXPECT_EQ(Serve(r.method, r.path, {}, r.body).status(), 403) << r.method << " " << r.path;
    EXPECT_EQ(Serve(r.method, r.path, {}, "{malformed").status(), 403) << r.method << " " << r.path;
  }
  // One permitted request shows that the session and the view permission do work, so the refusals
  // around it come from the missing permission.
  EXPECT_EQ(Serve("GET", "/guests").status(), 200);
  // Manage does not imply view. The limit "x" would be a 400 on the search route if the query were
  // read before the permission check.
  Permit(R"({"pos.guests.manage":true})");
  for (const Route& r : kRoutes) {
    if (r.manage) continue;
    EXPECT_EQ(Serve(r.method, r.path, {{"limit", "x"}}).status(), 403) << r.method << " " << r.path;
  }
  // The single entry comes from the permitted search above; any refused request that had reached
  // the directory would add another.
  EXPECT_EQ(directory_->calls, (std::vector<std::string>{"Search ||0"}));

  Permit(R"({"pos.guests.view":true,"pos.guests.manage":true})");
  // Both permissions are restored first, so the 503 can only come from the absent directory and
  // not from the permission check.
  Mount(nullptr);
  for (const Route& r : kRoutes) {
    const ApiRecorder rec = Serve(r.method, r.path, {}, r.body);
    EXPECT_EQ(rec.status(), 503) << r.method << " " << r.path;
    EXPECT_EQ(Code(rec), "GUESTS_UNAVAILABLE") << r.method << " " << r.path;
  }
}

TEST_F(GuestRoutesTest, EveryRouteCallsItsDirectoryOperation) {
  // One row per entry of kRoutes, in the same order. The POST routes answer 201, the others 200,
  // and absent limit and offset reach the directory as 0.
  const std::vector<std::pair<int, std::string>> want = {
      {200, "Status"},
      {200, "Search ||0"},
      {200, "Get g1"},
      {200, "Visits g1 0 0"},
      {201, "Create Anna"},
      {200, "UpdateDisplayName g1 3 Bo"},
      {201, "AddContact g1 3 phone 12345"},
      {201, "AddAddress g1 3 Main 1"},
  };
  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    const Route& r = kRoutes[i];
    const ApiRecorder rec = Serve(r.method, r.path, {}, r.body);
    EXPECT_EQ(rec.status(), want[i].first) << r.method << " " << r.path << " " << rec.body();
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // recorded. Later on, a route that made no call would leave the previous route's text last and
    // fail the comparison.
    ASSERT_FALSE(directory_->calls.empty());
    EXPECT_EQ(directory_->calls.back(), want[i].second);
  }
}

TEST_F(GuestRoutesTest, QueryAndBodyReadersRefuseWithoutACall) {
  // The cases cover non-integer numbers, an unknown member (nickname), a revision sent as a
  // string, contact fields nested one level too deep, and an empty body.
  struct Case {
    std::string method, path;
    HeaderList query;
    std::string body;
  } cases[] = {
      {"GET", "/guests", {{"limit", "x"}}, ""},
      {"GET", "/guests", {{"limit", "ten"}}, ""},
      {"GET", "/guests/g1/visits", {{"offset", "1.5"}}, ""},
      {"POST", "/guests", {}, R"({"display_name":"A","nickname":"B"})"},
      {"PATCH", "/guests/g1", {}, R"({"expected_revision":"3"})"},
      {"POST", "/guests/g1/contacts", {}, R"({"expected_revision":3,"contact":{"kind":"phone","value":"12345"}})"},
      {"POST", "/guests/g1/addresses", {}, ""},
  };
  for (const Case& c : cases) {
    const ApiRecorder rec = Serve(c.method, c.path, c.query, c.body);
    EXPECT_EQ(rec.status(), 400) << c.method << " " << c.path << " " << rec.body();
    EXPECT_EQ(Code(rec), "VALIDATION_FAILED") << rec.body();
  }
  EXPECT_TRUE(directory_->calls.empty());
  // Range is not the reader's concern: -3 is a well-formed integer and is passed on, leaving its
  // judgement to the directory. An empty limit counts as absent and becomes 0.
  EXPECT_EQ(Serve("GET", "/guests", {{"limit", "-3"}, {"query", "+7 900"}, {"after", "g0"}}).status(), 200);
  EXPECT_EQ(Serve("GET", "/guests/g1/visits", {{"limit", ""}, {"offset", "-2"}}).status(), 200);
  EXPECT_EQ(directory_->calls, (std::vector<std::string>{"Search +7 900|g0|-3", "Visits g1 0 -2"}));
}

TEST_F(GuestRoutesTest, DirectoryErrorsBecomeTheSharedKinds) {
  // Sentinels appear both wrapped with a detail and bare, so the mapping has to recognise the kind
  // and not the message. The last case matches no sentinel and falls back to 503.
  struct Case {
    Error error;
    int status;
    std::string code;
  } cases[] = {
      {Wrap(guestsport::kErrGuestNotFound, "g1"), 404, "NOT_FOUND"},
      {Wrap(guestsport::kErrGuestsCloudUnavailable, "down"), 503, "GUESTS_CLOUD_UNAVAILABLE"},
      {Error(guestsport::kErrGuestsUnavailable), 503, "GUESTS_UNAVAILABLE"},
      {Wrap(guestsport::kErrInvalidGuestData, "limit"), 400, "VALIDATION_FAILED"},
      {Wrap(guestsport::kErrGuestConflict, "pending"), 409, "CONFLICT"},
      {Error(guestsport::kErrGuestVersionConflict), 409, "CONFLICT"},
      {Error::New("disk on fire"), 503, "GUESTS_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    directory_->error = c.error;
    const ApiRecorder rec = Serve("PATCH", "/guests/g1", {}, R"({"expected_revision":3,"display_name":"Bo"})");
    EXPECT_EQ(rec.status(), c.status) << c.error.message();
    EXPECT_EQ(Code(rec), c.code) << c.error.message();
    // Checked for every case, though only the unrecognised error carries this text; it must not
    // reach the client.
    EXPECT_EQ(rec.body().find("disk on fire"), std::string::npos);
  }
  directory_->error.reset();
  // The scripted error is cleared first, since it would answer before the profile is looked at.
  // Here the directory succeeds, so the 404 comes from the route treating a tombstoned profile as
  // not found.
  directory_->profile.Tombstoned = true;
  EXPECT_EQ(Serve("GET", "/guests/g1").status(), 404);
}

}  // namespace norva::posapi::guest_handlers_test
