/*
 * Drives the cloud sync client over real loopback HTTP and checks both what it puts on the wire
 * and how it judges what comes back. An exchange test queues an answer with ScriptNext, calls
 * Exchange with a request built by Request or CommandRequest, then compares the error text and
 * failure class or reads the parsed result; the answer has to be queued before the call that takes
 * it. The fake cloud also logs the calls it receives, and those logs grow through a test, so later
 * counts include earlier calls. Where a refusal must happen before sending, the unchanged count is
 * the proof. Tests of single and batch answers start a small server of their own for each case.
 */
#include "backend/exchange/httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/exchange/domain/sync_exchange_json.h"
#include "backend/terminal/testing/fake_cloud_fixture.h"
#include "common/platform/base/strings.h"
#include "common/platform/releasecompat/releasecompat.h"
#include "testing/refusal.h"

namespace norva::exchange::httpclient::client_test {

using nlohmann::json;
using sync_receiver_test::ScriptedAnswer;
using namespace std::chrono_literals;

constexpr char kRelease[] = "01890a5d-ac96-774b-bcce-b302099a8057";
// Forty lower-case hex digits, the length of a full SHA-1 commit id.
constexpr char kCommit[] = "0123456789abcdef0123456789abcdef01234567";
// A UUID of version 7 in lower case: its third group starts with 7. UpdateRequiredHeaderRules
// sends the same id in upper case, and again with that 7 turned into a 4, and expects no signal
// for either.
constexpr char kUpdateCommand[] = "01890a5d-ac96-7a4b-8cce-b302099a8057";

// The test servers speak plain http, so AllowInsecureHTTP has to be set or the client refuses the
// endpoint before connecting. The default timeout leaves room for bodies of several MiB; the
// slow-answer test passes 100 ms instead.
std::shared_ptr<httpcall::Client> LoopbackHTTP(std::chrono::milliseconds timeout = 30s) {
  return std::make_shared<httpcall::Client>(httpcall::Options{.Timeout = timeout, .AllowInsecureHTTP = true});
}

OutboxMessage Row(std::string id, std::string event_id) {
  OutboxMessage row;
  row.ID = std::move(id);
  // The payload copies event_id, so it has to be built before the next statement moves the string
  // away. The row and its payload then name the same event, which the acknowledgement checks rely
  // on.
  row.PayloadJSON = json{{"version", "1"}, {"event_id", event_id}, {"event_type", "OrderCreated"}}.dump();
  row.EventID = std::move(event_id);
  return row;
}

SyncExchangeRequest Request(std::vector<OutboxMessage> rows = {}, std::string protocol = kSyncExchangeV2) {
  SyncExchangeRequest r;
  r.ProtocolVersion = std::move(protocol);
  r.NodeDeviceID = "node-1";
  r.RestaurantID = "rest-1";
  // The blanks are deliberate: the header test expects "Bearer tok-secret", which shows that the
  // client trims the credential before using it.
  r.AuthToken = "  tok-secret ";
  for (const OutboxMessage& row : rows) r.EdgeEvents.push_back({row.ID, row.PayloadJSON});
  for (std::string_view stream : kExchangeStreams) r.Streams.push_back({std::string(stream), 0, ""});
  return r;
}

// A version 3 request that may receive commands.
SyncExchangeRequest CommandRequest(int max_commands, int diagnostics_version) {
  // Setting CommandExchange is what turns a version 3 request into one that may be offered
  // commands. Without it the request counts as a preflight, and an answer with commands is
  // refused. A diagnostics_version of 0 asks for no sync diagnostics; with 1 the answer has to
  // bring the list.
  SyncExchangeRequest r = Request({}, kSyncExchangeV3);
  r.CommandExchange = SyncExchangeV3RequestCommands{
      .Capabilities = {.ProtocolVersion = "delivery.v1", .CommandCapabilities = {"delivery.create"},
                       .SyncDiagnosticsVersion = diagnostics_version},
      .MaxCommands = max_commands};
  return r;
}

// A version 2 answer padded with blanks to exactly the size.
std::string V2AnswerOfSize(std::size_t size) {
  // Blanks after the closing brace are legal JSON whitespace, so the padded body still parses and
  // its size is the one thing that varies. The size must be at least the 53 bytes of the bare
  // object, or the unsigned subtraction wraps around.
  std::string body = R"({"protocol_version":"sync_exchange.v2","status":"ok"})";
  body.append(size - body.size(), ' ');
  return body;
}

// Both arguments are pasted in as raw text. The section members go between the braces of
// command_exchange without a comma at either end, while top goes before it and must bring its own
// leading comma, as in ,"edge_acks":[] for the flat key case.
std::string V3Answer(const std::string& section_members, const std::string& top = "") {
  return R"({"protocol_version":"sync_exchange.v3")" + top + R"(,"command_exchange":{)" + section_members + "}}";
}

// The same text naming protocol version 2.
std::string AsV2(std::string body) { return body.replace(body.find("sync_exchange.v3"), 16, "sync_exchange.v2"); }

// A section that passes the shape check with nothing in it. It has no comma at its end, so a test
// can append further members, such as a fence, each starting with a comma.
constexpr char kEmptySection[] =
    R"("commands":[],"result_acks":[],"next_poll_after_ms":1000,"delivery_projection_acks":[])";

// A server with one POST route that always answers the same: for the single and batch sends, whose
// answers the sync receiver does not script.
class OneRouteServer {
 public:
  // The handler captures this and runs on the server's threads, so the object must stay in place
  // and outlive them; the destructor sees to the second part.
  OneRouteServer(const std::string& path, int status, std::string body) : body_(std::move(body)) {
    server_.Post(path, [this, status](const httplib::Request&, httplib::Response& res) {
      // Counted on a server thread and read by the test thread, hence the atomic. The batch test
      // uses the count to show that an empty batch makes no request.
      ++calls_;
      res.status = status;
      res.set_content(body_, "application/json");
    });
    // Binding before the thread starts means the port is known when the constructor returns, so
    // Endpoint() is right from the start. The system picks a free port, which keeps servers of
    // different cases and test runs from colliding.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The accept loop blocks, so it gets its own thread. The wait on is_running that follows holds
    // the constructor back until the loop has begun, so neither the first request nor the
    // destructor's stop can come too early.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~OneRouteServer() {
    // Stopping makes the blocking listen call return, and the join then waits for the thread to
    // end. The order matters: joining first would wait forever, and destroying a thread that is
    // still joinable ends the process.
    server_.stop();
    thread_.join();
  }
  // Gives the plain exchange endpoint even when the route served is the batch one. The batch test
  // depends on that: its requests arrive only if the client itself appends "/batch".
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/sync/exchange"; }
  int Calls() const { return calls_.load(); }

