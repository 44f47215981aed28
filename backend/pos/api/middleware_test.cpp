/*
 * Requests are pushed through the whole router, and the tests judge them by two outputs: the
 * recorded answer and the JSON lines the default logger wrote meanwhile. The fixture swaps in a
 * capturing logger before a test and puts the old one back afterwards. A test mounts its handler
 * first, serves requests next and queries the log last, since log queries see whatever has been
 * written up to that moment. The exception is the flood test, which runs the audit step alone on a
 * hand-driven clock. The lease tests add a real SQLite database and count how often its connection
 * is handed out.
 */
#include "backend/pos/api/middleware.h"

#include <chrono>
#include <map>
#include <regex>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/http/httpx.h"
#include "backend/platform/logging/logging.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "backend/pos/api/api_router.h"
#include "backend/pos/api/testing/stream_recorder_fixture.h"
#include "common/platform/sqldb/sqldb.h"
#include "testing/temp_dir.h"

namespace norva::posapi::middleware_test {

using nlohmann::json;

// Captures every log record of the default logger as JSON while a test runs.
class ApiChainTest : public ::testing::Test {
 protected:
  // The default logger is process-wide, so the one in place is kept for TearDown. Trace level lets
  // the DEBUG "http request started" lines through as well.
  void SetUp() override {
    previous_ = logging::SetDefault(logging::NewJSONLogger(log_, logging::kLevelTrace));
  }
  // Restores the logger found by SetUp, even when a test has installed further ones in between.
  void TearDown() override { logging::SetDefault(previous_); }

  // Parses the whole log again on every call and returns the matches in the order written. A line
  // that is not JSON makes json::parse throw, which fails the test; a record without "msg" is
  // passed over.
  std::vector<json> Records(std::string_view msg) const {
    std::vector<json> out;
    for (const std::string& line : log_->Lines()) {
      json record = json::parse(line);
      if (record.value("msg", "") == msg) out.push_back(record);
    }
    return out;
  }
  // For tests that have served exactly one request on the current log. With no record the
  // expectation fails and a null value is returned, so the caller's comparisons fail too instead
  // of reading past the end.
  json Completed() const {
    auto records = Records("http request completed");
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? json() : records.back();
  }

  // Works on its own copy of the request. Tests that look at the request after the chain has run,
  // or need a streaming recorder, call tree_ directly.
  ApiRecorder Serve(ApiRequest req) {
    ApiRecorder rec;
    tree_(rec, req);
    return rec;
  }
  // The method keeps the default of ApiRequest. The peer address set here is the one tests expect
  // back as remote_ip.
  static ApiRequest Get(std::string path) {
    ApiRequest req;
    req.path = std::move(path);
    req.remote_addr = "192.168.1.20";
    return req;
  }
  // Replaces the whole router, so operations of an earlier handler are gone. Call it before Serve.
  void Mount(Handler handler) { tree_ = NewRouter(handler); }

