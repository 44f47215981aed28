// Pricing a stored order (CalculateOrderPricing) of 100 lines, each with 2 modifiers, under one
// order discount and one service charge, taxed from the taxes frozen on the order: the order, the
// restaurant, the lines, one modifier read per line, the discounts and the surcharges are read and the
// order priced. Counters: the statements of one pricing (a few, and one modifier read per line); the
// bound is 5 ms per pricing.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/reference/store/repository.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/store/repository.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/pricing/app/service.h"
#include "backend/sales/pricing/store/repository.h"
#include "testing/migrated_db.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::bench {

namespace order_pricing_bench {

// Ties the seeding to the check in the timed loop: SeedOrder writes this many lines to o-1, and a
// pricing that returns any other number of lines stops the benchmark, so a partly priced order
// can't pass as a fast one.
constexpr int kLines = 100;

// o-1 with its lines, their modifiers, a 10 % order discount, a 10 % service charge and its frozen
// tax context.
Status SeedOrder(const Context& ctx, const testkit::MigratedDb& db) {
  db.Exec(std::string(testkit::kSiteSeedSQL) + testkit::kDiningSeedSQL + order::store_test_seed::kMenuSeedSQL +
          order::store_test_seed::kOrderSeedSQL);
  auto orders = order::store::NewRepository(db.db());
  auto prices = pricing::store::NewRepository(db.db());
  sqlite::TxManager tx(db.db());
  // One fixed time stamps every line, discount and surcharge, so the seeded rows carry the same
  // times on each run.
  const Time at = ParseRFC3339("2024-05-01T09:40:00Z").value();
  // The writes below take c, the context the transaction hands in, rather than ctx. The first
  // failing step returns its error from the lambda, and the benchmark is then skipped with that
  // message.
  return tx.WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY(pricing::store::TaxProfilesByID profiles, prices->ListTaxProfilesByIDs(c, {"tp-vat"}));
    NORVA_TRY(pricing::store::TaxRulesByProfileID rules, prices->ListTaxRulesByProfileIDs(c, {"tp-vat"}));
    const order::RawJSON taxes = order::EncodeTaxContext({.Profiles = profiles, .Rules = rules});
    // The stored tax profile and its rules are written onto the order as JSON text. The UPDATE has
    // no WHERE, so every row of orders gets the same text.
    NORVA_TRY_VOID(sqlite::StatementRunner(c, *db.db()).ExecContext(c, "UPDATE orders SET tax_context_json = ?",
                                                                    {taxes.Text}));
    for (int i = 0; i < kLines; ++i) {
      // Starting at 1000 keeps the ids equally long (l-1000 to l-1099), so they sort as text in
      // the order they were made.
      const std::string id = "l-" + std::to_string(1000 + i);
      // Quantities cycle through 1, 2 and 3, and the total adds 80 for the two modifiers (50 + 30)
      // once per line, whatever the quantity: 580, 1080, 1580, then 580 again. Over 100 lines that
      // is 199 units and 107500 before discount, surcharge and tax.
      order::OrderLine line{.ID = id, .OrderID = "o-1", .MenuItemID = "mi-soup", .CatalogItemID = "ci-soup",
                            .Name = "Soup", .Quantity = 1 + i % 3, .UnitPrice = 500,
                            .TotalPrice = (1 + i % 3) * 500 + 80, .CurrencyCode = "RUB", .TaxProfileID = "tp-vat",
                            .Status = order::kLineActive, .CreatedAt = at, .UpdatedAt = at};
      NORVA_TRY_VOID(orders->CreateOrderLine(c, line));
      for (auto [option, price] : {std::pair{"mo-big", 50}, std::pair{"mo-bread", 30}}) {
        NORVA_TRY_VOID(orders->CreateOrderLineModifier(
            c, {.ID = id + "-" + option, .OrderLineID = id, .ModifierGroupID = "mg-size", .ModifierOptionID = option,
                .Name = option, .Quantity = 1, .UnitPrice = price, .TotalPrice = price}));
      }
    }
    NORVA_TRY_VOID(prices->CreateOrderDiscount(
        c, {.ID = "d-1", .OrderID = "o-1", .Scope = "order", .ApplicationIndex = 1, .AmountKind = "percentage",
            .ValueBasisPoints = 1000, .CreatedAt = at}));
    // The status of this last write is the lambda's own result, so its failure reaches the caller
    // like that of the steps before it.
    return prices->CreateOrderSurcharge(
        c, {.ID = "s-1", .OrderID = "o-1", .Kind = "service_charge", .ApplicationIndex = 2,
            .AmountKind = "percentage", .ValueBasisPoints = 1000, .CreatedAt = at});
  });
}

}  // namespace order_pricing_bench

static void BM_CalculateOrderPricing(benchmark::State& state) {
  const Context ctx = Context::Background();
  testkit::MigratedDb db;
  if (Status s = order_pricing_bench::SeedOrder(ctx, db); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  auto repo = testkit::NewSiteTestRepository(
      db.db(), posstore::WithOrderRepository(order::store::NewRepository(db.db())),
      posstore::WithPricingRepository(pricing::store::NewRepository(db.db())),
      posstore::WithReferenceRepository(reference::store::NewRepository(db.db())));
  auto clock = std::make_shared<clock::SystemClock>();
  auto service = pricing::app::NewService(
      {repo, std::make_shared<sqlite::TxManager>(db.db()), std::make_shared<idgen::UUIDGenerator>(), clock},
      testkit::SiteTestSessions(clock));
  std::int64_t total = 0;
  // Created only after the seeding, so the hundreds of inserts above stay out of the count.
  menu::store::seed::StatementCounter statements(*db.db());
  for (auto _ : state) {
    auto priced = service->CalculateOrderPricing(ctx, "o-1");
    // The error is tested first, so the lines are looked at only when there is a result; the
    // message below makes the same distinction.
    if (!priced || priced->Lines.size() != order_pricing_bench::kLines) {
      state.SkipWithError(priced ? "not every line priced" : priced.error().message().c_str());
      return;
    }
    total = priced->GrandTotalMinor;
    benchmark::DoNotOptimize(total);
  }
  state.counters["lines"] = order_pricing_bench::kLines;
  // The count covers all iterations, hence the division to get statements per pricing. If the
  // counter reports a failure, the figure is left out rather than shown wrong.
  if (statements.ok()) {
    state.counters["statements"] = static_cast<double>(statements.count()) / static_cast<double>(state.iterations());
  }
  // The total of the last pricing, reported so that a change in the computed amounts shows up
  // beside the timing.
  state.counters["grand_total_minor"] = static_cast<double>(total);
}
BENCHMARK(BM_CalculateOrderPricing)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