 private:
  httplib::Server server_;
  std::string body_;
  std::atomic<int> calls_{0};
  int port_ = 0;
  std::thread thread_;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own fake cloud and no
// answer or logged call carries over from another test.
class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> NewLoopbackClient(std::vector<Option> more = {}) {
    // The loopback client goes first because options apply in order: a WithHTTPClient passed in
    // more replaces it, as the timeout test does.
    std::vector<Option> options{WithHTTPClient(LoopbackHTTP())};
    for (auto& o : more) options.push_back(std::move(o));
    return NewClient(cloud_.URL() + "/api/v1/sync/exchange", std::move(options));
  }
  sync_receiver_test::SyncReceiver& sync() { return cloud_.Sync(); }

  terminal::fake_cloud_test::FakeCloud cloud_;
};

// ---- Endpoints, headers and credentials ----------------------------------------------------------

TEST(ClientEndpoints, DerivedFromTheConfiguredEndpoint) {
  struct Case {
    std::string endpoint, batch, exchange;
  } cases[] = {
      {" https://c.example/api/v1/sync/exchange ", "https://c.example/api/v1/sync/exchange/batch",
       "https://c.example/api/v1/sync/exchange"},
      {"https://c.example/api/v1/sync/exchange//", "https://c.example/api/v1/sync/exchange/batch",
       "https://c.example/api/v1/sync/exchange"},
      {"https://c.example", "https://c.example/batch", "https://c.example/api/v1/sync/exchange"},
      {"https://c.example/x/batch/", "https://c.example/x/batch", "https://c.example/x/batch/api/v1/sync/exchange"},
  };
  for (const Case& c : cases) {
    Client client(c.endpoint, {});
    // The stored endpoint loses its surrounding blanks but keeps its trailing slashes; those are
    // cut when the other two URLs are derived.
    EXPECT_EQ(client.endpoint(), TrimSpace(c.endpoint));
    EXPECT_EQ(client.batchEndpoint(), c.batch);
    EXPECT_EQ(client.exchangeEndpoint(), c.exchange);
  }
}

TEST_F(ClientTest, TheExchangeCarriesTheBearerCredentialAndNoBody) {
  auto client = NewLoopbackClient();
  auto answer = client->Exchange(Context::Background(), Request({Row("ob-1", "ev-1")}));
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result. The other checks here that print an error message depend on this too.
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(sync().Exchanges().size(), 1u);
  const auto got = sync().Exchanges()[0];
  EXPECT_EQ(got.Headers.at("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(got.Headers.at("Content-Type"), "application/json");
  // The search is for the token without its blanks, so it would find the credential in the body
  // whether or not it had been trimmed there.
  EXPECT_EQ(got.Body.find("tok-secret"), std::string::npos);
  // A development build carries no release identity: none of the five headers is sent. A release build
  // sends its own (the five headers are the next test's).
  const releasecompat::Build build = releasecompat::RecordedBuild();
  if (build.ReleaseID.empty() && build.ProductVersion.empty()) {
    EXPECT_EQ(got.HeaderCount("X-Norva-Release-ID"), 0);
  } else {
    EXPECT_EQ(got.HeaderCount("X-Norva-Release-ID"), 1);
    EXPECT_EQ(got.Headers.at("X-Norva-Release-ID"), build.ReleaseID);
  }
  const json body = json::parse(got.Body);
  EXPECT_EQ(body["edge_events"][0]["client_item_id"], "ob-1");
  // Indexing into payload works only if the event was embedded as a JSON object; a payload sent as
  // a quoted string would fail here.
  EXPECT_EQ(body["edge_events"][0]["payload"]["event_id"], "ev-1");
  // The streams are sent in the order of kExchangeStreams, so the first and last names, at indexes
  // 0 and 16, pin both ends of the list.
  ASSERT_EQ(body["streams"].size(), 17u);
  EXPECT_EQ(body["streams"][0]["stream_name"], "currencies");
  EXPECT_EQ(body["streams"][16]["stream_name"], "suppliers");

  // Single and batch sends carry neither credentials nor a release identity.
  ASSERT_TRUE(client->Send(Context::Background(), Row("ob-2", "ev-2")));
  ASSERT_TRUE(client->SendBatch(Context::Background(), {Row("ob-3", "ev-3"), Row("ob-4", "ev-4")}));
  // The fake cloud logs single and batch sends in separate lists. at(0) throws if a call did not
  // arrive, so an empty log cannot pass for a request without credentials.
  for (const auto& call : {sync().Singles().at(0), sync().Batches().at(0)}) {
    EXPECT_EQ(call.HeaderCount("Authorization"), 0) << call.Target;
    EXPECT_EQ(call.Headers.at("Content-Type"), "application/json");
  }
  EXPECT_EQ(sync().Batches()[0].Target, "/api/v1/sync/exchange/batch");
}

TEST_F(ClientTest, AReleaseIdentityIsSentWhenTheBuildHasOne) {
  const releasecompat::Identity identity{.ReleaseID = kRelease,
                                         .ProductVersion = "1.4.0",
                                         .ComponentVersion = "0.2.33",
                                         .SourceCommit = kCommit};
  // Records the arguments of each call to the identity source. The lambda holds this vector and
  // the identity by reference, and both live as long as the client that calls it.
  std::vector<std::pair<std::string, int>> asked;
  auto client = NewLoopbackClient({WithReleaseIdentity([&](std::string_view component, int protocol) {
    asked.emplace_back(std::string(component), protocol);
    releasecompat::Current current{identity, true};
    // The source returns the protocol number it was asked for, so the identity agrees with the
    // request and the header can be compared with 2 and 3 below.
    current.identity.Protocol = protocol;
    return Result<releasecompat::Current>(current);
  })});
  ASSERT_TRUE(client->Exchange(Context::Background(), Request()));
  ASSERT_TRUE(client->Exchange(Context::Background(), CommandRequest(10, 0)));
  // The source is asked once per exchange and the result is not reused: first with protocol 2,
  // then with 3, both times with the value of kComponentVersion.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{{"0.2.33", 2}, {"0.2.33", 3}}));
  EXPECT_EQ(sync().Exchanges()[0].Headers.at("X-Norva-Release-ID"), kRelease);
  EXPECT_EQ(sync().Exchanges()[0].Headers.at("X-Norva-Exchange-Protocol"), "2");
  // Version 3 exchanges are logged apart from version 2 ones, so the second call is entry 0 of its
  // own list.
  EXPECT_EQ(sync().DeliveryExchanges()[0].Headers.at("X-Norva-Exchange-Protocol"), "3");

  // An identity that cannot be sent: update required, and nothing is sent.
  auto invalid = NewLoopbackClient({WithReleaseIdentity([&](std::string_view, int) {
    return Result<releasecompat::Current>(releasecompat::Current{releasecompat::Identity{}, true});
  })});
  auto refused = invalid->Exchange(Context::Background(), Request());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrEdgeUpdateRequired));
  // Still the two exchanges from the first half of the test, one in each list; the refused call
  // added none.
  EXPECT_EQ(sync().Exchanges().size() + sync().DeliveryExchanges().size(), 2u);
}

TEST_F(ClientTest, PlainHTTPNeedsTheDevelopmentSettingAndNothingIsSentWithout) {
  // No HTTP client is given, so the default one applies, which accepts https only, while the fake
  // cloud's address is plain http.
  auto client = NewClient(cloud_.URL() + "/api/v1/sync/exchange", {});
  auto exchanged = client->Exchange(Context::Background(), Request());
  ASSERT_FALSE(exchanged);
  EXPECT_EQ(exchanged.error().message(), "cloud sync endpoint must use https");
  EXPECT_TRUE(IsTransientSyncError(exchanged.error()));
  EXPECT_FALSE(client->Send(Context::Background(), Row("ob-1", "ev-1")));
  EXPECT_FALSE(client->SendBatch(Context::Background(), {Row("ob-1", "ev-1")}));
  // Covers the exchange, the single send and the batch together: the endpoint is checked before
  // any of them opens a connection.
  EXPECT_EQ(sync().SyncCalls(), 0);

  // An endpoint of blanks trims to nothing. The HTTP client here does allow plain http, so the
  // refusal can come only from the endpoint being empty.
  auto unconfigured = NewClient("  ", {WithHTTPClient(LoopbackHTTP())});
  EXPECT_EQ(testkit::RefusalOf(unconfigured->Exchange(Context::Background(), Request())).message(),
            "cloud sync endpoint is not configured");
  // The endpoint check comes before the shortcut for an empty batch. With no usable endpoint even
  // an empty batch is an error, whereas BatchSendVerdicts shows it succeeding when the endpoint is
  // good.
  EXPECT_EQ(testkit::RefusalOf(unconfigured->SendBatch(Context::Background(), {})).message(),
            "cloud sync endpoint is not configured");
}

// ---- Size limits ---------------------------------------------------------------------------------

TEST_F(ClientTest, ExchangeAnswerLimits) {
  // 524,288 is kV2ResponseLimit, 512 times 1024, and an answer of exactly that size is still read.
  // The two 500 cases fix the order of the checks: one byte over the cap gives the size error, so
  // size is judged first, and at the cap the status decides.
  struct Case {
    std::size_t size;
    int status;
    std::string want;  // empty: parsed
  } cases[] = {
      {524'288, 200, ""},
      {524'289, 200, "cloud exchange response exceeds size limit"},
      {524'289, 500, "cloud exchange response exceeds size limit"},
      {524'288, 500, "cloud exchange returned HTTP 500"},
  };
  auto client = NewLoopbackClient();
  for (const Case& c : cases) {
    sync().ScriptNext({c.status, V2AnswerOfSize(c.size), {}});
    auto answer = client->Exchange(Context::Background(), Request());
    if (c.want.empty()) {
      EXPECT_TRUE(answer) << c.size << ": " << answer.error().message();
      continue;
    }
    ASSERT_FALSE(answer) << c.size;
    EXPECT_EQ(answer.error().message(), c.want) << c.size;
    // Three of the cases are not retryable or parsed; the exception among the failures is a 500
    // within the cap. For 524,289 bytes with status 500 the first half is false and the second
    // true, so a non-retryable error is expected. For 524,288 bytes with 500 both are false, so it
    // is not.
    EXPECT_EQ(NonRetryableOf(answer.error()) != nullptr, c.status != 500 || c.size > 524'288) << c.size;
  }
  // A version 3 answer may be far larger.
  sync().ScriptNext({200, V3Answer(kEmptySection) + std::string(1'000'000, ' '), {}});
  // A little over a million bytes is beyond the 524,288 of version 2 and well under the 8,388,608
  // of kV3ResponseLimit, so this passes only if the cap depends on the protocol version.
  EXPECT_TRUE(client->Exchange(Context::Background(), Request({}, kSyncExchangeV3)));
}

TEST_F(ClientTest, ExchangeRequestLimit) {
  auto client = NewLoopbackClient();
  // One event whose payload pads the encoded request to the size wanted.
  auto sized = [](std::size_t size) {
    // The request is encoded once with an empty pad to measure everything else, then the pad gets
    // the remaining bytes. Each x needs no escaping and adds exactly one byte, so size minus base
    // is the pad's length. The size must not be below base.
    SyncExchangeRequest r = Request({Row("ob-1", "ev-1")});
    r.EdgeEvents[0].Payload = R"({"event_id":"ev-1","pad":""})";
    const std::size_t base = EncodeSyncExchangeRequest(r)->size();
    r.EdgeEvents[0].Payload = R"({"event_id":"ev-1","pad":")" + std::string(size - base, 'x') + "\"}";
    EXPECT_EQ(EncodeSyncExchangeRequest(r)->size(), size);
    return r;
  };
  // 8,388,607 is one byte less than kRequestLimit and is the largest request sent. The request
  // limit itself is refused, unlike the answer cap, where the exact size is still allowed.
  EXPECT_TRUE(client->Exchange(Context::Background(), sized(8'388'607)));
  EXPECT_EQ(sync().Exchanges().size(), 1u);
  auto refused = client->Exchange(Context::Background(), sized(8'388'608));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cloud exchange request exceeds 8 MiB limit");
  EXPECT_NE(NonRetryableOf(refused.error()), nullptr);
  EXPECT_EQ(sync().Exchanges().size(), 1u);

  // An event whose payload is not JSON fails the whole exchange before anything is sent.
  SyncExchangeRequest broken = Request({Row("ob-1", "ev-1"), Row("ob-2", "ev-2")});
  // The first event stays valid, which shows that one bad payload stops the whole request and the
  // good event is not sent without it.
  broken.EdgeEvents[1].Payload = "{not json";
  auto invalid = client->Exchange(Context::Background(), broken);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message().starts_with("cloud exchange request is not valid JSON: ")) << invalid.error().message();
  EXPECT_NE(NonRetryableOf(invalid.error()), nullptr);
  EXPECT_EQ(sync().Exchanges().size(), 1u);
}

TEST_F(ClientTest, V3CommandSectionShape) {
  // The fixed cases. The poll interval is accepted from 100 to 60000 with both ends included, and
  // 99 and 60001 fall just outside. An unknown or misplaced member gives the general
  // command_exchange error, while a fence or hint with known members but bad values gets an error
  // of its own.
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // empty: parsed
  } cases[] = {
      {"poll 100", V3Answer(R"("commands":[],"result_acks":[],"next_poll_after_ms":100,"delivery_projection_acks":[])"), ""},
      {"poll 60000",
       V3Answer(R"("commands":[],"result_acks":[],"next_poll_after_ms":60000,"delivery_projection_acks":[])"), ""},
      {"poll 99", V3Answer(R"("commands":[],"result_acks":[],"next_poll_after_ms":99,"delivery_projection_acks":[])"),
       "cloud v3 command_exchange is unsupported or malformed"},
      {"poll 60001",
       V3Answer(R"("commands":[],"result_acks":[],"next_poll_after_ms":60001,"delivery_projection_acks":[])"),
       "cloud v3 command_exchange is unsupported or malformed"},
      {"null commands",
       V3Answer(R"("commands":null,"result_acks":[],"next_poll_after_ms":1000,"delivery_projection_acks":[])"),
       "cloud v3 command_exchange is unsupported or malformed"},
      {"flat key", V3Answer(kEmptySection, R"(,"edge_acks":[])"),
       "cloud v3 command_exchange is unsupported or malformed"},
      {"unknown section key", V3Answer(std::string(kEmptySection) + R"(,"extra":1)"),
       "cloud v3 command_exchange is unsupported or malformed"},
      {"no section", R"({"protocol_version":"sync_exchange.v3"})",
       "cloud v3 command_exchange is unsupported or malformed"},
      {"v2 protocol", AsV2(V3Answer(kEmptySection)),
       "cloud exchange protocol_version is unsupported"},
      {"bad fence", V3Answer(std::string(kEmptySection) + R"(,"fence":{"target_node_id":"n","assignment_generation":0,"state":"required"})"),
       "cloud v3 fence directive is malformed"},
      {"bad hint", V3Answer(kEmptySection, R"(,"node":{"delivery_assignment":{"state":"active"}})"),
       "cloud v3 assignment hint is malformed"},
  };
  // 51 result acknowledgements, and one with an extra key.
  const std::string ack =
      R"({"command_id":"c","result_revision":1,"result_hash":")" + std::string(64, 'a') +
      R"(","committed_at":"2024-05-01T10:00:00Z"})";
  std::string many = "[" + ack;
  // Starts at 1 because the list already holds one entry, which makes 51 in the end.
  for (int i = 1; i < 51; ++i) many += "," + ack;
  many += "]";
  auto client = NewLoopbackClient();
  // The cases move into a vector so that those built from the helpers below can join them and run
  // through the same loop.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"51 result acks",
                 V3Answer(R"("commands":[],"result_acks":)" + many +
                          R"(,"next_poll_after_ms":1000,"delivery_projection_acks":[])"),
                 "cloud v3 command_exchange is unsupported or malformed"});
  // Cutting the last character removes the closing brace, so one more member can be added before
  // closing the object again. The entry is otherwise valid, so the extra key alone causes the
  // refusal.
  all.push_back({"result ack with an extra key",
                 V3Answer(R"("commands":[],"result_acks":[)" + ack.substr(0, ack.size() - 1) +
                          R"(,"x":1}],"next_poll_after_ms":1000,"delivery_projection_acks":[])"),
                 "cloud v3 result ACK is malformed"});
  // Builds the empty section with one member changed. A key whose list is present is replaced by
  // the value, or removed when the value is empty; any other key, such as fence or
  // sync_diagnostics, is appended. The search is for the key followed by an empty list, so
  // next_poll_after_ms would not be found and would end up in the section twice.
  auto section_with = [](const std::string& key, const std::string& value) {
    std::string members = R"("commands":[],"result_acks":[],"next_poll_after_ms":1000,"delivery_projection_acks":[])";
    const std::string member = "\"" + key + "\":[]";
    const std::size_t at = members.find(member);
    if (at == std::string::npos) return V3Answer(members + ",\"" + key + "\":" + value);
    if (value.empty()) {
      // Takes the comma after the member along with it, unless the member is the last one.
      // Removing result_acks leaves "commands":[],"next_poll_after_ms":1000 and the rest, which is
      // still valid JSON.
      members.erase(at, member.size() + (at + member.size() < members.size() ? 1 : 0));
      // After removing the last member, the comma that stood before it is left at the end and has
      // to go as well.
      if (!members.empty() && members.back() == ',') members.pop_back();
      return V3Answer(members);
    }
    return V3Answer(members.replace(at, member.size(), "\"" + key + "\":" + value));
  };
  auto list_of = [](const std::string& entry, int n) {
    std::string out = "[";
    // The comma goes before each entry but the first, so a count of 0 gives an empty list.
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + entry;
    return out + "]";
  };
  const std::string command = R"({"command_id":"c"})";
  const std::string projection_ack = R"({"projection_id":"p","edge_revision":1,"projection_hash":")" +
                                     std::string(64, 'a') + R"(","committed_at":"2024-05-01T10:00:00Z"})";
  const std::string node = R"(,"node":{"delivery_assignment":)";
  const std::string malformed = "cloud v3 command_exchange is unsupported or malformed";
  // In the diagnostics cases the object around the x characters takes 8 bytes, so 8184 of them
  // make 8192, which is accepted, and 8185 make 8193, which is not. The time cases cut the good
  // acknowledgement just before its year and append another timestamp; both 1970-01-01 at midnight
  // and the first day of year 1 are refused as a commit time.
  const std::vector<Case> more = {
      {"no result_acks member", section_with("result_acks", ""), malformed},
      {"null result_acks", section_with("result_acks", "null"), malformed},
      {"51 commands", section_with("commands", list_of(command, 51)), malformed},
      {"51 projection acks", section_with("delivery_projection_acks", list_of(projection_ack, 51)), malformed},
      // Past the shape check (the stage refuses such a command by itself, see below), up to the
      // check against this request, which asked for no commands.
      {"a command that is not an object", section_with("commands", "[[1]]"),
       "cloud v3 preflight unexpectedly offered commands"},
      {"51 diagnostics", section_with("sync_diagnostics", list_of("{}", 51)), malformed},
      {"a diagnostic over 8192 bytes",
       section_with("sync_diagnostics", "[{\"x\":\"" + std::string(8185, 'x') + "\"}]"), malformed},
      {"a diagnostic of 8192 bytes",
       section_with("sync_diagnostics", "[{\"x\":\"" + std::string(8184, 'x') + "\"}]"), ""},
      {"an unknown fence member",
       section_with("fence", R"({"target_node_id":"n","assignment_generation":1,"state":"required","x":1})"),
       malformed},
      {"a pending fence", section_with("fence", R"({"target_node_id":"n","assignment_generation":1,"state":"pending"})"),
       "cloud v3 fence directive is malformed"},
      {"a confirmed fence",
       section_with("fence", R"({"target_node_id":"n","assignment_generation":1,"state":"confirmed"})"), ""},
      {"unassigned naming a node", V3Answer(kEmptySection, node + R"({"state":"unassigned","target_node_id":"n"}})"),
       "cloud v3 assignment hint is malformed"},
      {"active of generation 0",
       V3Answer(kEmptySection, node + R"({"state":"active","target_node_id":"n","assignment_generation":0}})"),
       "cloud v3 assignment hint is malformed"},
      {"an unknown hint state",
       V3Answer(kEmptySection, node + R"({"state":"leaving","target_node_id":"n","assignment_generation":1}})"),
       "cloud v3 assignment hint is malformed"},
      {"unassigned", V3Answer(kEmptySection, node + R"({"state":"unassigned"}})"), ""},
      {"a result ack at the zero time",
       section_with("result_acks", "[" + ack.substr(0, ack.find("2024")) + R"(1970-01-01T00:00:00Z"}])"),
       "cloud v3 result ACK is malformed"},
      {"a result ack at year 1",
       section_with("result_acks", "[" + ack.substr(0, ack.find("2024")) + R"(0001-01-01T00:00:00Z"}])"),
       "cloud v3 result ACK is malformed"},
      {"a projection ack with a short hash",
       section_with("delivery_projection_acks", R"([{"projection_id":"p","edge_revision":1,"projection_hash":"ab","committed_at":"2024-05-01T10:00:00Z"}])"),
       "cloud v3 projection ACK is malformed"},
      {"one projection ack", section_with("delivery_projection_acks", "[" + projection_ack + "]"), ""},
  };
  all.insert(all.end(), more.begin(), more.end());
  all.push_back({"one result ack",
                 V3Answer(R"("commands":[],"result_acks":[)" + ack +
                          R"(],"next_poll_after_ms":1000,"delivery_projection_acks":[])"),
                 ""});
  for (const Case& c : all) {
    sync().ScriptNext({200, c.body, {}});
    auto answer = client->Exchange(Context::Background(), Request({}, kSyncExchangeV3));
    if (c.want.empty()) {
      EXPECT_TRUE(answer) << c.name << ": " << answer.error().message();
      continue;
    }
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message(), c.want) << c.name;
    // A malformed version 3 answer is not to be retried. A version 2 body that cannot be read is
    // transient instead, as NestedSectionsReplaceTheFlatMembers checks.
    EXPECT_NE(NonRetryableOf(answer.error()), nullptr) << c.name;
  }
}

