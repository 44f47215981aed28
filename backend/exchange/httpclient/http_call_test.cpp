/*
 * Exercises Client against a real HTTP server that runs on a loopback port in its own thread for
 * each test. The cases cover verbs, bodies and repeated headers, the body cap on both sides of its
 * edge, and the scheme rule together with a failed connection. Since the server speaks plain http,
 * a client that is to reach it must set AllowInsecureHTTP.
 */
#include "backend/exchange/httpclient/http_call.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace norva::exchange::httpcall::http_call_test {

using namespace std::chrono_literals;

class HTTPCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Twice", "a");
      res.set_header("X-Twice", "b");
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    server_.Delete("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + " " + req.body, "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'x'), "text/plain");
    });
    // Binding first gives the port before the thread starts, so URL can be used as soon as SetUp
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // The stop makes the listening call return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(HTTPCallTest, MethodsBodiesAndEveryHeaderOccurrence) {
  Client client(Options{.AllowInsecureHTTP = true});
  auto posted = client.Do(Context::Background(), Request{.Method = "POST", .URL = URL("/echo"), .Body = "hello"});
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ(posted->Status, 200);
  EXPECT_EQ(posted->Body, "POST hello");
  int twice = 0;
  // Adds 1 for each match, so a list that merged or replaced repeated names would not reach 2.
  for (const auto& [name, value] : posted->Headers) twice += name == "X-Twice";
  EXPECT_EQ(twice, 2);
  auto deleted = client.Do(Context::Background(), Request{.Method = "DELETE", .URL = URL("/echo")});
  ASSERT_TRUE(deleted);
  // The space comes from the handler, which joins the verb and an empty body.
  EXPECT_EQ(deleted->Body, "DELETE ");
}

TEST_F(HTTPCallTest, TheBodyIsReadThroughTheCap) {
  Client client(Options{.AllowInsecureHTTP = true});
  // The answer is 1000 bytes long. A limit of 1000 keeps it whole, 999 reads the one extra byte
  // and is exceeded, and 10 keeps 11 bytes.
  struct Case {
    std::size_t limit;
    bool exceeded;
    std::size_t kept;
  } cases[] = {{1000, false, 1000}, {999, true, 1000}, {10, true, 11}, {5000, false, 1000}};
  for (const Case& c : cases) {
    auto got = client.Do(Context::Background(), Request{.Method = "GET", .URL = URL("/big"), .BodyLimit = c.limit});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->BodyExceeded, c.exceeded) << c.limit;
    EXPECT_EQ(got->Body.size(), c.kept) << c.limit;
    EXPECT_FALSE(got->ReadError.has_value());
  }
}

TEST_F(HTTPCallTest, PlainHTTPOnlyWhenAllowed) {
  Client strict(Options{});
  // The refusal comes from the scheme check, before any connection is made.
  auto refused = strict.Do(Context::Background(), Request{.Method = "GET", .URL = URL("/big")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cloud request URL must use https");
  EXPECT_TRUE(SchemeAllowed(" HTTPS://x", false));
  EXPECT_FALSE(SchemeAllowed("ftp://x", true));
  EXPECT_TRUE(SchemeAllowed("http://x", true));

  Client client(Options{.AllowInsecureHTTP = true});
  // Counts on nothing listening on port 1, so no status arrives and Do gives an error instead of a
  // response.
  auto closed = client.Do(Context::Background(), Request{.Method = "GET", .URL = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().message().starts_with("cloud request failed: ")) << closed.error().message();
}

}  // namespace norva::exchange::httpcall::http_call_test
