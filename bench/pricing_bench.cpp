// Pricing one order of 1, 10, 100 and 1,000 lines with modifiers, an order discount, line
// discounts, two surcharges, two taxes and a named fee; the cost should grow linearly with the lines.
// Every id is UUID text (36 characters) as the back-end's ids are, so the cost of copying ids into
// the result is the one the back-end pays.
// The floor is building the result record itself: BM_CopyPricedOrder copies and frees the result of
// the same order (its line, tax and allocation records with their texts), which any calculation
// producing that record pays; compare BM_PriceOrder with it at the same size.
// Counters: allocs, the heap allocations of one calculation (or one copy): a calculation allocates
// nothing per line beyond what its result holds, so at every size its count stays within a few of
// the copy's.

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/pricing/calculator.h"

namespace norva::pricing::pricing_bench {

// Heap allocations counted while a benchmark of this file measures them (off otherwise).
inline bool counting = false;
inline std::size_t allocations = 0;

}  // namespace norva::pricing::pricing_bench

// The program's operator new counts while counting is on. The other forms of new reach it; the two
// plain deletes give its memory back to free (as the standard library's do, and as a sanitizer that
// pairs allocations with their release expects).
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (norva::pricing::pricing_bench::counting) ++norva::pricing::pricing_bench::allocations;
  if (size == 0) size = 1;
  for (;;) {
    if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace norva::pricing::pricing_bench {

// UUID text with the number in its last group: "0193f0c4-7a2e-7b10-8c3d-000000000042".
std::string Uuid(std::string_view kind, int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0193f0c4-7a2e-7b10-%.4s-%012d", kind.data(), n);
  return text;
}

CalculationInput BenchOrder(int line_count) {
  CalculationInput input;
  input.CurrencyCode = "EUR";
  const std::string vat = Uuid("7a00", 1);
  for (int i = 0; i < line_count; ++i) {
    // Ids given in descending order so the calculator's sort has work to do.
    const std::string id = Uuid("1e00", 1000000 - i);
    OrderLineInput line{.ID = id,
                        .MenuItemID = Uuid("3e00", i % 40),
                        .CatalogItemID = Uuid("ca00", i % 40),
                        .Name = "Dish " + std::to_string(i),
                        .Quantity = 1 + i % 3,
                        .UnitPrice = 450 + (i * 37) % 2000,
                        .CurrencyCode = "EUR",
                        .TaxProfileID = i % 5 == 0 ? std::optional<std::string>() : std::optional<std::string>(vat)};
    line.Modifiers = {
        {.ModifierGroupID = Uuid("6a00", 1), .ModifierOptionID = Uuid("0b00", 1), .Name = "Large",
         .Quantity = line.Quantity, .UnitPriceMinor = 120, .TotalMinor = line.Quantity * 120},
        {.ModifierGroupID = Uuid("6a00", 2), .ModifierOptionID = Uuid("0b00", 2), .Name = "Cheese", .Quantity = 1,
         .UnitPriceMinor = 60, .TotalMinor = 60},
    };
    line.Subtotal = line.Quantity * line.UnitPrice + line.Modifiers[0].TotalMinor + line.Modifiers[1].TotalMinor;
    if (i % 4 == 0) {
      input.Discounts.push_back({.ID = Uuid("d100", i),
                                 .OrderID = Uuid("0d00", 1),
                                 .OrderLineID = id,
                                 .Scope = "line",
                                 .ApplicationIndex = 1,
                                 .AmountKind = "fixed",
                                 .AmountMinor = 50});
    }
    input.Lines.push_back(std::move(line));
  }
  input.Discounts.push_back({.ID = Uuid("d000", 1), .OrderID = Uuid("0d00", 1), .Scope = "order",
                             .ApplicationIndex = 2, .AmountKind = "percentage", .ValueBasisPoints = 1000});
  input.Surcharges.push_back({.ID = Uuid("5c00", 1), .OrderID = Uuid("0d00", 1), .Kind = "service_charge",
                              .ApplicationIndex = 3, .AmountKind = "percentage", .ValueBasisPoints = 1000,
                              .CalculationMode = "ordered"});
  input.Surcharges.push_back({.ID = Uuid("5c00", 2), .OrderID = Uuid("0d00", 1), .Kind = "manual",
                              .ApplicationIndex = 4, .AmountKind = "fixed", .AmountMinor = 199,
                              .CalculationMode = "ordered"});
  input.NamedFees.push_back({.ID = Uuid("fee0", 1),
                             .PricingPolicyID = Uuid("9011", 1),
                             .SourceKind = "policy",
                             .SourceID = Uuid("9011", 1),
                             .PolicyRevision = 1,
                             .CalculationBasis = "after_discounts_after_tax",
                             .ApplicationPhase = "after_tax",
                             .ApplicationIndex = 1,
                             .AmountKind = "percentage",
                             .ValueBasisPoints = 500,
                             .TaxBehavior = "none"});
  input.TaxProfiles[vat] = TaxProfile{.ID = vat, .Name = "VAT", .Active = true};
  input.TaxRules[vat] = {
      TaxRule{.ID = Uuid("7a11", 1), .TaxProfileID = vat, .Name = "VAT 20%", .Kind = "percentage",
              .Mode = "exclusive", .RateBasisPoints = 2000, .Priority = 1, .Active = true},
      TaxRule{.ID = Uuid("7a11", 2), .TaxProfileID = vat, .Name = "City 1%", .Kind = "percentage",
              .Mode = "exclusive", .RateBasisPoints = 100, .Priority = 2, .Active = true},
  };
  return input;
}

// The allocations of one run of the function.
template <class F>
double AllocationsOf(F&& run) {
  allocations = 0;
  counting = true;
  run();
  counting = false;
  return static_cast<double>(allocations);
}

void BM_PriceOrder(benchmark::State& state) {
  const CalculationInput input = BenchOrder(static_cast<int>(state.range(0)));
  const Calculator calculator;
  for (auto _ : state) {
    auto result = calculator.Calculate(input);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result->GrandTotalMinor);
  }
  state.counters["allocs"] = AllocationsOf([&] { benchmark::DoNotOptimize(calculator.Calculate(input)); });
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PriceOrder)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Complexity(benchmark::oN);

void BM_CopyPricedOrder(benchmark::State& state) {
  const CalculationInput input = BenchOrder(static_cast<int>(state.range(0)));
  const auto priced = Calculator{}.Calculate(input);
  if (!priced) {
    state.SkipWithError(priced.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    CalculationResult copy = *priced;
    benchmark::DoNotOptimize(copy.GrandTotalMinor);
  }
  state.counters["allocs"] = AllocationsOf([&] {
    CalculationResult copy = *priced;
    benchmark::DoNotOptimize(copy.GrandTotalMinor);
  });
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyPricedOrder)->Arg(100)->Arg(1000);

}  // namespace norva::pricing::pricing_bench
