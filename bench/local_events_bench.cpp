// The local event journal's newest-first page (GET /sync/local-events, the UI event streams) on
// journals of 10,000 and 100,000 events of about a kilobyte each, both migrated as the back-end
// migrates them, measured in one run: the page of 100 events of every type and of one type, and for
// every type also the UI streams' newest heads (8, as a poll finds them). Counter "ratio" is the
// larger journal's time over the smaller's (bound: 1.5), "heads_ratio" the same for the heads; the
// cost should follow the rows answered, not the journal's size. Each time is the median of calls that
// alternate between the two journals, so that a busy machine weighs on both alike.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/outbox/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::bench {

namespace local_events_bench {

// A journal of n events, several in each second, of three types, each with a kilobyte of payload.
std::unique_ptr<testkit::MigratedDb> Journal(int n) {
  auto fixture = std::make_unique<testkit::MigratedDb>();
  fixture->SeedSite();
  const std::string payload = "{\"data\":\"" + std::string(1000, 'x') + "\"}";
  fixture->Exec("BEGIN");
  static const char* kTypes[] = {"OrderCreated", "OrderLineAdded", "CheckClosed"};
  for (int i = 0; i < n; ++i) {
    // Four events a second; every fourth one has no fraction, the others one to six digits.
    const int second = i / 4;
    const std::string fraction = i % 4 == 0 ? "" : "." + std::to_string(100 + i % 4 * 111 + i % 7);
    const std::string at = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}{}Z", 1 + second / 2592000 % 12,
                                       1 + second / 86400 % 28, second / 3600 % 24, second / 60 % 60, second % 60,
                                       fraction);
    fixture->Exec(
        "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
        "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
        "VALUES (?, ?, 'cmd', '1', ?, 'Order', 'order-1', 'node-1', 'node-1', ?, ?, ?)",
        {fmt::format("ev-{:08}", i), fmt::format("e-{:08}", i), kTypes[i % 3], payload, at, at});
  }
  fixture->Exec("COMMIT");
  return fixture;
}

// A journal of n events, one every 30 seconds (10,000 span about three and a half days, 100,000 about
// five weeks), every tenth written with an offset ("+00:00") instead of "Z", the others as the store
// writes them.
std::unique_ptr<testkit::MigratedDb> JournalWithOffsets(int n) {
  auto fixture = std::make_unique<testkit::MigratedDb>();
  fixture->SeedSite();
  const std::string payload = "{\"data\":\"" + std::string(1000, 'x') + "\"}";
  fixture->Exec("BEGIN");
  for (int i = 0; i < n; ++i) {
    const int at_s = i * 30;
    const int day = at_s / 86400;
    const std::string at = fmt::format("2024-{:02}-{:02}T{:02}:{:02}:{:02}{}", 1 + day / 28, 1 + day % 28,
                                       at_s / 3600 % 24, at_s / 60 % 60, at_s % 60, i % 10 == 0 ? "+00:00" : ".5Z");
    fixture->Exec(
        "INSERT INTO local_event_log (id, event_id, command_id, envelope_version, event_type, aggregate_type, "
        "aggregate_id, device_id, node_device_id, payload_json, occurred_at, created_at) "
        "VALUES (?, ?, 'cmd', '1', 'OrderCreated', 'Order', 'order-1', 'node-1', 'node-1', ?, ?, ?)",
        {fmt::format("ev-{:08}", i), fmt::format("e-{:08}", i), payload, at, at});
  }
  fixture->Exec("COMMIT");
  return fixture;
}

// The median seconds of one call of small and of large, called in turn runs times each.
template <class Small, class Large>
std::pair<double, double> AlternatingMedians(int runs, Small small, Large large) {
  std::vector<double> small_times, large_times;
  auto timed = [](auto& fn) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (int i = 0; i < runs; ++i) {
    small_times.push_back(timed(small));
    large_times.push_back(timed(large));
  }
  auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  return {median(small_times), median(large_times)};
}

}  // namespace local_events_bench

static void BM_LocalEventsPageByJournalSize(benchmark::State& state) {
  auto small = local_events_bench::Journal(10'000);
  auto large = local_events_bench::Journal(100'000);
  auto small_repo = outbox::store::NewRepository(small->db());
  auto large_repo = outbox::store::NewRepository(large->db());
  const Context ctx = Context::Background();
  const std::string type = state.range(0) == 1 ? "CheckClosed" : "";
  std::size_t rows = 0;
  auto page = [&](outbox::store::Repository& repo) {
    auto got = repo.ListLocalEvents(ctx, 100, type);
    if (!got) state.SkipWithError(got.error().message().c_str());
    rows = got ? got->size() : 0;
    benchmark::DoNotOptimize(got);
  };
  auto heads = [&](outbox::store::Repository& repo) {
    auto got = repo.ListLocalEventHeadsAfter(ctx, 0, 8);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  };
  std::pair<double, double> pages, stream_heads;
  for (auto _ : state) {
    pages = local_events_bench::AlternatingMedians(
        31, [&] { page(*small_repo); }, [&] { page(*large_repo); });
    if (type.empty()) {
      stream_heads = local_events_bench::AlternatingMedians(
          31, [&] { heads(*small_repo); }, [&] { heads(*large_repo); });
    }
  }
  state.counters["page_10k_ms"] = pages.first * 1e3;
  state.counters["page_100k_ms"] = pages.second * 1e3;
  state.counters["ratio"] = pages.second / pages.first;
  state.counters["rows"] = static_cast<double>(rows);
  if (type.empty()) {
    state.counters["heads_10k_ms"] = stream_heads.first * 1e3;
    state.counters["heads_100k_ms"] = stream_heads.second * 1e3;
    state.counters["heads_ratio"] = stream_heads.second / stream_heads.first;
  }
}
BENCHMARK(BM_LocalEventsPageByJournalSize)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"typed"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace norva::bench

namespace norva::bench {

// The newest event alone (limit 1) on journals of 10,000 and 100,000 events of which every tenth has
// an offset in its time: the irregular rows are read from about a day before the page's end, so the
// page should cost the same on both. Counter "ratio" is the larger journal's median over the smaller's.
static void BM_LocalEventsNewestWithOffsetTimes(benchmark::State& state) {
  auto small = local_events_bench::JournalWithOffsets(10'000);
  auto large = local_events_bench::JournalWithOffsets(100'000);
  auto small_repo = outbox::store::NewRepository(small->db());
  auto large_repo = outbox::store::NewRepository(large->db());
  const Context ctx = Context::Background();
  auto page = [&](outbox::store::Repository& repo) {
    auto got = repo.ListLocalEvents(ctx, 1, "");
    if (!got || got->size() != 1) state.SkipWithError(got ? "no event" : got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  };
  std::pair<double, double> pages;
  for (auto _ : state) {
    pages = local_events_bench::AlternatingMedians(
        31, [&] { page(*small_repo); }, [&] { page(*large_repo); });
  }
  state.counters["page_10k_ms"] = pages.first * 1e3;
  state.counters["page_100k_ms"] = pages.second * 1e3;
  state.counters["ratio"] = pages.second / pages.first;
}
BENCHMARK(BM_LocalEventsNewestWithOffsetTimes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
