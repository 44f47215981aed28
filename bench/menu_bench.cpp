// The menu reads order handling and the POS list lean on. ListMenuItems over 1,000 items, each with 3
// of 60 shared modifier groups of 5 options, against its 5 ms bound, and over 10 items: the listing
// hydrates in a fixed number of statements, so both report the same "statements" counter.
// GetMenuItem, one item with its groups and options, against its 100 µs bound. "of_bound" is the mean
// time of one call as a share of the bound (below 1 keeps within it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/migrations/catalog.h"
#include "common/platform/json/codec.h"
#include "backend/modifier/store/repository.h"
#include "backend/platform/allocator/allocator.h"
#include "backend/platform/sqlite/open.h"
#include "testing/site.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace menu_bench {

struct Menu {
  testing::TempDir dir;
  std::shared_ptr<sqldb::Db> db;
  std::shared_ptr<menu::store::Repository> repo;
};

Status Open(Menu& m, int items) {
  NORVA_TRY(m.db, sqlite::OpenWithDriver(m.dir.File("bench.db"), nullptr));
  const Context ctx = Context::Background();
  NORVA_TRY_VOID(m.db->ExecContext(ctx, std::string(*migrations::Tree().Read("sqlite/00001_init.sql"))));
  NORVA_TRY_VOID(menu::store::seed::SeedMenu(
      ctx, m.db, {.items = items, .groups_per_item = 3, .group_pool = 60, .options_per_group = 5}));
  m.repo = menu::store::NewRepository(m.db, menu::store::ModifierReaderOf(modifier::store::NewRepository(m.db)));
  return Ok();
}

// The time of one call as a share of the bound, read off the run's wall time.
void ReportShare(benchmark::State& state, std::chrono::duration<double> bound) {
  state.counters["of_bound"] = benchmark::Counter(bound.count() * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace menu_bench

static void BM_ListMenuItems(benchmark::State& state) {
  // The back-end sets these allocator thresholds when it opens its store; the listing is measured so.
  allocator::Configure();
  menu_bench::Menu m;
  if (Status s = menu_bench::Open(m, static_cast<int>(state.range(0))); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const Context ctx = Context::Background();
  menu::store::seed::StatementCounter counter(*m.db);
  std::int64_t statements = 0;
  for (auto _ : state) {
    counter.Reset();
    auto items = m.repo->ListMenuItems(ctx);
    if (!items || items->size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError(items ? "short listing" : items.error().message().c_str());
      break;
    }
    statements = counter.count();
    benchmark::DoNotOptimize(items);
  }
  state.counters["statements"] = static_cast<double>(statements);
  menu_bench::ReportShare(state, std::chrono::milliseconds(5));
}
BENCHMARK(BM_ListMenuItems)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

static void BM_GetMenuItem(benchmark::State& state) {
  menu_bench::Menu m;
  if (Status s = menu_bench::Open(m, 1000); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const Context ctx = Context::Background();
  int n = 0;
  for (auto _ : state) {
    auto item = m.repo->GetMenuItem(ctx, "mi-" + std::to_string(n++ % 1000));
    if (!item || item->ModifierGroups.size() != 3) {
      state.SkipWithError(item ? "groups missing" : item.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(item);
  }
  menu_bench::ReportShare(state, std::chrono::microseconds(100));
}
BENCHMARK(BM_GetMenuItem)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The answer of GET "/menu/items" for the 1,000 items: its encoding and its text, without a double
// (Arg 0: the JSON library writes it all) and with one stop-list quantity (Arg 1: the writer lays the
// document out itself to give the double its shortest digits).
static void BM_MenuItemsJSON(benchmark::State& state) {
  menu_bench::Menu m;
  if (Status s = menu_bench::Open(m, 1000); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  auto items = m.repo->ListMenuItems(Context::Background());
  if (!items) {
    state.SkipWithError(items.error().message().c_str());
    return;
  }
  if (state.range(0) == 1) (*items)[0].StopListAvailableQuantity = 2.5;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = json::EncodeText(*items);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MenuItemsJSON)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace norva::bench
