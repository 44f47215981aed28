/*
 * Checks the router from outside: each test registers named handlers, builds the tree, sends
 * requests into a recorder and compares status, headers and body. The handlers echo their name and
 * placeholder values, so one body shows both which route won and what it was given. The cases
 * cover precedence and backtracking, the 404 and 405 answers, escaped paths, the nesting of
 * middleware, and the independence of a built tree from its router.
 */
#include "backend/pos/api/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/pos/api/testing/api_recorder_fixture.h"

namespace norva::posapi::router_test {

using ::testing::ElementsAre;

// A handler that answers with its name and the placeholder values it was given.
HandlerFunc Named(std::string name) {
  // The name is captured by value because the handler outlives this call.
  return [name](ApiResponseWriter& w, ApiRequest& req) {
    std::string text = name;
    // Values appear in path order, the order the walk collected them: "changeLine id=o1
    // line_id=l2".
    for (const auto& [key, value] : req.path_values) text += " " + key + "=" + value;
    (void)w.Write(text);
  };
}

// Leaves raw_path empty, so the router splits path as given and decodes nothing.
ApiRecorder Serve(const HandlerFunc& tree, std::string method, std::string path) {
  ApiRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  ApiRecorder rec;
  tree(rec, req);
  return rec;
}

// The routes overlap on purpose: a literal beside a placeholder, a path with and without its final
// slash, and two "*" routes at different depths. The local router is gone when this returns, so
// the handler has to own its tree.
HandlerFunc SampleTree() {
  Router router;
  router.Handle("POST", "/orders", Named("createOrder"));
  router.Handle("GET", "/orders/current", Named("getCurrentOrder"));
  router.Handle("GET", "/orders/{id}", Named("getOrder"));
  router.Handle("PATCH", "/orders/{id}/lines/{line_id}", Named("changeLine"));
  router.Handle("GET", "/notes", Named("listNotes"));
  router.Handle("POST", "/notes", Named("recordNote"));
  router.Handle("GET", "/pages", Named("pages"));
  router.Handle("GET", "/pages/", Named("pagesSlash"));
  router.Handle("GET", "/assets/*", Named("assets"));
  router.Handle("OPTIONS", "/*", Named("options"));
  return router.Build();
}

TEST(RouterTest, MatchesPlaceholdersLiteralsAndRemainders) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/orders/current", 200, "getCurrentOrder"},       // literal wins over {id}
      {"GET", "/orders/0190-a", 200, "getOrder id=0190-a"},
      {"PATCH", "/orders/o1/lines/l2", 200, "changeLine id=o1 line_id=l2"},
      {"PATCH", "/orders/current/lines/l2", 200, "changeLine id=current line_id=l2"},  // falls back to {id}
      {"GET", "/pages", 200, "pages"},                           // no trailing-slash redirect either way
      {"GET", "/pages/", 200, "pagesSlash"},
      {"GET", "/assets/css/app.css", 200, "assets *=css/app.css"},
      {"GET", "/orders/", 404, "404 page not found\n"},          // a placeholder needs a non-empty segment
      {"GET", "/orders/x/unknown", 404, "404 page not found\n"},
      {"GET", "/orders/x/", 404, "404 page not found\n"},
      {"GET", "/assets", 404, "404 page not found\n"},
      {"POST", "/assets/app.css", 404, "404 page not found\n"},  // a remainder route is no path of its own
      {"GET", "/nowhere", 404, "404 page not found\n"},          // the OPTIONS catch-all makes no 405
      {"OPTIONS", "/nowhere/at/all", 200, "options *=nowhere/at/all"},
      {"DELETE", "/orders", 405, ""},
  };
  // One tree serves all cases, so a request that left something behind in it would upset a later
  // one.
  HandlerFunc tree = SampleTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ApiRecorder rec = Serve(tree, c.method, c.path);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(RouterTest, MethodNotAllowedListsEveryMethodOfThePath) {
  HandlerFunc tree = SampleTree();
  ApiRecorder one = Serve(tree, "DELETE", "/orders");
  EXPECT_EQ(one.status(), 405);
  EXPECT_THAT(one.HeaderValues("Allow"), ElementsAre("POST"));

  ApiRecorder two = Serve(tree, "PUT", "/notes");
  EXPECT_EQ(two.status(), 405);
  // ElementsAre also checks the order, which is the order of registration.
  EXPECT_THAT(two.HeaderValues("Allow"), ElementsAre("GET", "POST"));
  EXPECT_EQ(two.body(), "");

  // The literal node is the path that matched; its own methods are listed.
  ApiRecorder literal = Serve(tree, "POST", "/orders/current");
  // POST /orders/current also fits /orders/{id}, which has GET alone as well. The walk keeps the
  // first node that matched, here the literal one.
  EXPECT_EQ(literal.status(), 405);
  EXPECT_THAT(literal.HeaderValues("Allow"), ElementsAre("GET"));
}

