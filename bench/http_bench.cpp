// HTTP throughput and latency of the running back-end under concurrent keep-alive clients, side by
// side with a bare HTTP-library server whose handler answers the same bodies directly: the ratio of
// the two is what the back-end's own stack (listener, telemetry, router, middleware, request log) adds.
//
// Two requests: GET /health, and GET /api/v1/orders/{id}, a routed operation with a path parameter
// that answers 501 with the JSON error envelope (it needs no database session). Each round, N client
// threads, each with its own kept-alive connection, send their share of the requests; the round's
// wall time is the iteration time. Counters: rps (requests per second over all rounds), p50_us and
// p99_us (per-request latency seen by the clients).
//
// The bare server comes twice: with the library's default socket settings, as the back-end's
// listener uses them (Nagle's algorithm on), and with TCP_NODELAY. With Nagle on, a kept-alive
// answer written in two parts waits for the client's delayed acknowledgement (about 40 ms on Linux),
// which hides everything else; compare the back-end with the bare server that has the same settings.
//
// The runtime writes one log record per API request to stdout and its log file; stdout goes to
// /dev/null while it runs so the benchmark table stays readable (the log file is still written).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "backend/edgeruntime/runtime.h"
#include "bench/quiet_stdout.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace http_bench {

using namespace std::chrono_literals;

constexpr const char* kHealthPath = "/health";
constexpr const char* kRoutedPath = "/api/v1/orders/order-1";
// Requests per round, shared among the clients, and rounds per benchmark. A client stops early when
// the round has lasted kRoundBudget, so a slow server still gives a short benchmark.
constexpr int kRequestsPerRound = 2000;
constexpr int kRounds = 4;
constexpr auto kRoundBudget = 500ms;

// The back-end runtime on 127.0.0.1:0 over a fresh data folder.
class RunningBackend {
 public:
  RunningBackend() {
    const std::string data = (dir_.path() / "data").string();
    const std::string config = dir_.File("config.json");
    testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_SQLITE_PATH": ")" + data +
                                   R"(/pos-edge.db", "POS_SQLITE_BACKUP_DIR": ")" + data + R"(/backups"})");
    auto rt = edgeruntime::Runtime::Start(&ctx_, edgeruntime::Options{config, 2s, nullptr});
    if (!rt) {
      error_ = "runtime start: " + rt.error().message();
      return;
    }
    rt_ = *rt;
    const std::string addr = rt_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  ~RunningBackend() {
    if (rt_) {
      rt_->Stop();
      (void)rt_->Wait();
    }
  }
  RunningBackend(const RunningBackend&) = delete;
  RunningBackend& operator=(const RunningBackend&) = delete;

  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  QuietStdout quiet_;
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::shared_ptr<edgeruntime::Runtime> rt_;
  int port_ = 0;
  std::string error_;
};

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
    RunningBackend backend;
    if (!backend.error().empty()) {
      out.error = backend.error();
      return out;
    }
    httplib::Client client("127.0.0.1", backend.port());
    for (const char* path : {kHealthPath, kRoutedPath}) {
      auto res = client.Get(path);
      if (!res) {
        out.answers.clear();
        out.error = std::string("GET ") + path + " failed";
        return out;
      }
      out.answers.emplace_back(path, CannedAnswer{res->status, res->get_header_value("Content-Type"),
                                                  res->get_header_value("X-Error-Code"), res->body});
    }
    return out;
  }();
  return set;
}

// A plain HTTP-library server on 127.0.0.1 answering canned bodies, with the keep-alive settings of
// the back-end's listener and enough threads for this load (every connection holds a thread). Like
// that listener it leaves Nagle's algorithm on unless no_delay is asked for.
class BareServer {
 public:
  BareServer(const std::vector<std::pair<std::string, CannedAnswer>>& answers, bool no_delay) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_tcp_nodelay(no_delay);
    server_.set_keep_alive_timeout(std::numeric_limits<int>::max() / 2);
    server_.set_keep_alive_max_count(std::numeric_limits<int>::max());
    for (const auto& [path, answer] : answers) {
      server_.Get(path, [answer](const httplib::Request&, httplib::Response& res) {
        res.status = answer.status;
        if (!answer.error_code.empty()) res.set_header("X-Error-Code", answer.error_code);
        res.set_content(answer.body, answer.content_type.c_str());
      });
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

// N client threads, each with one kept-alive connection, sending GETs of one path.
class LoadClients {
 public:
  LoadClients(int port, int count) {
    for (int i = 0; i < count; ++i) {
      auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
      client->set_keep_alive(true);
      client->set_read_timeout(10s);
      clients_.push_back(std::move(client));
    }
  }

  // One round: every client sends per_client requests, or fewer when the round outlasts its budget.
  // Returns the round's wall time in seconds; each request's latency is appended in microseconds.
  // Answers without the expected status count as failures.
  double Round(const std::string& path, int per_client, int want_status, std::vector<double>& latencies_us,
               int& failures) {
    const std::size_t n = clients_.size();
    std::vector<std::vector<double>> per_thread(n);
    std::atomic<int> failed{0};
    std::latch ready(static_cast<std::ptrdiff_t>(n));
    std::latch go(1);
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        httplib::Client& client = *clients_[i];
        std::vector<double>& mine = per_thread[i];
        mine.reserve(static_cast<std::size_t>(per_client));
        ready.count_down();
        go.wait();
        const auto deadline = std::chrono::steady_clock::now() + kRoundBudget;
        for (int r = 0; r < per_client; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          if (t0 >= deadline) break;
          auto res = client.Get(path);
          const auto t1 = std::chrono::steady_clock::now();
          if (!res || res->status != want_status) ++failed;
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
      });
    }
    ready.wait();
    const auto started = std::chrono::steady_clock::now();
    go.count_down();
    for (std::thread& t : threads) t.join();
    const auto ended = std::chrono::steady_clock::now();
    for (const auto& v : per_thread) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
    failures += failed.load();
    return std::chrono::duration<double>(ended - started).count();
  }

