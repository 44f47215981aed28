/*
 * Exercises tracing from its configuration rules and JSON encoding through batching and export to
 * shutdown. The request tests enable tracing on a fresh runtime pointed at a local collector stub,
 * push requests through the middleware with Serve, then call the shutdown to flush the queue
 * before they read what the stub received; reading earlier could miss spans still waiting for a
 * batch to fill. The batching tests leave out the network and hand the processor exporters that
 * record batch sizes in state shared with the test thread under a mutex.
 */
#include "common/platform/telemetry/tracing.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/platform/json/codec.h"
#include "common/platform/telemetry/telemetry.h"
#include "common/platform/telemetry/testing/collector_stub.h"
#include "common/platform/telemetry/testing/fake_exchange_fixture.h"

namespace norva::telemetry::tracing_test {

using testsupport::FakeExchange;

using namespace std::chrono_literals;

// Forty characters lie inside the accepted token lengths: the configuration test sees 31 and 513
// refused and 512 accepted.
const std::string kToken(40, 't');

using testsupport::CollectorStub;


// The log lines of the runtime, kept for the checks.
struct LogLine {
  LogLevel level;
  std::string message;
  // The variant keeps each attribute's original type, so a test can tell an integer status from
  // the same digits logged as text.
  std::map<std::string, std::variant<std::string, std::int64_t>> attrs;
};

// Lines may arrive from request threads and from the exporter's background thread, so the list is
// touched only under the mutex.
class LogCapture {
 public:
  // The returned function keeps a bare pointer to this object, so the capture has to stay alive
  // for as long as the runtime may still log.
  LogFunc Func() {
    return [this](const Context&, LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
      LogLine line{level, std::string(message), {}};
      for (const auto& a : attrs) line.attrs[a.key] = a.value;
      // The line is built before the lock is taken, so concurrent loggers wait only for the
      // append.
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(line));
    };
  }
  // Returns a copy, so a test can walk the lines without holding the lock while later lines are
  // appended.
  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

// EXPECT is used because ASSERT needs a function that returns void; a failed start yields null
// instead, which the callers check with ASSERT_NE. Only the runtime is handed on, so a test that
// needs the runtime's own shutdown calls New itself.
std::shared_ptr<Runtime> NewRuntime() {
  auto started = New("norva-edge-backend");
  EXPECT_TRUE(started.has_value());
  return started ? started->runtime : nullptr;
}

// The last condition turns down an identifier of zeros only, which trace context defines as
// invalid although its length and digits are right.
bool IsLowerHex(const std::string& s, std::size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos &&
         s != std::string(digits, '0');
}

// Every span of every request the collector received, each with its resource and scope checked.
std::vector<json::Json> ReceivedSpans(const CollectorStub& collector) {
  // Spans are appended in the order of the requests and of their place in each batch, which lets a
  // test that served its requests one after another match them by index.
  std::vector<json::Json> spans;
  for (const auto& request : collector.Requests()) {
    EXPECT_EQ(request.target, "/v1/traces");
    EXPECT_EQ(request.authorization, "Bearer " + kToken);
    EXPECT_EQ(request.content_type, "application/json");
    auto doc = json::ParseWhole(request.body);
    EXPECT_TRUE(doc.has_value()) << request.body;
    // A body that is not JSON has already failed the test; skipping it avoids reading members that
    // do not exist.
    if (!doc) continue;
    const auto& rs = (*doc)["resourceSpans"];
    EXPECT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0]["resource"]["attributes"],
              json::Json::parse(R"([{"key":"service.name","value":{"stringValue":"norva-edge-backend"}}])"));
    const auto& ss = rs[0]["scopeSpans"];
    EXPECT_EQ(ss.size(), 1u);
    EXPECT_EQ(ss[0]["scope"]["name"], "norva-pos/runtime");
    // One request carries one batch, so the batch limit of 64 bounds the spans in each body.
    EXPECT_LE(ss[0]["spans"].size(), 64u);
    for (const auto& span : ss[0]["spans"]) spans.push_back(span);
  }
  return spans;
}

// The span's attributes as key → JSON value.
std::map<std::string, json::Json> SpanAttributes(const json::Json& span) {
  // Values stay in their typed wrapper, such as {"stringValue":"GET"}, so the checks cover the
  // type as well. A repeated key would overwrite the earlier one, and the size of the map counts
  // distinct keys.
  std::map<std::string, json::Json> out;
  for (const auto& kv : span["attributes"]) out[kv["key"].get<std::string>()] = kv["value"];
  return out;
}

std::string Text(const std::variant<std::string, std::int64_t>& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::to_string(std::get<std::int64_t>(v));
}

