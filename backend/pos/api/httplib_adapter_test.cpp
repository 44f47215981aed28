/*
 * Runs the API tree behind a real HTTP server on loopback and checks what a client receives over
 * the wire. A test fills only the Handler operations it needs, serves them through ServedApi and
 * sends requests with an httplib client. Several operations echo what reached them, such as query
 * pairs, a path value or the peer address, so one string comparison shows how the request was
 * translated. Refusals, request ids, CORS and compression are checked through status and headers.
 */
#include "backend/pos/api/httplib_adapter.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/platform/logging/logging.h"
#include "backend/pos/api/api_router.h"

namespace norva::posapi::httplib_adapter_test {

using namespace std::chrono_literals;
using ::testing::UnorderedElementsAre;

// The API tree served on a free loopback port.
class ServedApi {
 public:
  explicit ServedApi(const Handler& handler) {
    // The default logger is process-wide, so the old one is kept for the destructor. The swap
    // comes before the router is built and served, which keeps request lines below error level out
    // of the test output.
    previous_ = logging::SetDefault(logging::NewJSONLogger(std::make_shared<logging::CaptureWriter>(), logging::kLevelError));
    server_.SetHandler(HTTPLibHandler(NewRouter(handler)));
    auto bound = server_.Bind("127.0.0.1:0");
    // A server that did not bind fails the test and serves nothing; requests to port 0 then fail.
    EXPECT_TRUE(bound.has_value()) << bound.error().message();
    // Returning here leaves thread_ without a running thread, which is why the destructor asks
    // joinable() before it joins.
    if (!bound) return;
    port = std::stoi(bound->substr(bound->rfind(':') + 1));
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~ServedApi() {
    (void)server_.Shutdown(2s);
    // The join must come after Shutdown, which lets Serve return, and before the members go: the
    // thread uses server_, and destroying a joinable std::thread terminates the process.
    if (thread_.joinable()) thread_.join();
    logging::SetDefault(previous_);
  }
  int port = 0;

 private:
  httpserver::Server server_;
  std::thread thread_;
  std::shared_ptr<logging::Logger> previous_;
};

// Collects all values of a header that may be sent on several lines; get_header_value gives just
// one of them. An absent header gives an empty vector.
std::vector<std::string> HeaderValues(const httplib::Response& res, const std::string& name) {
  std::vector<std::string> out;
  auto [from, to] = res.headers.equal_range(name);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

TEST(HTTPLibAdapterTest, QueryComesFromTheRequestLineNeverFromAFormBody) {
  Handler handler;
  handler.createOrder = [](ApiResponseWriter& w, ApiRequest& req) {
    std::string seen;
    for (const auto& [name, value] : req.query) seen += name + "=" + value + ";";
    w.WriteStatus(200);
    (void)w.Write(seen);
  };
  ServedApi api(handler);
  httplib::Client client("127.0.0.1", api.port);
  // The form body repeats "a" and adds "session_id"; neither may show up in the echoed query. In
  // the request line "%20" becomes a space, "%2F" becomes "/", and "flag" without "=" arrives with
  // an empty value.
  auto r = client.Post("/api/v1/orders?a=1&b=x%20y&c=%2F&flag", "session_id=forged&a=2",
                       "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a=1;b=x y;c=/;flag=;");
}

// The path is routed as sent: an escaped "/" or "%" stays inside its placeholder value. A broken
// escape in the query is noted for the handler.
TEST(HTTPLibAdapterTest, EscapedSeparatorsStayInTheirSegmentAndABrokenQueryIsNoted) {
  Handler handler;
  handler.getOrder = [](ApiResponseWriter& w, ApiRequest& req) {
    w.WriteStatus(200);
    (void)w.Write(req.PathValue("id") + "|" + (req.query_malformed ? "malformed" : "ok"));
  };
  ServedApi api(handler);
  httplib::Client client("127.0.0.1", api.port);
  // In the second case "%2F" and "%25" decode to "/" and "%" inside one segment, giving the id
  // "a/b%c", while "%41" is a valid query escape. "%zz" has no hex digits and "50%" ends too
  // early, so both set query_malformed yet still reach the handler. The unescaped "a/b" is two
  // segments and matches no route.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/v1/orders/a%2Fb", 200, "a/b|ok"},
      {"/api/v1/orders/a%2Fb%25c?x=%41", 200, "a/b%c|ok"},
      {"/api/v1/orders/o-1?q=%zz", 200, "o-1|malformed"},
      {"/api/v1/orders/o-1?q=50%", 200, "o-1|malformed"},
      {"/api/v1/orders/a/b", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = client.Get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) { EXPECT_EQ(r->body, c.body); }
  }
}

TEST(HTTPLibAdapterTest, ServesTheTreeOverHTTP) {
  Handler handler;
  handler.listTables = [](ApiResponseWriter& w, ApiRequest& req) {
    w.SetHeader("Content-Type", "text/plain");
    // The header is asked for in lower case while the client sends "X-Node-Device-ID", so the
    // answer also shows that header lookup ignores case.
    w.WriteStatus(200);
    (void)w.Write(req.remote_addr + "|" + req.Query("section") + "|" + req.Header("x-node-device-id"));
  };
  ServedApi api(handler);
  httplib::Client client("127.0.0.1", api.port);

  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");

  // The peer address, never the forwarded one; query and headers pass through.
  auto tables = client.Get("/api/v1/tables?section=hall%201",
                           {{"X-Forwarded-For", "10.0.0.7"}, {"X-Node-Device-ID", "node-1"}});
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->body, "127.0.0.1|hall 1|node-1");