// An offered command that is not a JSON object, or that nests deeper than the reader reads, reaches
// the stage as it is written beside the good ones, which refuses it alone; the rest of the answer is
// read as without it.
TEST_F(ClientTest, V3CommandsTheStageRefusesAloneAreHandedOnAsWritten) {
  // Wraps an empty object in n arrays, so the text is n + 1 levels deep. Inside deep_object, 140
  // of them make 142 levels, counting the object itself.
  const auto nested = [](int n) { return std::string(n, '[') + "{}" + std::string(n, ']'); };
  const std::string deep_object = "{\"command_id\":\"d\",\"payload\":" + nested(140) + "}";
  const std::string commands[] = {"[1]", "42", "\"text\"", deep_object, nested(5000), R"({"command_id":"good"})"};
  std::string list = "[";
  // The list starts as a single bracket, so its size is above 1 from the second command on, and
  // that is when a comma is needed.
  for (const std::string& c : commands) list += (list.size() > 1 ? "," : "") + c;
  list += "]";
  const std::string body = V3Answer(R"("commands":)" + list +
                                        R"(,"result_acks":[],"next_poll_after_ms":1000,"delivery_projection_acks":[])",
                                    R"(,"node":{"delivery_assignment":{"state":"active","target_node_id":"n","assignment_generation":2}})");
  auto client = NewLoopbackClient();
  sync().ScriptNext({200, body, {}});
  // The limit of 6 equals the number of commands in the list; a smaller one would have the whole
  // offer refused for its size.
  auto answer = client->Exchange(Context::Background(), CommandRequest(6, 0));
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->Commands.size(), std::size(commands));
  // Compares text, not parsed values: each command comes back byte for byte in its original place,
  // including the one nested 5000 deep.
  for (std::size_t i = 0; i < std::size(commands); ++i) EXPECT_EQ(answer->Commands[i], commands[i]) << i;
  // The assignment hint stands before the section in the same body, so reading it correctly shows
  // that the odd commands do not disturb the members around them.
  ASSERT_TRUE(answer->DeliveryAssignment);
  EXPECT_EQ(answer->DeliveryAssignment->State, "active");
  EXPECT_EQ(answer->DeliveryAssignment->AssignmentGeneration, 2);
  // What else the answer holds keeps the reader's bound.
  sync().ScriptNext({200, V3Answer(kEmptySection, R"(,"node":{"status":)" + nested(140) + "}"), {}});
  // The same 140 levels that are accepted inside a command fail the whole answer when they stand
  // in the node member.
  EXPECT_FALSE(client->Exchange(Context::Background(), CommandRequest(6, 0)));
}