// One request through the middleware; the handler answers `status` and notes the span it ran under.
struct Request {
  std::string method, path;
  int status;
};
// The defaults describe a handler that never ran; the identifiers also stay empty when the
// handler's context carries no span.
struct Seen {
  std::string trace_id, span_id;
  int status = 0;
  bool ran = false;
};
// Runs the whole exchange on the calling thread, which is why the handler can fill in the local
// result by reference. Its span has ended by the time this returns, so a shutdown called
// afterwards includes it.
Seen Serve(Runtime* rt, const Request& r) {
  Seen seen;
  HTTPHandler measured = HTTPMiddleware(rt, [&](HTTPExchange& ex) {
    seen.ran = true;
    if (const auto* sc = ex.Ctx().Value<SpanContext>()) {
      seen.trace_id = sc->TraceIDHex();
      seen.span_id = sc->SpanIDHex();
    }
    ex.status().WriteStatus(r.status);
  });
  FakeExchange exchange(r.method, r.path);
  measured(exchange);
  // Read back from the exchange rather than copied from the request, so a middleware that altered
  // the handler's status would be noticed.
  seen.status = exchange.status().status();
  return seen;
}

TEST(TracingConfig, RefusesWhatBreaksARuleAndASecondEnable) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"https://127.0.0.1:4318/v1/traces", kToken},
      {"http://8.8.8.8:4318/v1/traces", kToken},
      {"http://collector.local:4318/v1/traces", kToken},
      {"http://127.0.0.1:4318/v1/trace", kToken},
      {"http://127.0.0.1:4318/v1/traces/", kToken},
      {"http://127.0.0.1/v1/traces", kToken},
      {"http://127.0.0.1:0/v1/traces", kToken},
      {"http://127.0.0.1:65536/v1/traces", kToken},
      {"http://user:pw@127.0.0.1:4318/v1/traces", kToken},
      {"http://127.0.0.1:4318/v1/traces?x=1", kToken},
      {"http://127.0.0.1:4318/v1/traces#f", kToken},
      {"http://[2001:db8::1]:4318/v1/traces", kToken},
      {"http://172.32.0.1:4318/v1/traces", kToken},
      {"not a url", kToken},
      {"http://127.0.0.1:4318/v1/traces", std::string(31, 'a')},
      {"http://127.0.0.1:4318/v1/traces", std::string(513, 'a')},
      {"http://127.0.0.1:4318/v1/traces", std::string(20, 'a') + " " + std::string(20, 'a')},
      {"http://127.0.0.1:4318/v1/traces", std::string(20, 'a') + "\t" + std::string(20, 'a')},
      {"http://127.0.0.1:4318/v1/traces", std::string(20, 'a') + "\u00a0" + std::string(20, 'a')},
  };
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  for (const auto& [url, tok] : refused) {
    auto result = rt->EnableTracing(Context::Background(), url, tok);
    ASSERT_FALSE(result.has_value()) << url;
    // The same fixed text is expected for every refusal, so the error never repeats the address or
    // the token. The failure output likewise prints only the token's length.
    EXPECT_EQ(result.error().message(), "runtime trace configuration is invalid") << url << " token " << tok.size();
  }
  // None of the refused calls may leave a tracer behind.
  EXPECT_EQ(rt->tracer(), nullptr);

  // Each accepted configuration on a runtime of its own; a second call on it is refused even when valid.
  for (std::string url : {"http://127.0.0.1:4318/v1/traces", "http://10.1.2.3:1/v1/traces",
                          "http://192.168.0.9:65535/v1/traces", "http://172.16.0.1:4318/v1/traces",
                          "http://[::1]:4318/v1/traces", "http://[fd00::5]:4318/v1/traces",
                          "HTTP://127.0.0.1:4318/v1/traces"}) {
    auto fresh = NewRuntime();
    ASSERT_NE(fresh, nullptr);
    // A token of 512 characters is accepted here, one fewer than the 513 refused above.
    auto first = fresh->EnableTracing(Context::Background(), url, std::string(512, 'z'));
    ASSERT_TRUE(first.has_value()) << url << ": " << first.error().message();
    ASSERT_NE(fresh->tracer(), nullptr);
    EXPECT_EQ(fresh->tracer()->name(), "norva-pos/runtime");
    // The address is kept to show that the refused second call leaves the first tracer in place
    // instead of replacing it.
    Tracer* enabled = fresh->tracer();
    auto second = fresh->EnableTracing(Context::Background(), "http://127.0.0.1:4318/v1/traces", kToken);
    ASSERT_FALSE(second.has_value()) << url;
    EXPECT_EQ(second.error().message(), "runtime trace configuration is invalid");
    EXPECT_EQ(fresh->tracer(), enabled);
    EXPECT_TRUE((*first)(Context::Background()).has_value());  // nothing queued: nothing to send
  }
}