 private:
  std::vector<std::unique_ptr<httplib::Client>> clients_;
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

// Runs the rounds against a server on the port and reports rps, p50_us and p99_us.
void MeasureLoad(benchmark::State& state, int port, const std::string& path, int want_status) {
  const int clients = static_cast<int>(state.range(0));
  const int per_client = std::max(kRequestsPerRound / clients, 50);
  LoadClients load(port, clients);
  // One warm-up request per connection opens it before the first round.
  {
    std::vector<double> ignored;
    int failures = 0;
    load.Round(path, 1, want_status, ignored, failures);
    if (failures > 0) {
      state.SkipWithError(("warm-up GET " + path + " did not answer " + std::to_string(want_status)).c_str());
      return;
    }
  }
  std::vector<double> latencies_us;
  double seconds = 0;
  int failures = 0;
  std::int64_t requests = 0;
  for (auto _ : state) {
    const std::size_t before = latencies_us.size();
    const double round = load.Round(path, per_client, want_status, latencies_us, failures);
    state.SetIterationTime(round);
    seconds += round;
    requests += static_cast<std::int64_t>(latencies_us.size() - before);
  }
  if (failures > 0) {
    state.SkipWithError((std::to_string(failures) + " requests of GET " + path + " failed").c_str());
    return;
  }
  state.SetItemsProcessed(requests);
  state.counters["rps"] = seconds > 0 ? static_cast<double>(requests) / seconds : 0;
  state.counters["p50_us"] = Percentile(latencies_us, 0.50);
  state.counters["p99_us"] = Percentile(latencies_us, 0.99);
}

// The back-end's status for the path, or 0 (with the error on the state) when it is not known.
int WantedStatus(benchmark::State& state, const BackendAnswerSet& set, const std::string& path) {
  for (const auto& [p, answer] : set.answers) {
    if (p == path) return answer.status;
  }
  state.SkipWithError(set.error.empty() ? ("no answer for " + path).c_str() : set.error.c_str());
  return 0;
}

void MeasureBackend(benchmark::State& state, const char* path) {
  const int want_status = WantedStatus(state, BackendAnswers(), path);
  if (want_status == 0) return;
  RunningBackend backend;
  if (!backend.error().empty()) {
    state.SkipWithError(backend.error().c_str());
    return;
  }
  MeasureLoad(state, backend.port(), path, want_status);
}

void MeasureBare(benchmark::State& state, const char* path, bool no_delay) {
  const BackendAnswerSet& set = BackendAnswers();
  const int want_status = WantedStatus(state, set, path);
  if (want_status == 0) return;
  BareServer bare(set.answers, no_delay);
  if (bare.port() <= 0) {
    state.SkipWithError("bare server bind failed");
    return;
  }
  MeasureLoad(state, bare.port(), path, want_status);
}

void Concurrency(benchmark::internal::Benchmark* b) {
  b->ArgName("clients")->Arg(1)->Arg(8)->Arg(32)->Iterations(kRounds)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace http_bench

// Rows to compare: Bare against Backend is the back-end's own cost with the same socket settings;
// BareNoDelay shows what the same bare server does with Nagle's algorithm off.
static void BM_HttpHealthBare(benchmark::State& state) {
  http_bench::MeasureBare(state, http_bench::kHealthPath, false);
}
BENCHMARK(BM_HttpHealthBare)->Apply(http_bench::Concurrency);

static void BM_HttpHealthBareNoDelay(benchmark::State& state) {
  http_bench::MeasureBare(state, http_bench::kHealthPath, true);
}
BENCHMARK(BM_HttpHealthBareNoDelay)->Apply(http_bench::Concurrency);

static void BM_HttpHealthBackend(benchmark::State& state) {
  http_bench::MeasureBackend(state, http_bench::kHealthPath);
}
BENCHMARK(BM_HttpHealthBackend)->Apply(http_bench::Concurrency);

static void BM_HttpRoutedBare(benchmark::State& state) {
  http_bench::MeasureBare(state, http_bench::kRoutedPath, false);
}
BENCHMARK(BM_HttpRoutedBare)->Apply(http_bench::Concurrency);

static void BM_HttpRoutedBareNoDelay(benchmark::State& state) {
  http_bench::MeasureBare(state, http_bench::kRoutedPath, true);
}
BENCHMARK(BM_HttpRoutedBareNoDelay)->Apply(http_bench::Concurrency);

static void BM_HttpRoutedBackend(benchmark::State& state) {
  http_bench::MeasureBackend(state, http_bench::kRoutedPath);
}
BENCHMARK(BM_HttpRoutedBackend)->Apply(http_bench::Concurrency);

}  // namespace norva::bench
