/*
 * Checks the metrics half of the telemetry runtime from the outside. A test creates a runtime with
 * New, records through its public methods or through the middleware, and then compares the text of
 * the metrics page. LinesWith and Sample do the reading, so expected series are spelled exactly as
 * the page prints them, labels and their order included. No runtime is shared between tests, so
 * counts start from nothing and the tests can run in any order. Two tests call the label functions
 * directly, and the last hands a page to the external promtool when it is installed.
 */
#include "common/platform/telemetry/telemetry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/platform/telemetry/testing/fake_exchange_fixture.h"
#include "testing/temp_dir.h"

namespace norva::telemetry::telemetry_test {

using testsupport::FakeExchange;

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Gives null after a non-fatal failure, because gtest's ASSERT macros cannot be used in a function
// that returns a value; callers therefore check the pointer with ASSERT_NE before using it. The
// error is read only when the expectation fails, since gtest does not evaluate the streamed
// message otherwise. The shared pointer keeps the runtime alive after the rest of Started is gone.
std::shared_ptr<Runtime> NewRuntime() {
  auto started = New("norva-edge-backend");
  EXPECT_TRUE(started.has_value()) << started.error().message();
  return started ? started->runtime : nullptr;
}

// The lines of the page that begin with the prefix.
std::vector<std::string> LinesWith(const std::string& page, std::string_view prefix) {
  // Lines keep the order of the page, which the bucket test relies on, and come without their
  // newline.
  std::vector<std::string> out;
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// The value text of the one sample named exactly as given (name plus labels), or "absent".
std::string Sample(const std::string& page, const std::string& series) {
  // The added space ends the series name, so "norva_pos_outbox_depth" cannot match a longer name
  // or a series with labels.
  const auto lines = LinesWith(page, series + " ");
  // Two lines for the same series also give "absent", so a duplicate fails an assertion just as a
  // missing series does. Otherwise the text after the space is returned:
  // "norva_pos_print_queue_depth 4" gives "4".
  return lines.size() == 1 ? lines[0].substr(series.size() + 1) : "absent";
}


TEST(TelemetryRoute, ReducesPathsToFiveLabels) {
  // "/metrics" and "/health" match only as whole paths, so a trailing slash sends them to "/ui".
  // The exchange path matches as a plain prefix without a segment boundary, which is why
  // "exchangeX" shares its label, and it has to win over the more general "/api/". A bare "/api"
  // lacks the slash and counts as "/ui".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/metrics", "/metrics"},
      {"/health", "/health"},
      {"/api/v1/sync/exchange", "/api/v1/sync/exchange"},
      {"/api/v1/sync/exchange/ack", "/api/v1/sync/exchange"},
      {"/api/v1/sync/exchangeX", "/api/v1/sync/exchange"},
      {"/api/v1/orders/123", "/api"},
      {"/api/", "/api"},
      {"/api", "/ui"},
      {"/metrics/", "/ui"},
      {"/health/", "/ui"},
      {"/app/index.html", "/ui"},
      {"/", "/ui"},
      {"", "/ui"},
  };
  for (const auto& [path, route] : cases) EXPECT_EQ(SafeRoute(path), route) << path;
}

TEST(TelemetryRoute, FoldsNonStandardMethods) {
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"}) {
    EXPECT_EQ(TraceMethod(m), m);
  }
  // Matching is exact: lower or mixed case, a trailing space and the empty string are all folded,
  // as is a real but unlisted method such as PROPFIND.
  for (std::string_view m : {"get", "Post", "PROPFIND", "", "GET ", "X-RANDOM-123456"}) {
    EXPECT_EQ(TraceMethod(m), "_OTHER") << m;
  }
}