  // Shared with the logger, which holds its own reference: assigning a new writer here has no
  // effect on logging until SetDefault is called with a logger built on it.
  std::shared_ptr<logging::CaptureWriter> log_ = std::make_shared<logging::CaptureWriter>();
  std::shared_ptr<logging::Logger> previous_;
  // A handler with no operations is enough for /health and for tests that need just some answer to
  // pass along the chain.
  HandlerFunc tree_ = NewRouter(Handler{});
};

// The error is captured by value because the returned function runs after the argument is gone.
HandlerFunc Failing(Error err) {
  return [err](ApiResponseWriter& w, ApiRequest& req) { httpx::WriteError(w, err, &req); };
}

// One id has to show up in three places: the response header, the error envelope and the log
// record. The 128 and 129 character cases sit on either side of the length limit.
TEST_F(ApiChainTest, ClientRequestIdIsKeptOnlyWhenItIsASafeToken) {
  struct Case {
    std::string sent;
    bool kept;
  };
  const Case cases[] = {
      {"pos-7.req_42", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"abc\r\nX-Evil: 1", false},
      {"a b", false},
      {"abc\"}", false},
      {"", false},
  };
  // An id such as "till/Ab3dE5gH7j-000001" matches: any prefix, a slash, ten letters or digits, a
  // dash and at least six counter digits.
  const std::regex generated(R"(^.+/[A-Za-z0-9]{10}-\d{6,}$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ApiRequest req = Get("/api/v1/orders/current");  // not built: an error envelope
    req.headers = {{"X-Request-Id", c.sent}};
    ApiRecorder rec = Serve(req);
    // A missing header becomes an empty id, which fails both branches below, including the case
    // that sent an empty id.
    std::string id = rec.Header("X-Request-ID").value_or("");
    if (c.kept) {
      EXPECT_EQ(id, c.sent);
    } else {
      EXPECT_NE(id, c.sent);
      EXPECT_TRUE(std::regex_match(id, generated)) << id;
    }
    EXPECT_EQ(json::parse(rec.body())["error"]["correlation_id"], id);
  }
  auto completed = Records("http request completed");
  // Fatal, because the next line indexes the records. All cases share one log, so record 0 belongs
  // to the first case.
  ASSERT_EQ(completed.size(), std::size(cases));
  EXPECT_EQ(completed[0]["request_id"], "pos-7.req_42");
}

// The counter carries on across the tests of one process, so the ids are compared with each other
// and not with a fixed value.
TEST_F(ApiChainTest, GeneratedRequestIdsDiffer) {
  std::string first = Serve(Get("/api/v1/orders/current")).Header("X-Request-ID").value_or("");
  std::string second = Serve(Get("/api/v1/orders/current")).Header("X-Request-ID").value_or("");
  EXPECT_FALSE(first.empty());
  EXPECT_NE(first, second);
}

// Each header names a different address from the peer's, so a chain that read any of them would
// log the wrong remote_ip.
TEST_F(ApiChainTest, ForwardedAddressHeadersAreNotTrusted) {
  ApiRequest req = Get("/health");
  req.headers = {{"X-Forwarded-For", "10.0.0.7, 10.0.0.1"}, {"X-Real-IP", "10.0.0.8"}, {"True-Client-IP", "10.0.0.9"}};
  Serve(req);
  EXPECT_EQ(Completed()["remote_ip"], "192.168.1.20");
}

// Covers the mapping from status to record: 200 gives INFO and "success", 409 gives WARN and
// "rejected", 503 gives ERROR and "failed".
TEST_F(ApiChainTest, CompletionRecordFollowsTheStatus) {
  struct Case {
    std::string name;
    HandlerFunc operation;
    std::string method;
    int status;
    std::string level;
    std::string result;
    std::string error_code;
  };
  // Sets no status, so the 200 that StatusRecorder starts with is what gets logged. In the DELETE
  // case the router refuses the method; no error code header is set, and the code is built from
  // the status as "HTTP_405".
  HandlerFunc body_only = [](ApiResponseWriter& w, ApiRequest&) { (void)w.Write("{}"); };
  const Case cases[] = {
      {"body without status", body_only, "GET", 200, "INFO", "success", ""},
      {"conflict", Failing(Wrap(domainerror::kErrDomainInvariantViolation, "active precheck exists")), "GET", 409, "WARN",
       "rejected", "ACTIVE_PRECHECK_CONFLICT"},
      {"unavailable", Failing(Error(domainerror::kErrGuestsUnavailable)), "GET", 503, "ERROR", "failed",
       "GUESTS_UNAVAILABLE"},
      {"router 405", body_only, "DELETE", 405, "WARN", "rejected", "HTTP_405"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log for each case keeps Completed at one record. The logger has to be rebuilt too,
    // as the old one still writes to the previous writer.
    log_ = std::make_shared<logging::CaptureWriter>();
    logging::SetDefault(logging::NewJSONLogger(log_, logging::kLevelTrace));
    Handler handler;
    handler.getOrder = c.operation;
    Mount(handler);
    ApiRequest req = Get("/api/v1/orders/o-1");
    req.method = c.method;
    EXPECT_EQ(Serve(req).status(), c.status);
    json done = Completed();
    EXPECT_EQ(done["level"], c.level);
    EXPECT_EQ(done["status"], c.status);
    EXPECT_EQ(done["result"], c.result);
    EXPECT_EQ(done["error_code"], c.error_code);
    EXPECT_EQ(done["action"], c.method + " /api/v1/orders/o-1");
    EXPECT_EQ(done["operation"], "http.request");
    // Without a query the attribute is left out of the record, not logged as empty.
    EXPECT_FALSE(done.contains("raw_query"));
  }
  log_ = std::make_shared<logging::CaptureWriter>();
  logging::SetDefault(logging::NewJSONLogger(log_, logging::kLevelTrace));
  // An unknown API path answers the error form, so the record carries its code.
  Serve(Get("/api/v1/orders/x/unknown"));
  // The code from the answer's header wins; the fallback for a bare 404 would have been
  // "HTTP_404".
  EXPECT_EQ(Completed()["error_code"], "NOT_FOUND");
}

// A flood from one address: its requests are all served, but only the budget's lines reach the log;
// another address's ordinary request keeps its INFO line, and once the second has ended one WARN line
// gives the count. IPv6 addresses of one /64 share a budget.
TEST_F(ApiChainTest, AFloodFromOneAddressIsSummarisedAndOrdinaryTrafficStillLogged) {
  // Time stands still until the test moves it. The budget's clock reads this variable by
  // reference, so all requests before the step below fall into one window.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto budget = std::make_shared<logging::LineBudget>(logging::LineBudget::Options{
      .lines_per_window = 50, .window = std::chrono::seconds(1), .max_keys = 64, .now = [&] { return now; }});
  // Wraps a plain handler in the audit step alone, so the injected budget is the one that decides.
  HandlerFunc chain = RequestAuditLog(budget)([](ApiResponseWriter& w, ApiRequest&) { (void)w.Write("ok"); });
  auto serve = [&](const std::string& peer) {
    ApiRequest req = Get("/health");
    req.method = "GET";
    req.remote_addr = peer;
    ApiRecorder rec;
    chain(rec, req);
    return rec.status();
  };
  auto completed_from = [&](const std::string& peer) {
    std::size_t n = 0;
    for (const json& r : Records("http request completed")) n += r["remote_ip"] == peer ? 1 : 0;
    return n;
  };