  // The path is known for GET and POST only, so PUT gives 405 rather than 404. The allowed methods
  // come as separate "Allow" lines, compared without regard to order.
  auto not_allowed = client.Put("/api/v1/ui/notifications", "{}", "application/json");
  ASSERT_TRUE(not_allowed);
  EXPECT_EQ(not_allowed->status, 405);
  EXPECT_THAT(HeaderValues(*not_allowed, "Allow"), UnorderedElementsAre("GET", "POST"));

  auto missing = client.Get("/api/v1/orders/x/unknown");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("X-Error-Code"), "NOT_FOUND");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // rest of the error body is left open.
  EXPECT_EQ(missing->body.rfind(R"({"error":{"code":"NOT_FOUND")", 0), 0u) << missing->body;

  // createOrder was not set on this handler, so the route exists but answers 501. The client's
  // request id is well formed and comes back unchanged, and the single Content-Type shows that no
  // second one was added.
  auto unbuilt = client.Post("/api/v1/orders", {{"X-Request-Id", "req-9"}}, "{}", "application/json");
  ASSERT_TRUE(unbuilt);
  EXPECT_EQ(unbuilt->status, 501);
  EXPECT_EQ(unbuilt->get_header_value("X-Error-Code"), "CAPABILITY_NOT_AVAILABLE");
  EXPECT_EQ(unbuilt->get_header_value("X-Request-ID"), "req-9");
  EXPECT_EQ(HeaderValues(*unbuilt, "Content-Type").size(), 1u);

  // The preflight is answered by the middleware, so it gets 204 although createOrder is empty.
  auto options = client.Options("/api/v1/orders", {{"Origin", "http://localhost:3000"}});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 204);
  EXPECT_EQ(options->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
}

// An answer is compressed from 4,096 bytes on, to a client that takes gzip: 4,095 bytes go out as they
// are, 4,096 and more gzip-compressed, with "Vary" telling caches the form depends on the request.
TEST(HTTPLibAdapterTest, AnswersAreCompressedFromFourKilobytesOn) {
  Handler handler;
  handler.listTables = [](ApiResponseWriter& w, ApiRequest& req) {
    w.SetHeader("Content-Type", "application/json");
    w.WriteStatus(200);
    (void)w.Write(std::string(std::stoul(req.Query("size")), 'a'));
  };
  ServedApi api(handler);
  httplib::Client client("127.0.0.1", api.port);
  // Without this the client would unpack the body itself, and the size comparison below would see
  // the original length.
  client.set_decompress(false);
  struct Case {
    std::size_t size;
    bool compressed;
  } cases[] = {{4095, false}, {4096, true}, {4097, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = client.Get("/api/v1/tables?size=" + std::to_string(c.size), {{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.compressed ? "gzip" : "");
    EXPECT_EQ(r->get_header_value("Vary"), c.compressed ? "Accept-Encoding" : "");
    if (c.compressed) {
      EXPECT_LT(r->body.size(), c.size);
    } else {
      EXPECT_EQ(r->body, std::string(c.size, 'a'));
    }
  }
}

}  // namespace norva::posapi::httplib_adapter_test