TEST(TracingConfig, OfConcurrentEnablesExactlyOneSucceeds) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  constexpr int kCallers = 8;
  // Each thread writes only its own element and the vector is never resized, so no lock is needed;
  // the joins make the results visible to this thread. The optional gives each element an empty
  // state until its call returns.
  std::vector<std::optional<Result<ShutdownFunc>>> results(kCallers);
  // Holds the threads back until all of them have been created, so that their calls have a chance
  // to overlap instead of running one by one.
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing its variable while the
    // threads run.
    callers.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      results[i] = rt->EnableTracing(Context::Background(), "http://127.0.0.1:4318/v1/traces", kToken);
    });
  }
  go.store(true);
  for (auto& c : callers) c.join();
  int succeeded = 0;
  for (auto& r : results) {
    if (r->has_value()) {
      ++succeeded;
      // The first star opens the optional and the second the result, leaving the shutdown
      // function. It succeeds without a listening collector because no span was queued.
      EXPECT_TRUE((**r)(Context::Background()).has_value());
    } else {
      EXPECT_EQ(r->error().message(), "runtime trace configuration is invalid");
    }
  }
  EXPECT_EQ(succeeded, 1);
}

TEST(TracingEncoding, WritesTheProtocolsJSONMembers) {
  SpanData span;
  // The sixteen bytes must come out in this order as 32 lower-case digits: 0x01, 0x23 becomes
  // "0123", with leading zeros kept.
  span.context.trace_id = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  span.context.span_id = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  span.name = "GET /api";
  // Nanosecond times of this size exceed 2^53, beyond which a JSON reader using doubles loses
  // digits, so the expected text carries them as quoted strings.
  span.start = Time(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  span.end = Time(std::chrono::nanoseconds(1'700'000'000'223'456'789));
  // One text and one integer attribute cover both value forms; the integer 503 is expected as
  // "intValue":"503", quoted like the times.
  span.attributes = {{"http.request.method", std::string("GET")}, {"http.response.status_code", std::int64_t{503}}};
  span.status_code = kSpanStatusError;
  span.status_description = "HTTP_SERVER_ERROR";
  // The copy differs only in having no attributes and an unset status, which shows that both
  // members are then left out altogether rather than written empty.
  SpanData plain = span;
  plain.attributes.clear();
  plain.status_code = kSpanStatusUnset;
  plain.status_description.clear();

  EXPECT_EQ(EncodeOTLPTraces({{"service.name", "norva-edge-backend"}, {"site", "a<b"}}, "norva-pos/runtime", {span, plain}),
            R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"norva-edge-backend"}},)"
            R"({"key":"site","value":{"stringValue":"a\u003cb"}}]},"scopeSpans":[{"scope":{"name":"norva-pos/runtime"},"spans":[)"
            R"({"traceId":"0123456789abcdeffedcba9876543210","spanId":"0011223344556677","name":"GET /api","kind":2,)"
            R"("startTimeUnixNano":"1700000000123456789","endTimeUnixNano":"1700000000223456789","attributes":[)"
            R"({"key":"http.request.method","value":{"stringValue":"GET"}},)"
            R"({"key":"http.response.status_code","value":{"intValue":"503"}}],)"
            R"("status":{"message":"HTTP_SERVER_ERROR","code":2}},)"
            R"({"traceId":"0123456789abcdeffedcba9876543210","spanId":"0011223344556677","name":"GET /api","kind":2,)"
            R"("startTimeUnixNano":"1700000000123456789","endTimeUnixNano":"1700000000223456789"}]}]}]})");
}

