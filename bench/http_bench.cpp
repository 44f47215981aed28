// HTTP throughput and latency of the running back-end under concurrent keep-alive clients, side by
// side with a bare HTTP-library server whose handler answers the same bodies directly: the ratio of
// the two is what the back-end's own stack (listener, telemetry, router, middleware, session check,
// database, request log) adds.
//
// Requests:
// - GET /health;
// - GET /api/v1/orders/{id}, a routed operation with a path parameter that answers 501 with the JSON
//   error envelope (it needs no database session);
// - GET /api/v1/floor-plans of an operator logged in with the PIN (a session read: the operator check
//   and the listing, four plans);
// - POST /api/v1/ui/notifications of that operator (a write: the operator check, then one immediate
//   transaction that records the occurrence, applies the retention and lists the node's
//   notifications); each client reports its own notification key, so the list has one row per client.
//   Compare its time at one client with BM_RawCApiTwoInserts (sqlite_tx_bench.cpp).
// Each round, N client threads, each with its own kept-alive connection, send their share of the
// requests; the round's wall time is the iteration time. Counters: rps (requests per second over all
// rounds), p50_us and p99_us (per-request latency seen by the clients), and server_cpu_us: the CPU
// time per request of everything in the process but the client threads (the server's threads, its
// workers and log writer), which a busy machine changes far less than it changes the throughput.
//
// The back-end's listener turns Nagle's algorithm off (an answer leaves in two writes, and with Nagle
// on the second waits for the client's delayed acknowledgement); the bare server does the same.
//
// The runtime writes one log record per API request to stdout and its log file; stdout goes to
// /dev/null while it runs so the benchmark table stays readable (the log file is still written).

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <httplib.h>

#include "backend/edgeruntime/runtime.h"
#include "backend/platform/sqlite/open.h"
#include "bench/bench_site.h"
#include "bench/running_backend.h"
#include "bench/quiet_stdout.h"
#include "testing/raw_http.h"
#include "testing/resident_memory.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace http_bench {

using namespace std::chrono_literals;

constexpr const char* kHealthPath = "/health";
constexpr const char* kRoutedPath = "/api/v1/orders/order-1";
constexpr const char* kFloorPlansPath = "/api/v1/floor-plans?restaurant_id=rest-1";
constexpr const char* kNotificationsPath = "/api/v1/ui/notifications";
// Requests per round, shared among the clients, and rounds per benchmark. A client stops early when
// the round has lasted kRoundBudget, so a slow server still gives a short benchmark.
constexpr int kRequestsPerRound = 2000;
constexpr int kRounds = 4;
constexpr auto kRoundBudget = 500ms;

// One measured request: a GET of the path, or a POST of a body built for the client (so that clients
// can differ), with the operator's headers when the request needs a session.
struct Request {
  std::string path;
  bool session = false;
  std::function<std::string(int client)> post_body;  // unset: GET
};

Request HealthRequest() { return {kHealthPath}; }
Request RoutedRequest() { return {kRoutedPath}; }
Request FloorPlansRequest() { return {kFloorPlansPath, true}; }
Request NotificationRequest() {
  return {kNotificationsPath, true, [](int client) {
            return R"({"notification_key":"bench.printer.)" + std::to_string(client) +
                   R"(","level":"warning","scope":"print","source":"pos-ui","title":"Printer","message":"Offline"})";
          }};
}

// What a server answered to one path, to be answered again by the bare server.
struct CannedAnswer {
  int status = 0;
  std::string content_type;
  std::string error_code;  // X-Error-Code, when set
  std::string body;
};

// The back-end's answers to both paths, taken once from a runtime of its own; empty with the reason
// in error when they could not be had.
struct BackendAnswerSet {
  std::vector<std::pair<std::string, CannedAnswer>> answers;
  std::string error;
};

const BackendAnswerSet& BackendAnswers() {
  static const BackendAnswerSet set = [] {
    BackendAnswerSet out;
    RunningBackend backend(true);
    if (!backend.error().empty()) {
      out.error = backend.error();
      return out;
    }
    httplib::Client client("127.0.0.1", backend.port());
    for (const Request& request : {HealthRequest(), RoutedRequest(), FloorPlansRequest(), NotificationRequest()}) {
      const httplib::Headers headers = request.session ? backend.OperatorHeaders() : httplib::Headers{};
      auto res = request.post_body ? client.Post(request.path, headers, request.post_body(0), "application/json")
                                   : client.Get(request.path, headers);
      if (!res) {
        out.answers.clear();
        out.error = request.path + " failed";
        return out;
      }
      out.answers.emplace_back(request.path, CannedAnswer{res->status, res->get_header_value("Content-Type"),
                                                          res->get_header_value("X-Error-Code"), res->body});
    }
    return out;
  }();
  return set;
}

// A plain HTTP-library server on 127.0.0.1 answering canned bodies, with the socket and keep-alive
// settings of the back-end's listener (Nagle's algorithm off) and enough threads for this load (every
// connection holds a thread). With a lock, every answer is made under it: the one lock that all
// requests share, as a request path counting into one shared record does.
class BareServer {
 public:
  explicit BareServer(const std::vector<std::pair<std::string, CannedAnswer>>& answers, std::mutex* lock = nullptr) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(80); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_timeout(std::numeric_limits<int>::max() / 2);
    server_.set_keep_alive_max_count(std::numeric_limits<int>::max());
    for (const auto& [target, answer] : answers) {
      const std::string path = target.substr(0, target.find('?'));
      auto handler = [answer, lock](const httplib::Request&, httplib::Response& res) {
        std::unique_lock shared = lock != nullptr ? std::unique_lock(*lock) : std::unique_lock<std::mutex>();
        res.status = answer.status;
        if (!answer.error_code.empty()) res.set_header("X-Error-Code", answer.error_code);
        res.set_content(answer.body, answer.content_type.c_str());
      };
      server_.Get(path, handler);
      server_.Post(path, handler);
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
  }
  ~BareServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;

  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
};