  // At one frozen instant, 500 requests leave 50 logged and 450 counted. The two IPv6 peers send
  // 50 + 1 requests on their common /64 budget, so the single request from ::11 is the 51st and
  // goes unlogged.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(serve("192.168.1.50"), 200);
  ASSERT_EQ(serve("192.168.1.21"), 200);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(serve("2001:db8:1:2::10"), 200);
  ASSERT_EQ(serve("2001:db8:1:2::11"), 200);
  EXPECT_EQ(completed_from("192.168.1.50"), 50u);
  // The budget counts requests, not lines: each of the 101 logged requests has both its started
  // and its completed line.
  EXPECT_EQ(Records("http request started").size(), 50u + 1u + 50u);
  EXPECT_EQ(completed_from("2001:db8:1:2::11"), 0u);
  ASSERT_EQ(completed_from("192.168.1.21"), 1u);
  // Records 0 to 49 are the flood's, which makes index 50 the ordinary request that followed it.
  EXPECT_EQ(Records("http request completed")[50]["level"], "INFO");
  EXPECT_TRUE(Records("http requests not logged").empty());  // the second has not ended

  // Moves exactly one window on. The next request gets a new budget, which is why the flooding
  // address ends with 50 + 1 = 51 completed lines.
  now += std::chrono::seconds(1);
  ASSERT_EQ(serve("192.168.1.50"), 200);
  std::map<std::string, json> summaries;
  for (const json& r : Records("http requests not logged")) summaries[r["remote_ip"]] = r;
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries["192.168.1.50"]["level"], "WARN");
  EXPECT_EQ(summaries["192.168.1.50"]["operation"], "http.request");
  EXPECT_EQ(summaries["192.168.1.50"]["not_logged_count"], 450);
  EXPECT_EQ(summaries["2001:db8:1:2::/64"]["not_logged_count"], 1);
  EXPECT_EQ(completed_from("192.168.1.50"), 51u);
  EXPECT_EQ(json::parse(log_->Lines().back())["msg"], "http request completed");  // after the summaries
}

