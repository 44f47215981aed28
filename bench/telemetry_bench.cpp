// A request through the telemetry middleware, with tracing off (how the back-end runs) and with
// tracing on, its spans sent to a collector stub on 127.0.0.1, both measured in one run against a
// bare handler call. Each iteration serves a round of requests on each path in turn, so the three
// share the machine's state. Counters: ns per request on each path and the ratios tracing_off/bare
// (what the middleware costs as it always has) and tracing_on/tracing_off (what tracing adds).

#include <chrono>

#include <benchmark/benchmark.h>

#include "common/platform/telemetry/telemetry.h"
#include "common/platform/telemetry/testing/collector_stub.h"

namespace norva::telemetry::telemetry_bench {

class BenchExchange final : public HTTPExchange {
 public:
  const Context& Ctx() const override { return ctx_; }
  void SetCtx(Context ctx) override { ctx_ = std::move(ctx); }
  std::string_view Method() const override { return "GET"; }
  std::string_view Path() const override { return "/api/v1/orders/123"; }
  StatusWriter& status() override { return status_; }

 private:
  Context ctx_ = Context::Background();
  StatusWriter status_;
};

void Handler(HTTPExchange& ex) { ex.status().WriteStatus(200); }

template <class Fn>
double RoundNanos(int requests, Fn&& serve) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < requests; ++i) serve();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void BM_TracingMiddleware(benchmark::State& state) {
  testsupport::CollectorStub collector;

  auto off = New("norva-edge-backend");
  auto on = New("norva-edge-backend");
  if (!off || !on) {
    state.SkipWithError("telemetry runtime");
    return;
  }
  auto shutdown = on->runtime->EnableTracing(Context::Background(), collector.Endpoint(), std::string(32, 'b'));
  if (!shutdown) {
    state.SkipWithError(shutdown.error().message().c_str());
    return;
  }
  const HTTPHandler bare = &Handler;
  const HTTPHandler untraced = HTTPMiddleware(off->runtime.get(), &Handler);
  const HTTPHandler traced = HTTPMiddleware(on->runtime.get(), &Handler);

  // Spans beyond the queue's bound while an export is on its way are dropped, as in production.
  constexpr int kRequests = 200;
  double bare_ns = 0, off_ns = 0, on_ns = 0;
  for (auto _ : state) {
    bare_ns += RoundNanos(kRequests, [&] {
      BenchExchange ex;
      bare(ex);
    });
    off_ns += RoundNanos(kRequests, [&] {
      BenchExchange ex;
      untraced(ex);
    });
    on_ns += RoundNanos(kRequests, [&] {
      BenchExchange ex;
      traced(ex);
    });
  }
  if (Status s = (*shutdown)(Context::Background()); !s) state.SkipWithError(s.error().message().c_str());
  collector.Stop();

  const double n = static_cast<double>(state.iterations()) * kRequests;
  state.counters["bare_ns"] = bare_ns / n;
  state.counters["tracing_off_ns"] = off_ns / n;
  state.counters["tracing_on_ns"] = on_ns / n;
  state.counters["off_over_bare"] = off_ns / bare_ns;
  state.counters["on_over_off"] = on_ns / off_ns;
  state.counters["collector_posts"] = static_cast<double>(collector.Requests().size());
}
BENCHMARK(BM_TracingMiddleware)->Unit(benchmark::kMicrosecond);

}  // namespace norva::telemetry::telemetry_bench
