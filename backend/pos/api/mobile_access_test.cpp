/*
 * Checks the mobile-access route through the API router, with a stub session reader and a fixed
 * pair of network interfaces in place of the machine's own. Each request goes from Get through a
 * newly mounted handler to a recorder, whose status and JSON are then compared. The address parser
 * is also tested directly, and a real loopback server shows that the transport supplies the text
 * it parses.
 */
#include "backend/pos/api/mobile_access.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/httpserver/server.h"
#include "backend/platform/logging/logging.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "backend/pos/api/httplib_adapter.h"

namespace norva::posapi::mobile_access_test {

using namespace std::chrono_literals;
using nlohmann::json;

// Accepts any non-empty session id and ignores both device ids. An empty id fails with the domain
// error that the first test expects to see answered as 401.
class Sessions final : public SessionReader {
 public:
  Status GetSession(const Context&, std::string_view session_id, std::string_view, std::string_view) override {
    if (session_id.empty()) {
      return Fail(Wrap(domainerror::kErrInvalidDomainOperation, "session_id, node_device_id and client_device_id are required"));
    }
    return Ok();
  }
};

// Reports two interfaces that are up and carry the same flags, on separate /24 networks, so
// nothing but the request's address tells them apart in the ranking. Each scan is counted.
class CountingProvider final : public mobileaccess::InterfaceProvider {
 public:
  mobileaccess::InterfaceScan Interfaces(const Context&) override {
    ++calls;
    mobileaccess::ObservedInterface eth{3, "Ethernet",
                                        mobileaccess::kFlagUp | mobileaccess::kFlagBroadcast | mobileaccess::kFlagMulticast,
                                        {mobileaccess::NetAddr::IPNet({192, 168, 1, 20}, {255, 255, 255, 0})}};
    mobileaccess::ObservedInterface wifi{5, "Wi-Fi",
                                         mobileaccess::kFlagUp | mobileaccess::kFlagBroadcast | mobileaccess::kFlagMulticast,
                                         {mobileaccess::NetAddr::IPNet({192, 168, 2, 9}, {255, 255, 255, 0})}};
    return {{eth, wifi}, std::nullopt};
  }
  std::atomic<int> calls{0};
};

const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15));

class MobileAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetDefault hands back the former logger, which TearDown needs to restore it for the tests
    // that follow.
    previous_ = logging::SetDefault(logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
  }
  void TearDown() override { logging::SetDefault(previous_); }

  // Every call makes a new resolver over the fixture's single provider, so no snapshot passes from
  // one request to the next and the scan count adds up across a test.
  MobileAccessSources Sources(bool with_resolver) {
    MobileAccessSources sources;
    sources.Auth = std::make_shared<Sessions>();
    sources.Clock = clock_;
    if (with_resolver) sources.MobileAccessResolver = mobileaccess::NewResolver({}, nullptr, provider_, clock_);
    return sources;
  }
  ApiRecorder Get(const MobileAccessSources& sources, bool with_session, std::string local_addr = "") {
    Handler handler;
    EXPECT_TRUE(MountMobileAccess(handler, sources));
    ApiRequest req;
    req.path = "/api/v1/system/mobile-access";
    req.headers = {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", "client-1"}};
    // Without a session the header is left out altogether, and the stub then receives an empty id.
    if (with_session) req.headers.emplace_back("X-Session-ID", "s-1");
    req.local_addr = std::move(local_addr);
    ApiRecorder rec;
    NewRouter(handler)(rec, req);
    return rec;
  }

  std::shared_ptr<clock::FixedClock> clock_ = std::make_shared<clock::FixedClock>(kNow);
  std::shared_ptr<CountingProvider> provider_ = std::make_shared<CountingProvider>();
  std::shared_ptr<logging::Logger> previous_;
};

TEST_F(MobileAccessTest, ASessionIsNeededAndTheResolverIsNotTouchedWithoutOne) {
  ApiRecorder refused = Get(Sources(true), /*with_session=*/false);
  EXPECT_EQ(refused.status(), 401);
  // A count of zero proves that the session check ran before any interface scan.
  EXPECT_EQ(provider_->calls.load(), 0);
  Handler handler;
  EXPECT_FALSE(MountMobileAccess(handler, MobileAccessSources{}));
}

TEST_F(MobileAccessTest, DocumentIsRankedForTheAddressTheRequestCameOn) {
  // With no local address the two interfaces tie, so the document is ambiguous.
  ApiRecorder any = Get(Sources(true), true);
  ASSERT_EQ(any.status(), 200);
  EXPECT_EQ(any.Header("Content-Type"), "application/json");
  json doc = json::parse(any.body());
  EXPECT_EQ(doc["status"], "ambiguous");
  EXPECT_EQ(doc["reason_code"], "multiple_equal_candidates");

  json on_wifi = json::parse(Get(Sources(true), true, "192.168.2.9:8080").body());
  EXPECT_EQ(on_wifi["status"], "ready");
  EXPECT_EQ(on_wifi["reason_code"], "request_local_address");
  EXPECT_EQ(on_wifi["recommended_endpoint_id"], on_wifi["endpoints"][1]["id"]);

  // With no resolver the default snapshot set in MobileAccessConfig comes through unchanged.
  json without = json::parse(Get(Sources(false), true).body());
  EXPECT_EQ(without["status"], "unavailable");
  EXPECT_EQ(without["reason_code"], "not_refreshed");
  EXPECT_TRUE(without["recommended_endpoint_id"].is_null());
  EXPECT_EQ(without["cloud_relay_status"], "planned");
}

TEST_F(MobileAccessTest, LocalAddressSignal) {
  // The last three give an unset address for different reasons: no text, a host name that is not
  // an IP, and an address with no colon to split at.
  const std::pair<std::string, std::string> cases[] = {
      {"192.168.1.20:8080", "192.168.1.20"}, {"[::ffff:10.0.0.1]:80", "10.0.0.1"}, {"[fe80::1]:80", "fe80::1"},
      {"", ""},                               {"pos.local:80", ""},                  {"192.168.1.20", ""},
  };
  for (const auto& [addr, want] : cases) {
    ApiRequest req;
    req.local_addr = addr;
    mobileaccess::IPAddr got = RequestLocalAddressSignal(req);
    EXPECT_EQ(got.IsValid() ? got.String() : "", want) << addr;
  }

  // The transport records the connection's local address for every request.
  httpserver::Server server;
  server.SetHandler(HTTPLibHandler([](ApiResponseWriter& w, ApiRequest& req) { (void)w.Write(req.local_addr); }));
  // Port 0 lets the system choose a free port; Bind returns the address with the real one, which
  // the client takes from after the last colon.
  auto bound = server.Bind("127.0.0.1:0");
  ASSERT_TRUE(bound);
  // Serve blocks until the server stops, so it has its own thread, and Shutdown has to come before
  // join.
  std::thread serving([&] { (void)server.Serve(); });
  httplib::Client client("127.0.0.1", std::stoi(bound->substr(bound->rfind(':') + 1)));
  auto answer = client.Get("/anything");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, *bound);
  EXPECT_TRUE(server.Shutdown(5s).has_value());
  serving.join();
}

}  // namespace norva::posapi::mobile_access_test