// The router's own audit step carries the budget: a burst from one address far larger than it leaves
// at most the budget's lines for each second the burst spanned.
TEST_F(ApiChainTest, TheRouterBoundsTheRequestLinesOfOneAddress) {
  // This test runs on the real clock, so the number of lines allowed depends on how long the burst
  // took.
  constexpr int kBurst = 3000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) Serve(Get("/health"));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ApiRequest other = Get("/health");
  other.remote_addr = "192.168.1.21";
  Serve(other);
  std::size_t flooder = 0, ordinary = 0;
  for (const json& r : Records("http request completed")) {
    flooder += r["remote_ip"] == "192.168.1.20" ? 1 : 0;
    ordinary += r["remote_ip"] == "192.168.1.21" ? 1 : 0;
  }
  EXPECT_GE(flooder, 50u);
  // The cast drops the fraction, and a burst can begin and end partway through a window, hence the
  // two extra windows. A burst of 2.3 seconds counts as 2 and may leave up to 50 * 4 = 200 lines.
  EXPECT_LE(flooder, 50u * static_cast<std::size_t>(seconds.count() + 2));
  EXPECT_EQ(ordinary, 1u);
}

TEST_F(ApiChainTest, CompletionRecordAttributesInOrder) {
  ApiRequest req = Get("/health");
  // Sent with phone first; the log shows limit first, because the logged query is sorted by name.
  // The redaction mark appears percent-encoded.
  req.query = {{"phone", "123"}, {"limit", "5"}};
  Serve(req);
  // Parsed JSON objects sort their keys; the raw line shows the order.
  std::string line;
  for (const std::string& l : log_->Lines()) {
    if (l.find("http request completed") != std::string::npos) line = l;
  }
  std::vector<std::string> expected = {"request_id", "operation", "action", "result", "error_code", "method",
                                       "path", "status", "duration_ms", "remote_ip", "node_device_id",
                                       "client_device_id", "session_id", "actor_employee_id", "raw_query"};
  // Each search starts where the previous key was found, so a key that comes too early in the line
  // is reported as missing. The quotes and colon in the pattern keep it from matching inside a
  // longer key.
  std::size_t at = 0;
  for (const std::string& key : expected) {
    std::size_t found = line.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key << " missing or out of order in " << line;
    at = found;
  }
  EXPECT_EQ(Completed()["raw_query"], "limit=5&phone=%5Bredacted%5D");
}

TEST_F(ApiChainTest, IdentifiersAndSecretsNeverReachTheLogInTheClear) {
  const std::string session = "5f0c2a9e-6b1d-4c3e-9a7f-2d8e1b4c6a90";
  const std::string node = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  Handler handler;
  handler.getOrder = Failing(Error(domainerror::kErrNotFound));
  Mount(handler);
  ApiRequest req = Get("/api/v1/orders/o-1");
  // The two long ids are cut to their first 8 characters plus "...". The client device id of two
  // blanks must be logged as empty.
  req.headers = {{"X-Session-ID", session}, {"X-Node-Device-ID", node}, {"X-Actor-Employee-ID", "emp-7"},
                 {"X-Client-Device-ID", "  "}};
  // Secrets that no request id or time stamp of the log can hold by chance (a bare "9876" can be
  // part of a generated request id).
  req.query = {{"session_id", session}, {"pin", "pin-4321"}, {"manager_pin", "mgr-9876"}, {"token", "tok-5a1f9c"}};
  Serve(req);
  json done = Completed();
  EXPECT_EQ(done["session_id"], "5f0c2a9e...");
  EXPECT_EQ(done["node_device_id"], "0190a1b2...");
  EXPECT_EQ(done["actor_employee_id"], "emp-7");  // 8 characters or fewer stay whole
  EXPECT_EQ(done["client_device_id"], "");
  EXPECT_EQ(done["raw_query"],
            "manager_pin=%5Bredacted%5D&pin=%5Bredacted%5D&session_id=%5Bredacted%5D&token=%5Bredacted%5D");
  // Searches the raw text of every line, not just the completion record, so a leak in any other
  // message fails as well.
  const std::string all = log_->Text();
  EXPECT_EQ(all.find(session), std::string::npos);
  EXPECT_EQ(all.find(node), std::string::npos);
  EXPECT_EQ(all.find("pin-4321"), std::string::npos);
  EXPECT_EQ(all.find("mgr-9876"), std::string::npos);
  EXPECT_EQ(all.find("tok-5a1f9c"), std::string::npos);
  // The started line is written before the handler runs and must mask the ids on its own account.
  EXPECT_EQ(Records("http request started").size(), 1u);
  EXPECT_EQ(Records("http request started")[0]["node_device_id"], "0190a1b2...");
}

