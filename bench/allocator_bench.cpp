// The allocator policy (backend/platform/allocator) against two other settings, in one run: the same
// binary's former setting (blocks of 1 MiB or more mapped apart from the heaps, each faulted in,
// zeroed and unmapped again; free space at a heap's top kept up to 64 MiB) and that setting with its
// mapping threshold at 16 MiB. The policy is the whole process's, so each setting runs
// in a child process of this binary of its own, which measures, one after the other:
// - BM_HttpBigBody: the server's CPU per 4 MiB request body (http_bench.cpp);
// - BM_AddOrderLine with 20 lines over a menu of 5,000 items (order_lines_bench.cpp): the order's
//   frozen menu, megabytes of text, is read and copied on every add;
// - BM_HttpTerminalBesideDevice with the big-body device (http_bench.cpp): resident memory 10 s after
//   a burst of 4 MiB bodies from 50 connections, over its start.
// A fourth child runs the product's policy with the trim made a no-op (its calls of malloc_trim come
// to this file's definition first) and measures only the bodies. Every child also runs
// BM_HttpBigBodyOnFour: 4 MiB bodies one at a time on each of 4 connections, which end a burst every
// few bodies.
// Counters: body_ms_<setting>, body4_ms_<setting>, add_line_ms_<setting>,
// rss_after_over_start_mb_<setting>, rss_peak_over_start_mb_<setting>, and the product's body and line add as multiples of each other
// setting's: body_x_1mib, body_x_16mib, add_line_x_1mib, add_line_x_16mib, body4_x_notrim.
// Goals: body_x_16mib and body4_x_notrim at most 1.15, add_line_x_1mib under 1,
// rss_after_over_start_mb_product within 64.
//
// Run: build/bin/norva_bench --benchmark_filter=BM_AllocatorSettings (about two minutes).

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "backend/platform/allocator/allocator.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace norva::bench {

namespace allocator_bench {

// Set only by BM_AllocatorSettings for its children, and read by this harness alone (the product has
// no such setting): the settings that differ from the product's policy, as comma-separated
// "<name>=<bytes or count>" of mmap (the mapping threshold), trim, pad and arenas; empty for the
// product's own.
constexpr const char* kSettingVariable = "NORVA_BENCH_ALLOCATOR";
// Set for the child whose trim does nothing (see malloc_trim below).
constexpr const char* kNoTrimVariable = "NORVA_BENCH_NO_TRIM";

// In a child: the product's policy, then the settings it was given, before the process's first
// large allocation (static initialisation); the runtime's own call changes nothing after it.
const bool kChild = [] {
  const char* value = std::getenv(kSettingVariable);
  if (value == nullptr) return false;
  allocator::Configure();
  const std::map<std::string, int> options = {
      {"mmap", M_MMAP_THRESHOLD}, {"trim", M_TRIM_THRESHOLD}, {"pad", M_TOP_PAD}, {"arenas", M_ARENA_MAX}};
  std::string rest = value;
  while (!rest.empty()) {
    const std::string item = rest.substr(0, rest.find(','));
    rest = item.size() < rest.size() ? rest.substr(item.size() + 1) : "";
    const auto eq = item.find('=');
    if (eq == std::string::npos || !options.contains(item.substr(0, eq))) std::abort();
    (void)::mallopt(options.at(item.substr(0, eq)), std::stoi(item.substr(eq + 1)));
  }
  return true;
}();

struct Setting {
  const char* name;
  const char* differs;  // NORVA_BENCH_ALLOCATOR's value
  bool no_trim = false;  // the trim does nothing; only the bodies are measured
};
// The two others with the former trim threshold (64 MiB) as well: the former setting whole, and that
// setting with only its mapping threshold at 16 MiB; and the product's own (its threshold at 16 MiB)
// without the trim.
constexpr Setting kSettings[] = {{"product", ""},
                                 {"1mib", "mmap=1048576,trim=67108864"},
                                 {"16mib", "mmap=16777216,trim=67108864"},
                                 {"notrim", "", true}};

// The benchmarks a child runs, each by the start of its name.
constexpr const char* kBody = "BM_HttpBigBody/";
constexpr const char* kBodyOnFour = "BM_HttpBigBodyOnFour/";
constexpr const char* kAddLine = "BM_AddOrderLine/lines:20/items:5000/";
constexpr const char* kBurst = "BM_HttpTerminalBesideDevice/device:3/";

std::vector<const char*> Wanted(const Setting& setting) {
  if (setting.no_trim) return {kBody, kBodyOnFour};
  return {kBody, kBodyOnFour, kAddLine, kBurst};
}

// A child's own time limit: each of its benchmarks takes well under a minute.
constexpr auto kChildLimit = std::chrono::minutes(5);

// The benchmarks of one child, by name: their JSON records as Google Benchmark writes them.
using Records = std::map<std::string, nlohmann::json>;

// Runs this binary again under the setting, with its output in a file; "" or what went wrong.
std::string RunChild(const Setting& setting, const std::string& out, Records& records) {
  std::string filter;
  for (const char* prefix : Wanted(setting)) filter += (filter.empty() ? "" : "|") + std::string(prefix);
  std::vector<std::string> args = {"/proc/self/exe", "--benchmark_filter=^(" + filter + ")", "--benchmark_out=" + out,
                                   "--benchmark_out_format=json"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kSettingVariable) + "=" + setting.differs);
  if (setting.no_trim) env.push_back(std::string(kNoTrimVariable) + "=1");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child's table and the back-end's log stay out of this run's output.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return "spawn: " + std::string(std::strerror(spawned));
  const auto give_up = std::chrono::steady_clock::now() + kChildLimit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(pid, SIGKILL);
      (void)::waitpid(pid, &status, 0);
      return std::string(setting.name) + ": no result within the child's time limit";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string(setting.name) + ": the child failed";
  std::ifstream in(out);
  const nlohmann::json report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded() || !report.contains("benchmarks")) return std::string(setting.name) + ": no report";
  for (const nlohmann::json& b : report["benchmarks"]) {
    if (b.contains("error_message")) return std::string(setting.name) + ": " + b["error_message"].get<std::string>();
    for (const char* prefix : Wanted(setting)) {
      if (b.value("name", "").starts_with(prefix)) records[prefix] = b;
    }
  }
  for (const char* prefix : Wanted(setting)) {
    if (!records.contains(prefix)) return std::string(setting.name) + ": no result of " + prefix;
  }
  return "";
}

}  // namespace allocator_bench

