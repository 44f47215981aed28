// The kitchen's reads and the largest stock document.
//
// ListOrderQueue through the kitchen service over a restaurant of 50,000 tickets of which 300 are open
// in 60 orders (the rest served or cancelled in 9,940 older orders), timed against the same call on a
// database holding only those 300: "vs_open_only" is the ratio of the two means in the same run (the
// bound is 2). CaptureInventoryCount of 2,000 lines of distinct items, committed, against its 40 ms
// bound: "of_bound" is the mean time of one capture as a share of it (below 1 keeps within it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "backend/catalog/store/repository.h"
#include "backend/inventory/app/service.h"
#include "backend/inventory/store/repository.h"
#include "backend/kitchen/app/service.h"
#include "backend/kitchen/store/repository.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/allocator/allocator.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/recipe/store/repository.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/site_repository.h"

namespace norva::bench {

namespace kitchen_bench {

// The paired site with its menu and the kitchen permissions; orders o-<n> (1..orders) of five lines
// each, with a new ticket per line created at second n of the day. The first `open` orders keep their
// tickets open; the others are served but for their last ticket, cancelled, and are older.
void SeedQueue(const testkit::MigratedDb& db, int orders, int open) {
  db.Exec(std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
          testkit::kDiningSeedSQL + order::store_test_seed::kMenuSeedSQL +
          testkit::GrantSQL({"pos.kitchen.view", "pos.inventory.stock.inventory_count"}) + ";");
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
      "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, status, table_id, table_name, "
      "guest_count, opened_at, created_at, updated_at, currency_code) "
      "SELECT 'o-' || i, 'edge-' || i, 'rest-1', 'node-1', 'sh-1', 'open', 'tab-1', 'T1', 2, 't', 't', 't', 'RUB' "
      "FROM n",
      {orders});
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? * 5 - 1) "
      "INSERT INTO order_lines (id, order_id, menu_item_id, catalog_item_id, name, quantity, unit_price, "
      "total_price, status, created_at, updated_at) "
      "SELECT 'l-' || i, 'o-' || (i / 5 + 1), 'mi-soup', 'ci-soup', 'Soup', 1, 500, 500, 'active', 't', 't' FROM n",
      {orders});
  // The tickets of order o-<k+1> are created (orders - k) seconds before noon; those of the open orders
  // are new or accepted, the others' served or cancelled.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? * 5 - 1) "
      "INSERT INTO kitchen_tickets (id, restaurant_id, device_id, shift_id, order_id, order_line_id, table_name, "
      "menu_item_id, catalog_item_id, name, quantity, unit_code, station_routing_key, status, created_at, "
      "updated_at) "
      "SELECT 'kt-' || i, 'rest-1', 'node-1', 'sh-1', 'o-' || (i / 5 + 1), 'l-' || i, 'T1', 'mi-soup', 'ci-soup', "
      "'Soup', 1, 'pcs', 'hot', "
      "CASE WHEN i / 5 + 1 <= ? THEN (CASE WHEN i % 2 = 0 THEN 'new' ELSE 'accepted' END) "
      "     WHEN i % 5 = 4 THEN 'cancelled' ELSE 'served' END, "
      "strftime('%Y-%m-%dT%H:%M:%SZ', '2024-05-01T12:00:00Z', '-' || (? - i / 5) || ' seconds'), "
      "strftime('%Y-%m-%dT%H:%M:%SZ', '2024-05-01T12:00:00Z', '-' || (? - i / 5) || ' seconds') FROM n",
      {orders, open, orders, orders});
}

struct Kitchen {
  testkit::MigratedDb db;
  std::shared_ptr<kitchen::app::Service> service;
};

std::unique_ptr<Kitchen> OpenQueue(int orders, int open) {
  auto k = std::make_unique<Kitchen>();
  SeedQueue(k->db, orders, open);
  auto clock = std::make_shared<clock::SystemClock>();
  auto repo = testkit::NewSiteTestRepository(k->db.db(), posstore::WithKitchenRepository(kitchen::store::NewRepository(k->db.db())));
  k->service = kitchen::app::NewService(
      {repo, std::make_shared<sqlite::TxManager>(k->db.db()), std::make_shared<idgen::UUIDGenerator>(), clock},
      testkit::SiteTestSessions(clock), kitchen::app::Options{});
  return k;
}

}  // namespace kitchen_bench

