// Canonical hashing of master-data streams: the state hash of a projection of 100, 1,000 and 10,000
// rows (menu-like rows with ids, names, prices, flags, times and ignored members) and the canonical
// form of the same text as a package payload. Both should grow roughly linearly with the rows
// (the row sort adds a logarithmic factor).

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "common/syncjson/syncjson.h"

namespace norva::syncjson::syncjson_bench {

std::string Projection(int rows) {
  std::string out = R"({"menu_items":[)";
  for (int i = 0; i < rows; ++i) {
    if (i > 0) out += ',';
    // Rows in descending id order so the sort has work to do.
    out += fmt::format(
        R"({{"id":"item-{:08d}","catalog_item_id":"cat-{}","name":"Dish {} <special> & more","price_minor":{},)"
        R"("price":{}.50,"is_active":{},"sort_order":{},"updated_at":"2026-03-01T10:{:02d}:00.250+03:00",)"
        R"("expires_at":"2026-12-31T23:59:59+03:00","cloud_version":{},"description":"not part of state"}})",
        rows - i, i % 50, i, 450 + i, i, i % 2, i, i % 60, i);
  }
  out += R"(],"roles":[{"id":"manager","permissions_json":"{\"permissions\":[\"pos.order.view\",\"pos.menu.view\"]}"}]})";
  return out;
}

void BM_StateHash(benchmark::State& state) {
  const std::string projection = Projection(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto hash = StateHash(projection);
    if (!hash) state.SkipWithError(hash.error().message().c_str());
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(projection.size()));
}
BENCHMARK(BM_StateHash)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PayloadHashes(benchmark::State& state) {
  const std::string payload = Projection(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto hashes = Hashes(payload);
    if (!hashes) state.SkipWithError(hashes.error().message().c_str());
    benchmark::DoNotOptimize(hashes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_PayloadHashes)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace norva::syncjson::syncjson_bench