// In the child told to, the trim does nothing: the allocator policy's calls of glibc's malloc_trim
// come to this definition first (the program's own comes before the C library's), and it passes them
// on everywhere else.
extern "C" int malloc_trim(size_t pad) {
  static const bool off = std::getenv(allocator_bench::kNoTrimVariable) != nullptr;
  if (off) return 0;
  using Trim = int (*)(size_t);
  static const Trim real = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  return real != nullptr ? real(pad) : 0;
}

static void BM_AllocatorSettings(benchmark::State& state) {
  using namespace allocator_bench;
  if (kChild) {
    state.SkipWithError("run inside a child of the comparison");
    return;
  }
  const testing::TempDir dir;
  std::map<std::string, Records> by_setting;
  for (auto _ : state) {
    for (const Setting& setting : kSettings) {
      Records records;
      if (const std::string failed = RunChild(setting, dir.File(std::string(setting.name) + ".json"), records);
          !failed.empty()) {
        state.SkipWithError(failed.c_str());
        return;
      }
      by_setting[setting.name] = std::move(records);
    }
  }
  auto body = [&](const std::string& s) { return by_setting[s][kBody].value("server_cpu_ms_per_body", 0.0); };
  auto body4 = [&](const std::string& s) { return by_setting[s][kBodyOnFour].value("server_cpu_ms_per_body", 0.0); };
  auto add_line = [&](const std::string& s) { return by_setting[s][kAddLine].value("real_time", 0.0); };
  auto rss = [&](const std::string& s) { return by_setting[s][kBurst].value("rss_after_over_start_mb", 0.0); };
  auto peak = [&](const std::string& s) { return by_setting[s][kBurst].value("rss_peak_over_start_mb", 0.0); };
  for (const Setting& setting : kSettings) {
    state.counters[std::string("body_ms_") + setting.name] = body(setting.name);
    state.counters[std::string("body4_ms_") + setting.name] = body4(setting.name);
    if (setting.no_trim) continue;
    state.counters[std::string("add_line_ms_") + setting.name] = add_line(setting.name);
    state.counters[std::string("rss_after_over_start_mb_") + setting.name] = rss(setting.name);
    state.counters[std::string("rss_peak_over_start_mb_") + setting.name] = peak(setting.name);
  }
  state.counters["body4_x_notrim"] = body4("product") / body4("notrim");
  for (const char* other : {"1mib", "16mib"}) {
    state.counters[std::string("body_x_") + other] = body("product") / body(other);
    state.counters[std::string("add_line_x_") + other] = add_line("product") / add_line(other);
  }
}
BENCHMARK(BM_AllocatorSettings)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace norva::bench
