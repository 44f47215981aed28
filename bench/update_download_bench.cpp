// The update download by artifact size: the remote update control's "download" action fetching an
// artifact of 64 MiB and of 640 MiB from the stub cloud over loopback HTTPS (the test CA through
// POS_CLOUD_CA_FILE, the generated test trust), every byte streamed into a private file and hashed
// on the way, then made durable and published. Each run verifies the command frame, asks for the
// link and downloads; the destination is removed between runs with the clock stopped.
//
// Counters: "vs_64MiB" (640 MiB only: its time per run over that of 64 MiB; the bound is 12 for ten
// times the bytes), "peak_rss_growth_kib" (the largest growth of the process's peak resident set over
// its resident set just before a run; the peak is reset before each run, so the figure is that run's
// own and must not grow with the artifact), "peak_rss_kib" (the process's largest peak resident set
// during a run, everything it holds included) and "artifact_mib".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "backend/edgeruntime/remote_update_control.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "testing/updatesign/stub_cloud.h"

namespace norva::bench::update_download_bench {

namespace fs = std::filesystem;
namespace stub = updatesign::stubcloud;
using json::OrderedJson;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Sets the process's peak resident set back to its current resident set.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::map<std::int64_t, double>& Seconds() {
  static std::map<std::int64_t, double> seconds;
  return seconds;
}

// An artifact of the size whose every MiB differs, so that a wrong offset changes the digest.
void WriteArtifact(const fs::path& path, std::int64_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, 'u');
  for (std::int64_t i = 0; i < mib; ++i) {
    std::snprintf(block.data(), 32, "%020lld", static_cast<long long>(i));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

void BM_UpdateDownload(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  stub::StubCloud cloud;
  if (!cloud.Ready()) {
    state.SkipWithError("the stub cloud did not start");
    return;
  }
  const fs::path artifact = cloud.File("artifact.bin");
  WriteArtifact(artifact, mib);
  const stub::Signed s = stub::SignFor(artifact);
  const Time now = stub::Now();
  const std::string url = cloud.LinkBase() + s.object_path + "?X-Amz-Signature=abc";
  cloud.SetBehaviour({{"link", {{"body", stub::Link(s, url, now + std::chrono::seconds(300))}}},
                      {"artifact", {{"file", artifact.string()}, {"path", s.object_path}}}});
  const fs::path destination = cloud.File("edge-host-update.bin");
  const std::string request = json::Dump(OrderedJson{{"action", "download"},
                                                     {"frame", cryptotext::Base64Encode(s.frame)},
                                                     {"destination", destination.string()}},
                                         false);
  long growth_kib = 0;
  long peak_kib = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(destination);
    const long rss_before = StatusKiB("VmRSS");
    if (!ResetPeak() || rss_before < 0) {
      state.SkipWithError("the peak resident set cannot be reset");
      return;
    }
    std::istringstream in(request);
    std::ostringstream out;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const Status done = edgeruntime::RemoteUpdateControlAt(Context::Background(), in, out, now, stub::kDeployment,
                                                           stub::kNode, "edge-host-update");
    spent += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    const long peak = StatusKiB("VmHWM");
    growth_kib = std::max(growth_kib, peak - rss_before);
    peak_kib = std::max(peak_kib, peak);
    if (!done || fs::file_size(destination) != static_cast<std::uintmax_t>(mib) << 20) {
      state.SkipWithError(done ? "the destination has the wrong size" : done.error().message().c_str());
      return;
    }
    state.ResumeTiming();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Seconds()[mib] = seconds;
  state.SetBytesProcessed(state.iterations() * (mib << 20));
  state.counters["artifact_mib"] = static_cast<double>(mib);
  state.counters["peak_rss_growth_kib"] = static_cast<double>(growth_kib);
  state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
  if (mib == 640 && Seconds().contains(64)) state.counters["vs_64MiB"] = seconds / Seconds()[64];
}
BENCHMARK(BM_UpdateDownload)->Arg(64)->Arg(640)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace norva::bench::update_download_bench
