// Pricing one order of 1, 10, 100 and 1,000 lines with modifiers, an order discount, line
// discounts, two surcharges, two taxes and a named fee; the cost should grow linearly with the lines.
// The floor is building the result record itself: BM_CopyPricedOrder copies and frees the result of
// the same order (its line, tax and allocation records with their texts), which any calculation
// producing that record pays; compare BM_PriceOrder with it at the same size.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/pricing/calculator.h"

namespace norva::pricing::pricing_bench {

CalculationInput BenchOrder(int line_count) {
  CalculationInput input;
  input.CurrencyCode = "EUR";
  for (int i = 0; i < line_count; ++i) {
    // Ids given in descending order so the calculator's sort has work to do.
    const std::string id = "line-" + std::to_string(1000000 - i);
    OrderLineInput line{.ID = id,
                        .MenuItemID = "menu-" + std::to_string(i % 40),
                        .CatalogItemID = "catalog-" + std::to_string(i % 40),
                        .Name = "Dish " + std::to_string(i),
                        .Quantity = 1 + i % 3,
                        .UnitPrice = 450 + (i * 37) % 2000,
                        .CurrencyCode = "EUR",
                        .TaxProfileID = i % 5 == 0 ? std::optional<std::string>() : std::optional<std::string>("vat")};
    line.Modifiers = {
        {.ModifierGroupID = "size", .ModifierOptionID = "large", .Name = "Large", .Quantity = line.Quantity,
         .UnitPriceMinor = 120, .TotalMinor = line.Quantity * 120},
        {.ModifierGroupID = "extras", .ModifierOptionID = "cheese", .Name = "Cheese", .Quantity = 1,
         .UnitPriceMinor = 60, .TotalMinor = 60},
    };
    line.Subtotal = line.Quantity * line.UnitPrice + line.Modifiers[0].TotalMinor + line.Modifiers[1].TotalMinor;
    if (i % 4 == 0) {
      input.Discounts.push_back({.ID = "line-discount-" + id,
                                 .OrderID = "order",
                                 .OrderLineID = id,
                                 .Scope = "line",
                                 .ApplicationIndex = 1,
                                 .AmountKind = "fixed",
                                 .AmountMinor = 50});
    }
    input.Lines.push_back(std::move(line));
  }
  input.Discounts.push_back({.ID = "order-discount", .OrderID = "order", .Scope = "order", .ApplicationIndex = 2,
                             .AmountKind = "percentage", .ValueBasisPoints = 1000});
  input.Surcharges.push_back({.ID = "service", .OrderID = "order", .Kind = "service_charge", .ApplicationIndex = 3,
                              .AmountKind = "percentage", .ValueBasisPoints = 1000, .CalculationMode = "ordered"});
  input.Surcharges.push_back({.ID = "packaging", .OrderID = "order", .Kind = "manual", .ApplicationIndex = 4,
                              .AmountKind = "fixed", .AmountMinor = 199, .CalculationMode = "ordered"});
  input.NamedFees.push_back({.ID = "delivery-fee",
                             .PricingPolicyID = "delivery-policy",
                             .SourceKind = "policy",
                             .SourceID = "delivery-policy",
                             .PolicyRevision = 1,
                             .CalculationBasis = "after_discounts_after_tax",
                             .ApplicationPhase = "after_tax",
                             .ApplicationIndex = 1,
                             .AmountKind = "percentage",
                             .ValueBasisPoints = 500,
                             .TaxBehavior = "none"});
  input.TaxProfiles["vat"] = TaxProfile{.ID = "vat", .Name = "VAT", .Active = true};
  input.TaxRules["vat"] = {
      TaxRule{.ID = "vat", .TaxProfileID = "vat", .Name = "VAT 20%", .Kind = "percentage", .Mode = "exclusive",
              .RateBasisPoints = 2000, .Priority = 1, .Active = true},
      TaxRule{.ID = "city", .TaxProfileID = "vat", .Name = "City 1%", .Kind = "percentage", .Mode = "exclusive",
              .RateBasisPoints = 100, .Priority = 2, .Active = true},
  };
  return input;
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
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CopyPricedOrder)->Arg(100)->Arg(1000);

}  // namespace norva::pricing::pricing_bench
