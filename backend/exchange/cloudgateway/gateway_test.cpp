/*
 * Tests the path rules on their own and then the whole gateway against a fake cloud that records
 * the calls reaching it. The fixture supplies a complete provisioning state, and each test changes
 * only what it needs before calling through a real HTTP client. Refusals are checked from both
 * ends: by the error returned and by the absence of a recorded call. The last test shares one
 * gateway between threads.
 */
#include "backend/exchange/cloudgateway/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"

namespace norva::exchange::cloudgateway::gateway_test {

using edgeplugin::kErrCloudPathNotAllowed;
using edgeplugin::kErrCloudUnavailable;

// Answers from its two public fields, which tests set directly. A set error wins over the state,
// so it must be reset before the state counts again.
class FixedProvisioning final : public ProvisioningReader {
 public:
  Result<terminal::EdgeProvisioningState> GetEdgeProvisioningState(const Context&) override {
    if (error) return Fail(*error);
    return state;
  }
  terminal::EdgeProvisioningState state;
  std::optional<Error> error;
};

TEST(PluginPath, CleanedSegmentBySegmentAndCheckedAgainstThePrefixes) {
  // The second prefix ends in "/" on purpose: the row "/api/v1/edge/loyalty" shows that the
  // closing slash is not required of the path.
  const std::vector<std::string> prefixes = {"/api/v1/edge/guests", "/api/v1/edge/loyalty/"};
  struct Case {
    std::string path;
    std::string sent;  // empty: refused
  } cases[] = {
      {"/api/v1/edge/guests", "/api/v1/edge/guests"},
      {"/api/v1/edge/guests/profiles", "/api/v1/edge/guests/profiles"},
      {"/api/v1/edge/guests//profiles/./7", "/api/v1/edge/guests/profiles/7"},
      {"/api/v1/edge/guests/a%20b", "/api/v1/edge/guests/a%20b"},
      {"/api/v1/edge/guests/a b", "/api/v1/edge/guests/a%20b"},
      // An escaped "/" or "%" is part of its segment (a profile id "a/b%c"), never a separator.
      {"/api/v1/edge/guests/a%2Fb%25c", "/api/v1/edge/guests/a%2Fb%25c"},
      {"/api/v1/edge/guests/a%2fb/visits", "/api/v1/edge/guests/a%2Fb/visits"},
      {"/api/v1/edge/guests/%252e", "/api/v1/edge/guests/%252e"},
      {"/api/v1/edge/loyalty/cards", "/api/v1/edge/loyalty/cards"},
      {"/api/v1/edge/loyalty", "/api/v1/edge/loyalty"},
      // The prefix must end at "/" or at the end of the path.
      {"/api/v1/edge/guestsadmin", ""},
      {"/api/v1/edge/guest", ""},
      {"/api/v1/edge", ""},
      // Not a rooted plain path.
      {"", ""},
      {"api/v1/edge/guests", ""},
      {"/api/v1/edge/guests?x=1", ""},
      {"/api/v1/edge/guests#f", ""},
      {"/api/v1/edge/guests\\..\\admin", ""},
      // Dots, escaped or not, and escaped backslashes are refused; so are broken escapes. An escaped
      // "/" never joins a segment to the prefix.
      {"/api/v1/edge/guests/..", ""},
      {"/api/v1/edge/guests/../admin", ""},
      {"/api/v1/edge/guests/%2e%2e/admin", ""},
      {"/api/v1/edge/guests/%2E%2E/admin", ""},
      {"/api/v1/edge/guests%2f..%2fadmin", ""},
      {"/api/v1/edge/guests/%5cadmin", ""},
      {"/api/v1/edge/guests%2fadmin", ""},
      {"/api%2Fv1%2Fedge%2Fguests", ""},
      {"/api/v1/edge/guests/%2e", ""},
      {"/api/v1/edge/guests/%zz", ""},
      {"/api/v1/edge/guests/%2", ""},
      {"/api/v1/edge/guests/%00", ""},
      {"/./api/v1/edge/guests", "/api/v1/edge/guests"},
  };
  for (const Case& c : cases) {
    auto cleaned = CleanPluginPath(c.path);
    // Cleaning and the prefix check are judged together, since a path can clean well and still lie
    // outside the prefixes, as "/api/v1/edge" does.
    const bool allowed = cleaned && PathAllowed(*cleaned, prefixes);
    if (c.sent.empty()) {
      EXPECT_FALSE(allowed) << c.path;
      // The error kind can only be checked when cleaning itself refused; for a path outside the
      // prefixes there is no error here, just a false.
      if (!cleaned) {
        EXPECT_TRUE(Is(cleaned.error(), kErrCloudPathNotAllowed)) << c.path;
      }
    } else {
      // Has to be an ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(allowed) << c.path;
      EXPECT_EQ(*cleaned, c.sent) << c.path;
    }
  }
}

class GatewayTest : public ::testing::Test {
 protected:
  // The blanks around the node id and credential and the closing "/" of the URL are there to prove
  // that the gateway tidies them; the header and target checks expect the bare values.
  void SetUp() override {
    provisioning_->state.CloudURL = cloud_.URL() + "/";
    provisioning_->state.NodeDeviceID = " node-1 ";
    provisioning_->state.RestaurantID = "rest-1";
    provisioning_->state.CredentialsToken = " tok-plugin ";
  }
  // Each call gets a new client and gateway, so rows share only the provisioning state, the fake
  // cloud and response_. Plain http is allowed by default because the fake cloud does not serve
  // https.
  Status Call(edgeplugin::CloudRequest request, bool allow_http = true) {
    auto http = std::make_shared<httpcall::Client>(httpcall::Options{.AllowInsecureHTTP = allow_http});
    Gateway gateway(provisioning_, http, {"/api/v1/edge/guests"});
    return gateway.Do(Context::Background(), request, response_);
  }