// Recovery sits inside the audit step, so the completion record sees the 500 that recovery wrote
// and takes its error code from that answer.
TEST_F(ApiChainTest, ExceptionBecomesTheInternalErrorEnvelopeAndServingGoesOn) {
  Handler handler;
  handler.getOrder = [](ApiResponseWriter&, ApiRequest&) { throw std::runtime_error("boom in handler"); };
  // A second operation on the same router, used at the end to show that the chain still works
  // after the exception.
  handler.listActiveOrders = [](ApiResponseWriter& w, ApiRequest&) { (void)w.Write("[]"); };
  Mount(handler);
  ApiRequest req = Get("/api/v1/orders/o-1");
  req.headers = {{"X-Request-Id", "req-1"}, {"X-Session-ID", "5f0c2a9e-6b1d-4c3e-9a7f-2d8e1b4c6a90"}};
  ApiRecorder rec = Serve(req);
  EXPECT_EQ(rec.status(), 500);
  EXPECT_EQ(rec.Header("X-Error-Code"), "INTERNAL_ERROR");
  EXPECT_EQ(rec.Header("X-Request-ID"), "req-1");
  EXPECT_EQ(json::parse(rec.body()),
            json::parse(R"({"error":{"code":"INTERNAL_ERROR","message_key":"errors.server","correlation_id":"req-1"}})"));

  // This text is matched exactly against the record's msg and has to change together with the
  // logged message.
  auto panics = Records("panic http обработан безопасным ответом");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0]["level"], "ERROR");
  EXPECT_EQ(panics[0]["operation"], "http.recover");
  EXPECT_EQ(panics[0]["panic"], "boom in handler");
  EXPECT_EQ(panics[0]["session_id"], "5f0c2a9e...");
  EXPECT_FALSE(panics[0]["stack"].get<std::string>().empty());
  // Must be read before the second request below, which adds another completion record.
  json done = Completed();
  EXPECT_EQ(done["status"], 500);
  EXPECT_EQ(done["level"], "ERROR");
  EXPECT_EQ(done["error_code"], "INTERNAL_ERROR");

  ApiRecorder next = Serve(Get("/api/v1/orders/active"));
  EXPECT_EQ(next.status(), 200);
  EXPECT_EQ(next.body(), "[]");
}

// The status and part of the body are already out when the handler throws, so recovery may log but
// not answer.
TEST_F(ApiChainTest, ExceptionAfterTheAnswerBeganDoesNotWriteASecondAnswer) {
  Handler handler;
  handler.getOrder = [](ApiResponseWriter& w, ApiRequest&) {
    w.WriteStatus(202);
    (void)w.Write("partial");
    // An int is not a std::exception and has no what() text, so the record falls back to "unknown
    // exception".
    throw 42;
  };
  Mount(handler);
  ApiRecorder rec = Serve(Get("/api/v1/orders/o-1"));
  EXPECT_EQ(rec.status(), 202);
  EXPECT_EQ(rec.body(), "partial");
  EXPECT_EQ(Records("panic http обработан безопасным ответом")[0]["panic"], "unknown exception");
}

// Starting the stream only registers its body; the body runs later, in RunEnded. Both the
// completion record and the recovery of its exception have to wait for that.
TEST_F(ApiChainTest, StreamedAnswerIsCompleteWhenItsBodyReturnsAndItsExceptionIsLogged) {
  Handler handler;
  handler.systemEvents = [](ApiResponseWriter& w, ApiRequest&) {
    w.SetHeader("Content-Type", "text/event-stream");
    // A fatal assertion inside a lambda leaves the lambda only; the test body goes on.
    ASSERT_TRUE(w.CanStream());
    ASSERT_TRUE(w.StartStream([](const Context&, StreamSink& sink) {
      (void)sink.Write("event: a\n\n");
      throw std::runtime_error("stream broke");
    }));
  };
  Mount(handler);
  StreamRecorder rec;
  ApiRequest req = Get("/api/v1/system/events");
  tree_(rec, req);
  EXPECT_TRUE(Records("http request completed").empty());  // the stream has not run yet
  rec.RunEnded();
  EXPECT_EQ(rec.text(), "event: a\n\n");
  EXPECT_EQ(Records("panic http обработан безопасным ответом")[0]["panic"], "stream broke");
  json completed = Completed();
  // A stream is answered with 200 when it starts, so a later exception changes neither the status
  // nor the result and shows up only in its own record.
  EXPECT_EQ(completed["status"], 200);
  EXPECT_EQ(completed["result"], "success");
}

