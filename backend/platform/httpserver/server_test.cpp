#include "backend/platform/httpserver/server.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace norva::httpserver::server_test {

using namespace std::chrono_literals;

TEST(ListenAddressTest, Forms) {
  EXPECT_EQ(ParseListenAddress(":8080")->port, 8080);
  EXPECT_EQ(ParseListenAddress(":8080")->host, "");
  EXPECT_EQ(ParseListenAddress("127.0.0.1:0")->host, "127.0.0.1");
  EXPECT_EQ(ParseListenAddress("[::1]:9000")->host, "::1");
  EXPECT_FALSE(ParseListenAddress("8080").has_value());
  EXPECT_FALSE(ParseListenAddress(":http").has_value());
  EXPECT_FALSE(ParseListenAddress(":70000").has_value());
}

class ServingServer {
 public:
  explicit ServingServer(Handler handler) {
    server.SetHandler(std::move(handler));
    auto bound = server.Bind("127.0.0.1:0");
    EXPECT_TRUE(bound.has_value());
    addr = *bound;
    port = std::stoi(addr.substr(addr.rfind(':') + 1));
    thread = std::thread([this] { (void)server.Serve(); });
  }
  ~ServingServer() {
    (void)server.Shutdown(1s);
    thread.join();
  }
  Server server;
  std::string addr;
  int port = 0;
  std::thread thread;
};

TEST(ServerTest, ServesAndRefusesLargeBodiesWithTheEnvelope) {
  ServingServer s([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.path, "text/plain");
  });
  httplib::Client client("127.0.0.1", s.port);
  auto ok = client.Get("/health");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "GET /health");

  auto big = client.Post("/api/v1/orders", std::string((4u << 20) + 1, 'x'), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->get_header_value("X-Error-Code"), "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(big->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(big->body, "{\"error\":{\"code\":\"PAYLOAD_TOO_LARGE\",\"message_key\":\"errors.validation\"}}\n");

  auto at_limit = client.Post("/api/v1/orders", std::string(4u << 20, 'x'), "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
}

TEST(ServerTest, DrainWaitsForRequestsInProgressAndIgnoresIdleConnections) {
  std::atomic<bool> started{false};
  ServingServer s([&](const httplib::Request&, httplib::Response& res) {
    started = true;
    std::this_thread::sleep_for(100ms);
    res.set_content("done", "text/plain");
  });
  httplib::Client idle("127.0.0.1", s.port);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/warm-up"));  // leaves a kept-alive idle connection open
  started = false;

  httplib::Client busy("127.0.0.1", s.port);
  std::thread request([&] {
    auto r = busy.Get("/slow");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  });
  while (!started) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(s.server.Shutdown(5s).has_value());
  request.join();
}

TEST(ServerTest, DrainPastItsBoundDropsTheConnections) {
  std::atomic<bool> started{false};
  ServingServer s([&](const httplib::Request&, httplib::Response& res) {
    started = true;
    std::this_thread::sleep_for(600ms);
    res.set_content("too late", "text/plain");
  });
  std::atomic<bool> answered{false};
  std::thread request([&] {
    httplib::Client client("127.0.0.1", s.port);
    auto r = client.Get("/slow");
    answered = static_cast<bool>(r);
  });
  while (!started) std::this_thread::sleep_for(1ms);
  Status drained = s.server.Shutdown(100ms);
  ASSERT_FALSE(drained.has_value());
  EXPECT_TRUE(Is(drained.error(), kErrDeadlineExceeded));
  request.join();
  EXPECT_FALSE(answered.load());  // the connection was dropped, not answered
}

}  // namespace norva::httpserver::server_test
