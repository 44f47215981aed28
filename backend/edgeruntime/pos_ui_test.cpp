#include "backend/edgeruntime/pos_ui.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "backend/edgeruntime/http_tree.h"
#include "common/platform/json/codec.h"
#include "common/platform/telemetry/testing/collector_stub.h"
#include "testing/temp_dir.h"

namespace norva::edgeruntime::pos_ui_test {

// The cases cover empty input, collapsed slashes, dots, and more ".." steps than there are folders
// to leave.
TEST(CleanURLPath, StaysInsideTheRoot) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a//b/", "/a/b"},
      {"/./a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"..", "/"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanURLPath(in), want) << in;
}

class POSUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFile(dir_.path() / "ui" / "index.html", "<!doctype html>index");
    testing::WriteFile(dir_.path() / "ui" / "assets" / "app.js", "console.log(1)");
    testing::WriteFile(dir_.path() / "ui" / "README", "plain words");
    // Lies one level above the served folder; its text must not appear in an answer to
    // "/../secret.txt".
    testing::WriteFile(dir_.path() / "secret.txt", "outside");
  }
  std::string UIDir() const { return (dir_.path() / "ui").string(); }

  // The parts of a response the tests compare, copied out so that a call fits in one expression.
  struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
    bool no_store = false;
    bool routed = false;
    std::string location;
  };
  Answer Call(const httpserver::Handler& handler, const std::string& method, const std::string& path,
              httplib::Headers headers = {}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    httplib::Response res;
    // The flag is shared by the calls of a test, so it is cleared before each one.
    routed_ = false;
    handler(req, res);
    Answer a;
    a.status = res.status;
    a.body = res.body;
    a.content_type = res.get_header_value("Content-Type");
    // The count of one catches a Cache-Control header that was added to an earlier one instead of
    // replacing it.
    a.no_store = res.get_header_value("Cache-Control") == "no-store, no-cache, must-revalidate, max-age=0" &&
                 res.get_header_value("Pragma") == "no-cache" && res.get_header_value("Expires") == "0" &&
                 res.get_header_value_count("Cache-Control") == 1;
    a.routed = routed_;
    a.location = res.get_header_value("Location");
    return a;
  }
  // Stands in for the API. Its handler captures the fixture, so it must not be used after the test
  // object is gone.
  httpserver::Handler Router() {
    return [this](const httplib::Request&, httplib::Response& res) {
      routed_ = true;
      res.status = 200;
      res.set_content("router", "text/plain");
    };
  }

  testing::TempDir dir_;
  bool routed_ = false;
};

TEST_F(POSUITest, RequestsGoToTheFolderOrTheRouter) {
  // The spaces around the folder name must be trimmed, or none of the files would be found.
  const httpserver::Handler ui = withOptionalPOSUI(Router(), "  " + UIDir() + "  ");
  struct Case {
    std::string method, path;
    bool routed;
    std::string body;  // for answers from the folder
    std::string content_type;
  } cases[] = {
      {"GET", "/", false, "<!doctype html>index", "text/html; charset=utf-8"},
      {"GET", "/assets/app.js", false, "console.log(1)", "text/javascript; charset=utf-8"},
      {"HEAD", "/assets/app.js", false, "console.log(1)", "text/javascript; charset=utf-8"},
      {"GET", "/README", false, "plain words", "text/plain; charset=utf-8"},
      {"GET", "/orders/123", false, "<!doctype html>index", "text/html; charset=utf-8"},   // client-side route
      {"GET", "/assets", false, "<!doctype html>index", "text/html; charset=utf-8"},       // a folder
      {"GET", "/../secret.txt", false, "<!doctype html>index", "text/html; charset=utf-8"},  // never outside
      {"GET", "/checker/login", false, "<!doctype html>index", "text/html; charset=utf-8"},
      {"GET", "/health", true, "", ""},
      {"HEAD", "/health", true, "", ""},
      {"GET", "/api/v1/orders", true, "", ""},
      {"POST", "/assets/app.js", true, "", ""},
      {"DELETE", "/", true, "", ""},
      {"GET", "/apix", false, "<!doctype html>index", "text/html; charset=utf-8"},
  };
  // HEAD rows expect the body too, because dropping it is the server's job and no server takes
  // part here.
  for (const Case& c : cases) {
    Answer a = Call(ui, c.method, c.path);
    EXPECT_EQ(a.routed, c.routed) << c.method << " " << c.path;
    if (c.routed) {
      EXPECT_EQ(a.body, "router") << c.path;
      // Routed answers must come back untouched, without the web client's caching headers.
      EXPECT_FALSE(a.no_store) << c.path;
      continue;
    }
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.content_type, c.content_type) << c.path;
    EXPECT_TRUE(a.no_store) << c.path;
  }
}

