// One guest's transfer into a settlement order (TransferGuestForPayment) from an order of 10 and of
// 100 lines, half of them the moving guest's, under two order discounts the source keeps (no
// delivery settings: the source keeps its order discounts), a service charge and two exclusive taxes.
// That is the dearest plan: before, the trial spread of the kept discounts, source after and child
// after (four calculator runs), and the verification of both written orders (two more): six in all.
// Each iteration moves the guest of another order seeded alike. The floor is one CalculateOrderPricing
// of that same order, timed the same way right before its transfer, so that both see the same load of
// the machine; counter "ratio" is the transfer's mean time over the floor's (at most 8). Counter
// "ratio_hot" divides by the pricing repeated back to back on one order instead, which is warmer. Both run as the back-end runs
// its store: with its allocator settings and the background checkpointer (bench/runtime_storage.h).
// Counters "statements" and "pages" are the statements one transfer starts (trigger programs
// included) and the pages its commit writes, "statements_pricing" those of the floor: steady figures
// beside the noisy times.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/context.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/pricing/app/service.h"
#include "bench/quiet_stdout.h"
#include "bench/runtime_storage.h"
#include "testing/migrated_db.h"
#include "testing/site.h"

namespace norva::bench {

namespace guest_transfer_bench {

// Source orders seeded at a time; the seeding and each order's preview are not measured.
constexpr int kBatch = 16;

Status SeedSite(const testkit::MigratedDb& db) {
  db.Exec(std::string(testkit::kSiteSeedSQL) + testkit::kDiningSeedSQL + order::store_test_seed::kMenuSeedSQL +
          testkit::kSyncProducerSQL + testkit::GrantSQL({"pos.guests.transfer"}) + ";" +
          "INSERT INTO tax_rules (id, tax_profile_id, name, kind, mode, rate_basis_points, priority, active, "
          "created_at, updated_at) VALUES ('tr-city', 'tp-vat', 'City 2', 'percentage', 'exclusive', 200, 2, 1, 't', "
          "'t');");
  return Ok();
}

// The order with `lines` lines (odd ones of its guest 2, who moves), two order discounts, a service
// charge and the frozen tax context of tp-vat with its two active rules.
Status SeedOrder(const Context& ctx, const testkit::MigratedDb& db, const std::string& id, int lines) {
  auto orders = order::store::NewRepository(db.db());
  auto prices = pricing::store::NewRepository(db.db());
  sqlite::TxManager tx(db.db());
  const Time at = ParseRFC3339("2024-05-01T09:40:00Z").value();
  return tx.WithinTx(ctx, [&](const Context& c) -> Status {
    NORVA_TRY(pricing::store::TaxProfilesByID profiles, prices->ListTaxProfilesByIDs(c, {"tp-vat"}));
    NORVA_TRY(pricing::store::TaxRulesByProfileID rules, prices->ListTaxRulesByProfileIDs(c, {"tp-vat"}));
    order::Order source{.ID = id, .EdgeOrderID = "e-" + id, .RestaurantID = "rest-1", .DeviceID = "node-1",
                        .ShiftID = "sh-1", .Status = order::kOrderOpen, .TableID = "tab-1", .TableName = "T1",
                        .GuestCount = 2, .CurrencyCode = "RUB",
                        .TaxContextJSON = order::EncodeTaxContext({.Profiles = profiles, .Rules = rules}),
                        .OpenedAt = at, .CreatedAt = at, .UpdatedAt = at};
    NORVA_TRY_VOID(orders->CreateOrder(c, source));
    for (int g = 1; g <= 2; ++g) {
      NORVA_TRY_VOID(orders->CreateOrderGuest(c, {.ID = id + "-g" + std::to_string(g), .OrderID = id,
                                                  .SequenceNo = g, .CreatedAt = at, .UpdatedAt = at}));
    }
    for (int i = 0; i < lines; ++i) {
      order::OrderLine line{.ID = id + "-l" + std::to_string(1000 + i), .OrderID = id, .MenuItemID = "mi-tea",
                            .CatalogItemID = "ci-tea", .Name = "Tea", .Quantity = 1 + i % 3, .UnitPrice = 200,
                            .TotalPrice = (1 + i % 3) * 200, .CurrencyCode = "RUB", .TaxProfileID = "tp-vat",
                            .Status = order::kLineActive, .OrderGuestID = id + (i % 2 == 1 ? "-g2" : "-g1"),
                            .CreatedAt = at, .UpdatedAt = at};
      NORVA_TRY_VOID(orders->CreateOrderLine(c, line));
    }
    NORVA_TRY_VOID(prices->CreateOrderDiscount(
        c, {.ID = id + "-d1", .OrderID = id, .Scope = "order", .ApplicationIndex = 1, .AmountKind = "percentage",
            .ValueBasisPoints = 1000, .CreatedAt = at}));
    NORVA_TRY_VOID(prices->CreateOrderDiscount(
        c, {.ID = id + "-d2", .OrderID = id, .Scope = "order", .ApplicationIndex = 2, .AmountKind = "fixed",
            .AmountMinor = 150, .CreatedAt = at}));
    return prices->CreateOrderSurcharge(
        c, {.ID = id + "-s1", .OrderID = id, .Kind = "service_charge", .ApplicationIndex = 3,
            .AmountKind = "percentage", .ValueBasisPoints = 1000, .CreatedAt = at});
  });
}

// The execution of guest 2's transfer as previewed.
Result<order::app::TransferGuestForPaymentCommand> Previewed(const Context& ctx, order::app::Service& orders,
                                                             const std::string& id) {
  order::app::PreviewGuestTransferCommand preview_cmd;
  static_cast<shared::CommandMeta&>(preview_cmd) = testkit::SiteTestOperator();
  preview_cmd.SourceOrderID = id;
  preview_cmd.GuestID = id + "-g2";
  NORVA_TRY(order::app::GuestTransferPreview preview, orders.PreviewGuestTransfer(ctx, preview_cmd));
  order::app::TransferGuestForPaymentCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.CommandID = "cmd-" + id;
  cmd.SourceOrderID = id;
  cmd.GuestID = preview_cmd.GuestID;
  cmd.ExpectedVersion = preview.SourceVersion;
  cmd.PreviewHash = preview.PreviewHash;
  return cmd;
}

}  // namespace guest_transfer_bench

static void BM_TransferGuestForPayment(benchmark::State& state) {
  const Context ctx = Context::Background();
  const int lines = static_cast<int>(state.range(0));
  testkit::MigratedDb db;
  QuietStdout quiet;
  const RuntimeStorage storage(db.db());
  auto repo = std::make_shared<posstore::Repository>(db.db(), order::app::OrderSiteStores(db.db()));
  auto tx = std::make_shared<sqlite::TxManager>(db.db());
  auto clock = std::make_shared<clock::SystemClock>();
  auto ids = std::make_shared<idgen::UUIDGenerator>();
  auto orders = order::app::NewService({repo, tx, ids, clock}, testkit::SiteTestSessions(clock));
  auto pricing = pricing::app::NewService({repo, tx, ids, clock}, testkit::SiteTestSessions(clock));
  Status seeded = guest_transfer_bench::SeedSite(db);
  if (seeded) seeded = guest_transfer_bench::SeedOrder(ctx, db, "o-floor", lines);
  if (!seeded) {
    state.SkipWithError(seeded.error().message().c_str());
    return;
  }

  std::vector<order::app::TransferGuestForPaymentCommand> ready;
  int next = 0;
  std::chrono::steady_clock::duration spent{}, priced_for{};
  menu::store::seed::StatementCounter statements(*db.db());
  sqlite3* raw = nullptr;
  if (auto conn = db.db()->GetConn(ctx)) {
    raw = conn->Driver()->raw();
    (void)conn->Close();
  }
  std::int64_t transfer_statements = 0, pricing_statements = 0, pages = 0;
  for (auto _ : state) {
    if (ready.empty()) {
      state.PauseTiming();
      for (int i = 0; i < guest_transfer_bench::kBatch; ++i) {
        const std::string id = "o-" + std::to_string(next++);
        Status s = guest_transfer_bench::SeedOrder(ctx, db, id, lines);
        auto cmd = s ? guest_transfer_bench::Previewed(ctx, *orders, id)
                     : Result<order::app::TransferGuestForPaymentCommand>(Fail(s.error()));
        if (!cmd) {
          state.SkipWithError(cmd.error().message().c_str());
          return;
        }
        ready.push_back(std::move(*cmd));
      }
      state.ResumeTiming();
    }
    // The floor first: the same order priced once, timed the same way just before it is transferred.
    statements.Reset();
    const auto priced_at = std::chrono::steady_clock::now();
    auto priced = pricing->CalculateOrderPricing(ctx, ready.back().SourceOrderID);
    const auto started = std::chrono::steady_clock::now();
    priced_for += started - priced_at;
    pricing_statements += statements.count();
    statements.Reset();
    int written_before = 0, written_after = 0, highwater = 0;
    if (raw != nullptr) sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_WRITE, &written_before, &highwater, 0);
    auto result = orders->TransferGuestForPayment(ctx, ready.back());
    spent += std::chrono::steady_clock::now() - started;
    if (raw != nullptr) sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_WRITE, &written_after, &highwater, 0);
    transfer_statements += statements.count();
    pages += written_after - written_before;
    ready.pop_back();
    if (!priced) {
      state.SkipWithError(priced.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(priced->GrandTotalMinor);
    if (!result || result->ChildOrder.Lines.size() != static_cast<std::size_t>(lines / 2)) {
      state.SkipWithError(result ? "not every line of the guest moved" : result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->Transfer.TaxDeltaMinor);
  }
  const double runs = static_cast<double>(state.iterations());
  const double transfer = std::chrono::duration<double>(spent).count() / runs;
  const double floor = std::chrono::duration<double>(priced_for).count() / runs;
  // For comparison, the pricing repeated back to back on one order seeded alike, everything warm.
  constexpr int kHotRuns = 200;
  const std::string hot_order = "o-floor";
  const auto hot_started = std::chrono::steady_clock::now();
  for (int i = 0; i < kHotRuns; ++i) {
    auto priced = pricing->CalculateOrderPricing(ctx, hot_order);
    if (!priced) {
      state.SkipWithError(priced.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(priced->GrandTotalMinor);
  }
  const double hot = std::chrono::duration<double>(std::chrono::steady_clock::now() - hot_started).count() / kHotRuns;
  state.counters["lines"] = lines;
  state.counters["transfer_us"] = transfer * 1e6;
  state.counters["pricing_us"] = floor * 1e6;
  state.counters["ratio"] = transfer / floor;
  state.counters["pricing_hot_us"] = hot * 1e6;
  state.counters["ratio_hot"] = transfer / hot;
  state.counters["statements"] = static_cast<double>(transfer_statements) / runs;
  state.counters["statements_pricing"] = static_cast<double>(pricing_statements) / runs;
  state.counters["pages"] = static_cast<double>(pages) / runs;
}
BENCHMARK(BM_TransferGuestForPayment)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