TEST(TracingRequests, SpansOfThreeRequestsReachTheCollectorWithTheLoggedIDs) {
  CollectorStub collector;
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  LogCapture logs;
  rt->SetLog(logs.Func());
  auto shutdown = rt->EnableTracing(Context::Background(), collector.Endpoint(), kToken);
  ASSERT_TRUE(shutdown.has_value()) << shutdown.error().message();

  struct Want {
    Request request;
    std::string name, method, route;
    bool error;
  };
  // Names are built from a small set of methods and routes, not from the raw request:
  // /api/v1/orders/123 is reduced to /api, /app/index.html to /ui, and PROPFIND to _OTHER. Of the
  // three statuses only 500 marks the span as an error; 404 does not.
  const std::vector<Want> wants = {
      {{"GET", "/health", 200}, "GET /health", "GET", "/health", false},
      {{"POST", "/api/v1/orders/123", 500}, "POST /api", "POST", "/api", true},
      {{"PROPFIND", "/app/index.html", 404}, "_OTHER /ui", "_OTHER", "/ui", false},
  };
  std::vector<Seen> seen;
  for (const auto& w : wants) seen.push_back(Serve(rt.get(), w.request));
  // Three spans are far from a full batch of 64, so the shutdown is what guarantees they have been
  // sent before the collector is read.
  ASSERT_TRUE((*shutdown)(Context::Background()).has_value());

  const auto spans = ReceivedSpans(collector);
  // Equal counts are required before the loop, which uses one index for the expectations, the
  // handler's notes, the spans and the log lines.
  ASSERT_EQ(spans.size(), wants.size());
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), wants.size());
  std::set<std::string> trace_ids;
  for (std::size_t i = 0; i < wants.size(); ++i) {
    const Want& w = wants[i];
    SCOPED_TRACE(w.name);
    // The handler ran under the span the collector received and the log line names.
    ASSERT_TRUE(seen[i].ran);
    EXPECT_EQ(seen[i].status, w.request.status);
    EXPECT_TRUE(IsLowerHex(seen[i].trace_id, 32)) << seen[i].trace_id;
    EXPECT_TRUE(IsLowerHex(seen[i].span_id, 16)) << seen[i].span_id;
    trace_ids.insert(seen[i].trace_id);

    const json::Json& span = spans[i];
    EXPECT_EQ(span["name"], w.name);
    EXPECT_EQ(span["kind"], kSpanKindServer);
    EXPECT_EQ(span["traceId"], seen[i].trace_id);
    EXPECT_EQ(span["spanId"], seen[i].span_id);
    // Without a parent the span is the root of its trace.
    EXPECT_FALSE(span.contains("parentSpanId"));
    const auto start = std::stoll(span["startTimeUnixNano"].get<std::string>());
    const auto end = std::stoll(span["endTimeUnixNano"].get<std::string>());
    EXPECT_GT(start, 0);
    EXPECT_LE(start, end);
    // With the size fixed at three, the lookups below cover the complete set, and an extra
    // attribute such as the full path would fail.
    const auto attrs = SpanAttributes(span);
    EXPECT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs.at("http.request.method"), json::Json::parse(R"({"stringValue":")" + w.method + "\"}"));
    EXPECT_EQ(attrs.at("http.route"), json::Json::parse(R"({"stringValue":")" + w.route + "\"}"));
    EXPECT_EQ(attrs.at("http.response.status_code"),
              json::Json::parse(R"({"intValue":")" + std::to_string(w.request.status) + "\"}"));
    if (w.error) {
      EXPECT_EQ(span["status"], json::Json::parse(R"({"code":2,"message":"HTTP_SERVER_ERROR"})"));
    } else {
      // A span that is not an error must omit the status member, not send it with an unset code.
      EXPECT_FALSE(span.contains("status")) << span.dump();
    }

    const LogLine& line = lines[i];
    EXPECT_EQ(line.level, LogLevel::kInfo);
    EXPECT_EQ(line.message, "HTTP request completed");
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : line.attrs) got[k] = Text(v);
    // The whole map is compared, so the log line may carry neither more nor less than these six
    // attributes, and its identifiers must equal those the handler saw.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"operation", "http.request_complete"},
                                                        {"http_method", w.method},
                                                        {"http_route", w.route},
                                                        {"http_status", std::to_string(w.request.status)},
                                                        {"trace_id", seen[i].trace_id},
                                                        {"span_id", seen[i].span_id}}));
    // Text turned the number into a string for the comparison above, so its integer type is
    // checked separately.
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(line.attrs.at("http_status")));
  }
  EXPECT_EQ(trace_ids.size(), wants.size());  // each request is a root of its own trace

  // The metrics are recorded as without tracing.
  const std::string page = rt->MetricsText();
  EXPECT_NE(page.find("norva_pos_http_server_duration_seconds_count{http_request_method=\"POST\","
                      "http_response_status_code=\"500\",http_route=\"/api\"} 1"),
            std::string::npos);
}