TEST_F(ClientTest, V3AnswersAreCheckedAgainstTheRequest) {
  const std::string command = R"({"command_id":"c-1","kind":"delivery.create"})";
  // Offers the same command twice, so the offer counts as two against the requested limit.
  const std::string offer = V3Answer(R"("commands":[)" + command + "," + command +
                                     R"(],"result_acks":[],"next_poll_after_ms":1000,"delivery_projection_acks":[])");
  const std::string diagnostics = V3Answer(std::string(kEmptySection) + R"(,"sync_diagnostics":[])");
  // Each answer here is well formed by itself; what is tested is whether it fits the request. An
  // offer may reach the limit but not pass it: two commands fit a limit of 2 and not of 1. For
  // diagnostics an empty list counts as present, so it satisfies a request that asked for them and
  // is refused by one that set the diagnostics version to 0.
  struct Case {
    std::string name;
    SyncExchangeRequest request;
    std::string body;
    std::string want;
  } cases[] = {
      {"preflight offered commands", Request({}, kSyncExchangeV3), offer,
       "cloud v3 preflight unexpectedly offered commands"},
      {"offer within the limit", CommandRequest(2, 0), offer, ""},
      {"offer over the limit", CommandRequest(1, 0), offer, "cloud v3 command offer exceeds requested limit"},
      {"six commands for five", CommandRequest(5, 0),
       V3Answer(R"("commands":[)" + command + "," + command + "," + command + "," + command + "," + command + "," +
                command + R"(],"result_acks":[],"next_poll_after_ms":1000,"delivery_projection_acks":[])"),
       "cloud v3 command offer exceeds requested limit"},
      {"diagnostics missing", CommandRequest(2, 1), V3Answer(kEmptySection),
       "cloud v3 sync diagnostics response is missing"},
      {"empty diagnostics list present", CommandRequest(2, 1), diagnostics, ""},
      {"diagnostics not asked for", CommandRequest(2, 0), diagnostics, "cloud v3 unexpectedly offered sync diagnostics"},
  };
  auto client = NewLoopbackClient();
  for (const Case& c : cases) {
    sync().ScriptNext({200, c.body, {}});
    auto answer = client->Exchange(Context::Background(), c.request);
    if (c.want.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
      continue;
    }
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().message(), c.want) << c.name;
  }
  sync().ScriptNext({200, offer, {}});
  auto offered = client->Exchange(Context::Background(), CommandRequest(5, 0));
  ASSERT_TRUE(offered);
  // Both copies come back although they share a command id, so the client does not merge
  // duplicates.
  EXPECT_EQ(offered->Commands, (std::vector<std::string>{command, command}));
  // The answer had no sync_diagnostics member. The optional stays empty, which a caller can tell
  // apart from a list that was sent with nothing in it.
  EXPECT_FALSE(offered->SyncDiagnostics.has_value());
}