TEST_F(POSUITest, FileServiceRedirectsIndexAnswersConditionalRequestsAndMissingIndex) {
  const httpserver::Handler ui = withOptionalPOSUI(Router(), UIDir());
  Answer redirect = Call(ui, "GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.location, "/");
  // The folder "deep" does not exist: the redirect is decided from the requested path alone.
  EXPECT_EQ(Call(ui, "GET", "/deep/index.html").location, "/deep/");

  // Called without the helper because Answer does not carry Last-Modified.
  httplib::Request req;
  req.method = "GET";
  req.path = "/assets/app.js";
  httplib::Response first;
  ui(req, first);
  const std::string modified = first.get_header_value("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The same date sent back is equal, not newer, and must still give 304. The 2001 date below is
  // older than the file just written, so the file is sent again.
  EXPECT_EQ(Call(ui, "GET", "/assets/app.js", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Call(ui, "GET", "/assets/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);

  // Removed after the handler was built, which also shows that the folder is looked up at request
  // time. With the fallback gone the answer is 404, still marked as not to be cached.
  std::filesystem::remove(dir_.path() / "ui" / "index.html");
  Answer missing = Call(ui, "GET", "/somewhere");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_TRUE(missing.no_store);
}

TEST_F(POSUITest, PathsHoldingANulByteAreRefused) {
  const httpserver::Handler ui = withOptionalPOSUI(Router(), UIDir());
  using namespace std::string_literals;
  // The s suffix keeps the full length; a plain literal would end at the NUL, and the first case
  // would become an ordinary "/index.html".
  for (const std::string& path : {"/index.html\0.js"s, "/assets/app.js\0.html"s, "/\0"s, "/orders/\0x"s}) {
    Answer a = Call(ui, "GET", path);
    // The size identifies the failing case without printing a NUL: the four paths have 15, 20, 2
    // and 10 bytes.
    EXPECT_EQ(a.status, 400) << path.size();
    EXPECT_EQ(a.body, "400 Bad Request\n") << path.size();
    EXPECT_FALSE(a.routed);
  }
  EXPECT_TRUE(Call(ui, "GET", "/api/v1/x\0"s).routed);  // the router judges its own paths
}

// Blank text trims to nothing, so the router itself comes back and receives even the paths the web
// client would have answered.
TEST_F(POSUITest, BlankFolderLeavesTheRouterAlone) {
  const httpserver::Handler ui = withOptionalPOSUI(Router(), "   ");
  EXPECT_TRUE(Call(ui, "GET", "/").routed);
  EXPECT_TRUE(Call(ui, "GET", "/assets/app.js").routed);
}

TEST_F(POSUITest, MetricsIsServedDirectlyAndEverythingElseIsMeasured) {
  auto started = telemetry::New("test");
  ASSERT_TRUE(started.has_value());
  const httpserver::Handler tree =
      newHTTPHandlerTree(withOptionalPOSUI(Router(), UIDir()), started->runtime, started->metrics);
  Answer metrics = Call(tree, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The tree answers this path itself, so neither the router nor the web client sees it.
  EXPECT_FALSE(metrics.routed);
  EXPECT_EQ(metrics.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(Call(tree, "GET", "/metrics/").body, "<!doctype html>index");  // level 2, not the page
  EXPECT_EQ(Call(tree, "GET", "/api/v1/orders").body, "router");
  // Read after the calls above, so their counts are in it. "/metrics/" is counted under "/ui" and
  // the order path under "/api", while the metrics page leaves no route of its own.
  const std::string text = started->runtime->MetricsText();
  EXPECT_EQ(text.find("http_route=\"/metrics\""), std::string::npos) << text;
  EXPECT_NE(text.find("http_route=\"/ui\""), std::string::npos) << text;
  EXPECT_NE(text.find("http_route=\"/api\""), std::string::npos) << text;
}

TEST_F(POSUITest, WithTracingOnEveryMeasuredRequestSendsAServerSpan) {
  telemetry::testsupport::CollectorStub collector;
  auto started = telemetry::New("norva-edge-backend");
  ASSERT_TRUE(started.has_value());
  const std::string token(32, 'k');
  auto shutdown = started->runtime->EnableTracing(Context::Background(), collector.Endpoint(), token);
  ASSERT_TRUE(shutdown.has_value()) << shutdown.error().message();
  // Answers every path itself, with 500 for one of them, so that a failed request can be told from
  // the successful ones. The web client is not involved, which is why "/app/index.html" below is
  // not redirected.
  const httpserver::Handler app = [](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/api/v1/fail" ? 500 : 200;
    res.set_content("app", "text/plain");
  };
  const httpserver::Handler tree = newHTTPHandlerTree(app, started->runtime, started->metrics);
  EXPECT_EQ(Call(tree, "GET", "/metrics").status, 200);  // served before the middleware: no span
  EXPECT_EQ(Call(tree, "GET", "/api/v1/orders/1").status, 200);
  EXPECT_EQ(Call(tree, "POST", "/api/v1/fail").status, 500);
  EXPECT_EQ(Call(tree, "GET", "/app/index.html").body, "app");
  // Shut down before the collector is read: the checks below rely on the spans having been
  // delivered by then.
  ASSERT_TRUE((*shutdown)(Context::Background()).has_value());

  std::vector<std::pair<std::string, bool>> spans;  // name, error status
  // Spans are gathered across all export requests, so the test does not depend on how they were
  // batched.
  for (const auto& request : collector.Requests()) {
    EXPECT_EQ(request.authorization, "Bearer " + token);
    auto doc = json::ParseWhole(request.body);
    ASSERT_TRUE(doc.has_value()) << request.body;
    for (const auto& span : (*doc)["resourceSpans"][0]["scopeSpans"][0]["spans"]) {
      // The presence of a status field is taken as the error mark; its content is not examined.
      spans.emplace_back(span["name"].get<std::string>(), span.contains("status"));
    }
  }
  // Four calls give three spans, in call order. The name joins the method and the route group, not
  // the full path: "/api/v1/orders/1" becomes "GET /api".
  EXPECT_EQ(spans, (std::vector<std::pair<std::string, bool>>{{"GET /api", false}, {"POST /api", true}, {"GET /ui", false}}));
}

}  // namespace norva::edgeruntime::pos_ui_test