TEST(TelemetryRuntime, RegistersTheFourteenMetricsWithTheirTypes) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  const Context ctx = Context::Background();
  // A family is missing from the page until it has a series, so each of the fourteen needs a value
  // here. Thirteen calls are enough because SetOutbox fills two gauges.
  rt->ObserveHTTP(ctx, "GET", "/health", 200, milliseconds(1));
  rt->ObserveDBTransaction(ctx, "sqlite", milliseconds(1));
  rt->ObservePackageMaterialization(ctx, milliseconds(1));
  rt->ObserveDeliveryLatency(ctx, milliseconds(1));
  rt->ObserveVerificationLatency(ctx, milliseconds(1));
  rt->SetWorkerState(ctx, "sync-sender", "healthy");
  rt->SetOutbox(3, seconds(2));
  rt->SetSyncGaps(1);
  rt->SetRevisionLag("menu", 4);
  rt->SetInventoryQueue(5);
  rt->SetReplayAge(seconds(6));
  rt->SetPrintQueue(7);
  rt->SetPaymentUnknownOutcome(8);

  std::map<std::string, std::string> types;
  // "# TYPE " is seven characters long, so the rest of the line is the metric name followed by its
  // type.
  for (const auto& line : LinesWith(rt->MetricsText(), "# TYPE ")) {
    std::istringstream in(line.substr(7));
    std::string name, type;
    in >> name >> type;
    types[name] = type;
  }
  const std::map<std::string, std::string> want = {
      {"norva_pos_http_server_duration_seconds", "histogram"},
      {"norva_pos_db_transaction_duration_seconds", "histogram"},
      {"norva_pos_package_materialization_duration_seconds", "histogram"},
      {"norva_pos_delivery_latency_seconds", "histogram"},
      {"norva_pos_verification_latency_seconds", "histogram"},
      {"norva_pos_worker_health", "gauge"},
      {"norva_pos_outbox_depth", "gauge"},
      {"norva_pos_outbox_oldest_age_seconds", "gauge"},
      {"norva_pos_sync_gaps", "gauge"},
      {"norva_pos_revision_lag", "gauge"},
      {"norva_pos_inventory_queue_depth", "gauge"},
      {"norva_pos_replay_age_seconds", "gauge"},
      {"norva_pos_print_queue_depth", "gauge"},
      {"norva_pos_payment_unknown_outcome", "gauge"},
  };
  // Comparing the whole map also catches extra families: the dropped-span counter and the named
  // backup metrics must stay off the page while tracing is off and no backup has run.
  EXPECT_EQ(types, want);

  const std::string page = rt->MetricsText();
  EXPECT_EQ(Sample(page, "norva_pos_db_transaction_duration_seconds_count{db_system=\"sqlite\"}"), "1");
  EXPECT_EQ(Sample(page, "norva_pos_outbox_depth"), "3");
  EXPECT_EQ(Sample(page, "norva_pos_outbox_oldest_age_seconds"), "2");
  EXPECT_EQ(Sample(page, "norva_pos_revision_lag{stream=\"menu\"}"), "4");
  EXPECT_EQ(Sample(page, "norva_pos_replay_age_seconds"), "6");
  EXPECT_EQ(Sample(page, "norva_pos_print_queue_depth"), "7");
  EXPECT_EQ(Sample(page, "norva_pos_payment_unknown_outcome"), "8");
}

TEST(TelemetryRuntime, StartsWithAnEmptyPageAndTheResource) {
  // The extra attribute shows that "service.name" keeps the first place and the caller's
  // attributes follow it.
  auto started = New("norva-edge-backend", {{"deployment", "site-1"}});
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->metrics(), "");  // series appear only once something is recorded or set
  ASSERT_EQ(started->runtime->Resource().size(), 2u);
  EXPECT_EQ(started->runtime->Resource()[0].key, "service.name");
  EXPECT_EQ(started->runtime->Resource()[0].value, "norva-edge-backend");
  EXPECT_EQ(started->runtime->Resource()[1].key, "deployment");
}

TEST(TelemetryMiddleware, RecordsMethodRouteAndStatusOfEachRequest) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  const std::string family = "norva_pos_http_server_duration_seconds";

  struct Case {
    std::string method, path;
    std::function<void(StatusWriter&)> handler;
    std::string labels;  // of the one series the request must count in
  };
  const std::vector<Case> cases = {
      {"GET", "/health", [](StatusWriter& w) { w.WriteStatus(200); },
       R"(http_request_method="GET",http_response_status_code="200",http_route="/health")"},
      // A body without a status is a 200; a status written after the body does not count.
      {"POST", "/api/v1/orders/123", [](StatusWriter& w) { w.NoteBodyWrite(); w.WriteStatus(500); },
       R"(http_request_method="POST",http_response_status_code="200",http_route="/api")"},
      {"PUT", "/app/index.html", [](StatusWriter&) {},
       R"(http_request_method="PUT",http_response_status_code="200",http_route="/ui")"},
      // The first status written is the one answered.
      {"BREW", "/api/v1/sync/exchange/ack", [](StatusWriter& w) { w.WriteStatus(503); w.WriteStatus(200); },
       R"(http_request_method="_OTHER",http_response_status_code="503",http_route="/api/v1/sync/exchange")"},
  };
  // All cases record into one runtime, so a count of 1 shows that the request landed in its own
  // series and not in that of another case.
  for (const auto& c : cases) {
    HTTPHandler measured = HTTPMiddleware(rt.get(), [&](HTTPExchange& ex) { c.handler(ex.status()); });
    FakeExchange exchange(c.method, c.path);
    measured(exchange);
    EXPECT_EQ(Sample(rt->MetricsText(), family + "_count{" + c.labels + "}"), "1") << c.method << " " << c.path;
  }
  // As many series as cases means that no request was counted a second time under other labels.
  EXPECT_EQ(LinesWith(rt->MetricsText(), family + "_count").size(), cases.size());

  // With no runtime the handler runs unmeasured.
  bool ran = false;
  FakeExchange exchange("GET", "/health");
  HTTPMiddleware(nullptr, [&](HTTPExchange&) { ran = true; })(exchange);
  EXPECT_TRUE(ran);
}

