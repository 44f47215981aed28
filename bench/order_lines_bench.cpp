// Adding a line (AddOrderLine) to an order that already holds 20 or 200 lines, over menus of 100, 1,000
// and 5,000 items (3 modifier groups of 5 options each): the add reads the item from the order's frozen
// menu, checks the live menu and the stop list, scans the order's lines for one to merge into, and
// writes the line, its modifier, its kitchen ticket and its event. Counter: for 200 lines the time per
// add as a multiple of 20 lines' on the same menu (the bound is 1.5).
//
// Counter: for a menu of 1,000 and 5,000 items the time per add as a multiple of 100 items' with as many
// lines (the bound at 5,000 items is 3).
//
// Listing the active orders of a hall section (the GET /orders/active request's work: the read and the
// answer's JSON text as the handler writes it) with 20 and 40 orders of 10 lines each over a menu of 100
// items, and with 20 orders over menus of 1,000 and 5,000 items: every order is hydrated on its own,
// with one live menu read per active line, and answers its whole frozen menu, copied as stored.
// Counters: the menu reads per line, the answer's bytes, for 40 orders the time per list as a multiple
// of 20 orders' (the bound is 2.2), and for the larger menus the time per list as a multiple of 100
// items' (the bound at 1,000 items is 12, its answer being about 11 times larger).

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/allocator/allocator.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/order_json.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"

namespace norva::bench {

namespace order_lines_bench {

// The composite of the site with every store adding and reading lines touches, counting live menu reads.
class CountingRepository final : public posstore::Repository {
 public:
  explicit CountingRepository(const std::shared_ptr<sqldb::Db>& db)
      : posstore::Repository(db, order::app::OrderSiteStores(db)) {}

  Result<menu::MenuItem> GetMenuItem(const Context& ctx, std::string_view menu_item_id) override {
    ++menu_reads;
    return posstore::MenuSlot::GetMenuItem(ctx, menu_item_id);
  }

  std::int64_t menu_reads = 0;
};

struct Site {
  testkit::MigratedDb db;
  std::shared_ptr<CountingRepository> repo;
  std::shared_ptr<order::app::Service> orders;
};

// The site, a menu of the given size and the services over them; tables "bt-<n>" of the hall section.
Result<std::unique_ptr<Site>> NewSite(const Context& ctx, int items, int tables) {
  // The frozen menu is megabytes of text at 5,000 items: measured under the back-end's allocator policy.
  allocator::Configure();
  auto site = std::make_unique<Site>();
  site->db.Exec(std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
                testkit::kDiningSeedSQL +
                testkit::GrantSQL({"pos.order.create", "pos.order.add_line", "pos.order.view", "pos.floor.view"}) +
                ";" + order::store_test_seed::kSyncStateSeedSQL +
                "INSERT INTO restaurant_pos_behavior (restaurant_id, max_open_orders, kitchen_print_timing) "
                "VALUES ('rest-1', 5, 'on_payment_start');");
  for (int t = 0; t < tables; ++t) {
    site->db.Exec("INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
                  "VALUES (?, 'rest-1', 'sec-1', ?, 4, 1, 't', 't')",
                  {"bt-" + std::to_string(t), "B" + std::to_string(t)});
  }
  NORVA_TRY_VOID(menu::store::seed::SeedMenu(
      ctx, site->db.db(), {.items = items, .groups_per_item = 3, .group_pool = 30, .options_per_group = 5}));
  site->repo = std::make_shared<CountingRepository>(site->db.db());
  auto clock = std::make_shared<clock::SystemClock>();
  site->orders = order::app::NewService({site->repo, std::make_shared<sqlite::TxManager>(site->db.db()),
                                         std::make_shared<idgen::UUIDGenerator>(), clock},
                                        testkit::SiteTestSessions(clock));
  return site;
}

Result<std::string> OpenOrder(const Context& ctx, Site& site, const std::string& table_id) {
  order::app::CreateOrderCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.TableID = table_id;
  cmd.GuestCount = 2;
  NORVA_TRY(order::Order order, site.orders->CreateOrder(ctx, cmd));
  return order.ID;
}

// One unit of item n with an option of its first modifier group.
order::app::AddOrderLineCommand AddOf(const std::string& order_id, int n, int option = 1) {
  order::app::AddOrderLineCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.OrderID = order_id;
  cmd.MenuItemID = "mi-" + std::to_string(n);
  cmd.Quantity = 1;
  const std::string group = "g-" + std::to_string(n % 30);
  cmd.SelectedModifiers = {{group, group + "-o-" + std::to_string(option), 1}};
  return cmd;
}

// Seconds per operation of the last run of each (size, menu) pair.
std::map<std::pair<int, int>, double>& Seconds() {
  static std::map<std::pair<int, int>, double> seconds;
  return seconds;
}

// Seconds per list of the last run of each (orders, menu) pair.
std::map<std::pair<int, int>, double>& ListSeconds() {
  static std::map<std::pair<int, int>, double> seconds;
  return seconds;
}

}  // namespace order_lines_bench

static void BM_AddOrderLine(benchmark::State& state) {
  using namespace order_lines_bench;
  const int lines = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  const Context ctx = Context::Background();
  const testkit::SilencedLogger silenced;
  auto site = NewSite(ctx, items, 1);
  if (!site) {
    state.SkipWithError(site.error().message().c_str());
    return;
  }
  auto order_id = OpenOrder(ctx, **site, "tab-1");
  if (!order_id) {
    state.SkipWithError(order_id.error().message().c_str());
    return;
  }
  // The lines already on the order: distinct selections (items, then options 1 to 4), so the measured
  // add (option 0) merges into none of them.
  for (int n = 0; n < lines; ++n) {
    if (auto added = (*site)->orders->AddOrderLine(ctx, AddOf(*order_id, n % items, 1 + (n / items) % 4)); !added) {
      state.SkipWithError(added.error().message().c_str());
      return;
    }
  }
  const int measured_item = items - 1;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto line = (*site)->orders->AddOrderLine(ctx, AddOf(*order_id, measured_item, 0));
    spent += std::chrono::steady_clock::now() - start;
    if (!line) {
      state.SkipWithError(line.error().message().c_str());
      return;
    }
    state.PauseTiming();
    // Back to the same number of lines for the next add.
    (*site)->db.Exec("DELETE FROM kitchen_tickets WHERE order_line_id = ?; DELETE FROM order_lines WHERE id = ?",
                     {line->ID, line->ID});
    state.ResumeTiming();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Seconds()[{lines, items}] = seconds;
  if (lines == 200 && Seconds().contains({20, items})) {
    state.counters["vs_20_lines"] = seconds / Seconds()[{20, items}];
  }
  if (items > 100 && Seconds().contains({lines, 100})) {
    state.counters["vs_100_items"] = seconds / Seconds()[{lines, 100}];
  }
}
BENCHMARK(BM_AddOrderLine)
    ->ArgsProduct({{20, 200}, {100, 1000, 5000}})
    ->ArgNames({"lines", "items"})
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);