// CPU time of the calling thread, or of the whole process, in seconds.
double CPUSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// N client threads, each with one kept-alive connection, sending GETs of one path.
class LoadClients {
 public:
  LoadClients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
      client->set_keep_alive(true);
      client->set_tcp_nodelay(true);  // a POST leaves in two writes as well
      client->set_read_timeout(10s);
      // Many clients connecting at once can overflow a short listen backlog; a dropped SYN is sent
      // again after a second, past the library's default connect time-out.
      client->set_connection_timeout(10s);
      clients_.push_back(std::move(client));
    }
  }

  // One request per client, one client after the other; returns the failures.
  int WarmUp(const Request& request, const httplib::Headers& headers, int want_status) {
    std::atomic<int> failed{0};
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      const std::string body = request.post_body ? request.post_body(static_cast<int>(i)) : std::string();
      Send(*clients_[i], request, headers, body, want_status, failed);
    }
    return failed.load();
  }

  // One round: every client sends per_client requests, or fewer when the round outlasts its budget.
  // Returns the round's wall time in seconds; each request's latency is appended in microseconds.
  // Answers without the expected status count as failures.
  // The CPU time of the rest of the process during the round (the clients' own excluded) is added to
  // server_cpu_s.
  double Round(const Request& request, const httplib::Headers& headers, int per_client, int want_status,
               std::vector<double>& latencies_us, int& failures, double& server_cpu_s) {
    const std::size_t n = clients_.size();
    std::vector<std::vector<double>> per_thread(n);
    std::vector<double> client_cpu_s(n, 0);
    std::atomic<int> failed{0};
    std::latch ready(static_cast<std::ptrdiff_t>(n));
    std::latch go(1);
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        httplib::Client& client = *clients_[i];
        const std::string body = request.post_body ? request.post_body(static_cast<int>(i)) : std::string();
        std::vector<double>& mine = per_thread[i];
        mine.reserve(static_cast<std::size_t>(per_client));
        ready.count_down();
        go.wait();
        const double cpu_start = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
        const auto deadline = std::chrono::steady_clock::now() + kRoundBudget;
        for (int r = 0; r < per_client; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          if (t0 >= deadline) break;
          Send(client, request, headers, body, want_status, failed);
          const auto t1 = std::chrono::steady_clock::now();
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        client_cpu_s[i] = CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu_start;
      });
    }
    ready.wait();
    const double process_cpu_start = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto started = std::chrono::steady_clock::now();
    go.count_down();
    for (std::thread& t : threads) t.join();
    const auto ended = std::chrono::steady_clock::now();
    double rest_cpu_s = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start;
    for (const double c : client_cpu_s) rest_cpu_s -= c;
    server_cpu_s += std::max(rest_cpu_s, 0.0);
    for (const auto& v : per_thread) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
    failures += failed.load();
    return std::chrono::duration<double>(ended - started).count();
  }

 private:
  // One request of the client (a POST of the body, or a GET); an answer without the expected status
  // counts in failed, and the first failure's answer (or error) is kept for the report.
  void Send(httplib::Client& client, const Request& request, const httplib::Headers& headers, const std::string& body,
            int want_status, std::atomic<int>& failed) {
    auto res = request.post_body ? client.Post(request.path, headers, body, "application/json")
                                 : client.Get(request.path, headers);
    if (res && res->status == want_status) return;
    if (failed++ == 0) {
      std::lock_guard lock(failure_mu_);
      failure_ = res ? std::to_string(res->status) + " " + res->body.substr(0, 200) : httplib::to_string(res.error());
    }
  }

  std::vector<std::unique_ptr<httplib::Client>> clients_;
  std::mutex failure_mu_;
  std::string failure_;

 public:
  // What the first failed request of the last rounds got.
  std::string Failure() {
    std::lock_guard lock(failure_mu_);
    return failure_;
  }
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Runs the rounds against a server on the port and reports rps, p50_us and p99_us.
void MeasureLoad(benchmark::State& state, int port, const Request& request, const httplib::Headers& headers,
                 int want_status) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = std::max(kRequestsPerRound / clients, 50);
  LoadClients load(port, clients);
  // One warm-up request per connection opens it before the first round, one connection after the
  // other (a burst of connects measures the listen backlog, not the requests).
  {
    const int failures = load.WarmUp(request, headers, want_status);
    if (failures > 0) {
      state.SkipWithError(("warm-up " + request.path + " did not answer " + std::to_string(want_status) + ": " +
                           load.Failure())
                              .c_str());
      return;
    }
  }
  std::vector<double> latencies_us;
  double seconds = 0;
  double server_cpu_s = 0;
  int failures = 0;
  std::int64_t requests = 0;
  for (auto _ : state) {
    const std::size_t before = latencies_us.size();
    const double round = load.Round(request, headers, per_client, want_status, latencies_us, failures, server_cpu_s);
    state.SetIterationTime(round);
    seconds += round;
    requests += static_cast<std::int64_t>(latencies_us.size() - before);
  }
  if (failures > 0) {
    state.SkipWithError(
        (std::to_string(failures) + " requests of " + request.path + " failed, first: " + load.Failure()).c_str());
    return;
  }
  state.SetItemsProcessed(requests);
  state.counters["rps"] = seconds > 0 ? static_cast<double>(requests) / seconds : 0;
  state.counters["p50_us"] = Percentile(latencies_us, 0.50);
  state.counters["p99_us"] = Percentile(latencies_us, 0.99);
  state.counters["server_cpu_us"] = requests > 0 ? server_cpu_s * 1e6 / static_cast<double>(requests) : 0;
}

// The back-end's status for the path, or 0 (with the error on the state) when it is not known.
int WantedStatus(benchmark::State& state, const BackendAnswerSet& set, const std::string& path) {
  for (const auto& [p, answer] : set.answers) {
    if (p == path) return answer.status;
  }
  state.SkipWithError(set.error.empty() ? ("no answer for " + path).c_str() : set.error.c_str());
  return 0;
}