  terminal::fake_cloud_test::FakeCloud cloud_;
  std::shared_ptr<FixedProvisioning> provisioning_ = std::make_shared<FixedProvisioning>();
  edgeplugin::CloudResponse response_;
};

TEST_F(GatewayTest, ACallCarriesTheNodesCredentialAndIdentity) {
  cloud_.Sync().SetPluginAnswer(200, R"({"ok":true})");
  // The untidy input is deliberate: a lower-case method with blanks, a raw blank in the path, keys
  // out of order and a value that is itself "&".
  ASSERT_TRUE(Call({" post ", "/api/v1/edge/guests/profiles/a b", {{"q", {"x y", "&"}}, {"a", {"1"}}}, R"({"n":1})"}));
  EXPECT_EQ(response_.Status, 200);
  EXPECT_EQ(response_.Body, R"({"ok":true})");
  ASSERT_EQ(cloud_.Sync().PluginCalls().size(), 1u);
  const auto call = cloud_.Sync().PluginCalls()[0];
  EXPECT_EQ(call.Method, "POST");
  // Key a comes before q because the query map is sorted, and the two values of q keep their order
  // as repeated keys. A blank is "%20" in the path but "+" in the query.
  EXPECT_EQ(call.Target, "/api/v1/edge/guests/profiles/a%20b?a=1&q=x+y&q=%26");
  EXPECT_EQ(call.Body, R"({"n":1})");
  EXPECT_EQ(call.Headers.at("Authorization"), "Bearer tok-plugin");
  EXPECT_EQ(call.Headers.at("X-Node-Device-ID"), "node-1");
  EXPECT_EQ(call.Headers.at("X-Restaurant-ID"), "rest-1");
  EXPECT_EQ(call.Headers.at("Accept"), "application/json");
  EXPECT_EQ(call.Headers.at("Content-Type"), "application/json");

  // An empty method is GET; without a body there is no Content-Type.
  ASSERT_TRUE(Call({"", "/api/v1/edge/guests", {}, ""}));
  // Index 1 is the second call of this test; the fake cloud keeps the first one too.
  EXPECT_EQ(cloud_.Sync().PluginCalls()[1].Method, "GET");
  EXPECT_EQ(cloud_.Sync().PluginCalls()[1].HeaderCount("Content-Type"), 0);
}

// Walks through how Do sorts answers: client errors pass as answers, 429 and 503 are outages, and
// the size cap is tried at exactly 4 MiB, which passes, and at 5 MiB, which does not.
TEST_F(GatewayTest, AnswersAndOutages) {
  struct Case {
    int status;
    std::size_t size;
    // Looked at only when the call fails. The oversized answer is an error but not an outage, so
    // its row has false here and true for error.
    bool unavailable;
    bool error;
  } cases[] = {{404, 10, false, false},
               {401, 10, false, false},
               {429, 10, true, true},
               {503, 10, true, true},
               {200, 4 * 1024 * 1024, false, false},
               // Longer than the cap: an error, never a cut answer.
               {200, 5 * 1024 * 1024, false, true}};
  for (const Case& c : cases) {
    cloud_.Sync().SetPluginAnswer(c.status, std::string(c.size, 'x'));
    Status s = Call({"GET", "/api/v1/edge/guests/x", {}, ""});
    EXPECT_EQ(!s, c.error) << c.status << " " << c.size;
    // Holds for the failing rows too, because the status is stored before any check of the answer.
    EXPECT_EQ(response_.Status, c.status);
    if (!s) {
      EXPECT_EQ(Is(s.error(), kErrCloudUnavailable), c.unavailable) << c.status;
    }
    // Includes the 429 and 503 rows: their 10 bytes arrive although the call returns an error.
    if (c.size <= kAnswerLimit) {
      EXPECT_EQ(response_.Body.size(), c.size) << c.status;
    } else {
      // response_ still held the previous row's 4 MiB, so this also shows that Do clears it.
      EXPECT_TRUE(response_.Body.empty());
    }
  }
}

// Each row spoils one thing and names the error it must give. Only the plain http row leaves the
// state intact and turns off the client's http setting instead.
TEST_F(GatewayTest, ANodeThatCannotUseTheCloud) {
  struct Case {
    const char* name;
    void (*change)(FixedProvisioning&);
    bool allow_http;
    // Compared as the beginning of the message, since the text after "cloud request failed: "
    // depends on the system.
    std::string want;
  } cases[] = {
      {"never provisioned", [](FixedProvisioning& p) { p.error = Wrap(domainerror::kErrNotFound, "state"); }, true,
       "edgeplugin: cloud unavailable: edge node is not provisioned"},
      {"no restaurant", [](FixedProvisioning& p) { p.state.RestaurantID = " "; }, true,
       "edgeplugin: cloud unavailable: edge node is not paired with cloud"},
      {"no credential", [](FixedProvisioning& p) { p.state.CredentialsToken = ""; }, true,
       "edgeplugin: cloud unavailable: edge node is not paired with cloud"},
      {"other scheme", [](FixedProvisioning& p) { p.state.CloudURL = "ftp://cloud.example"; }, true,
       "edgeplugin: cloud unavailable: edge node is not paired with cloud"},
      {"plain http", [](FixedProvisioning&) {}, false, "edgeplugin: cloud unavailable: cloud_url must use https"},
      {"down", [](FixedProvisioning& p) { p.state.CloudURL = "http://127.0.0.1:1"; }, true,
       "edgeplugin: cloud unavailable: cloud request failed: "},
      {"store failure", [](FixedProvisioning& p) { p.error = Error::New("disk I/O error"); }, true, "disk I/O error"},
  };
  for (const Case& c : cases) {
    // Rows change the shared state, so it is filled again for each one. SetUp does not touch the
    // error field, hence the separate reset.
    SetUp();
    provisioning_->error.reset();
    c.change(*provisioning_);
    Status s = Call({"GET", "/api/v1/edge/guests", {}, ""}, c.allow_http);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().message().starts_with(c.want)) << c.name << ": " << s.error().message();
  }
  // Not one row reached the fake cloud, the one with the unreachable address included.
  EXPECT_TRUE(cloud_.Sync().PluginCalls().empty());
  // A refused path reaches nothing either.
  Status refused = Call({"GET", "/api/v1/edge/guests/%2e%2e/admin", {}, ""});
  // The last row's store error is still set at this point, yet the path error comes back: the path
  // is judged before the provisioning state is read.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "edgeplugin: cloud path is not allowed for plugin: /api/v1/edge/guests/%2e%2e/admin");
  EXPECT_TRUE(cloud_.Sync().PluginCalls().empty());
}