// ---- Update required ------------------------------------------------------------------------------

TEST_F(ClientTest, UpdateRequiredHeaderRules) {
  const sync_receiver_test::HeaderPairs identity{{"X-Norva-Release-ID", kRelease},
                                                 {"X-Norva-Product-Version", "1.4.0"},
                                                 {"X-Norva-Component-Version", "0.2.33"},
                                                 {"X-Norva-Source-Commit", kCommit}};
  // Works on a copy of the four shared headers and adds the fifth, so each case can name its own
  // protocol text.
  auto with_protocol = [&](std::string protocol) {
    auto h = identity;
    h.emplace_back("X-Norva-Exchange-Protocol", std::move(protocol));
    return h;
  };
  const std::string ok_v2 = R"({"protocol_version":"sync_exchange.v2"})";
  // Two rules run side by side. Status 426 means update required whatever the command header
  // holds, while the signal needs exactly one well-formed id and is given on 426 and on 200, but
  // not on 503. The identity headers may be absent altogether; one of them alone is refused, and
  // with all five the protocol must match the request as text, so "02" does not pass for 2.
  struct Case {
    std::string name;
    int status;
    sync_receiver_test::HeaderPairs headers;
    std::string protocol;
    bool update_required;
    int signals;
  } cases[] = {
      {"426 with an update command", 426, {{"X-Norva-Edge-Update-Command", kUpdateCommand}}, kSyncExchangeV2, true, 1},
      {"upper-case digits", 426, {{"X-Norva-Edge-Update-Command", "01890A5D-AC96-7A4B-8CCE-B302099A8057"}},
       kSyncExchangeV2, true, 0},
      {"version 4", 426, {{"X-Norva-Edge-Update-Command", "01890a5d-ac96-4a4b-8cce-b302099a8057"}}, kSyncExchangeV2,
       true, 0},
      {"present twice", 426,
       {{"X-Norva-Edge-Update-Command", kUpdateCommand}, {"X-Norva-Edge-Update-Command", kUpdateCommand}},
       kSyncExchangeV2, true, 0},
      {"command on a good answer", 200, {{"X-Norva-Edge-Update-Command", kUpdateCommand}}, kSyncExchangeV2, false, 1},
      {"command on a 503", 503, {{"X-Norva-Edge-Update-Command", kUpdateCommand}}, kSyncExchangeV2, false, 0},
      {"only the release id", 200, {{"X-Norva-Release-ID", kRelease}}, kSyncExchangeV2, true, 0},
      {"all five, same protocol", 200, with_protocol("2"), kSyncExchangeV2, false, 0},
      {"all five, protocol 2 for a v3 request", 200, with_protocol("2"), kSyncExchangeV3, true, 0},
      {"all five, protocol not canonical", 200, with_protocol("02"), kSyncExchangeV2, true, 0},
      {"none of the five", 200, {}, kSyncExchangeV2, false, 0},
  };
  std::vector<std::string> received;
  auto client = NewLoopbackClient({WithUpdateSignal([&](std::string_view id) { received.emplace_back(id); })});
  for (const Case& c : cases) {
    // The vector is shared by all cases, so it is emptied before each one to count that answer's
    // signals alone.
    received.clear();
    // The body has to fit the protocol of the request, so that in the 200 cases the headers alone
    // can cause a refusal.
    const std::string body = c.protocol == kSyncExchangeV3 ? V3Answer(kEmptySection) : ok_v2;
    sync().ScriptNext({c.status, body, c.headers});
    auto answer = client->Exchange(Context::Background(), Request({}, c.protocol));
    // The left side is false both for a parsed answer and for an error of another kind, so the 503
    // case passes here although its exchange fails.
    EXPECT_EQ(!answer && Is(answer.error(), kErrEdgeUpdateRequired), c.update_required) << c.name;
    EXPECT_EQ(static_cast<int>(received.size()), c.signals) << c.name;
    if (c.signals == 1) {
      EXPECT_EQ(received[0], kUpdateCommand) << c.name;
    }
  }
}