// The origin decides about the headers, not about the answer: OPTIONS gets 204 either way. The
// refused origins differ from allowed ones by a trailing slash, letter case, port or scheme, which
// rules out prefix or case-insensitive matching.
TEST_F(ApiChainTest, LocalCorsRules) {
  struct Case {
    std::string method;
    std::string origin;  // empty: no Origin header
    bool allowed;
    int status;
  };
  const Case cases[] = {
      {"OPTIONS", "", false, 204},
      {"OPTIONS", "http://evil.example", false, 204},
      {"OPTIONS", "http://localhost:5173", true, 204},
      {"OPTIONS", "http://127.0.0.1:3002", true, 204},
      {"OPTIONS", "http://host.docker.internal:3000", true, 204},
      {"OPTIONS", "https://pos-dev.norva.local", true, 204},
      {"OPTIONS", "http://localhost:5173/", false, 204},
      {"OPTIONS", "HTTP://LOCALHOST:5173", false, 204},
      {"OPTIONS", "http://localhost:8080", false, 204},
      {"OPTIONS", "https://localhost:3000", false, 204},
      {"GET", "http://localhost:3000", true, 404},  // the not-found envelope keeps the CORS headers
      {"GET", "http://localhost:4000", false, 404},
  };
  bool handler_ran = false;
  Handler handler;
  handler.getOrder = [&handler_ran](ApiResponseWriter& w, ApiRequest& req) {
    handler_ran = true;
    httpx::WriteError(w, Error(domainerror::kErrNotFound), &req);
  };
  Mount(handler);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin);
    // Reset for each case, or an earlier GET would hide an OPTIONS request that wrongly reached
    // the handler.
    handler_ran = false;
    ApiRequest req = Get("/api/v1/orders/o-1");
    req.method = c.method;
    if (!c.origin.empty()) req.headers = {{"Origin", c.origin}};
    ApiRecorder rec = Serve(req);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(handler_ran, c.method != "OPTIONS");
    if (c.method == "OPTIONS") {
      EXPECT_EQ(rec.body(), "");
    }
    if (c.allowed) {
      // The header repeats the caller's own origin instead of a wildcard, and Vary tells caches
      // that the answer depends on it.
      EXPECT_EQ(rec.Header("Access-Control-Allow-Origin"), c.origin);
      EXPECT_EQ(rec.Header("Vary"), "Origin");
      EXPECT_EQ(rec.Header("Access-Control-Allow-Credentials"), "false");
      EXPECT_EQ(rec.Header("Access-Control-Allow-Headers"),
                "Content-Type, X-Node-Device-ID, X-Client-Device-ID, X-Actor-Employee-ID, X-Session-ID");
      EXPECT_EQ(rec.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    } else {
      EXPECT_FALSE(rec.Header("Access-Control-Allow-Origin").has_value());
      EXPECT_FALSE(rec.Header("Vary").has_value());
      EXPECT_FALSE(rec.Header("Access-Control-Allow-Methods").has_value());
    }
    if (c.method == "GET") {
      EXPECT_EQ(rec.Header("X-Error-Code"), "NOT_FOUND");
    }
  }
}