void MeasureBackend(benchmark::State& state, const Request& request) {
  const int want_status = WantedStatus(state, BackendAnswers(), request.path);
  if (want_status == 0) return;
  RunningBackend backend(request.session);
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  MeasureLoad(state, backend.port(), request, backend.OperatorHeaders(), want_status);
}

void MeasureBare(benchmark::State& state, const Request& request) {
  const BackendAnswerSet& set = BackendAnswers();
  const int want_status = WantedStatus(state, set, request.path);
  if (want_status == 0) return;
  BareServer bare(set.answers);
  if (bare.port() <= 0) {
    state.SkipWithError("bare server bind failed");
    return;
  }
  MeasureLoad(state, bare.port(), request, {}, want_status);
}

// kConnects clients connecting at once, each sending one GET /health on a connection of its own and
// reading the answer; the iteration time is from their common start to the last answer. Counters:
// answered (connections accepted and answered 200 in the last round) and slowest_ms.
constexpr int kConnects = 256;

void MeasureConnectBurst(benchmark::State& state, int port) {
  int answered = 0;
  double slowest = 0;
  for (auto _ : state) {
    std::atomic<int> ok{0};
    std::latch ready(kConnects + 1);
    std::vector<std::thread> clients;
    clients.reserve(kConnects);
    for (int i = 0; i < kConnects; ++i) {
      clients.emplace_back([&] {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(10s);
        client.set_read_timeout(10s);
        ready.arrive_and_wait();
        auto res = client.Get(kHealthPath);
        if (res && res->status == 200) ok.fetch_add(1);
      });
    }
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    for (auto& client : clients) client.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    slowest = std::max(slowest, seconds);
    answered = ok.load();
  }
  state.counters["answered"] = answered;
  state.counters["slowest_ms"] = slowest * 1000;
}