// ---- Acknowledgement mapping ---------------------------------------------------------------------

TEST_F(ClientTest, ExchangeAckItemsMapToVerdicts) {
  // The outer status is trimmed and compared without regard to case, but the inner ack status must
  // be exactly "accepted", so ob-2 fails just as ob-3 does without an ack. A rejection takes its
  // reason from error_code, then from message_key when the code is blank, then from a fixed text:
  // E1 for ob-5, errors.bad for ob-4. An unknown status becomes retryable, not rejected.
  const std::string items = R"([
    {"client_item_id":" ob-1 ","status":" ACCEPTED ","ack":{"status":"accepted","event_id":"other"}},
    {"client_item_id":"ob-2","status":"accepted","ack":{"status":"ACCEPTED"}},
    {"client_item_id":"ob-3","status":"accepted"},
    {"client_item_id":"ob-4","status":"rejected","error_code":"","message_key":" errors.bad "},
    {"client_item_id":"ob-5","status":"rejected","error_code":" E1 ","message_key":"k"},
    {"client_item_id":"ob-6","status":"rejected"},
    {"client_item_id":"ob-7","status":"Retryable"},
    {"client_item_id":"ob-8","status":"done"}])";
  sync().ScriptNext({200, R"({"protocol_version":"sync_exchange.v2","edge_acks":)" + items + "}", {}});
  // The request carries no events, yet all eight items are mapped: the client does not compare
  // item ids with what was sent.
  auto answer = NewLoopbackClient()->Exchange(Context::Background(), Request());
  ASSERT_TRUE(answer) << answer.error().message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"accepted", ""},  // event ids are not compared in the exchange
      {"retryable", "cloud exchange ack item has invalid accepted payload"},
      {"retryable", "cloud exchange ack item has invalid accepted payload"},
      {"rejected", "errors.bad"},
      {"rejected", "E1"},
      {"rejected", "cloud exchange item rejected"},
      {"retryable", "cloud exchange item retryable"},
      {"retryable", "cloud exchange item status is unknown"},
  };
  // One verdict per item in the order of the answer, which lets the loop below match them by
  // index.
  ASSERT_EQ(answer->EdgeAcks.size(), want.size());
  EXPECT_EQ(answer->EdgeAcks[0].OutboxID, "ob-1");
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(answer->EdgeAcks[i].Status, want[i].first) << i;
    EXPECT_EQ(answer->EdgeAcks[i].Reason, want[i].second) << i;
  }
}