TEST(RouterTest, NotFoundIsPlainTextOutsideTheAPIAndTheErrorFormInsideIt) {
  ApiRecorder rec = Serve(SampleTree(), "GET", "/missing");
  EXPECT_EQ(rec.Header("Content-Type"), "text/plain; charset=utf-8");
  // The plain answer carries no error code, which tells it apart from the API's form.
  EXPECT_FALSE(rec.Header("X-Error-Code").has_value());

  ApiRecorder api = Serve(SampleTree(), "GET", "/api/v1/missing");
  EXPECT_EQ(api.status(), 404);
  EXPECT_EQ(api.Header("Content-Type"), "application/json");
  EXPECT_EQ(api.Header("X-Error-Code"), "NOT_FOUND");
  // Only the beginning of the body is compared, so the fields after the code are free to vary.
  EXPECT_NE(api.body().find(R"({"error":{"code":"NOT_FOUND")"), std::string::npos) << api.body();
}

// The path as sent is split first and each segment decoded after, so an escaped "/" or "%" belongs to
// its placeholder value; a segment that decodes to a literal still takes the literal.
TEST(RouterTest, AnEscapedSlashStaysInsideItsSegment) {
  struct Case {
    std::string method;
    std::string raw_path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/orders/a%2Fb", 200, "getOrder id=a/b"},
      {"GET", "/orders/a%2fb%25c", 200, "getOrder id=a/b%c"},
      {"PATCH", "/orders/a%2Fb/lines/l%20%2F2", 200, "changeLine id=a/b line_id=l /2"},
      {"GET", "/orders/cur%72ent", 200, "getCurrentOrder"},
      {"GET", "/orders/a%zz", 200, "getOrder id=a%zz"},  // a broken escape is kept as it stands
      {"GET", "/orders%2Fcurrent", 404, "404 page not found\n"},
  };
  HandlerFunc tree = SampleTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.raw_path);
    ApiRequest req;
    req.method = c.method;
    // Both forms are set. The decoded path of "/orders/a%2Fb" is "/orders/a/b", which has three
    // segments and would answer 404, so the expected 200 proves that raw_path is the one split.
    req.path = PercentDecode(c.raw_path, false);
    req.raw_path = c.raw_path;
    ApiRecorder rec;
    tree(rec, req);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

// Records the order in which middleware ran.
Middleware Tag(std::vector<std::string>* trail, std::string name) {
  // The handlers keep the bare trail pointer, so the vector must outlive the tree.
  return [trail, name](HandlerFunc next) -> HandlerFunc {
    return [trail, name, next](ApiResponseWriter& w, ApiRequest& req) {
      // Recorded before next is called, so the trail lists the middleware from the outermost
      // inward.
      trail->push_back(name);
      next(w, req);
    };
  };
}

TEST(RouterTest, RootMiddlewareWrapsEverythingAndGroupMiddlewareOnlyItsRoutes) {
  std::vector<std::string> trail;
  Router router;
  router.Use(Tag(&trail, "outer"));
  router.Use(Tag(&trail, "inner"));
  router.Handle("GET", "/health", Named("health"));
  // The final "/" of the prefix is dropped, otherwise the pattern would become
  // "/api/v1//orders/{id}" and the request below would miss it.
  Router::Group api = router.Route("/api/v1/").With(Tag(&trail, "group"));
  api.Handle("GET", "/orders/{id}", Named("getOrder"));
  // The subgroup inherits "group", which must still run once and not twice.
  api.Route("/kitchen").Handle("GET", "/tickets", Named("tickets"));
  HandlerFunc tree = router.Build();

  EXPECT_EQ(Serve(tree, "GET", "/api/v1/orders/7").body(), "getOrder id=7");
  EXPECT_THAT(trail, ElementsAre("outer", "inner", "group"));

  trail.clear();
  EXPECT_EQ(Serve(tree, "GET", "/api/v1/kitchen/tickets").body(), "tickets");
  EXPECT_THAT(trail, ElementsAre("outer", "inner", "group"));

  trail.clear();
  EXPECT_EQ(Serve(tree, "GET", "/health").body(), "health");
  EXPECT_THAT(trail, ElementsAre("outer", "inner"));

  trail.clear();
  // Group middleware is wrapped around registered handlers, not around the prefix, so an unknown
  // path under it never reaches "group".
  EXPECT_EQ(Serve(tree, "GET", "/api/v1/unknown").status(), 404);  // unmatched requests pass the root chain
  EXPECT_THAT(trail, ElementsAre("outer", "inner"));
}

TEST(RouterTest, BuiltTreeIgnoresLaterRegistrations) {
  Router router;
  router.Handle("GET", "/a", Named("a"));
  HandlerFunc tree = router.Build();
  router.Handle("GET", "/b", Named("b"));
  // Covers replacing as well as adding: the built tree keeps its old handler for /a, and a second
  // build from the same router picks up the new one.
  router.Handle("GET", "/a", Named("replaced"));
  EXPECT_EQ(Serve(tree, "GET", "/a").body(), "a");
  EXPECT_EQ(Serve(tree, "GET", "/b").status(), 404);
  EXPECT_EQ(Serve(router.Build(), "GET", "/a").body(), "replaced");
}

}  // namespace norva::posapi::router_test
