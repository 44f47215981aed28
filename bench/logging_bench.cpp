// The request log under a flood from one address, with and without the per-address line budget, and
// what the two bounds cost: the budget's work per request against a request logged in full, the log
// file that moves itself aside against a plain appending file.
//
// Figures: log_bytes_per_100k_requests (text file and JSON standard output together) of
// BM_RequestLogFlood/bounded:1 against /bounded:0 (the same audit step with a budget that never
// folds); the time of BM_RequestLogBudgetOnly (the address's key and the budget's decision) against
// BM_RequestLogOrdinary/bounded:0 (a request with its lines); log_bytes_per_request of
// BM_RequestLogOrdinary alike with and without the bound (ordinary traffic loses no line); the time
// per line of BM_LogFileLine/rotating:1 against /rotating:0.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "backend/auth/app/pin_rate_limiter.h"
#include "backend/platform/logging/logging.h"
#include "backend/pos/api/middleware.h"
#include "backend/pos/api/testing/api_recorder_fixture.h"
#include "testing/temp_dir.h"

namespace norva::bench {
namespace {

// Counts what is written, standing in for the journal and the file.
class CountingWriter final : public logging::Writer {
 public:
  Status Write(std::string_view line) override {
    bytes += line.size();
    return Ok();
  }
  std::atomic<std::uint64_t> bytes{0};
};

// The process logger over counting writers, installed while it lives.
struct CountedProcessLog {
  CountedProcessLog()
      : out(std::make_shared<CountingWriter>()),
        file(std::make_shared<CountingWriter>()),
        previous(logging::SetDefault(logging::NewProcessLogger(out, file, logging::kLevelInfo))) {}
  ~CountedProcessLog() { logging::SetDefault(previous); }
  std::uint64_t Bytes() const { return out->bytes + file->bytes; }
  std::shared_ptr<CountingWriter> out;
  std::shared_ptr<CountingWriter> file;
  std::shared_ptr<logging::Logger> previous;
};

// The audit step around an answer of /health; bounded: the default budget, else one that never folds.
posapi::HandlerFunc AuditedHealth(bool bounded) {
  auto budget = bounded ? std::make_shared<logging::LineBudget>()
                        : std::make_shared<logging::LineBudget>(logging::LineBudget::Options{
                              .lines_per_window = std::numeric_limits<std::size_t>::max()});
  return posapi::RequestAuditLog(budget)([](posapi::ApiResponseWriter& w, posapi::ApiRequest&) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Write(R"({"status":"ok"})");
  });
}

posapi::ApiRequest HealthFrom(std::string peer) {
  posapi::ApiRequest req;
  req.method = "GET";
  req.path = "/health";
  req.remote_addr = std::move(peer);
  return req;
}

void BM_RequestLogFlood(benchmark::State& state) {
  const bool bounded = state.range(0) != 0;
  constexpr int kRequests = 100000;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    CountedProcessLog log;
    posapi::HandlerFunc chain = AuditedHealth(bounded);
    posapi::ApiRequest req = HealthFrom("192.168.1.50");
    for (int i = 0; i < kRequests; ++i) {
      posapi::ApiRecorder rec;
      chain(rec, req);
    }
    bytes += log.Bytes();
  }
  state.counters["log_bytes_per_100k_requests"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_RequestLogFlood)->ArgName("bounded")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Ordinary traffic: 250 devices in turn, forty requests each, every line within the budget and written
// (log_bytes_per_request is the same with and without it).
void BM_RequestLogOrdinary(benchmark::State& state) {
  const bool bounded = state.range(0) != 0;
  CountedProcessLog log;
  posapi::HandlerFunc chain = AuditedHealth(bounded);
  std::vector<posapi::ApiRequest> terminals;
  for (int t = 0; t < 250; ++t) terminals.push_back(HealthFrom("192.168." + std::to_string(t / 200) + "." + std::to_string(t % 200 + 1)));
  std::size_t next = 0;
  for (auto _ : state) {
    posapi::ApiRecorder rec;
    chain(rec, terminals[next]);
    next = (next + 1) % terminals.size();
  }
  state.counters["log_bytes_per_request"] = benchmark::Counter(
      static_cast<double>(log.Bytes()) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RequestLogOrdinary)->ArgName("bounded")->Arg(0)->Arg(1)->Iterations(10000)->Repetitions(5);

// What the bound adds to each request on its own: the address's key and the budget's decision, for
// the same 250 devices (against BM_RequestLogOrdinary/bounded:0, the request with its lines).
void BM_RequestLogBudgetOnly(benchmark::State& state) {
  logging::LineBudget budget;
  std::vector<std::string> peers;
  for (int t = 0; t < 250; ++t) peers.push_back("192.168." + std::to_string(t / 200) + "." + std::to_string(t % 200 + 1));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(budget.Admit(auth::app::AddressBudgetKey(peers[next])));
    next = (next + 1) % peers.size();
  }
}
BENCHMARK(BM_RequestLogBudgetOnly)->Iterations(10000)->Repetitions(5);

// One request line (text layout, about 330 bytes) appended to a file.
void BM_LogFileLine(benchmark::State& state) {
  const bool rotating = state.range(0) != 0;
  testing::TempDir dir;
  const std::string path = dir.File("pos-edge.log");
  std::shared_ptr<logging::Writer> file;
  if (rotating) {
    file = *logging::RotatingFileWriter::Open(path);
  } else {
    file = *logging::FdWriter::OpenAppend(path);
  }
  const std::string line =
      "time=2026-12-18T01:02:03.456+00:00 level=INFO msg=\"http request completed\" request_id=node/AbCdEfGhIj-000123 "
      "operation=http.request action=\"GET /health\" result=success method=GET path=/health status=200 "
      "duration_ms=0 remote_ip=192.168.1.50 node_device_id=node-1 client_device_id=pos-1\n";
  for (auto _ : state) {
    if (!file->Write(line)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_LogFileLine)->ArgName("rotating")->Arg(0)->Arg(1);

}  // namespace
}  // namespace norva::bench
