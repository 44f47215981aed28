// The guests replica's costs against its size, each measured in one run against the smaller replica
// as its floor: a text search (names contain the term; a scan) over 10,000 and 100,000 profiles
// (counter "ratio", at most 12), a phone search through the contact index (counter "ratio", at most
// 3), and the apply of one 200-profile change page into replicas of 1,000 and 100,000 profiles
// (both times reported; the statements of a page do not depend on the replica's size).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "backend/plugins/guests/testing/plugin_fixture.h"

namespace norva::bench {

namespace guests_bench {

// A replica of n profiles "g<i>" named "Guest <i> Surname<i % 997>" with one phone each.
std::unique_ptr<guests::plugin_test::OpenPlugin> Replica(int n) {
  auto p = std::make_unique<guests::plugin_test::OpenPlugin>();
  if (!p->Open()) return nullptr;
  auto store = p->Store();
  std::vector<guestsport::Profile> batch;
  for (int i = 0; i < n; ++i) {
    guestsport::Profile g;
    g.ID = "g" + std::to_string(1000000 + i);
    g.Revision = 1;
    g.DisplayName = "Guest " + std::to_string(i) + " Surname" + std::to_string(i % 997);
    g.Contacts = {{"phone", "+7 9" + std::to_string(100000000 + i), true}};
    batch.push_back(std::move(g));
    if (batch.size() == 1000 || i + 1 == n) {
      if (!store->applyChanges(Context::Background(), batch, i + 1, p->now.load())) return nullptr;
      batch.clear();
    }
  }
  return p;
}

// The mean seconds of fn over runs calls.
template <class F>
double Mean(int runs, F fn) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

std::vector<guestsport::Profile> Page(int round) {
  std::vector<guestsport::Profile> page;
  for (int j = 0; j < 200; ++j) {
    guestsport::Profile g;
    g.ID = "new" + std::to_string(round) + "-" + std::to_string(j);
    g.Revision = 1;
    g.DisplayName = "New guest " + std::to_string(j);
    g.Contacts = {{"phone", "+7 900 " + std::to_string(2000000 + j), true}, {"email", "n@example.org", false}};
    page.push_back(std::move(g));
  }
  return page;
}

}  // namespace guests_bench

static void BM_GuestsSearchBySize(benchmark::State& state) {
  auto small = guests_bench::Replica(10000);
  auto large = guests_bench::Replica(100000);
  if (!small || !large) {
    state.SkipWithError("seeding failed");
    return;
  }
  const Context ctx = Context::Background();
  // A text term no name holds: the whole replica is scanned. A phone prefix held by ten profiles.
  const bool phone = state.range(0) == 1;
  const std::string query = phone ? "+7 910 000 050" : "nobody-here";
  double floor = 0, measured = 0;
  for (auto _ : state) {
    floor = guests_bench::Mean(20, [&] { benchmark::DoNotOptimize(small->Store()->search(ctx, query, "", 50)); });
    measured = guests_bench::Mean(20, [&] { benchmark::DoNotOptimize(large->Store()->search(ctx, query, "", 50)); });
  }
  state.counters["floor_10k_us"] = floor * 1e6;
  state.counters["at_100k_us"] = measured * 1e6;
  state.counters["ratio"] = measured / floor;
  state.counters["matches"] = static_cast<double>(large->Store()->search(ctx, query, "", 50).value().size());
}
BENCHMARK(BM_GuestsSearchBySize)->Arg(0)->Arg(1)->ArgNames({"phone"})->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_GuestsApplyPageBySize(benchmark::State& state) {
  auto small = guests_bench::Replica(1000);
  auto large = guests_bench::Replica(100000);
  if (!small || !large) {
    state.SkipWithError("seeding failed");
    return;
  }
  const Context ctx = Context::Background();
  int round = 0;
  double floor = 0, measured = 0;
  for (auto _ : state) {
    floor = guests_bench::Mean(10, [&] {
      ++round;
      (void)small->Store()->applyChanges(ctx, guests_bench::Page(round), 200000 + round, small->now.load());
    });
    measured = guests_bench::Mean(10, [&] {
      ++round;
      (void)large->Store()->applyChanges(ctx, guests_bench::Page(round), 200000 + round, large->now.load());
    });
  }
  state.counters["page_into_1k_ms"] = floor * 1e3;
  state.counters["page_into_100k_ms"] = measured * 1e3;
  state.counters["ratio"] = measured / floor;
}
BENCHMARK(BM_GuestsApplyPageBySize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
