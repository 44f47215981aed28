// The payload check of a "menu" stream as a cloud package brings it: 5,000 menu items, each with 3
// modifier groups of 2 options, every item normalised and validated, against its 50 ms bound, and at
// 1,000 and 2,500 items to show the cost grows linearly ("of_bound" is the mean time of one check as
// a share of the bound; the complexity line fits the three sizes).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/exchange/inbound/rules.h"

namespace norva::bench {

namespace masterdata_rules_bench {

exchange::inbound::ApplyMasterDataCommand MenuPackage(int items) {
  exchange::inbound::ApplyMasterDataCommand c;
  c.RestaurantID = "rest-1";
  c.MenuItems.reserve(static_cast<std::size_t>(items));
  for (int i = 0; i < items; ++i) {
    menu::MenuItem item;
    item.ID = " mi-" + std::to_string(i) + " ";
    item.CatalogItemID = "ci-" + std::to_string(i);
    item.Name = "Dish number " + std::to_string(i);
    item.Price = 100 + i;
    item.Currency = " rub ";
    item.TaxProfileID = "tp-vat";
    item.RuntimeStatus = i % 7 == 0 ? "hidden" : "";
    item.Active = true;
    for (int g = 0; g < 3; ++g) {
      menu::ModifierGroupView group{"mg-" + std::to_string(g), "rest-1", "Group " + std::to_string(g), g == 0, 0, 2,
                                    true, {}};
      for (int o = 0; o < 2; ++o) {
        group.Options.push_back({"mo-" + std::to_string(g) + "-" + std::to_string(o), "rest-1", group.ID,
                                 "Option " + std::to_string(o), 50 * o, true});
      }
      item.ModifierGroups.push_back(std::move(group));
    }
    c.MenuItems.push_back(std::move(item));
  }
  return c;
}

}  // namespace masterdata_rules_bench

static void BM_ValidateMenuPayload(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const auto package = masterdata_rules_bench::MenuPackage(items);
  const std::vector<std::string> streams = {"menu"};
  const Time now = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15}};
  for (auto _ : state) {
    Status st = exchange::inbound::ValidatePayload(streams, now, package);
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(st);
  }
  const double bound = 0.050 * items / 5000.0;  // 50 ms for 5,000 items, the same per item below
  state.counters["of_bound"] = benchmark::Counter(bound * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetComplexityN(items);
}
BENCHMARK(BM_ValidateMenuPayload)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace norva::bench
