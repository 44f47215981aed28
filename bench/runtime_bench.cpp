// Start-up of the whole back-end runtime until it listens: on an empty data folder (the database is
// created and migrated) and on a database that is already current. The stop after each start is not
// measured. BM_RuntimeIdleMemory reports the resident memory of the idle process after start-up and
// how much of it the runtime added.
//
// The runtime writes its log to stdout as well as to its log file; stdout goes to /dev/null while it
// runs so the benchmark table stays readable (the log file is still written, as in production).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "backend/edgeruntime/runtime.h"
#include "bench/quiet_stdout.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace runtime_bench {

using namespace std::chrono_literals;

// Resident set size of this process, from /proc/self/statm (its second field, in pages).
std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return -1;
  return resident_pages * static_cast<std::int64_t>(::sysconf(_SC_PAGESIZE));
}

// A configuration file for a runtime on 127.0.0.1:0 whose database, log and backups live in
// <root>/data.
std::string WriteConfig(const std::filesystem::path& root) {
  const std::string data = (root / "data").string();
  const std::string path = (root / "config.json").string();
  testing::WriteFile(path, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, "POS_SQLITE_PATH": ")" + data +
                               R"(/pos-edge.db", "POS_SQLITE_BACKUP_DIR": ")" + data + R"(/backups"})");
  return path;
}

// Stops a started runtime and waits for it; false (with the error on the state) when it failed.
bool StopRuntime(benchmark::State& state, const std::shared_ptr<edgeruntime::Runtime>& rt) {
  rt->Stop();
  if (Status s = rt->Wait(); !s) {
    state.SkipWithError(("runtime stop: " + s.error().message()).c_str());
    return false;
  }
  return true;
}

}  // namespace runtime_bench

static void BM_RuntimeIdleMemory(benchmark::State& state) {
  using namespace runtime_bench;
  testing::TempDir dir;
  const std::string config = WriteConfig(dir.path());
  const Context ctx = Context::Background();
  QuietStdout quiet;
  for (auto _ : state) {
    const std::int64_t before = ResidentBytes();
    const auto started = std::chrono::steady_clock::now();
    auto rt = edgeruntime::Runtime::Start(&ctx, edgeruntime::Options{config, 2s, nullptr});
    const auto listening = std::chrono::steady_clock::now();
    if (!rt) {
      state.SkipWithError(("runtime start: " + rt.error().message()).c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(listening - started).count());
    // Let the background workers take their first turn, then read the idle process.
    std::this_thread::sleep_for(300ms);
    const std::int64_t idle = ResidentBytes();
    state.counters["rss_bytes"] = benchmark::Counter(static_cast<double>(idle), benchmark::Counter::kDefaults,
                                                     benchmark::Counter::OneK::kIs1024);
    state.counters["rss_growth_bytes"] = benchmark::Counter(
        static_cast<double>(idle - before), benchmark::Counter::kDefaults, benchmark::Counter::OneK::kIs1024);
    if (!StopRuntime(state, *rt)) break;
  }
}
// Registered first: the growth is measured before other runtimes of this file have run. One start
// is enough; its time is the first (cold) start-up of the process.
BENCHMARK(BM_RuntimeIdleMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_RuntimeStartEmptyDatabase(benchmark::State& state) {
  using namespace runtime_bench;
  testing::TempDir dir;
  const Context ctx = Context::Background();
  QuietStdout quiet;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::filesystem::path root = dir.path() / ("run-" + std::to_string(n++));
    const std::string config = WriteConfig(root);
    state.ResumeTiming();

    auto rt = edgeruntime::Runtime::Start(&ctx, edgeruntime::Options{config, 2s, nullptr});

    state.PauseTiming();
    if (!rt) {
      state.SkipWithError(("runtime start: " + rt.error().message()).c_str());
      break;
    }
    if (!StopRuntime(state, *rt)) break;
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RuntimeStartEmptyDatabase)->Unit(benchmark::kMillisecond);

static void BM_RuntimeStartMigratedDatabase(benchmark::State& state) {
  using namespace runtime_bench;
  testing::TempDir dir;
  const std::string config = WriteConfig(dir.path());
  const Context ctx = Context::Background();
  QuietStdout quiet;
  // A first start creates and migrates the database.
  {
    auto rt = edgeruntime::Runtime::Start(&ctx, edgeruntime::Options{config, 2s, nullptr});
    if (!rt) {
      state.SkipWithError(("runtime start: " + rt.error().message()).c_str());
      return;
    }
    if (!StopRuntime(state, *rt)) return;
  }
  for (auto _ : state) {
    auto rt = edgeruntime::Runtime::Start(&ctx, edgeruntime::Options{config, 2s, nullptr});

    state.PauseTiming();
    if (!rt) {
      state.SkipWithError(("runtime start: " + rt.error().message()).c_str());
      break;
    }
    if (!StopRuntime(state, *rt)) break;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RuntimeStartMigratedDatabase)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
