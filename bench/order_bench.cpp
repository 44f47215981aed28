// Opening an order (CreateOrder, and its 201 answer's JSON text as the handler writes it) over menus of
// 100, 1,000 and 5,000 items, each item with 3 modifier groups of 5 options and one of 3 tax profiles:
// the capture reads the menu once and each distinct profile's profile and rules once, and writes the
// whole menu frozen on the order in one pass from the items read; its OrderCreated event carries the
// order with the frozen documents while its envelope fits 2 MiB (100 items), without them past that.
// Counters: the reads of the menu and of the tax data per opening, the stored contexts' bytes, the bytes
// of the whole order row, the event payload's and the answer's bytes, and the time per opening as a
// multiple of 1,000 items' (at 5,000; the capture is linear in the menu; the bound is 6) and of 100
// items'.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/domain/order_json.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"

namespace norva::bench {

namespace order_bench {

// The composite of the site with every store an opening reads, counting the capture's reads.
class CountingRepository final : public posstore::Repository {
 public:
  explicit CountingRepository(const std::shared_ptr<sqldb::Db>& db)
      : posstore::Repository(db, order::app::OrderSiteStores(db)) {}

  Result<std::vector<menu::MenuItem>> ListMenuItems(const Context& ctx) override {
    ++menu_reads;
    return posstore::MenuSlot::ListMenuItems(ctx);
  }
  Result<std::map<std::string, pricing::TaxProfile>> ListTaxProfilesByIDs(
      const Context& ctx, const std::vector<std::string>& profile_ids) override {
    tax_reads += static_cast<std::int64_t>(profile_ids.size());
    return posstore::PricingSlot::ListTaxProfilesByIDs(ctx, profile_ids);
  }
  Result<std::map<std::string, std::vector<pricing::TaxRule>>> ListTaxRulesByProfileIDs(
      const Context& ctx, const std::vector<std::string>& profile_ids) override {
    tax_reads += static_cast<std::int64_t>(profile_ids.size());
    return posstore::PricingSlot::ListTaxRulesByProfileIDs(ctx, profile_ids);
  }

  std::int64_t menu_reads = 0;
  std::int64_t tax_reads = 0;
};

Status SeedSite(const Context& ctx, const testkit::MigratedDb& db, int items) {
  db.Exec(std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
          testkit::kDiningSeedSQL + testkit::GrantSQL({"pos.order.create"}) + ";" +
          order::store_test_seed::kSyncStateSeedSQL);
  NORVA_TRY_VOID(menu::store::seed::SeedMenu(
      ctx, db.db(), {.items = items, .groups_per_item = 3, .group_pool = 30, .options_per_group = 5}));
  db.Exec("INSERT INTO tax_profiles (id, name, tax_exempt, active, created_at, updated_at) VALUES "
          "('tp-0', 'VAT 0', 0, 1, 't', 't'), ('tp-1', 'VAT 1', 0, 1, 't', 't'), ('tp-2', 'VAT 2', 0, 1, 't', 't');"
          "INSERT INTO tax_rules (id, tax_profile_id, name, kind, mode, rate_basis_points, created_at, updated_at) "
          "VALUES ('tr-0', 'tp-0', 'VAT', 'percentage', 'exclusive', 1000, 't', 't'),"
          "('tr-1', 'tp-1', 'VAT', 'percentage', 'exclusive', 2000, 't', 't'),"
          "('tr-2', 'tp-2', 'VAT', 'percentage', 'inclusive', 1000, 't', 't');"
          "UPDATE menu_items SET tax_profile_id = 'tp-' || (rowid % 3);");
  return Ok();
}

// Seconds per opening of the last run of each menu size.
std::map<int, double>& SecondsPerOpening() {
  static std::map<int, double> seconds;
  return seconds;
}

}  // namespace order_bench

static void BM_CreateOrder(benchmark::State& state) {
  using order_bench::CountingRepository;
  const int items = static_cast<int>(state.range(0));
  const Context ctx = Context::Background();
  testkit::MigratedDb db;
  if (Status s = order_bench::SeedSite(ctx, db, items); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const testkit::SilencedLogger silenced;
  auto repo = std::make_shared<CountingRepository>(db.db());
  auto clock = std::make_shared<clock::SystemClock>();
  auto orders = order::app::NewService(
      {repo, std::make_shared<sqlite::TxManager>(db.db()), std::make_shared<idgen::UUIDGenerator>(), clock},
      testkit::SiteTestSessions(clock));
  order::app::CreateOrderCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.TableID = "tab-1";
  cmd.GuestCount = 2;

  std::int64_t context_bytes = 0;
  std::int64_t answer_bytes = 0;
  std::int64_t row_bytes = 0;
  // The sum of the lengths of every column of an orders row.
  const std::string row_length = db.Text(
      "SELECT group_concat('coalesce(length(' || name || '), 0)', ' + ') FROM pragma_table_info('orders')");
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    cmd.CommandID.clear();
    const auto start = std::chrono::steady_clock::now();
    auto order = orders->CreateOrder(ctx, cmd);
    if (!order) {
      state.SkipWithError(order.error().message().c_str());
      return;
    }
    std::string answer = order::EncodeOrderJSON(*order);  // the 201 answer as the handler writes it
    spent += std::chrono::steady_clock::now() - start;
    answer_bytes = static_cast<std::int64_t>(answer.size());
    context_bytes = static_cast<std::int64_t>(order->MenuContextJSON.Text.size() + order->TaxContextJSON.Text.size());
    state.PauseTiming();
    row_bytes = db.Count("SELECT " + row_length + " FROM orders");
    db.Exec("DELETE FROM order_guests; DELETE FROM orders;");  // the table takes one order at a time
    state.ResumeTiming();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["menu_reads"] = static_cast<double>(repo->menu_reads) / iterations;
  state.counters["tax_reads"] = static_cast<double>(repo->tax_reads) / iterations;
  state.counters["context_bytes"] = static_cast<double>(context_bytes);
  state.counters["row_bytes"] = static_cast<double>(row_bytes);
  state.counters["payload_bytes"] =
      static_cast<double>(db.Count("SELECT MAX(length(payload_json)) FROM pos_sync_outbox"));
  const double seconds = std::chrono::duration<double>(spent).count() / iterations;
  order_bench::SecondsPerOpening()[items] = seconds;
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  if (items == 5000 && order_bench::SecondsPerOpening().contains(1000)) {
    state.counters["vs_1000_items"] = seconds / order_bench::SecondsPerOpening()[1000];
  }
  if (items > 100 && order_bench::SecondsPerOpening().contains(100)) {
    state.counters["vs_100_items"] = seconds / order_bench::SecondsPerOpening()[100];
  }
}
// Several openings of each size, so the largest is not measured on its first, cold one alone.
BENCHMARK(BM_CreateOrder)->Arg(100)->Arg(1000)->Arg(5000)->MinTime(5)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