static void BM_ListOrderQueue(benchmark::State& state) {
  // The back-end sets these allocator thresholds when it opens its store; the calls are measured so.
  allocator::Configure();
  const testkit::SilencedLogger silenced;
  // 60 open orders of five tickets: 300 open tickets, alone and among 9,940 older closed orders.
  auto open_only = kitchen_bench::OpenQueue(60, 60);
  auto history = kitchen_bench::OpenQueue(10'000, 60);
  const Context ctx = Context::Background();
  const shared::CommandMeta meta = testkit::SiteTestOperator();
  std::chrono::steady_clock::duration small{}, large{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = open_only->service->ListOrderQueue(ctx, meta, "", "hot", 100, 0);
    auto t1 = std::chrono::steady_clock::now();
    auto b = history->service->ListOrderQueue(ctx, meta, "", "hot", 100, 0);
    auto t2 = std::chrono::steady_clock::now();
    if (!a || !b || a->Orders->size() != 60 || b->Orders->size() != 60) {
      state.SkipWithError(!a ? a.error().message().c_str()
                             : !b ? b.error().message().c_str() : "the queues should list 60 orders each");
      return;
    }
    small += t1 - t0;
    large += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    benchmark::DoNotOptimize(b);
  }
  state.counters["open_only_us"] =
      std::chrono::duration<double, std::micro>(small).count() / static_cast<double>(state.iterations());
  state.counters["vs_open_only"] = std::chrono::duration<double>(large).count() /
                                   std::chrono::duration<double>(small).count();
}
BENCHMARK(BM_ListOrderQueue)->UseManualTime()->Unit(benchmark::kMicrosecond);

static void BM_CaptureInventoryCount(benchmark::State& state) {
  allocator::Configure();
  const testkit::SilencedLogger silenced;
  constexpr int kLines = 2000;
  testkit::MigratedDb db;
  db.Exec(std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
          testkit::GrantSQL({"pos.inventory.stock.inventory_count"}) + ";" +
          "INSERT INTO warehouse_reference (id, restaurant_id, name, kind, is_default, active, updated_at) "
          "VALUES ('wh-main', 'rest-1', 'Main', 'main', 1, 1, 't');");
  db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO catalog_items (id, type, name, sku, base_unit, active, created_at, updated_at) "
          "SELECT 'ci-' || i, 'good', 'Item ' || i, 'SKU-' || i, 'pcs', 1, 't', 't' FROM n",
          {kLines});
  auto clock = std::make_shared<clock::SystemClock>();
  auto repo = testkit::NewSiteTestRepository(
      db.db(), posstore::WithInventoryRepository(inventory::store::NewRepository(db.db())),
      posstore::WithCatalogRepository(catalog::store::NewRepository(db.db())),
      posstore::WithRecipeRepository(recipe::store::NewRepository(db.db())));
  auto service = inventory::app::NewService(
      {repo, std::make_shared<sqlite::TxManager>(db.db()), std::make_shared<idgen::UUIDGenerator>(), clock},
      testkit::SiteTestSessions(clock));
  inventory::app::CaptureInventoryCountCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.CountedAt = inventory::ParseOffsetTime("2024-05-01T21:00:00+03:00").value();
  cmd.BusinessDateLocal = "2024-05-01";
  for (int i = 1; i <= kLines; ++i) {
    cmd.Items.push_back({.CatalogItemID = "ci-" + std::to_string(i),
                         .CountedQuantity = std::to_string(i) + ".250",
                         .UnitCode = "pcs"});
  }
  const Context ctx = Context::Background();
  int n = 0;
  for (auto _ : state) {
    cmd.CommandID = "count-" + std::to_string(n++);
    auto captured = service->CaptureInventoryCount(ctx, cmd);
    if (!captured || captured->Replayed) {
      state.SkipWithError(captured ? "replayed" : captured.error().message().c_str());
      return;
    }
  }
  state.counters["payload_bytes"] = static_cast<double>(db.Count("SELECT MAX(length(payload_json)) FROM pos_sync_outbox"));
  state.counters["of_bound"] = benchmark::Counter(0.040 * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CaptureInventoryCount)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace norva::bench