TEST(TelemetryRuntime, BoundsTheMethodAndRouteLabelsOfDirectObservations) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  const Context ctx = Context::Background();
  // The values go straight to ObserveHTTP, so the folding must happen there and not only in the
  // middleware. M0 to M49 all become "_OTHER" and the fifty order paths all become "/api", leaving
  // one series with a count of 50 where unfolded labels would give fifty series.
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    rt->ObserveHTTP(ctx, std::string("M").append(n), std::string("/api/v1/orders/").append(n), 200, milliseconds(1));
  }
  const std::string page = rt->MetricsText();
  EXPECT_EQ(LinesWith(page, "norva_pos_http_server_duration_seconds_count").size(), 1u);
  EXPECT_EQ(Sample(page, "norva_pos_http_server_duration_seconds_count{http_request_method=\"_OTHER\","
                         "http_response_status_code=\"200\",http_route=\"/api\"}"),
            "50");
}

TEST(TelemetryRuntime, DurationBucketsAreSeconds) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  const Context ctx = Context::Background();
  // The four durations fall in different buckets: 0.003 s within 0.005, 0.7 s within 1, 1.5 s
  // within 2.5, and 20 s above the largest bound, so only in +Inf. They are recorded out of order,
  // which must not matter.
  rt->ObserveDBTransaction(ctx, "sqlite", milliseconds(3));
  rt->ObserveDBTransaction(ctx, "sqlite", milliseconds(700));
  rt->ObserveDBTransaction(ctx, "sqlite", seconds(20));
  rt->ObserveDBTransaction(ctx, "sqlite", nanoseconds(1'500'000'000));
  const std::string page = rt->MetricsText();

  std::vector<std::string> les;
  std::vector<std::string> counts;
  for (const auto& line : LinesWith(page, "norva_pos_db_transaction_duration_seconds_bucket{")) {
    // Skips the four characters of le=" so that the bound is the text up to the next quote.
    const auto le = line.find("le=\"") + 4;
    les.push_back(line.substr(le, line.find('"', le) - le));
    counts.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(les, (std::vector<std::string>{"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5",
                                           "10", "+Inf"}));
  // Buckets are cumulative, each counting all values up to its bound: 1 from 0.005 on, 2 at 1 s, 3
  // from 2.5 s, and all 4 only at +Inf.
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "1", "2", "3", "3", "3", "4"}));
  // 0.003 + 0.7 + 20 + 1.5 = 22.203, in seconds like the bounds.
  EXPECT_EQ(Sample(page, "norva_pos_db_transaction_duration_seconds_sum{db_system=\"sqlite\"}"), "22.203");
}

TEST(TelemetryRuntime, WorkerHealthFollowsTheLastStatePerComponent) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  const Context ctx = Context::Background();
  // Each state overwrites the one before it on the same component, so the gauge has to go down as
  // well as up. "HEALTHY" gives 0 because the comparison is case-sensitive.
  const std::vector<std::pair<std::string, std::string>> states = {
      {"starting", "0"}, {"healthy", "1"}, {"degraded", "0"}, {"healthy", "1"},
      {"stopping", "0"}, {"failed", "0"},  {"HEALTHY", "0"},
  };
  for (const auto& [state, value] : states) {
    rt->SetWorkerState(ctx, "print-worker", state);
    EXPECT_EQ(Sample(rt->MetricsText(), "norva_pos_worker_health{component=\"print-worker\"}"), value) << state;
  }
  // A second component gets a series of its own and must leave the first at the 0 of its last
  // state.
  rt->SetWorkerState(ctx, "sync-sender", "healthy");
  const std::string page = rt->MetricsText();
  EXPECT_EQ(LinesWith(page, "norva_pos_worker_health{").size(), 2u);
  EXPECT_EQ(Sample(page, "norva_pos_worker_health{component=\"print-worker\"}"), "0");
  EXPECT_EQ(Sample(page, "norva_pos_worker_health{component=\"sync-sender\"}"), "1");
}