TEST(TracingRequests, AFailingCollectorLeavesRequestsAloneAndReportsOnlyTheFixedText) {
  // Declared before the cases because one of them captures it by reference, and it has to be
  // listening while the redirect is answered.
  CollectorStub redirect_target;
  struct Case {
    std::string name;
    // A factory instead of a ready stub, so that each collector exists only while its own case
    // runs.
    std::function<std::unique_ptr<CollectorStub>()> make;
    bool reached;  // the collector saw the request
  };
  const std::vector<Case> cases = {
      {"answers 500", [] { return std::make_unique<CollectorStub>(500); }, true},
      {"answers 401", [] { return std::make_unique<CollectorStub>(401); }, true},
      {"redirects", [&] { return std::make_unique<CollectorStub>(200, redirect_target.Endpoint()); }, true},
      // The export gives up after its 2 s.
      {"never answers", [] { return std::make_unique<CollectorStub>(CollectorStub::kHang); }, true},
      {"is down",
       [] {
         // Starting the stub and then stopping it yields an endpoint in valid form at which
         // nothing answers.
         auto stub = std::make_unique<CollectorStub>();
         stub->Stop();
         return stub;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto collector = c.make();
    auto rt = NewRuntime();
    ASSERT_NE(rt, nullptr);
    LogCapture logs;
    rt->SetLog(logs.Func());
    auto shutdown = rt->EnableTracing(Context::Background(), collector->Endpoint(), kToken);
    ASSERT_TRUE(shutdown.has_value());
    // The handler's status must come through unchanged and a span must exist for each request,
    // whatever the collector does.
    for (int status : {200, 500, 201}) {
      const Seen seen = Serve(rt.get(), {"GET", "/api/v1/orders/1", status});
      EXPECT_TRUE(seen.ran);
      EXPECT_EQ(seen.status, status);
      EXPECT_FALSE(seen.span_id.empty());
    }
    // The failure is the shutdown's (its last send), or the background thread's when the interval came
    // first (a WARN line); either way only the fixed text is reported.
    std::vector<std::string> reports;
    auto result = (*shutdown)(Context::Background());
    if (!result) reports.push_back(result.error().message());
    EXPECT_EQ(collector->Requests().empty(), !c.reached);

    int completed = 0;
    // Only two kinds of line are allowed: the three request lines, and warnings that carry no
    // attributes, so no address, status or token can slip out beside the fixed text.
    for (const auto& line : logs.Lines()) {
      if (line.message == "HTTP request completed") {
        ++completed;
        continue;
      }
      EXPECT_EQ(line.level, LogLevel::kWarn);
      EXPECT_TRUE(line.attrs.empty());
      reports.push_back(line.message);
    }
    EXPECT_EQ(completed, 3);
    // The failure has to surface at least once; silence on both paths would mean lost spans go
    // unnoticed.
    EXPECT_FALSE(reports.empty());
    for (const auto& r : reports) EXPECT_EQ(r, "runtime trace export is unavailable");
    const std::string page = rt->MetricsText();
    for (int status : {200, 500, 201}) {
      // Each status was served once on this case's own runtime, so its count is 1. The line break
      // after it keeps a count such as 10 from matching.
      EXPECT_NE(page.find("norva_pos_http_server_duration_seconds_count{http_request_method=\"GET\","
                          "http_response_status_code=\"" + std::to_string(status) + "\",http_route=\"/api\"} 1\n"),
                std::string::npos)
          << status;
    }
  }
  EXPECT_TRUE(redirect_target.Requests().empty());  // the redirect was not followed
}

TEST(TracingRequests, TheExporterIgnoresTheProxyEnvironment) {
  CollectorStub collector;
  CollectorStub proxy;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Both spellings are set because HTTP clients differ in which one they read.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
    ::setenv(n, proxy_url.c_str(), 1);
  }
  const char* no_proxy = std::getenv("no_proxy");
  const std::optional<std::string> saved_no_proxy = no_proxy ? std::optional<std::string>(no_proxy) : std::nullopt;
  ::unsetenv("no_proxy");

  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  auto shutdown = rt->EnableTracing(Context::Background(), collector.Endpoint(), kToken);
  ASSERT_TRUE(shutdown.has_value());
  Serve(rt.get(), {"GET", "/health", 200});
  // The outcome is stored and checked only after the environment has been put back.
  const Status sent = (*shutdown)(Context::Background());

  for (const auto& [n, v] : saved) {
    // A variable that was not set before is removed, since an empty value is not the same as an
    // absent one.
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
  if (saved_no_proxy) ::setenv("no_proxy", saved_no_proxy->c_str(), 1);

  EXPECT_TRUE(sent.has_value());
  EXPECT_TRUE(proxy.Requests().empty());
  // The span arriving here shows that the exporter went straight to the collector, where an idle
  // proxy alone could also mean that nothing was sent.
  EXPECT_EQ(ReceivedSpans(collector).size(), 1u);
}

TEST(TracingRequests, ConcurrentRequestsEachSendOneSpan) {
  CollectorStub collector;
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  LogCapture logs;
  rt->SetLog(logs.Func());
  auto shutdown = rt->EnableTracing(Context::Background(), collector.Endpoint(), kToken);
  ASSERT_TRUE(shutdown.has_value());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;  // 320 in all: below the queue's bound, so none may be dropped
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Statuses alternate between 200 and 201, and each thread has its own path.
      for (int i = 0; i < kPerThread; ++i) Serve(rt.get(), {"GET", "/api/v1/x/" + std::to_string(t), 200 + i % 2});
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_TRUE((*shutdown)(Context::Background()).has_value());

  // A set drops duplicates, so reaching 320 proves that all span identifiers differ and that none
  // was lost.
  std::set<std::string> sent;
  for (const auto& span : ReceivedSpans(collector)) sent.insert(span["spanId"].get<std::string>());
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(kThreads * kPerThread));
  std::set<std::string> logged;
  // The lookup throws when the attribute is missing, so every line logged must name a span.
  for (const auto& line : logs.Lines()) logged.insert(std::get<std::string>(line.attrs.at("span_id")));
  EXPECT_EQ(logged, sent);
}

// An exporter that records its batches; with a gate, the first export waits until it is opened.
class RecordingExporter final : public SpanExporter {
 public:
  // The processor takes ownership of the exporter, so the state a test wants to inspect lives in
  // this separately shared object. The mutex guards every other field.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::size_t> batches;
    bool gate_closed = false;
    bool in_first_export = false;
    bool shut_down = false;
  };
  explicit RecordingExporter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Status Export(const Context&, const std::vector<SpanData>& spans) override {
    std::unique_lock lock(shared_->mu);
    // Decided before the size is appended, since afterwards the list is never empty.
    const bool first = shared_->batches.empty();
    shared_->batches.push_back(spans.size());
    shared_->cv.notify_all();
    if (first) {
      shared_->in_first_export = true;
      shared_->cv.notify_all();
      // Waiting releases the mutex, so the test can look at the state and open the gate while this
      // export is held. With the gate open from the start the condition is already true and the
      // call goes straight on.
      shared_->cv.wait(lock, [&] { return !shared_->gate_closed; });
    }
    return Ok();
  }
  Status Shutdown(const Context&) override {
    std::lock_guard lock(shared_->mu);
    shared_->shut_down = true;
    return Ok();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

SpanData SomeSpan() {
  SpanData s;
  s.name = "GET /health";
  return s;
}

TEST(TracingBatches, AFullBatchGoesAtOnceAndTheQueueHoldsAtMost512) {
  auto shared = std::make_shared<RecordingExporter::Shared>();
  // Closed before the processor exists, so that its thread cannot get through the first export
  // early.
  shared->gate_closed = true;
  BatchSpanProcessor::Options options;
  options.interval = std::chrono::hours(1);  // only full batches go before the shutdown
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(shared), options, nullptr);

  // Exactly one full batch. The wait that follows makes sure these 64 have left the queue, so its
  // entire bound is free for the next spans.
  for (int i = 0; i < 64; ++i) processor.OnEnd(SomeSpan());
  {
    std::unique_lock lock(shared->mu);
    // A liveness bound, not a speed check: the full batch must leave without the interval.
    ASSERT_TRUE(shared->cv.wait_for(lock, 30s, [&] { return shared->in_first_export; }));
  }
  // While the first batch is held, the queue fills up to its bound; the rest is dropped.
  for (int i = 0; i < 600; ++i) processor.OnEnd(SomeSpan());
  // Of the 600 spans 512 fit and 88 are dropped; the count is exact because the held export takes
  // nothing more from the queue.
  EXPECT_EQ(processor.Dropped(), 600u - 512u);
  {
    std::lock_guard lock(shared->mu);
    shared->gate_closed = false;
  }
  shared->cv.notify_all();
  // Drains the 512 waiting spans, which takes at least eight batches of 64.
  ASSERT_TRUE(processor.Shutdown(Context::Background()).has_value());
  processor.OnEnd(SomeSpan());  // after the shutdown: dropped
  // The late span raises the count from 88 to 89.
  EXPECT_EQ(processor.Dropped(), 600u - 512u + 1u);
  // A repeated shutdown must succeed as well.
  ASSERT_TRUE(processor.Shutdown(Context::Background()).has_value());

  std::lock_guard lock(shared->mu);
  EXPECT_TRUE(shared->shut_down);
  std::size_t total = 0;
  for (std::size_t n : shared->batches) {
    EXPECT_LE(n, 64u);
    EXPECT_GT(n, 0u);
    total += n;
  }
  // The 64 held at the gate and the 512 queued make 576; the 89 dropped spans never reach the
  // exporter.
  EXPECT_EQ(total, 64u + 512u);
}

TEST(TracingBatches, APartialBatchWaitsForTheIntervalOrTheShutdown) {
  auto shared = std::make_shared<RecordingExporter::Shared>();
  BatchSpanProcessor::Options options;
  options.interval = std::chrono::milliseconds(20);
  BatchSpanProcessor processor(std::make_unique<RecordingExporter>(shared), options, nullptr);
  for (int i = 0; i < 5; ++i) processor.OnEnd(SomeSpan());
  {
    // No full batch ever forms: the spans leave on the timer.
    std::unique_lock lock(shared->mu);
    // Sums the batches because the timer may fire while the five spans are still being added and
    // split them. The wait calls this with the mutex held.
    const auto total = [&] {
      std::size_t n = 0;
      for (std::size_t b : shared->batches) n += b;
      return n;
    };
    ASSERT_TRUE(shared->cv.wait_for(lock, 30s, [&] { return total() == 5; }));
  }
  ASSERT_TRUE(processor.Shutdown(Context::Background()).has_value());

  auto held = std::make_shared<RecordingExporter::Shared>();
  options.interval = std::chrono::hours(1);
  BatchSpanProcessor waiting(std::make_unique<RecordingExporter>(held), options, nullptr);
  // One span short of a full batch, and with an interval of an hour only the shutdown can send
  // them, which the single batch of 63 confirms.
  for (int i = 0; i < 63; ++i) waiting.OnEnd(SomeSpan());
  ASSERT_TRUE(waiting.Shutdown(Context::Background()).has_value());
  std::lock_guard lock(held->mu);
  EXPECT_EQ(held->batches, std::vector<std::size_t>{63});
}

}  // namespace norva::telemetry::tracing_test

