// Integration orders on a migrated file database.
//
// BM_CreateSystemDeliveryOrder: CreateSystemDeliveryOrder of a delivery order of 10 and of 100 lines,
// each line with two modifiers at approved prices, in one transaction (with the delivery fee, the
// marketplace snapshot and the schedule admission). Counters: the statements of one creation, for 100
// lines the statements each further line adds (constant: the same for every line) and the time per
// creation as a multiple of 10 lines' (the bound is 12), and the time per creation as a multiple of an
// empty immediate transaction on the same file measured in the same run (of_floor).
//
// BM_ChangeSystemDeliveryQuantities: a new quantity of one line of a 10-line and of a 100-line order in
// the caller's transaction. Counters: its statements (equal for both orders: the untouched lines are
// never read) and, for 100 lines, the time as a multiple of 10 lines'.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/app/service.h"
#include "backend/sales/order/testing/delivery_order_fixture.h"
#include "backend/sales/order/testing/order_seed_fixture.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"

namespace norva::bench {

namespace delivery_orders_bench {

using namespace order::app;

struct Site {
  testkit::MigratedDb db;
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<sqlite::TxManager> tx;
  std::shared_ptr<Service> orders;
};

std::unique_ptr<Site> NewSite() {
  auto site = std::make_unique<Site>();
  site->db.Exec(std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
                order::store_test_seed::kMenuSeedSQL + order::store_test_seed::kSyncStateSeedSQL +
                delivery_fixture::kIntegrationMenuSQL + delivery_fixture::kDeliveryFeeSQL + "ANALYZE;");
  site->repo = std::make_shared<posstore::Repository>(site->db.db(), OrderSiteStores(site->db.db()));
  site->tx = std::make_shared<sqlite::TxManager>(site->db.db());
  auto clock = std::make_shared<clock::SystemClock>();
  site->orders = NewService({site->repo, site->tx, std::make_shared<idgen::UUIDGenerator>(), clock},
                            testkit::SiteTestSessions(clock));
  return site;
}

// A delivery order of n soups, each with both modifiers at approved prices, ready in an hour.
CreateSystemDeliveryOrderCommand Command(int n, int serial) {
  const std::string ready_at = FormatRFC3339(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(1));
  CreateSystemDeliveryOrderCommand cmd = delivery_fixture::DeliveryOrder(
      "cmd-" + std::to_string(serial), "do-" + std::to_string(serial), ready_at);
  cmd.Lines.assign(static_cast<std::size_t>(n), cmd.Lines[0]);
  return cmd;
}

// Seconds per operation and statements of the last run of each line count.
struct Figures {
  double seconds = 0;
  int statements = 0;
};
std::map<int, Figures>& Creations() {
  static std::map<int, Figures> figures;
  return figures;
}
std::map<int, Figures>& QuantityChanges() {
  static std::map<int, Figures> figures;
  return figures;
}

// Seconds of an empty immediate transaction on the site's file.
double FloorSeconds(Site& site) {
  const Context ctx = Context::Background();
  constexpr int kRounds = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) (void)site.tx->WithinTx(ctx, [](const Context&) -> Status { return Ok(); });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

}  // namespace delivery_orders_bench

static void BM_CreateSystemDeliveryOrder(benchmark::State& state) {
  using namespace delivery_orders_bench;
  const int lines = static_cast<int>(state.range(0));
  const testkit::SilencedLogger silenced;
  const Context ctx = Context::Background();
  auto site = NewSite();
  menu::store::seed::StatementCounter counter(*site->db.db());
  int serial = 0;
  int statements = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    const CreateSystemDeliveryOrderCommand cmd = Command(lines, ++serial);
    counter.Reset();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto created = site->orders->CreateSystemDeliveryOrder(ctx, cmd);
    spent += std::chrono::steady_clock::now() - start;
    if (!created || created->Order.Lines.size() != static_cast<std::size_t>(lines)) {
      state.SkipWithError(created ? "unexpected order" : created.error().message().c_str());
      return;
    }
    statements = counter.count();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Creations()[lines] = {seconds, statements};
  state.counters["statements"] = statements;
  state.counters["of_floor"] = seconds / FloorSeconds(*site);
  if (lines == 100 && Creations().contains(10)) {
    const Figures& ten = Creations()[10];
    state.counters["statements_per_line"] = (statements - ten.statements) / 90.0;
    state.counters["statements_fixed"] = statements - 100 * (statements - ten.statements) / 90.0;
    state.counters["vs_10_lines"] = seconds / ten.seconds;
  }
}
BENCHMARK(BM_CreateSystemDeliveryOrder)->Arg(10)->Arg(100)->ArgName("lines")->MinTime(2)->Unit(benchmark::kMillisecond);

static void BM_ChangeSystemDeliveryQuantities(benchmark::State& state) {
  using namespace delivery_orders_bench;
  const int lines = static_cast<int>(state.range(0));
  const testkit::SilencedLogger silenced;
  const Context ctx = Context::Background();
  auto site = NewSite();
  auto created = site->orders->CreateSystemDeliveryOrder(ctx, Command(lines, 1));
  if (!created) {
    state.SkipWithError(created.error().message().c_str());
    return;
  }
  const std::string order_id = created->Order.ID;
  const std::string line_id = created->Order.Lines[static_cast<std::size_t>(lines / 2)].ID;
  menu::store::seed::StatementCounter counter(*site->db.db());
  std::int64_t quantity = 2;
  int statements = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    counter.Reset();
    const auto start = std::chrono::steady_clock::now();
    Status changed = site->tx->WithinTx(ctx, [&](const Context& c) {
      return site->orders->ChangeSystemDeliveryQuantities(c, order_id, "node-1", "cmd-q", {{line_id, "mi-soup", quantity}});
    });
    spent += std::chrono::steady_clock::now() - start;
    if (!changed) {
      state.SkipWithError(changed.error().message().c_str());
      return;
    }
    statements = counter.count();
    quantity = quantity == 2 ? 1 : 2;
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  QuantityChanges()[lines] = {seconds, statements};
  state.counters["statements"] = statements;
  state.counters["of_floor"] = seconds / FloorSeconds(*site);
  if (lines == 100 && QuantityChanges().contains(10)) {
    state.counters["vs_10_lines"] = seconds / QuantityChanges()[10].seconds;
    state.counters["statements_vs_10_lines"] = statements - QuantityChanges()[10].statements;
  }
}
BENCHMARK(BM_ChangeSystemDeliveryQuantities)->Arg(10)->Arg(100)->ArgName("lines")->MinTime(1)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
