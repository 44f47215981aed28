// The back-end's end of the printer adapter link: one "print.send" exchange through the client slot
// (encode the request, one frame out, the stand-in adapter's decode and answer, one frame back, the
// reply decoded) over the local pipe socket.
//
// BM_AdapterHostPrintSend/3072 and /3142656 (3 KiB, and 1,023 times that: the largest multiple of
// 3 KiB whose base64 still fits a 4 MiB frame): the counter "ratio_to_3KiB" is the time of one large
// exchange over the time of one 3 KiB exchange measured in the same run (the goal: at most 1,500 for
// the 1,023 times the bytes). BM_AdapterHostPrintSendConcurrent: 3 KiB exchanges per second alone
// (1 thread) and from 4 threads at once, with the heartbeat pinging every 5 ms.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>

#include "backend/printing/adapterhost/session.h"
#include "backend/printing/adapterhost/testing/fake_adapter_fixture.h"
#include "testing/silenced_logger.h"

namespace norva::bench::adapter_host_bench {

using namespace std::chrono_literals;

// A session over the pipe socket with the stand-in adapter, and its client slot; the heartbeat runs
// while the link lives when asked.
struct Link {
  explicit Link(bool heartbeat) {
    const std::string pipe = "\\\\.\\pipe\\norva-bench-adapter-host-" + std::to_string(::getpid());
    auto listener = linkio::ListenPipe(pipe);
    if (!listener) return;
    adapterhost::testing::FakeAdapterScript script;
    script.KeepBodies = false;
    std::thread dialer([&] {
      auto a = adapterhost::testing::FakeAdapter::Dial(pipe, script);
      if (a) adapter = std::move(*a);
    });
    auto conn = (*listener)->Accept();
    dialer.join();
    if (!conn) return;
    adapterhost::Config cfg;
    cfg.HeartbeatInterval = 5ms;
    cfg.PongTimeout = 1s;
    cfg.MaxMissedPongs = 1000000;
    auto session = adapterhost::Host(adapterhost::kWindowsPrintersKind, cfg)
                       .Accept(Context::Background(), std::shared_ptr<linkio::Conn>(std::move(*conn)));
    if (!session) return;
    client->SetSession(*session);
    if (heartbeat) {
      auto [ctx, cancel] = Context::Background().WithCancel();
      stop = cancel;
      beat = std::thread([s = *session, ctx = ctx] { (void)s->Run(ctx); });
    }
  }
  ~Link() {
    if (stop) stop();
    if (beat.joinable()) beat.join();
  }
  bool ok() const { return client->current() != nullptr; }

  std::shared_ptr<adapterhost::ClientRef> client = adapterhost::NewClientRef();
  std::unique_ptr<adapterhost::testing::FakeAdapter> adapter;
  CancelFunc stop;
  std::thread beat;
};

adapterhost::PrintSendPayload Request(std::size_t print_bytes) {
  adapterhost::PrintSendPayload p;
  p.Transport = "usb";
  p.BindingRef = "usb:0416:5011:0123456789abcdef";
  p.PayloadBase64.assign((print_bytes + 2) / 3 * 4, 'A');
  p.TimeoutMS = 5000;
  p.JobID = "bench-target";
  return p;
}

bool Send(adapterhost::ClientRef& client, const adapterhost::PrintSendPayload& p) {
  auto r = client.SendPrint(Context::Background(), p, 5s);
  return r && r->Status == "sent";
}

void BM_AdapterHostPrintSend(benchmark::State& state) {
  const testkit::SilencedLogger silenced;
  Link link(false);
  if (!link.ok()) return state.SkipWithError("link not set up");
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const auto request = Request(bytes);
  // The floor: 3 KiB exchanges on the same link in the same run.
  const auto small = Request(3072);
  constexpr int kFloorRounds = 200;
  const auto floor_start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFloorRounds; ++i) {
    if (!Send(*link.client, small)) return state.SkipWithError("floor exchange failed");
  }
  const double floor_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - floor_start).count() / kFloorRounds;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!Send(*link.client, request)) return state.SkipWithError("exchange failed");
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["exchange_us"] = ns / 1000.0;
  state.counters["floor_3KiB_us"] = floor_ns / 1000.0;
  state.counters["ratio_to_3KiB"] = ns / floor_ns;
}
BENCHMARK(BM_AdapterHostPrintSend)->Arg(3072)->Arg(3072 * 1023)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One link shared by the benchmark's threads, with the heartbeat running.
std::mutex g_link_mu;
std::unique_ptr<Link> g_link;

void BM_AdapterHostPrintSendConcurrent(benchmark::State& state) {
  const testkit::SilencedLogger silenced;
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_link_mu);
    g_link = std::make_unique<Link>(true);
  }
  const auto request = Request(3072);
  for (auto _ : state) {
    std::shared_ptr<adapterhost::ClientRef> client;
    {
      std::lock_guard lock(g_link_mu);
      client = g_link ? g_link->client : nullptr;
    }
    if (!client || !Send(*client, request)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.counters["exchanges_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_link_mu);
    g_link.reset();
  }
}
BENCHMARK(BM_AdapterHostPrintSendConcurrent)->Threads(1)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench::adapter_host_bench