namespace norva::telemetry::tracing_test {

// An exporter that takes a while over each batch and records each batch's size.
class SlowExporter final : public SpanExporter {
 public:
  // The mutex is borrowed from the test and must outlive the processor that owns this exporter.
  explicit SlowExporter(std::shared_ptr<std::vector<std::size_t>> batches, std::mutex* mu)
      : batches_(std::move(batches)), mu_(mu) {}
  Status Export(const Context&, const std::vector<SpanData>& spans) override {
    // Sleeps before taking the lock, so the mutex is not held during the simulated delay.
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(*mu_);
    batches_->push_back(spans.size());
    return Ok();
  }
  Status Shutdown(const Context&) override { return Ok(); }

 private:
  std::shared_ptr<std::vector<std::size_t>> batches_;
  std::mutex* mu_;
};

// Under a steady stream of spans that never fills a batch while one is being sent, a partial batch
// leaves once an interval and no more: the rest waits for a full batch or the next interval.
TEST(TracingBatches, UnderLoadPartialBatchesLeaveOnceAnInterval) {
  auto batches = std::make_shared<std::vector<std::size_t>>();
  // Declared before the processor, so it is destroyed after it and stays valid for any export
  // still running.
  std::mutex mu;
  BatchSpanProcessor::Options options;
  options.interval = 50ms;
  BatchSpanProcessor processor(std::make_unique<SlowExporter>(batches, &mu), options, nullptr);
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1s) {
    processor.OnEnd(SomeSpan());
    // With at least 100 µs between spans, no more than about 20 arrive during a 2 ms export, well
    // below 64. A sender that took whatever was queued after each export would therefore produce a
    // stream of partial batches.
    std::this_thread::sleep_for(100us);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::size_t partial = 0, full = 0;
  {
    // Counted before the shutdown, whose final flush may add a partial batch that the interval did
    // not cause.
    std::lock_guard lock(mu);
    for (std::size_t n : *batches) (n < options.max_batch ? partial : full) += 1;
  }
  // A run of one second gives 20 intervals of 50 ms, hence at most 21 partial batches.
  const auto intervals = static_cast<std::size_t>(elapsed / options.interval);
  EXPECT_GT(partial + full, 0u);
  // At most one partial batch an interval (and one more for the interval under way).
  EXPECT_LE(partial, intervals + 1) << "full batches " << full;
  ASSERT_TRUE(processor.Shutdown(Context::Background()).has_value());
}

// A collector that never answers: the shutdown keeps to the caller's deadline, cutting short the
// export the processor's thread has under way, and what could not be sent counts as dropped.
TEST(TracingShutdown, KeepsToTheCallersDeadlineWhileTheCollectorNeverAnswers) {
  CollectorStub collector(CollectorStub::kHang);
  OTLPHTTPOptions exporter_options;
  exporter_options.endpoint = collector.Endpoint();
  exporter_options.token = kToken;
  // Both this limit and the processor's export timeout are a minute, so only the caller's 300 ms
  // can end the shutdown within the bound checked below.
  exporter_options.timeout = 60s;
  BatchSpanProcessor::Options options;
  options.export_timeout = 60s;
  BatchSpanProcessor processor(NewOTLPHTTPExporter(exporter_options, {}), options, nullptr);
  // Fits in the queue without loss: 64 go out as the first batch and the other 136 stay behind.
  for (int i = 0; i < 200; ++i) processor.OnEnd(SomeSpan());
  // The first full batch is on its way to the collector, which holds it.
  const auto reached = std::chrono::steady_clock::now() + 30s;
  while (collector.Requests().empty() && std::chrono::steady_clock::now() < reached) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(collector.Requests().empty());

  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto done = processor.Shutdown(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  EXPECT_FALSE(done.has_value());
  // A generous bound: well past the deadline, far below the export's own minute.
  EXPECT_LT(took, 10s);
  // Both the 64 in the interrupted export and the 136 never sent count as dropped.
  EXPECT_EQ(processor.Dropped(), 200u);
  collector.Stop();
}

// Without a deadline of the caller's, the shutdown gives up after the first failed export instead
// of waiting out the export timeout of every queued batch; the spans it could not send are dropped,
// the counter on the metrics page shows them, and the runtime's own shutdown stops tracing as well.
TEST(TracingShutdown, AFailedExportEndsTheShutdownAndTheDropsShowOnTheMetricsPage) {
  CollectorStub collector(CollectorStub::kHang);
  auto started = New("norva-edge-backend");
  ASSERT_TRUE(started.has_value());
  Runtime* rt = started->runtime.get();
  // The counter is absent until tracing is enabled and then appears at once with the value 0.
  EXPECT_EQ(rt->MetricsText().find("norva_pos_trace_spans_dropped_total"), std::string::npos);
  auto shutdown = rt->EnableTracing(Context::Background(), collector.Endpoint(), kToken);
  ASSERT_TRUE(shutdown.has_value());
  EXPECT_NE(rt->MetricsText().find("\nnorva_pos_trace_spans_dropped_total 0\n"), std::string::npos)
      << rt->MetricsText();
  // More than the queue holds: 64 go to the collector at once, 512 wait, the rest is dropped.
  for (int i = 0; i < 700; ++i) Serve(rt, {"GET", "/health", 200});
  const std::string page = rt->MetricsText();
  const std::size_t at = page.find("\nnorva_pos_trace_spans_dropped_total ");
  ASSERT_NE(at, std::string::npos) << page;
  // The searched text is 37 characters long including its line break and final space, so the
  // number starts right there.
  EXPECT_GT(std::stod(page.substr(at + 37)), 0.0) << page.substr(at, 60);

  const auto start = std::chrono::steady_clock::now();
  // The deadline is far beyond the 9 s bound, so it is the failed export that must end the
  // shutdown.
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  auto done = started->shutdown(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  cancel();
  EXPECT_FALSE(done.has_value());
  // Two exports of 2 s at most (the one under way and one of the queue), not one for every batch.
  EXPECT_LT(took, 9s);
  // Stopped with the runtime: the tracer's own shutdown has nothing left to do, and a span ended
  // now is dropped.
  EXPECT_TRUE((*shutdown)(Context::Background()).has_value());
  Serve(rt, {"GET", "/health", 200});
  // The collector accepted nothing, so all 700 earlier spans count as dropped, and the request
  // just served makes 701.
  EXPECT_NE(rt->MetricsText().find("\nnorva_pos_trace_spans_dropped_total 701\n"), std::string::npos)
      << rt->MetricsText();
  collector.Stop();
}

// Once shut down, the exporter sends nothing more.
TEST(TracingExporter, SendsNothingAfterItsShutdown) {
  CollectorStub collector;
  OTLPHTTPOptions options;
  options.endpoint = collector.Endpoint();
  options.token = kToken;
  auto exporter = NewOTLPHTTPExporter(options, {});
  ASSERT_TRUE(exporter->Export(Context::Background(), {SomeSpan()}).has_value());
  // Export returns only after the exchange with the collector, so the request can be counted
  // without waiting.
  ASSERT_EQ(collector.Requests().size(), 1u);
  ASSERT_TRUE(exporter->Shutdown(Context::Background()).has_value());
  EXPECT_FALSE(exporter->Export(Context::Background(), {SomeSpan()}).has_value());
  // The unchanged count shows that the second export failed before anything was sent, not because
  // the collector turned it down.
  EXPECT_EQ(collector.Requests().size(), 1u);
}

}  // namespace norva::telemetry::tracing_test
