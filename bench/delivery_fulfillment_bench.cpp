// Delivery fulfilments on a migrated file database, with 1,000 and with 10,000 closed fulfilments (of
// closed orders, one event each) in the tables.
//
// BM_ApplyFulfillmentAction: ApplyFulfillmentActionAsOperator "mark_ready" of one preparing provider
// fulfilment (session check, command lookup, guarded update, event and operator-facts outbox row).
// Counters: its statements (the same for both sizes), the time as a multiple of an empty immediate
// transaction on the same file (of_floor) and, at 10,000, as a multiple of 1,000's (the bound is 1.5).
//
// BM_ListActiveFulfillments: ListActiveFulfillmentsAsOperator with limit 50 over 60 active ones
// beside the closed ones. Counters as above (the bound is 1.5: the active index, not a scan).
//
// BM_ReleaseDueFulfillments: ReleaseDueFulfillments(100) with 100 due, each released in its own
// transaction. Counters: the time per released row, and per row as a multiple of the floor.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "backend/delivery/app/service.h"
#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/fulfillment_fixture.h"
#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"

namespace norva::bench {

namespace delivery_fulfillment_bench {

namespace fx = delivery::testing;
using namespace std::chrono_literals;

// Members are destroyed in reverse order, so db, on whose handle the rest are built, goes last.
struct Site {
  testkit::MigratedDb db;
  std::shared_ptr<delivery::store::Repository> store;
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<sqlite::TxManager> tx;
  std::shared_ptr<delivery::app::Service> delivery;
};

// The site with the operator's permissions, the catalogue reasons and the published settings, and
// closed fulfilments of closed orders, half completed and half cancelled, each with its last event.
std::unique_ptr<Site> NewSite(int closed) {
  auto site = std::make_unique<Site>();
  site->db.Exec(std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
                testkit::GrantSQL({delivery::app::kPermissionManage}) + ";" + fx::kCancelReasonsSQL +
                fx::kPublishedSettingsSQL);
  site->store = delivery::store::NewRepository(site->db.db());
  std::vector<posstore::Option> stores = order::app::OrderSiteStores(site->db.db());
  stores.push_back(posstore::WithDeliveryRepository(site->store));
  site->repo = std::make_shared<posstore::Repository>(site->db.db(), stores);
  site->tx = std::make_shared<sqlite::TxManager>(site->db.db());
  auto clock = std::make_shared<clock::SystemClock>();
  auto ids = std::make_shared<idgen::UUIDGenerator>();
  site->delivery = delivery::app::NewService({site->repo, site->tx, ids, clock},
                                             {.Sessions = testkit::SiteTestSessions(clock)});
  // Attached so that an action also writes its operator-facts outbox row, which is part of the
  // cost measured. It shares ids and clock with the service.
  site->delivery->WithOperatorFactsPublisher(delivery::app::NewOperatorFactsPublisher(site->repo, ids, clock));

  const Context ctx = Context::Background();
  // Closed fulfilment i is accepted i seconds after this moment. For 10,000 the last is 9,999 s
  // later, under three hours, so all were accepted more than 69 hours ago.
  const Time accepted = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 72h;
  // One explicit transaction around the inserts; otherwise SQLite would commit each statement on
  // its own.
  std::string orders = "BEGIN;";
  for (int i = 0; i < closed; ++i) {
    // Even numbers are closed and odd ones cancelled, the same split as completed below, so an
    // order and its fulfilment agree. The id here, such as o-closed-7, is what "o-" + id builds in
    // the second loop.
    orders += fx::OrderSQL("o-closed-" + std::to_string(i), delivery::kModeDelivery, i % 2 == 0 ? "closed" : "cancelled");
  }
  site->db.Exec(orders + "COMMIT;");
  Status seeded = site->tx->WithinTx(ctx, [&](const Context& c) -> Status {
    for (int i = 0; i < closed; ++i) {
      const std::string id = "closed-" + std::to_string(i);
      const bool completed = i % 2 == 0;
      delivery::Fulfillment f = fx::FulfillmentRecord(
          id, "o-" + id, delivery::kOriginManual, delivery::kModeDelivery, accepted + std::chrono::seconds(i),
          completed ? delivery::kStateCompleted : delivery::kStateCancelled);
      // The event below carries the same version, so that the fulfilment and its last event agree;
      // change both together.
      f.Version = 4;
      NORVA_TRY_VOID(site->store->CreateFulfillment(c, f));
      NORVA_TRY_VOID(site->store->CreateFulfillmentEvent(
          c, delivery::FulfillmentEvent{.ID = "ev-" + id,
                                        .FulfillmentID = id,
                                        .CommandID = "cmd-" + id,
                                        .Action = completed ? delivery::kActionComplete : delivery::kActionCancel,
                                        .FromState = delivery::kStateHandedOver,
                                        .ToState = f.State,
                                        .Version = 4,
                                        .ActorType = delivery::kActorEmployee,
                                        .EmployeeID = testkit::kEmployee,
                                        .OccurredAt = f.UpdatedAt}));
    }
    return Ok();
  });
  if (!seeded) return nullptr;
  // Gives the query planner statistics on the filled tables, so that its choice of index rests on
  // the real sizes.
  site->db.Exec("ANALYZE;");
  return site;
}

// Creates the fulfilments of new orders; a provider one with its accepted intake.
Status AddFulfillments(Site& site, const std::vector<delivery::Fulfillment>& fulfillments) {
  const Context ctx = Context::Background();
  std::string orders;
  for (const delivery::Fulfillment& f : fulfillments) {
    orders += fx::OrderSQL(f.OrderID, f.Mode);
    if (f.DeliveryOrderID) orders += fx::AcceptedIntakeSQL(*f.DeliveryOrderID, f.OrderID, f.Mode);
  }
  // The orders are written first because each fulfilment names its order by id.
  site.db.Exec(orders);
  return site.tx->WithinTx(ctx, [&](const Context& c) -> Status {
    for (const delivery::Fulfillment& f : fulfillments) NORVA_TRY_VOID(site.store->CreateFulfillment(c, f));
    return Ok();
  });
}

// Seconds of an empty immediate transaction on the site's file.
double FloorSeconds(Site& site) {
  const Context ctx = Context::Background();
  // The mean of 200 rounds evens out single slow commits: 200 in 10 ms give a floor of 50
  // microseconds.
  constexpr int kRounds = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) (void)site.tx->WithinTx(ctx, [](const Context&) -> Status { return Ok(); });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

struct Figures {
  double seconds = 0;
  int statements = 0;
};
// Static, because the library calls the benchmark function anew for each size, and the 10,000 run
// needs the figures of the 1,000 run. A later call for the same size overwrites the earlier
// figures.
std::map<int, Figures>& Actions() {
  static std::map<int, Figures> figures;
  return figures;
}
// Kept apart from Actions because both benchmarks use the keys 1000 and 10000.
std::map<int, Figures>& Lists() {
  static std::map<int, Figures> figures;
  return figures;
}

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace delivery_fulfillment_bench

static void BM_ApplyFulfillmentAction(benchmark::State& state) {
  using namespace delivery_fulfillment_bench;
  const int closed = static_cast<int>(state.range(0));
  const testkit::SilencedLogger silenced;
  const Context ctx = Context::Background();
  auto site = NewSite(closed);
  if (!site) {
    state.SkipWithError("seeding failed");
    return;
  }
  if (Status added = AddFulfillments(*site, {fx::FulfillmentRecord("target", "o-target", delivery::kOriginSystem,
                                                                    delivery::kModeDelivery, Now() - 1h,
                                                                    delivery::kStatePreparing)});
      !added) {
    state.SkipWithError(added.error().message().c_str());
    return;
  }
  menu::store::seed::StatementCounter counter(*site->db.db());
  int serial = 0;
  int statements = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    // Pausing keeps the reset out of the library's time; spent leaves it out too, as it covers the
    // service call alone.
    state.PauseTiming();
    // Back to preparing without its event, so that each round applies the same change.
    site->db.Exec(
        "UPDATE fulfillments SET state = 'preparing', version = 1 WHERE id = 'target';"
        "DELETE FROM fulfillment_events WHERE fulfillment_id = 'target';");
    delivery::app::FulfillmentActionCommand cmd;
    // The cast assigns only the CommandMeta base of the command, with the operator's details; the
    // action's own fields are set after it.
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    // A new id each round, so that the call is not taken for a repeat of an earlier command;
    // Replayed is checked below.
    cmd.CommandID = "cmd-ready-" + std::to_string(++serial);
    cmd.FulfillmentID = "target";
    cmd.Action = delivery::kActionMarkReady;
    // Matches the version the reset has just written. A successful action raises it to 2, which is
    // checked after the call; without the reset the second round would expect 1 and find 2.
    cmd.ExpectedVersion = 1;
    // Comes after the reset SQL, so that only the statements of the action are counted.
    counter.Reset();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto done = site->delivery->ApplyFulfillmentActionAsOperator(ctx, std::move(cmd));
    spent += std::chrono::steady_clock::now() - start;
    // The test of done comes first, so the result is read only when there is one.
    if (!done || done->Replayed || done->Fulfillment.Version != 2) {
      state.SkipWithError(done ? "unexpected result" : done.error().message().c_str());
      return;
    }
    statements = counter.count();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Actions()[closed] = {seconds, statements};
  state.counters["statements"] = statements;
  // The floor is measured after the loop, on the same file, so both figures of the ratio come from
  // one database on one machine. 300 microseconds over a floor of 50 give 6.
  state.counters["of_floor"] = seconds / FloorSeconds(*site);
  // contains covers a run of the 10,000 size alone: [] would create an entry with 0 seconds, and
  // the division would have no meaning.
  if (closed == 10000 && Actions().contains(1000)) {
    state.counters["vs_1000_closed"] = seconds / Actions()[1000].seconds;
    // A difference and not a ratio; 0 means that the statement count is the same beside ten times
    // the closed rows.
    state.counters["statements_vs_1000_closed"] = statements - Actions()[1000].statements;
  }
}
BENCHMARK(BM_ApplyFulfillmentAction)->Arg(1000)->Arg(10000)->ArgName("closed")->MinTime(1)->Unit(benchmark::kMicrosecond);

static void BM_ListActiveFulfillments(benchmark::State& state) {
  using namespace delivery_fulfillment_bench;
  const int closed = static_cast<int>(state.range(0));
  const testkit::SilencedLogger silenced;
  const Context ctx = Context::Background();
  auto site = NewSite(closed);
  if (!site) {
    state.SkipWithError("seeding failed");
    return;
  }
  std::vector<delivery::Fulfillment> active;
  // Ten more than the limit of 50, so the list has to be cut, and a full page of 50 is what the
  // check below expects.
  for (int i = 0; i < 60; ++i) {
    const std::string id = "active-" + std::to_string(i);
    active.push_back(fx::FulfillmentRecord(id, "o-" + id, delivery::kOriginManual, delivery::kModeDelivery,
                                           Now() - 1h + std::chrono::seconds(i), delivery::kStatePreparing));
  }
  if (Status added = AddFulfillments(*site, active); !added) {
    state.SkipWithError(added.error().message().c_str());
    return;
  }
  // NewSite ran ANALYZE before the active rows existed, so the statistics are taken again.
  site->db.Exec("ANALYZE;");
  const shared::CommandMeta meta = testkit::SiteTestOperator();
  menu::store::seed::StatementCounter counter(*site->db.db());
  int statements = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    counter.Reset();
    const auto start = std::chrono::steady_clock::now();
    auto listed = site->delivery->ListActiveFulfillmentsAsOperator(ctx, 50, meta);
    spent += std::chrono::steady_clock::now() - start;
    if (!listed || listed->size() != 50) {
      state.SkipWithError(listed ? "unexpected list" : listed.error().message().c_str());
      return;
    }
    statements = counter.count();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Lists()[closed] = {seconds, statements};
  state.counters["statements"] = statements;
  state.counters["of_floor"] = seconds / FloorSeconds(*site);
  if (closed == 10000 && Lists().contains(1000)) state.counters["vs_1000_closed"] = seconds / Lists()[1000].seconds;
}
BENCHMARK(BM_ListActiveFulfillments)->Arg(1000)->Arg(10000)->ArgName("closed")->MinTime(1)->Unit(benchmark::kMicrosecond);

static void BM_ReleaseDueFulfillments(benchmark::State& state) {
  using namespace delivery_fulfillment_bench;
  // Used as the number seeded, the limit of the call and the divisor for the time per row, so the
  // three cannot drift apart.
  constexpr int kDue = 100;
  const testkit::SilencedLogger silenced;
  const Context ctx = Context::Background();
  auto site = NewSite(1000);
  if (!site) {
    state.SkipWithError("seeding failed");
    return;
  }
  std::vector<delivery::Fulfillment> due;
  for (int i = 0; i < kDue; ++i) {
    const std::string id = "due-" + std::to_string(i);
    // Accepted long enough ago that the release time has passed.
    due.push_back(fx::FulfillmentRecord(id, "o-" + id, delivery::kOriginManual, delivery::kModeDelivery,
                                        Now() - 3h + std::chrono::seconds(i)));
  }
  if (Status added = AddFulfillments(*site, due); !added) {
    state.SkipWithError(added.error().message().c_str());
    return;
  }
  site->db.Exec("ANALYZE;");
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    // Makes the rows due again, as the previous round released them. The due-% pattern leaves the
    // closed fulfilments and their events alone, and deleting the events keeps the table from
    // growing from round to round.
    site->db.Exec(
        "UPDATE fulfillments SET state = 'scheduled', version = 1, released_at = NULL WHERE id LIKE 'due-%';"
        "DELETE FROM fulfillment_events WHERE fulfillment_id LIKE 'due-%';");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    delivery::app::ReleaseReport report = site->delivery->ReleaseDueFulfillments(ctx, kDue);
    spent += std::chrono::steady_clock::now() - start;
    // A short count would divide the time by rows that were not released, so it fails the
    // benchmark as an error does.
    if (report.Err || report.Count != kDue) {
      state.SkipWithError(report.Err ? report.Err->message().c_str() : "not every due fulfilment was released");
      return;
    }
  }
  // Divided by the rounds and then by the rows: one round of 20 ms over 100 rows is 0.0002 s,
  // shown as 200 in us_per_row.
  const double per_row =
      std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations()) / kDue;
  state.counters["us_per_row"] = per_row * 1e6;
  // Each row has its own transaction, so the floor of one transaction is the unit to compare it
  // with.
  state.counters["row_of_floor"] = per_row / FloorSeconds(*site);
}
BENCHMARK(BM_ReleaseDueFulfillments)->MinTime(1)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