// A failed backup is counted under its name before any success, and the time of the last success
// stays when a later run fails.
TEST(TelemetryRuntime, NamedBackupOutcomesAreCountedPerBackup) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  const Context ctx = Context::Background();
  const std::string close = "backup_after_cash_session_close";
  const auto series = [&](std::string_view outcome) {
    return "norva_pos_named_backups_total{backup=\"" + close + "\",outcome=\"" + std::string(outcome) + "\"}";
  };
  const std::string last = "norva_pos_named_backup_last_success_timestamp_seconds{backup=\"" + close + "\"}";
  // The first outcome is a failure, so the success counter must already be shown at 0 while the
  // timestamp, which only a success sets, is still absent.
  rt->ObserveNamedBackup(ctx, close, false, Time(seconds(1'700'000'000)));
  std::string page = rt->MetricsText();
  EXPECT_EQ(Sample(page, series("failure")), "1");
  EXPECT_EQ(Sample(page, series("success")), "0");
  EXPECT_EQ(Sample(page, last), "absent");

  // 1,700,000,100,500 ms is 1700000100.5 s, so the half second must survive the conversion. The
  // failure that follows carries a later time, which must not replace it.
  rt->ObserveNamedBackup(ctx, close, true, Time(milliseconds(1'700'000'100'500)));
  rt->ObserveNamedBackup(ctx, close, false, Time(seconds(1'700'000'200)));
  rt->ObserveNamedBackup(ctx, "backup_before_data_load", true, Time(seconds(1'700'000'300)));
  page = rt->MetricsText();
  EXPECT_EQ(Sample(page, series("failure")), "2");
  EXPECT_EQ(Sample(page, series("success")), "1");
  EXPECT_EQ(Sample(page, last), "1700000100.5");
  EXPECT_EQ(Sample(page, "norva_pos_named_backups_total{backup=\"backup_before_data_load\",outcome=\"success\"}"), "1");
  // With two backups on the page, the TYPE line must still appear once per family and not once per
  // backup.
  EXPECT_EQ(LinesWith(page, "# TYPE norva_pos_named_backups_total counter").size(), 1u);
  EXPECT_EQ(LinesWith(page, "# TYPE norva_pos_named_backup_last_success_timestamp_seconds gauge").size(), 1u);
}

TEST(TelemetryRuntime, NegativeAgesCountAsZero) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  // Only the age is clamped; the depth given in the same call is still stored.
  rt->SetOutbox(2, seconds(-5));
  rt->SetReplayAge(milliseconds(-1));
  std::string page = rt->MetricsText();
  EXPECT_EQ(Sample(page, "norva_pos_outbox_depth"), "2");
  EXPECT_EQ(Sample(page, "norva_pos_outbox_oldest_age_seconds"), "0");
  EXPECT_EQ(Sample(page, "norva_pos_replay_age_seconds"), "0");
  // A depth of 0 is a value and is shown as "0", unlike a gauge that was never set. The age keeps
  // its fraction: 2,250,000,000 ns is 2.25 s.
  rt->SetOutbox(0, nanoseconds(2'250'000'000));
  page = rt->MetricsText();
  EXPECT_EQ(Sample(page, "norva_pos_outbox_depth"), "0");
  EXPECT_EQ(Sample(page, "norva_pos_outbox_oldest_age_seconds"), "2.25");
}

TEST(TelemetryRuntime, ConcurrentUpdatesAllCount) {
  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<bool> done{false};
  // Renders the page over and over while the workers write, so that reading overlaps with the
  // creation of series as well as with updates. The text is dropped; only the page taken after all
  // joins is checked.
  std::thread scraper([&] {
    while (!done.load()) (void)rt->MetricsText();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    workers.emplace_back([&, t] {
      const Context ctx = Context::Background();
      const std::string component = "worker-" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        rt->ObserveHTTP(ctx, "GET", "/health", 200, milliseconds(1));
        rt->ObserveDBTransaction(ctx, t % 2 == 0 ? "sqlite" : "other", milliseconds(2));
        // The last i is 1999, which is odd, so each component ends as "healthy" and its gauge must
        // read 1.
        rt->SetWorkerState(ctx, component, i % 2 == 0 ? "degraded" : "healthy");
        rt->SetOutbox(i, seconds(i));
      }
    });
  }
  // The workers finish before the scraper is told to stop, so it reads during their whole run.
  // Both joins must be reached, since destroying a joinable std::thread ends the process.
  for (auto& w : workers) w.join();
  done.store(true);
  scraper.join();

  const std::string page = rt->MetricsText();
  // 8 threads times 2000 requests give 16000 in the one HTTP series. Even and odd threads split
  // the transactions, 4 times 2000 = 8000 for each system. A lost update would make a count
  // smaller.
  EXPECT_EQ(Sample(page, "norva_pos_http_server_duration_seconds_count{http_request_method=\"GET\","
                         "http_response_status_code=\"200\",http_route=\"/health\"}"),
            std::to_string(kThreads * kPerThread));
  EXPECT_EQ(Sample(page, "norva_pos_db_transaction_duration_seconds_count{db_system=\"sqlite\"}"),
            std::to_string(kThreads / 2 * kPerThread));
  EXPECT_EQ(Sample(page, "norva_pos_db_transaction_duration_seconds_count{db_system=\"other\"}"),
            std::to_string(kThreads / 2 * kPerThread));
  EXPECT_EQ(LinesWith(page, "norva_pos_worker_health{").size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(Sample(page, "norva_pos_worker_health{component=\"worker-" + std::to_string(t) + "\"}"), "1");
  }
  // The threads overwrite one shared gauge in an unknown order, yet the result is fixed: the last
  // write of all is also the last write of its own thread, and that is 1999.
  EXPECT_EQ(Sample(page, "norva_pos_outbox_depth"), std::to_string(kPerThread - 1));
}

TEST(TelemetryRuntime, ShutdownStopsRecording) {
  auto started = New("norva-edge-backend");
  ASSERT_TRUE(started.has_value());
  Runtime& rt = *started->runtime;
  rt.SetPrintQueue(4);
  ASSERT_TRUE(started->shutdown(Context::Background()).has_value());
  rt.SetPrintQueue(9);
  rt.ObserveHTTP(Context::Background(), "GET", "/health", 200, milliseconds(1));
  // The page can still be read after the shutdown. It keeps the 4 set before, ignores the later 9,
  // and the late request has not even created a series.
  const std::string page = started->metrics();
  EXPECT_EQ(Sample(page, "norva_pos_print_queue_depth"), "4");
  EXPECT_TRUE(LinesWith(page, "norva_pos_http_server_duration_seconds").empty());
}

// The promtool program on the PATH, or empty.
std::string FindPromtool() {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    // Without a colon the position is npos, and substr then takes all that is left as the last
    // directory.
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry, as between the colons of "/usr/bin::/opt/bin", is skipped and not taken as
    // the current directory.
    if (dir.empty()) continue;
    const std::string candidate = dir + "/promtool";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(TelemetryPromtool, MetricsPagePassesPromtoolCheck) {
  const std::string promtool = FindPromtool();
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed";

  auto rt = NewRuntime();
  ASSERT_NE(rt, nullptr);
  const Context ctx = Context::Background();
  rt->ObserveHTTP(ctx, "GET", "/health", 200, milliseconds(2));
  rt->ObserveHTTP(ctx, "BREW", "/api/v1/orders/1", 503, seconds(3));
  rt->ObserveDBTransaction(ctx, "sqlite", milliseconds(12));
  rt->ObservePackageMaterialization(ctx, milliseconds(40));
  rt->ObserveDeliveryLatency(ctx, seconds(1));
  rt->ObserveVerificationLatency(ctx, milliseconds(7));
  rt->SetWorkerState(ctx, "sync-sender", "healthy");
  // Quotes, a backslash and a newline in a label value must be escaped on the page; a raw newline
  // would split the sample into two lines that promtool cannot parse.
  rt->SetWorkerState(ctx, "plugin-\"odd\\name\"\n", "failed");
  rt->SetOutbox(3, milliseconds(1500));
  rt->SetSyncGaps(1);
  rt->SetRevisionLag("menu", 2);
  rt->SetInventoryQueue(0);
  rt->SetReplayAge(seconds(4));
  rt->SetPrintQueue(5);
  rt->SetPaymentUnknownOutcome(0);

  testing::TempDir dir;
  const std::string input = dir.File("metrics.txt");
  const std::string output = dir.File("promtool.out");
  testing::WriteFile(input, rt->MetricsText());
  // promtool reads the page from standard input. The quotes keep paths with spaces whole, and 2>&1
  // comes after the output redirection so that error messages reach the same file, which is
  // printed if the check fails.
  const std::string command = "'" + promtool + "' check metrics < '" + input + "' > '" + output + "' 2>&1";
  const int rc = std::system(command.c_str());
  // -1 means that no child process could be started. Any other result is a wait status and not an
  // exit code, so it is decoded with WIFEXITED and WEXITSTATUS.
  ASSERT_NE(rc, -1);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << testing::ReadFile(output) << "\n" << rt->MetricsText();
}

}  // namespace norva::telemetry::telemetry_test