void Concurrency(benchmark::internal::Benchmark* b) {
  b->ArgName("clients")->Arg(1)->Arg(16)->Arg(64)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace http_bench

// 256 terminals reconnecting at once: every connection accepted and answered.
static void BM_HttpConnectBurstBackend(benchmark::State& state) {
  RunningBackend backend;
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  http_bench::MeasureConnectBurst(state, backend.port());
}
BENCHMARK(BM_HttpConnectBurstBackend)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

namespace http_bench {

// A terminal's requests at its own pace (GET /health on one kept-alive connection every 10 ms, 300 of
// them) while slow_clients connections of another address (127.0.0.2) send their request bodies a
// byte a second: p50_us and p99_us of the terminal's answers. With 0 slow clients it is the floor.
void MeasureTerminalBesideSlowBodies(benchmark::State& state, int port, std::size_t slow_clients) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> latencies_us;
  std::size_t refused_or_late = 0;
  for (auto _ : state) {
    const std::string head =
        "POST /api/v1/auth/pin-login HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n";
    std::unique_ptr<testing::SlowBodyClients> slow;
    std::thread trickle;
    if (slow_clients > 0) {
      slow = std::make_unique<testing::SlowBodyClients>(port, slow_clients, "127.0.0.2", head);
      trickle = std::thread([&] { slow->Run(1s, 10s); });
      std::this_thread::sleep_for(500ms);  // every head is in
    }
    httplib::Client terminal("127.0.0.1", port);
    terminal.set_keep_alive(true);
    terminal.set_read_timeout(5, 0);
    const auto start = Clock::now();
    for (int i = 0; i < 300; ++i) {
      const auto sent = Clock::now();
      auto res = terminal.Get(kHealthPath);
      const auto took = Clock::now() - sent;
      if (!res || res->status != 200) ++refused_or_late;
      latencies_us.push_back(std::chrono::duration<double, std::micro>(took).count());
      std::this_thread::sleep_until(sent + 10ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (trickle.joinable()) trickle.join();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) { return latencies_us[static_cast<std::size_t>(q * (latencies_us.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["failed"] = static_cast<double>(refused_or_late);
}

}  // namespace http_bench

// A terminal's latency while one address trickles 2,000 request bodies, against the same terminal on
// an idle server (slow_clients 0): the ratio of the two p99_us is what the trickle costs it.
static void BM_HttpTerminalBesideSlowBodies(benchmark::State& state) {
  testing::RaiseDescriptorLimit();  // before the server sizes its connection room
  RunningBackend backend;
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  http_bench::MeasureTerminalBesideSlowBodies(state, backend.port(), static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_HttpTerminalBesideSlowBodies)
    ->ArgName("slow_clients")
    ->Arg(0)
    ->Arg(2000)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

namespace http_bench {

// Tables of the dining room seeded for the order writes: each write opens an order on a table of its
// own (a table holds one open order).
constexpr int kOrderTables = 400;

std::string OrderWriteSeed() {
  std::string sql = std::string(testkit::kDiningSeedSQL) + testkit::GrantSQL({"pos.floor.view", "pos.order.create"}) +
                    ";INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
                    "VALUES ";
  for (int i = 0; i < kOrderTables; ++i) {
    sql += fmt::format("{}('tab-w-{}', 'rest-1', 'sec-1', 'W{}', 4, 1, 't', 't')", i == 0 ? "" : ",", i, i);
  }
  return sql + ";";
}

// The p99 of the idle row (no slow bodies) of this run, the floor of the loaded row's ratios.
struct TerminalFloor {
  double health_p99_us = 0;
  double order_p99_us = 0;
};
TerminalFloor& IdleTerminalFloor() {
  static TerminalFloor floor;
  return floor;
}

// The terminal's p99s and failures as counters. The row that sets the floor (the terminal alone)
// keeps its p99s in floor; every other row gets its ratio to them (health_p99_x, order_p99_x).
void ReportTerminal(benchmark::State& state, std::vector<double>& health_us, std::vector<double>& order_us,
                    std::size_t failed, const std::string& first_failure, TerminalFloor& floor, bool sets_floor) {
  if (failed > 0) std::fprintf(stderr, "%zu terminal requests failed, first: %s\n", failed, first_failure.c_str());
  const double health_p99 = Percentile(health_us, 0.99);
  const double order_p99 = Percentile(order_us, 0.99);
  state.counters["health_p99_us"] = health_p99;
  state.counters["order_p99_us"] = order_p99;
  state.counters["failed"] = static_cast<double>(failed);
  if (sets_floor) {
    floor = {health_p99, order_p99};
    return;
  }
  if (floor.health_p99_us > 0) state.counters["health_p99_x"] = health_p99 / floor.health_p99_us;
  if (floor.order_p99_us > 0) state.counters["order_p99_x"] = order_p99 / floor.order_p99_us;
}

// A terminal at its own pace (every 10 ms on one kept-alive connection, 150 GET /health and 150 order
// writes, POST /api/v1/orders of the logged-in operator on a table of its own, in turn) while
// per_address connections from each of 127.0.0.2 and 127.0.0.3 send a head with Content-Length:
// 100000 and then a body byte a second, each opened again as soon as the server closes it. Counters:
// health_p99_us and order_p99_us, failed (answers other than 200 and 201, or none), and on the loaded
// row health_p99_x and order_p99_x, its p99 over the idle row's of the same run.
void MeasureTerminalBesideTwoAddresses(benchmark::State& state, RunningBackend& backend, std::size_t per_address) {
  using Clock = std::chrono::steady_clock;
  const int port = backend.port();
  std::vector<double> health_us;
  std::vector<double> order_us;
  std::size_t failed = 0;
  std::size_t reopened = 0;
  std::string first_failure;
  int table = 0;
  for (auto _ : state) {
    const std::string head =
        "POST /api/v1/auth/pin-login HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n";
    std::vector<std::unique_ptr<testing::SlowBodyClients>> slow;
    std::vector<std::thread> trickles;
    if (per_address > 0) {
      for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        slow.push_back(std::make_unique<testing::SlowBodyClients>(port, per_address, from, head));
      }
      for (auto& group : slow) trickles.emplace_back([&group] { group->Run(1s, 8s, /*reopen=*/true); });
      std::this_thread::sleep_for(500ms);  // every head is in
    }
    httplib::Client terminal("127.0.0.1", port);
    terminal.set_keep_alive(true);
    terminal.set_read_timeout(10, 0);
    const auto start = Clock::now();
    for (int i = 0; i < 300; ++i) {
      const bool order = i % 2 == 1;
      const auto sent = Clock::now();
      auto res = order ? terminal.Post("/api/v1/orders", backend.OperatorHeaders(),
                                       fmt::format(R"({{"table_id":"tab-w-{}","guest_count":2}})", table++ % kOrderTables),
                                       "application/json")
                       : terminal.Get(kHealthPath);
      const auto took = Clock::now() - sent;
      if (!res || res->status != (order ? 201 : 200)) {
        if (failed++ == 0) first_failure = res ? std::to_string(res->status) + " " + res->body.substr(0, 200) : httplib::to_string(res.error());
      }
      (order ? order_us : health_us).push_back(std::chrono::duration<double, std::micro>(took).count());
      std::this_thread::sleep_until(sent + 10ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    for (std::thread& t : trickles) t.join();
    for (auto& group : slow) reopened += group->reopened();
  }
  ReportTerminal(state, health_us, order_us, failed, first_failure, IdleTerminalFloor(), per_address == 0);
  if (per_address != 0) state.counters["slow_reopened"] = static_cast<double>(reopened);
}

}  // namespace http_bench

// A terminal's /health and order writes while two addresses (a device with a second IP alias) keep
// 600 slow bodies each open, against the same terminal on an idle server (per_address 0, run first):
// health_p99_x and order_p99_x are what the slow bodies cost it. Goal: both within 3.
static void BM_HttpTerminalBesideSlowBodiesFromTwoAddresses(benchmark::State& state) {
  testing::RaiseDescriptorLimit();  // before the server sizes its connection room
  RunningBackend backend(true, http_bench::OrderWriteSeed());
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  http_bench::MeasureTerminalBesideTwoAddresses(state, backend, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_HttpTerminalBesideSlowBodiesFromTwoAddresses)
    ->ArgName("per_address")
    ->Arg(0)
    ->Arg(600)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

namespace http_bench {

// What a misbehaving device does beside the terminal, started before it and stopped after it.
enum class Device : int {
  kNone = 0,         // the floor: the terminal alone
  kNonReading = 1,   // 256 connections from each of 127.0.0.2 and .3 pipelining GET /health, never reading
  kUnfinished = 2,   // 6,000 connections of 127.0.0.2 with a body that never finishes, reopened when closed
  kBigBodies = 3,    // 50 connections of 127.0.0.2 sending 4 MiB bodies to POST /api/v1/orders without
                     // any device, session or login header, for 6 s
};

// Connections that keep sending pipelined requests without reading any answer, until stopped.
class NonReadingDevice {
 public:
  NonReadingDevice(int port, std::size_t per_address) {
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
      for (std::size_t i = 0; i < per_address; ++i) {
        const int fd = testing::DialLoopbackFrom(port, from);
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        fds_.push_back(fd);
      }
    }
    thread_ = std::thread([this] {
      std::string batch;
      while (batch.size() < (16u << 10)) batch += "GET /health HTTP/1.1\r\nHost: node\r\n\r\n";
      while (!stop_.load()) {
        bool sent = false;
        for (int fd : fds_) sent |= ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) > 0;
        if (!sent) std::this_thread::sleep_for(20ms);  // every send buffer is full
      }
    });
  }
  ~NonReadingDevice() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The big-body device's request head for a body of the given length: POST /api/v1/orders without any
// device, session or login header.
std::string BigBodyHead(std::size_t length) {
  return "POST /api/v1/orders HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// Connections sending 4 MiB bodies one after the other, reading each answer, until stopped.
class BigBodyDevice {
 public:
  BigBodyDevice(int port, int connections, std::chrono::milliseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    // One body for every connection: the device's own memory stays out of the server's figures.
    body_ = std::string(4u << 20, 'x');
    for (int i = 0; i < connections; ++i) {
      threads_.emplace_back([this, port, until] {
        const std::string& body = body_;
        const std::string head = BigBodyHead(body.size());
        while (std::chrono::steady_clock::now() < until) {
          const int fd = testing::DialLoopbackFrom(port, "127.0.0.2");
          if (fd < 0) continue;
          if (testing::SendAll(fd, head) && testing::SendAll(fd, body)) {
            ++sent_;
            (void)testing::ReadAnswer(fd, 10s);
          }
          ::close(fd);
        }
      });
    }
  }
  ~BigBodyDevice() { Join(); }
  void Join() {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::size_t sent() const { return sent_.load(); }

 private:
  std::string body_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> sent_{0};
};

// What the server spends on big bodies: `bodies` connections of 127.0.0.2, one after the other, each
// sending the big-body device's request with a 4 MiB body and reading its answer. Returns the
// process's CPU seconds per body less the sending thread's own; the bodies that got no answer are
// added to unanswered.
double ServerCPUPerBigBody(int port, int bodies, int& unanswered) {
  const std::string body(4u << 20, 'x');
  const std::string head = BigBodyHead(body.size());
  const double process_start = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double own_start = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < bodies; ++i) {
    const int fd = testing::DialLoopbackFrom(port, "127.0.0.2");
    if (fd < 0 || !testing::SendAll(fd, head) || !testing::SendAll(fd, body) || testing::ReadAnswer(fd, 10s).empty()) {
      ++unanswered;
    }
    if (fd >= 0) ::close(fd);
  }
  const double own = CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - own_start;
  return std::max(CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_start - own, 0.0) / bodies;
}

TerminalFloor& IdleDeviceFloor() {
  static TerminalFloor floor;
  return floor;
}

// A terminal at its own pace on 127.0.0.1 (every 10 ms on one kept-alive connection, 150 GET /health
// and 150 order writes in turn, as in MeasureTerminalBesideTwoAddresses) beside the device. Counters:
// health_p99_us, order_p99_us, failed (answers other than 200 and 201, or none within 10 s),
// cpu_s_per_s (CPU seconds of the whole process, device included, per second of the terminal's run),
// beside a device health_p99_x and order_p99_x, its p99 over the terminal's alone in the same run.
// Beside the big bodies also: rss_start_mb, rss_peak_mb (sampled every 20 ms during the burst),
// rss_after_mb (10 s after it ended) and their differences from the start.
void MeasureTerminalBesideDevice(benchmark::State& state, RunningBackend& backend, Device device) {
  using Clock = std::chrono::steady_clock;
  const int port = backend.port();
  std::vector<double> health_us;
  std::vector<double> order_us;
  std::size_t failed = 0;
  std::string first_failure;
  double rss_start = 0;
  double rss_peak = 0;
  double rss_after = 0;
  std::size_t big_sent = 0;
  double cpu_per_s = 0;
  int table = 0;  // a back-end of its own per row: its tables are free
  for (auto _ : state) {
    std::unique_ptr<NonReadingDevice> non_reading;
    std::unique_ptr<testing::SlowBodyClients> unfinished;
    std::unique_ptr<BigBodyDevice> big;
    std::thread unfinished_run;
    std::atomic<bool> sampling{true};
    std::thread sampler;
    switch (device) {
      case Device::kNone:
        break;
      case Device::kNonReading:
        non_reading = std::make_unique<NonReadingDevice>(port, 256);
        std::this_thread::sleep_for(1s);  // the answers have filled the send buffers
        break;
      case Device::kUnfinished:
        unfinished = std::make_unique<testing::SlowBodyClients>(
            port, 6000, "127.0.0.2",
            "POST /api/v1/orders HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
            "Content-Length: 100000\r\n\r\n");
        unfinished_run = std::thread([&] { unfinished->Run(1s, 8s, /*reopen=*/true); });
        std::this_thread::sleep_for(500ms);
        break;
      case Device::kBigBodies:
        rss_start = testing::ResidentMiB();
        rss_peak = rss_start;
        sampler = std::thread([&] {
          while (sampling.load()) {
            rss_peak = std::max(rss_peak, testing::ResidentMiB());
            std::this_thread::sleep_for(20ms);
          }
        });
        big = std::make_unique<BigBodyDevice>(port, 50, 6s);
        break;
    }
    httplib::Client terminal("127.0.0.1", port);
    terminal.set_keep_alive(true);
    terminal.set_read_timeout(10, 0);
    const auto start = Clock::now();
    const double cpu_start = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < 300; ++i) {
      const bool order = i % 2 == 1;
      const auto sent = Clock::now();
      auto res = order ? terminal.Post("/api/v1/orders", backend.OperatorHeaders(),
                                       fmt::format(R"({{"table_id":"tab-w-{}","guest_count":2}})", table++ % kOrderTables),
                                       "application/json")
                       : terminal.Get(kHealthPath);
      const auto took = Clock::now() - sent;
      if (!res || res->status != (order ? 201 : 200)) {
        if (failed++ == 0) first_failure = res ? std::to_string(res->status) + " " + res->body.substr(0, 200) : httplib::to_string(res.error());
      }
      (order ? order_us : health_us).push_back(std::chrono::duration<double, std::micro>(took).count());
      std::this_thread::sleep_until(sent + 10ms);
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu_per_s = (CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start) / wall;
    state.SetIterationTime(wall);
    if (unfinished_run.joinable()) unfinished_run.join();
    if (big) {
      big->Join();
      big_sent += big->sent();
      sampling = false;
      sampler.join();
      std::this_thread::sleep_for(10s);
      rss_after = testing::ResidentMiB();
    }
  }
  ReportTerminal(state, health_us, order_us, failed, first_failure, IdleDeviceFloor(), device == Device::kNone);
  state.counters["cpu_s_per_s"] = cpu_per_s;
  if (device == Device::kBigBodies) {
    state.counters["bodies_sent"] = static_cast<double>(big_sent);
    state.counters["rss_start_mb"] = rss_start;
    state.counters["rss_peak_mb"] = rss_peak;
    state.counters["rss_after_mb"] = rss_after;
    state.counters["rss_peak_over_start_mb"] = rss_peak - rss_start;
    state.counters["rss_after_over_start_mb"] = rss_after - rss_start;
  }
}

}  // namespace http_bench

// A terminal's /health and order writes beside a misbehaving device (device 0: alone, run first, the
// floor), against one back-end per row: health_p99_x and order_p99_x are what the device costs it,
// and failed must stay 0. Goals: beside the non-reading connections (1) and the unfinished requests
// (2) every request answered; beside the body burst (3) rss_peak_over_start_mb within 384 and
// rss_after_over_start_mb within 64.
static void BM_HttpTerminalBesideDevice(benchmark::State& state) {
  testing::RaiseDescriptorLimit();  // before the server sizes its connection room
  RunningBackend backend(true, http_bench::OrderWriteSeed());
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  http_bench::MeasureTerminalBesideDevice(state, backend, static_cast<http_bench::Device>(state.range(0)));
}
BENCHMARK(BM_HttpTerminalBesideDevice)
    ->ArgName("device")
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

namespace http_bench {

// Threads that keep every core busy while they run, as the other programs of a loaded machine do.
class MachineLoad {
 public:
  explicit MachineLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) {
          for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
          benchmark::DoNotOptimize(x);
        }
      });
    }
  }
  ~MachineLoad() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  MachineLoad(const MachineLoad&) = delete;
  MachineLoad& operator=(const MachineLoad&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// GET /health from 64 kept-alive clients against the back-end and, in turn round by round, against
// the single-lock baseline (the bare server answering the back-end's /health under one lock shared
// by every request), both beside the machine's load: with loaded, one busy thread per core more.
// Counters: rps of each, health_rps_x (the back-end's over the baseline's, the same run, the same
// load) and the p99s. A request path that waits on locks other requests hold falls behind the
// baseline as the load grows: compare health_rps_x of the loaded row with the idle one's.
void MeasureHealthBesideLoad(benchmark::State& state, bool loaded) {
  constexpr int kClients = 64;
  const BackendAnswerSet& set = BackendAnswers();
  const int want_status = WantedStatus(state, set, kHealthPath);
  if (want_status == 0) return;
  std::mutex shared;
  BareServer baseline(set.answers, &shared);
  RunningBackend backend;
  if (!backend.error().empty() || baseline.port() <= 0) {
    state.SkipWithError(backend.error().empty() ? "baseline bind failed" : backend.error().c_str());
    return;
  }
  LoadClients backend_clients(backend.port(), kClients);
  LoadClients baseline_clients(baseline.port(), kClients);
  if (backend_clients.WarmUp(HealthRequest(), {}, want_status) + baseline_clients.WarmUp(HealthRequest(), {}, want_status) > 0) {
    state.SkipWithError("warm-up of /health failed");
    return;
  }
  std::unique_ptr<MachineLoad> load;
  if (loaded) load = std::make_unique<MachineLoad>(std::max(1u, std::thread::hardware_concurrency()));
  const int per_client = std::max(kRequestsPerRound / kClients, 50);
  std::vector<double> backend_us;
  std::vector<double> baseline_us;
  double backend_s = 0;
  double baseline_s = 0;
  int failures = 0;
  double cpu_s = 0;  // not reported: the load's threads count in it
  for (auto _ : state) {
    baseline_s += baseline_clients.Round(HealthRequest(), {}, per_client, want_status, baseline_us, failures, cpu_s);
    const double round = backend_clients.Round(HealthRequest(), {}, per_client, want_status, backend_us, failures, cpu_s);
    backend_s += round;
    state.SetIterationTime(round);
  }
  load.reset();
  if (failures > 0) {
    state.SkipWithError((std::to_string(failures) + " requests of /health failed, first: " + backend_clients.Failure() +
                         baseline_clients.Failure())
                            .c_str());
    return;
  }
  const double backend_rps = backend_s > 0 ? static_cast<double>(backend_us.size()) / backend_s : 0;
  const double baseline_rps = baseline_s > 0 ? static_cast<double>(baseline_us.size()) / baseline_s : 0;
  state.counters["rps"] = backend_rps;
  state.counters["baseline_rps"] = baseline_rps;
  state.counters["health_rps_x"] = baseline_rps > 0 ? backend_rps / baseline_rps : 0;
  state.counters["p99_us"] = Percentile(backend_us, 0.99);
  state.counters["baseline_p99_us"] = Percentile(baseline_us, 0.99);
}

}  // namespace http_bench

// /health beside a loaded machine (loaded 1) and an idle one (loaded 0), each as a ratio to the
// single-lock baseline of the same row: health_rps_x of the loaded row should not fall below the
// idle row's.
static void BM_HttpHealthBesideLoad(benchmark::State& state) {
  http_bench::MeasureHealthBesideLoad(state, state.range(0) != 0);
}
BENCHMARK(BM_HttpHealthBesideLoad)
    ->ArgName("loaded")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(6)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// CPU per 4 MiB body (ServerCPUPerBigBody), 100 bodies after 10 that warm the server up. Counters:
// server_cpu_ms_per_body and unanswered (must stay 0). allocator_bench.cpp compares it across
// allocator settings.
static void BM_HttpBigBody(benchmark::State& state) {
  RunningBackend backend;
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  int unanswered = 0;
  double per_body = 0;
  for (auto _ : state) {
    (void)http_bench::ServerCPUPerBigBody(backend.port(), 10, unanswered);
    per_body = http_bench::ServerCPUPerBigBody(backend.port(), 100, unanswered);
  }
  state.counters["server_cpu_ms_per_body"] = per_body * 1e3;
  state.counters["unanswered"] = unanswered;
}
BENCHMARK(BM_HttpBigBody)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Against the HTTP library's own server, in the same run ---------------------------------------

namespace http_bench {

// What one pipelining run gave: answers a second, the longest any client waited for an answer, and
// the clients that got no answer within 10 s.
struct PipelineRun {
  double rps = 0;
  double slowest_s = 0;
  int starved = 0;
};

// Each of `clients` connections (each from an address of its own) keeps `in_flight` GETs of the path
// pipelined and reads every answer as it comes, sending one more for each, until it has
// `per_client` answers.
PipelineRun RunPipelining(int port, const std::string& path, int clients, int in_flight, int per_client) {
  std::vector<std::thread> threads;
  std::vector<double> slowest(static_cast<std::size_t>(clients), 0);
  std::atomic<int> starved{0};
  std::atomic<std::int64_t> answered{0};
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::latch go(1);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = testing::DialLoopbackFrom(port, fmt::format("127.0.4.{}", c + 1));
      if (fd < 0) {
        ++starved;
        return;
      }
      go.wait();
      std::string batch;
      for (int i = 0; i < in_flight; ++i) batch += request;
      (void)testing::SendAll(fd, batch);
      int sent = in_flight;
      int got = 0;
      std::string buffer;
      char buf[65536];
      auto last = std::chrono::steady_clock::now();
      while (got < per_client) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) {
          ++starved;
          break;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        buffer.append(buf, static_cast<std::size_t>(n));
        std::string more;
        // Whole answers: a head, then its Content-Length of body.
        std::size_t at = 0;
        while (true) {
          const std::size_t end = buffer.find("\r\n\r\n", at);
          if (end == std::string::npos) break;
          const std::size_t length_at = buffer.find("Content-Length: ", at);
          std::size_t length = 0;
          if (length_at != std::string::npos && length_at < end) length = std::stoul(buffer.substr(length_at + 16, 12));
          if (buffer.size() < end + 4 + length) break;
          at = end + 4 + length;
          ++got;
          const auto now = std::chrono::steady_clock::now();
          slowest[static_cast<std::size_t>(c)] =
              std::max(slowest[static_cast<std::size_t>(c)], std::chrono::duration<double>(now - last).count());
          last = now;
          if (sent < per_client) {
            more += request;
            ++sent;
          }
        }
        buffer.erase(0, at);
        if (!more.empty()) (void)testing::SendAll(fd, more);
      }
      answered += got;
      ::close(fd);
    });
  }
  const auto started = std::chrono::steady_clock::now();
  go.count_down();
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  PipelineRun run;
  run.rps = seconds > 0 ? static_cast<double>(answered.load()) / seconds : 0;
  run.slowest_s = *std::max_element(slowest.begin(), slowest.end());
  run.starved = starved.load();
  return run;
}

// Rounds alternate between the back-end and the bare server, so both meet the same machine.
void MeasurePipelining(benchmark::State& state) {
  // The answers come from a runtime of their own, before the measured one starts.
  const BackendAnswerSet& set = BackendAnswers();
  if (WantedStatus(state, set, kHealthPath) == 0) return;
  RunningBackend backend;
  BareServer bare(set.answers);
  if (!backend.error().empty() || bare.port() <= 0) {
    state.SkipWithError(backend.error().empty() ? "bare server bind failed" : backend.error().c_str());
    return;
  }
  constexpr int kClients = 20;
  constexpr int kInFlight = 100;
  constexpr int kPerClient = 3000;
  double backend_s = 0, bare_s = 0, backend_n = 0, bare_n = 0, slowest = 0, bare_slowest = 0;
  int starved = 0;
  for (auto _ : state) {
    const PipelineRun ours = RunPipelining(backend.port(), kHealthPath, kClients, kInFlight, kPerClient);
    const PipelineRun theirs = RunPipelining(bare.port(), kHealthPath, kClients, kInFlight, kPerClient);
    backend_n += ours.rps;
    bare_n += theirs.rps;
    backend_s += 1;
    bare_s += 1;
    slowest = std::max(slowest, ours.slowest_s);
    bare_slowest = std::max(bare_slowest, theirs.slowest_s);
    starved += ours.starved;
    state.SetIterationTime(kClients * kPerClient / std::max(ours.rps, 1.0));
  }
  state.counters["rps"] = backend_n / backend_s;
  state.counters["bare_rps"] = bare_n / bare_s;
  state.counters["rps_x"] = bare_n > 0 ? backend_n / bare_n : 0;
  state.counters["slowest_answer_ms"] = slowest * 1000;
  state.counters["bare_slowest_answer_ms"] = bare_slowest * 1000;
  state.counters["starved"] = starved;
}

// GET /health from `clients` kept-alive connections, rounds alternating between the back-end and the
// bare server: rps of each and health_rps_x, the back-end's over the bare server's.
void MeasureHealthAgainstBare(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const BackendAnswerSet& set = BackendAnswers();
  const int want_status = WantedStatus(state, set, kHealthPath);
  if (want_status == 0) return;
  RunningBackend backend;
  BareServer bare(set.answers);
  if (!backend.error().empty() || bare.port() <= 0) {
    state.SkipWithError(backend.error().empty() ? "bare server bind failed" : backend.error().c_str());
    return;
  }
  const Request request = HealthRequest();
  LoadClients ours(backend.port(), clients);
  LoadClients theirs(bare.port(), clients);
  if (ours.WarmUp(request, {}, want_status) + theirs.WarmUp(request, {}, want_status) > 0) {
    state.SkipWithError(("warm-up failed: " + ours.Failure() + theirs.Failure()).c_str());
    return;
  }
  const int per_client = std::max(kRequestsPerRound / clients, 50);
  std::vector<double> ours_us, theirs_us;
  double ours_s = 0, theirs_s = 0, cpu = 0;
  int failures = 0;
  for (auto _ : state) {
    const std::size_t before = ours_us.size();
    const double round = ours.Round(request, {}, per_client, want_status, ours_us, failures, cpu);
    ours_s += round;
    state.SetIterationTime(round);
    theirs_s += theirs.Round(request, {}, per_client, want_status, theirs_us, failures, cpu);
    (void)before;
  }
  if (failures > 0) {
    state.SkipWithError((std::to_string(failures) + " requests failed, first: " + ours.Failure() + theirs.Failure()).c_str());
    return;
  }
  const double ours_rps = ours_s > 0 ? static_cast<double>(ours_us.size()) / ours_s : 0;
  const double theirs_rps = theirs_s > 0 ? static_cast<double>(theirs_us.size()) / theirs_s : 0;
  state.counters["rps"] = ours_rps;
  state.counters["bare_rps"] = theirs_rps;
  state.counters["health_rps_x"] = theirs_rps > 0 ? ours_rps / theirs_rps : 0;
  state.counters["p99_us"] = Percentile(ours_us, 0.99);
  state.counters["bare_p99_us"] = Percentile(theirs_us, 0.99);
}

// CPU per 4 MiB body coming one at a time on each of 4 connections of 127.0.0.2 (each sends its next
// body once its last is answered): the process's CPU seconds per body less the senders' own.
double ServerCPUPerBigBodyOnFour(int port, int bodies, int& unanswered) {
  constexpr int kConnections = 4;
  const std::string body(4u << 20, 'x');
  const std::string head = BigBodyHead(body.size());
  std::atomic<int> failed{0};
  std::vector<double> own(kConnections, 0);
  const double process_start = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  std::vector<std::thread> senders;
  for (int c = 0; c < kConnections; ++c) {
    senders.emplace_back([&, c] {
      const double start = CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
      for (int i = c; i < bodies; i += kConnections) {
        const int fd = testing::DialLoopbackFrom(port, "127.0.0.2");
        if (fd < 0 || !testing::SendAll(fd, head) || !testing::SendAll(fd, body) ||
            testing::ReadAnswer(fd, 10s).empty()) {
          ++failed;
        }
        if (fd >= 0) ::close(fd);
      }
      own[static_cast<std::size_t>(c)] = CPUSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    });
  }
  for (std::thread& t : senders) t.join();
  double rest = CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
  for (const double o : own) rest -= o;
  unanswered += failed.load();
  return std::max(rest, 0.0) / bodies;
}

}  // namespace http_bench

// Honest pipelining: 20 clients each keeping 100 GET /health in flight and reading every answer at
// once, against the HTTP library's own server in the same run. Counters: rps, bare_rps, rps_x (goal:
// at least the library's own), slowest_answer_ms (goal: under 1,000), starved (must stay 0).
static void BM_HttpPipelining(benchmark::State& state) { http_bench::MeasurePipelining(state); }
BENCHMARK(BM_HttpPipelining)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// GET /health over 64 kept-alive connections against the HTTP library's own server in the same run:
// health_rps_x.
static void BM_HttpHealthAgainstBare(benchmark::State& state) { http_bench::MeasureHealthAgainstBare(state); }
BENCHMARK(BM_HttpHealthAgainstBare)->ArgName("clients")->Arg(64)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// CPU per 4 MiB body coming one at a time on 4 connections, 100 bodies after 12 that warm the server
// up: server_cpu_ms_per_body and unanswered. allocator_bench.cpp compares it across allocator
// settings (goal: at most 1.15 of the same binary with a 16 MiB threshold and no trim).
static void BM_HttpBigBodyOnFour(benchmark::State& state) {
  RunningBackend backend;
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  int unanswered = 0;
  (void)http_bench::ServerCPUPerBigBodyOnFour(backend.port(), 12, unanswered);
  unanswered = 0;
  double per_body = 0;
  for (auto _ : state) per_body = http_bench::ServerCPUPerBigBodyOnFour(backend.port(), 100, unanswered);
  state.counters["server_cpu_ms_per_body"] = per_body * 1000;
  state.counters["unanswered"] = unanswered;
}
BENCHMARK(BM_HttpBigBodyOnFour)->Iterations(1)->Unit(benchmark::kMillisecond);

// Rows to compare: Bare against Backend, request by request, is the back-end's own cost.
static void BM_HttpHealthBare(benchmark::State& state) { http_bench::MeasureBare(state, http_bench::HealthRequest()); }
BENCHMARK(BM_HttpHealthBare)->Apply(http_bench::Concurrency);

static void BM_HttpHealthBackend(benchmark::State& state) {
  http_bench::MeasureBackend(state, http_bench::HealthRequest());
}
BENCHMARK(BM_HttpHealthBackend)->Apply(http_bench::Concurrency);

static void BM_HttpRoutedBare(benchmark::State& state) { http_bench::MeasureBare(state, http_bench::RoutedRequest()); }
BENCHMARK(BM_HttpRoutedBare)->Apply(http_bench::Concurrency);

static void BM_HttpRoutedBackend(benchmark::State& state) {
  http_bench::MeasureBackend(state, http_bench::RoutedRequest());
}
BENCHMARK(BM_HttpRoutedBackend)->Apply(http_bench::Concurrency);

static void BM_HttpFloorPlansBare(benchmark::State& state) {
  http_bench::MeasureBare(state, http_bench::FloorPlansRequest());
}
BENCHMARK(BM_HttpFloorPlansBare)->Apply(http_bench::Concurrency);

static void BM_HttpFloorPlansBackend(benchmark::State& state) {
  http_bench::MeasureBackend(state, http_bench::FloorPlansRequest());
}
BENCHMARK(BM_HttpFloorPlansBackend)->Apply(http_bench::Concurrency);

static void BM_HttpNotificationWriteBare(benchmark::State& state) {
  http_bench::MeasureBare(state, http_bench::NotificationRequest());
}
BENCHMARK(BM_HttpNotificationWriteBare)->Apply(http_bench::Concurrency);

static void BM_HttpNotificationWriteBackend(benchmark::State& state) {
  http_bench::MeasureBackend(state, http_bench::NotificationRequest());
}
BENCHMARK(BM_HttpNotificationWriteBackend)->Apply(http_bench::Concurrency);

}  // namespace norva::bench