TEST_F(ClientTest, NestedSectionsReplaceTheFlatMembers) {
  // The odd spacing and the trailing zero in 1.50 are there on purpose. Parsing the payload and
  // writing it out again would lose both, and the comparison of PayloadJSON further down would
  // fail.
  const std::string package =
      R"({"package_id":"pkg-1","stream_name":"menu","cloud_version":4,"snapshot_replace":true,)"
      R"("payload_json": {"items" : [ 1.50 ]}})";
  // A nested section wins by being there, even when it lacks the list: edge_to_cloud with just a
  // status gives 0 acknowledgements although the flat list has one. A section that is null does
  // not count, so in the last case the flat acknowledgement is kept.
  struct Case {
    std::string name;
    std::string body;
    std::size_t acks, packages, confirmed;
    std::string app_version;
  } cases[] = {
      {"flat", R"({"protocol_version":"sync_exchange.v2","edge_acks":[{"client_item_id":"a","status":"accepted"}],)"
               R"("cloud_packages":[)" + package + R"(],"confirmed_package_acks":["p0"],"cloud_app_version":" 2.0 "})",
       1, 1, 1, "2.0"},
      {"sections without their lists",
       R"({"protocol_version":"sync_exchange.v2","edge_acks":[{"client_item_id":"a","status":"accepted"}],)"
       R"("cloud_packages":[)" + package + R"(],"confirmed_package_acks":["p0"],"cloud_app_version":"2.0",)"
       R"("edge_to_cloud":{"status":"ok"},"cloud_to_edge":{},"node":{}})",
       0, 0, 0, ""},
      {"null sections are absent",
       R"({"protocol_version":"sync_exchange.v2","edge_acks":[{"client_item_id":"a","status":"accepted"}],)"
       R"("edge_to_cloud":null})",
       1, 0, 0, ""},
  };
  auto client = NewLoopbackClient();
  for (const Case& c : cases) {
    sync().ScriptNext({200, c.body, {}});
    auto answer = client->Exchange(Context::Background(), Request());
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
    EXPECT_EQ(answer->EdgeAcks.size(), c.acks) << c.name;
    EXPECT_EQ(answer->CloudPackages.size(), c.packages) << c.name;
    EXPECT_EQ(answer->ConfirmedPackageACKs.size(), c.confirmed) << c.name;
    EXPECT_EQ(answer->CloudAppVersion, c.app_version) << c.name;
  }
  // A package's payload keeps its bytes as the cloud wrote them.
  sync().ScriptNext({200, R"({"protocol_version":"sync_exchange.v2","cloud_to_edge":{"packages":[)" + package +
                              R"(]},"node":{"terminal_identity":{"display_name":" Bar ","display_name_version":3}}})",
                     {}});
  auto answer = client->Exchange(Context::Background(), Request());
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_EQ(answer->CloudPackages.size(), 1u);
  // The text starts at the opening brace: the blank between the colon and the value is not part of
  // the payload, while those inside it are kept.
  EXPECT_EQ(answer->CloudPackages[0].PayloadJSON, R"({"items" : [ 1.50 ]})");
  EXPECT_EQ(answer->CloudPackages[0].CloudVersion, 4);
  EXPECT_TRUE(answer->CloudPackages[0].SnapshotReplace);
  ASSERT_TRUE(answer->TerminalIdentity.has_value());
  EXPECT_EQ(answer->TerminalIdentity->DisplayName, "Bar");
  EXPECT_EQ(answer->TerminalIdentity->DisplayNameVersion, 3);

  // A version 2 answer that is not JSON, or has a known member of the wrong type, is transient.
  for (std::string body : {std::string("not json"), std::string(R"({"protocol_version":"sync_exchange.v2","status":5})"),
                           std::string()}) {
    sync().ScriptNext({200, body, {}});
    auto bad = client->Exchange(Context::Background(), Request());
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().message().starts_with("cloud exchange response is not valid JSON")) << body;
    // The class matters to the sender, since a garbled version 2 answer, the empty body included,
    // leaves the exchange open to another try.
    EXPECT_TRUE(IsTransientSyncError(bad.error())) << body;
  }
  sync().ScriptNext({200, AsV2(V3Answer(kEmptySection)), {}});
  // For a version 3 request this same body fails on its protocol version. Here the protocol
  // matches, so the refusal has to come from the section itself.
  EXPECT_EQ(testkit::RefusalOf(client->Exchange(Context::Background(), Request())).message(),
            "cloud v2 response contains v3 command_exchange");
}

TEST_F(ClientTest, ExchangeStatusClasses) {
  // Among the 4xx codes tried, 429 alone is transient, together with the 5xx codes. The message
  // carries the status and leaves out the body, unlike the single and batch sends, which quote it.
  struct Case {
    int status;
    bool transient;
  } cases[] = {{400, false}, {401, false}, {404, false}, {429, true}, {500, true}, {503, true}};
  auto client = NewLoopbackClient();
  for (const Case& c : cases) {
    sync().ScriptNext({c.status, "{\"error\":\"x\"}", {}});
    auto answer = client->Exchange(Context::Background(), Request());
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error().message(), "cloud exchange returned HTTP " + std::to_string(c.status));
    EXPECT_EQ(IsTransientSyncError(answer.error()), c.transient) << c.status;
  }
  // A dropped connection and a slow answer are transient too.
  sync().DropConnections(true);
  auto dropped = client->Exchange(Context::Background(), Request());
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(IsTransientSyncError(dropped.error())) << dropped.error().message();
  // Has to be switched off again before the slow case, or that call would fail for the dropped
  // connection and not for the timeout.
  sync().DropConnections(false);
  // 400 ms is longer than both the 100 ms timeout of the next client and the 50 ms before the
  // cancel further down. The cancel case counts on this delay still being in force, so that the
  // call is under way when it is cancelled.
  sync().Slow(400ms);
  auto slow = NewLoopbackClient({WithHTTPClient(LoopbackHTTP(100ms))})->Exchange(Context::Background(), Request());
  ASSERT_FALSE(slow);
  EXPECT_TRUE(IsTransientSyncError(slow.error())) << slow.error().message();
  // A cancelled call gives the context's error.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The thread gets its own copy of cancel and waits 50 ms, while this thread is blocked inside
  // Exchange.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto cancelled = client->Exchange(ctx, Request());
  // Joined before the assertions: a failing ASSERT returns from the test at once, and destroying a
  // thread that is still joinable would end the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), kErrCanceled)) << cancelled.error().message();
}

