// Release and command verification by manifest size: ParseV2 and VerifyRelease of manifests of about
// 100 KiB and 1 MiB (the catalogues carry more migrations), and one VerifyFrame of a command frame.
// Ten times the bytes should cost no more than about ten times the time: the strict scan, the schema
// rules and the bundle rules are each linear in the manifest.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "common/contracts/edgeupdate/edgeupdate.h"
#include "common/contracts/release/manifest.h"
#include "common/platform/cryptotext/cryptotext.h"
#include "common/platform/json/codec.h"
#include "common/platform/sigstoreverify/sigstoreverify.h"
#include "testing/updatesign/updatesign.h"

namespace norva::edgeupdate::update_verify_bench {

using json::OrderedJson;

// The signer's manifest with every catalogue carrying the same n migrations.
std::string ManifestOf(std::size_t target_bytes) {
  const auto& trust = updatesign::BuildTrust();
  OrderedJson m = OrderedJson::parse(updatesign::ManifestText(trust, {}));
  // Each trial size edits a fresh copy of m, so the entries of one trial never carry into the
  // next. Sizes grow with n, which the search below relies on.
  auto with = [&](int n) {
    OrderedJson copy = m;
    for (OrderedJson& a : copy["artifacts"]) {
      for (OrderedJson& c : a["migration_catalogs"]) {
        OrderedJson entries = OrderedJson::array();
        for (int v = 1; v <= n; ++v) {
          char name[32];
          // Zero padding keeps every name the same length up to 99999: version 7 gives
          // "00007_step.sql", 14 characters, well within the 32-byte buffer.
          std::snprintf(name, sizeof name, "%05d_step.sql", v);
          entries.push_back({{"version", v},
                             {"name", name},
                             {"checksum", cryptotext::SHA256Hex(std::string(c["storage_id"]) + name)},
                             {"policy", "forward-only"}});
        }
        // Versions run from 1 to n without gaps, so max_version has to be set to n along with the
        // list to match its last entry.
        c["migrations"] = entries;
        c["max_version"] = n;
      }
    }
    return json::Dump(copy, false);
  };
  // Doubling brackets the target, then bisection narrows it. If 100 migrations were the most that
  // fit, n would stop at 64, and lo and hi would go from 64 and 128 to 100 and 101.
  int n = 1;
  while (with(n * 2).size() < target_bytes) n *= 2;
  int lo = n, hi = n * 2;
  while (lo + 1 < hi) {
    const int mid = (lo + hi) / 2;
    (with(mid).size() <= target_bytes ? lo : hi) = mid;
  }
  // The result is at or below the target, except when a single migration already exceeds it: lo
  // starts at 1 and is returned untested.
  return with(lo);
}

// The bundle covers the SHA-256 of exactly these manifest bytes, so any change to the text needs a
// new frame.
std::string FrameOf(const std::string& manifest) {
  return updatesign::ReleaseFrame(manifest,
                                  updatesign::KeyHintBundle(updatesign::BuildTrust(), cryptotext::SHA256(manifest)));
}

// Gives the signature check the shape of the callback that VerifyRelease and VerifyFrame take, so
// its cost is part of their timings.
Status Builtin(const Context& ctx, std::string_view bundle, std::string_view digest) {
  return sigstoreverify::VerifySHA256(ctx, bundle, digest);
}

void BM_ParseV2(benchmark::State& state) {
  // The argument is in KiB: 100 asks for at most 102400 bytes. The exact size reached is reported
  // as manifest_bytes.
  const std::string manifest = ManifestOf(static_cast<std::size_t>(state.range(0)) * 1024);
  if (!release::ParseV2(manifest)) state.SkipWithError("manifest refused");
  for (auto _ : state) benchmark::DoNotOptimize(release::ParseV2(manifest));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * manifest.size()));
  state.counters["manifest_bytes"] = static_cast<double>(manifest.size());
}
BENCHMARK(BM_ParseV2)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_VerifyRelease(benchmark::State& state) {
  const std::string frame = FrameOf(ManifestOf(static_cast<std::size_t>(state.range(0)) * 1024));
  for (auto _ : state) {
    // Reading consumes the stream, so each iteration needs a new one; copying the frame into it is
    // timed too.
    std::istringstream in(frame);
    std::ostringstream out;
    if (!VerifyRelease(Context::Background(), in, out, kEdgeHostUpdate, Builtin)) state.SkipWithError("refused");
  }
  // Counts the whole frame, signature bundle included, whereas BM_ParseV2 counts the manifest
  // alone.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_VerifyRelease)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_VerifyFrame(benchmark::State& state) {
  const auto& trust = updatesign::BuildTrust();
  const updatesign::Release release = updatesign::MakeRelease(trust);
  // Read once and used both to make the command and to verify it, so a long run does not move the
  // verification time away from the command's.
  const Time now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  const std::string deployment = "01890a5d-ac96-7a4b-8cce-b30200000d01";
  const std::string node = "01890a5d-ac96-7a4b-8cce-b30200000e01";
  const std::string frame = updatesign::SignedCommandFrame(
      trust, updatesign::CommandFor(release, deployment, node, now, std::chrono::hours(1)), release.Frame);
  for (auto _ : state) {
    std::istringstream in(frame);
    std::ostringstream out;
    if (!VerifyFrame(Context::Background(), in, out, now, deployment, node, kEdgeHostUpdate, Builtin)) {
      state.SkipWithError("refused");
    }
  }
}
BENCHMARK(BM_VerifyFrame)->Unit(benchmark::kMillisecond);

}  // namespace norva::edgeupdate::update_verify_bench