// Plugins call from their own tasks at once over the shared client: every allowed call arrives with
// the credential, and no refused path slips through.
TEST_F(GatewayTest, ConcurrentCallsKeepTheirChecks) {
  auto http = std::make_shared<httpcall::Client>(httpcall::Options{.AllowInsecureHTTP = true});
  // Unlike in Call, one gateway and one client serve all the threads.
  Gateway gateway(provisioning_, http, {"/api/v1/edge/guests"});
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Allowed and refused paths alternate, and the start shifts with the thread number, so
        // both kinds run at the same time. Each thread makes 5 of each.
        const bool allowed = (i + t) % 2 == 0;
        const std::string path = allowed ? "/api/v1/edge/guests/p/" + std::to_string(t) + "-" + std::to_string(i)
                                         : "/api/v1/edge/guests/%2e%2e/admin/" + std::to_string(i);
        // Every call has its own response; sharing the fixture's response_ between threads would
        // be a data race.
        edgeplugin::CloudResponse response;
        Status s = gateway.Do(Context::Background(), {"GET", path, {}, ""}, response);
        // The threads only tally results, and the expectations run after the join. A call with the
        // wrong outcome raises neither counter, so it shows up as a total below 40.
        if (s && allowed && response.Status == 200) ++ok;
        if (!s && !allowed && Is(s.error(), kErrCloudPathNotAllowed)) ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 10 calls each make 80, half of them allowed.
  EXPECT_EQ(ok.load(), 40);
  EXPECT_EQ(refused.load(), 40);
  const auto calls = cloud_.Sync().PluginCalls();
  // Exactly the 40 allowed calls were recorded, so no refused one was sent.
  ASSERT_EQ(calls.size(), 40u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.Headers.at("Authorization"), "Bearer tok-plugin");
    // Checks the targets as well as their number, so a refused path could not hide behind a lost
    // allowed call.
    EXPECT_TRUE(call.Target.starts_with("/api/v1/edge/guests/p/")) << call.Target;
  }
}

}  // namespace norva::exchange::cloudgateway::gateway_test