static void BM_ListActiveOrders(benchmark::State& state) {
  using namespace order_lines_bench;
  const int order_count = static_cast<int>(state.range(0));
  const int items = static_cast<int>(state.range(1));
  constexpr int kLinesPerOrder = 10;
  const Context ctx = Context::Background();
  const testkit::SilencedLogger silenced;
  auto site = NewSite(ctx, items, order_count);
  if (!site) {
    state.SkipWithError(site.error().message().c_str());
    return;
  }
  for (int t = 0; t < order_count; ++t) {
    auto order_id = OpenOrder(ctx, **site, "bt-" + std::to_string(t));
    if (!order_id) {
      state.SkipWithError(order_id.error().message().c_str());
      return;
    }
    for (int n = 0; n < kLinesPerOrder; ++n) {
      if (auto added = (*site)->orders->AddOrderLine(ctx, AddOf(*order_id, n)); !added) {
        state.SkipWithError(added.error().message().c_str());
        return;
      }
    }
  }
  (*site)->repo->menu_reads = 0;
  std::chrono::steady_clock::duration spent{};
  std::size_t listed = 0;
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto orders = (*site)->orders->listActiveOrdersByFloorScope(ctx, "sec-1", true, testkit::SiteTestOperator());
    if (!orders) {
      state.SkipWithError(orders.error().message().c_str());
      return;
    }
    std::string answer = order::EncodeOrderListJSON(*orders);  // what the handler writes
    spent += std::chrono::steady_clock::now() - start;
    listed = orders->size();
    answer_bytes = answer.size();
    benchmark::DoNotOptimize(answer);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["orders"] = static_cast<double>(listed);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  state.counters["menu_reads_per_line"] =
      static_cast<double>((*site)->repo->menu_reads) / iterations / (order_count * kLinesPerOrder);
  const double seconds = std::chrono::duration<double>(spent).count() / iterations;
  ListSeconds()[{order_count, items}] = seconds;
  if (order_count == 40 && ListSeconds().contains({20, items})) {
    state.counters["vs_20_orders"] = seconds / ListSeconds()[{20, items}];
  }
  if (items > 100 && ListSeconds().contains({order_count, 100})) {
    state.counters["vs_100_items"] = seconds / ListSeconds()[{order_count, 100}];
  }
}
BENCHMARK(BM_ListActiveOrders)
    ->Args({20, 100})
    ->Args({40, 100})
    ->Args({20, 1000})
    ->Args({20, 5000})
    ->ArgNames({"orders", "items"})
    ->MinTime(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