// ---- Single and batch sends ----------------------------------------------------------------------

TEST_F(ClientTest, SingleSendAcknowledgement) {
  const OutboxMessage row = Row("ob-1", "ev-1");
  // A blank event id in the acknowledgement is not compared, but one that is filled in must match
  // the row. The status has to be exactly "accepted", capitals included. A success status without
  // a readable body is not transient here, whereas the exchange and the batch treat that as
  // transient.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string want;  // empty: sent
    bool transient;
  } cases[] = {
      {"accepted", 200, R"({"status":"accepted","event_id":"ev-1"})", "", false},
      {"blank event id", 200, R"({"status":"accepted","event_id":"  "})", "", false},
      {"capital letter", 200, R"({"status":"Accepted"})", "cloud ack status \"Accepted\" is not accepted", false},
      {"other event", 200, R"({"status":"accepted","event_id":"ev-9"})",
       "cloud ack event_id \"ev-9\" does not match outbox event_id \"ev-1\"", false},
      {"no body", 204, "", "cloud ack is not valid JSON: ", false},
      {"refused", 400, " bad event \n", "cloud receiver returned HTTP 400: bad event", false},
      {"busy", 429, "slow down", "cloud receiver returned HTTP 429: slow down", true},
      {"down", 503, "", "cloud receiver returned HTTP 503: ", true},
  };
  for (const Case& c : cases) {
    // A new server for each case, since its status and body are fixed when it is built.
    OneRouteServer server("/api/v1/sync/exchange", c.status, c.body);
    auto single = NewClient(server.Endpoint(), {WithHTTPClient(LoopbackHTTP())});
    Status sent = single->Send(Context::Background(), row);
    if (c.want.empty()) {
      EXPECT_TRUE(sent) << c.name << ": " << sent.error().message();
      continue;
    }
    ASSERT_FALSE(sent) << c.name;
    // Only the start is compared, because the JSON error ends with the parser's own detail after
    // the colon.
    EXPECT_TRUE(sent.error().message().starts_with(c.want)) << c.name << ": " << sent.error().message();
    EXPECT_EQ(IsTransientSyncError(sent.error()), c.transient) << c.name;
  }
}

TEST_F(ClientTest, BatchSendVerdicts) {
  // The index in an answer item is the position in this vector, so index 1 stands for ob-1.
  const std::vector<OutboxMessage> rows = {Row("ob-0", "ev-0"), Row("ob-1", "ev-1"), Row("ob-2", "ev-2")};
  // Results follow the items of the answer, not the rows. In the first case -1 and 5 point at no
  // row and are dropped, and ob-0 and ob-2, which no item names, get no result. An index given
  // twice yields two results, as for ob-2 in the second case. A 400 is turned into one rejection
  // per row, while a 503 or an unreadable body fails the whole call.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::vector<BatchSendResult> want;
    std::string error;  // a transient failure of the whole call
  } cases[] = {
      {"indexes out of range", 200,
       R"({"items":[{"index":-1,"status":"accepted"},{"index":5,"status":"accepted"},)"
       R"({"index":1,"status":"accepted","ack":{"status":"accepted","event_id":"ev-1"}}]})",
       {{"ob-1", "accepted", ""}}, ""},
      {"verdicts", 200,
       R"({"items":[{"index":0,"status":"accepted","ack":{"status":"accepted","event_id":"ev-9"}},)"
       R"({"index":1,"status":" REJECTED ","error":" no "},{"index":2,"status":"retryable"},)"
       R"({"index":2,"status":"accepted"},{"index":0,"status":"what"}]})",
       {{"ob-0", "rejected", "cloud ack event_id \"ev-9\" does not match outbox event_id \"ev-0\""},
        {"ob-1", "rejected", "no"},
        {"ob-2", "retryable", "cloud batch item failed with retryable status"},
        {"ob-2", "retryable", "cloud batch ack item has invalid accepted payload"},
        {"ob-0", "retryable", "cloud batch item status is unknown"}},
       ""},
      {"refused as a whole", 400, " nope ",
       {{"ob-0", "rejected", "cloud receiver returned HTTP 400: nope"},
        {"ob-1", "rejected", "cloud receiver returned HTTP 400: nope"},
        {"ob-2", "rejected", "cloud receiver returned HTTP 400: nope"}},
       ""},
      {"unavailable", 503, "down", {}, "cloud receiver returned HTTP 503: down"},
      {"no body", 200, "", {}, "cloud batch ack is not valid JSON: "},
  };
  for (const Case& c : cases) {
    // Serves the batch path and nothing else, so a batch posted to the plain exchange endpoint
    // would not be counted or answered with the scripted body.
    OneRouteServer server("/api/v1/sync/exchange/batch", c.status, c.body);
    auto client = NewClient(server.Endpoint(), {WithHTTPClient(LoopbackHTTP())});
    auto results = client->SendBatch(Context::Background(), rows);
    // Made against the same server before the count is read, so one call in total means the filled
    // batch was sent and this one was answered locally with an empty list, even where the server
    // would have replied 503.
    auto none = client->SendBatch(Context::Background(), {});
    EXPECT_EQ(server.Calls(), 1) << c.name;  // the empty batch made no request
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(results) << c.name;
      EXPECT_TRUE(results.error().message().starts_with(c.error)) << c.name << ": " << results.error().message();
      EXPECT_TRUE(IsTransientSyncError(results.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(results) << c.name << ": " << results.error().message();
    // The sizes have to agree before the loop indexes into both lists; a failure here leaves the
    // test instead of reading past the end.
    ASSERT_EQ(results->size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*results)[i].OutboxID, c.want[i].OutboxID) << c.name << " " << i;
      EXPECT_EQ((*results)[i].Status, c.want[i].Status) << c.name << " " << i;
      EXPECT_EQ((*results)[i].Reason, c.want[i].Reason) << c.name << " " << i;
    }
  }
}

}  // namespace norva::exchange::httpclient::client_test