// The request carries none of the device, session or employee headers and must still succeed.
TEST_F(ApiChainTest, HealthNeedsNoIdentity) {
  ApiRecorder rec = Serve(Get("/health"));
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.Header("Content-Type"), "application/json");
  ASSERT_FALSE(rec.body().empty());
  EXPECT_EQ(rec.body().back(), '\n');
  json body = json::parse(rec.body());
  EXPECT_EQ(body["status"], "ok");
  EXPECT_TRUE(body["build"].contains("revision"));
  // Checked on the raw text, because the parsed object sorts its keys itself and would hide the
  // order sent.
  EXPECT_EQ(rec.body().find("{\"build\":{\"modified\":"), 0u);  // keys sorted
  EXPECT_EQ(Completed()["result"], "success");
}

// A database of one connection with a plans table, in the folder.
std::shared_ptr<sqldb::Db> PlansDb(const testing::TempDir& dir) {
  // A handle that cannot be opened throws: the test fails instead of running on nothing.
  std::shared_ptr<sqldb::Db> db = sqldb::Db::Open("sqlite", "file:" + dir.File("lease.db")).value();
  // With a single connection, statements outside a lease have to take and return that same
  // connection one after another.
  db->SetMaxOpenConns(1);
  EXPECT_TRUE(db->ExecContext(Context::Background(), "CREATE TABLE plans (id TEXT PRIMARY KEY)"));
  return db;
}

// An API operation runs its statements in one lease of the database handle; the request's context
// has no lease once the operation has returned.
TEST_F(ApiChainTest, ApiOperationRunsOnOneDatabaseLease) {
  testing::TempDir dir;
  std::shared_ptr<sqldb::Db> db = PlansDb(dir);
  Handler handler;
  // The lease wraps the operation and travels in the request's context, so statements join it by
  // using req.Ctx().
  handler.RequestScope = DatabaseLease(db);
  handler.listFloorPlans = [&](ApiResponseWriter& w, ApiRequest& req) {
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_TRUE(db->ExecContext(req.Ctx(), "INSERT INTO plans (id) VALUES (?)", {id}));
    }
    w.WriteStatus(204);
  };
  Mount(handler);
  // Taken after the table was created, so the setup's own handouts are not counted.
  const std::uint64_t before = db->Handouts();
  ApiRequest req = Get("/api/v1/floor-plans");
  ApiRecorder rec;
  // Called directly so that the very request the chain worked on, not a copy, can be used for the
  // statements afterwards.
  tree_(rec, req);
  EXPECT_EQ(rec.status(), 204);
  // Three inserts on one handout. The two deletes below take one each, which brings the total to
  // 3.
  EXPECT_EQ(db->Handouts() - before, 1u);
  // The request's own context again: its statements take the pool's connection each.
  ASSERT_TRUE(db->ExecContext(req.Ctx(), "DELETE FROM plans"));
  ASSERT_TRUE(db->ExecContext(req.Ctx(), "DELETE FROM plans"));
  EXPECT_EQ(db->Handouts() - before, 3u);
}

// The lease ends as the operation begins its answer: a statement it runs after that takes the pool's
// connection anew, and a waiter need not wait while the answer is encoded.
TEST_F(ApiChainTest, TheDatabaseLeaseEndsWhenTheAnswerBegins) {
  testing::TempDir dir;
  std::shared_ptr<sqldb::Db> db = PlansDb(dir);
  Handler handler;
  handler.RequestScope = DatabaseLease(db);
  // Set inside the operation, because the count after the chain returns already includes the late
  // insert.
  std::uint64_t at_answer = 0;
  handler.listFloorPlans = [&](ApiResponseWriter& w, ApiRequest& req) {
    for (const char* id : {"a", "b"}) {
      ASSERT_TRUE(db->ExecContext(req.Ctx(), "INSERT INTO plans (id) VALUES (?)", {id}));
    }
    // Beginning the answer ends the lease although the operation is still running. The count taken
    // next is still 1, from the two inserts; the late insert then makes it 2.
    httpx::JSON(w, 201);
    at_answer = db->Handouts();
    ASSERT_TRUE(db->ExecContext(req.Ctx(), "INSERT INTO plans (id) VALUES ('late')"));
  };
  Mount(handler);
  const std::uint64_t before = db->Handouts();
  ApiRequest req = Get("/api/v1/floor-plans");
  ApiRecorder rec;
  tree_(rec, req);
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(at_answer - before, 1u);
  EXPECT_EQ(db->Handouts() - before, 2u);
}

}  // namespace norva::posapi::middleware_test
