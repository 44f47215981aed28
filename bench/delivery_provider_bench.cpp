// Provider orders after acceptance on a migrated file database, through the services as the
// composition wires them.
//
// BM_ExecuteFulfillmentFact/earlier: one courier fact ("assigned" after the hand-over: the whole
// decision table, journalled as superseded) on an order that already journals 10 or 100 facts.
// Counters: statements per fact (constant) and at 100 the time as a multiple of 10's (the bound is 1.5).
//
// BM_BasketAmendment/lines: one "delivery.amend" of a 10- or 100-line basket changing one quantity,
// declared at the edge's own prices, so it is applied at once. Counters: order hydrations and
// calculator runs per amendment (two each) and at 100 lines the time as a multiple of 10 lines' (the
// bound is 12).

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "backend/delivery/testing/provider_order_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"

namespace norva::bench {

namespace delivery_provider_bench {

namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;
using namespace std::chrono_literals;

// Both envelope builders stamp this assignment, and the executors are called with the same
// restaurant, node and 1. Change one and the other has to follow.
const docs::Assignment kAssignment{fx::kRestaurantID, fx::kNodeID, 1};

// Counts the statements started on the database.
class Tracer {
 public:
  // Tracing belongs to one SQLite connection, so the count covers the handle borrowed here. The
  // raw handle is kept after Close and used again in the destructor, so it must stay open for the
  // tracer's lifetime. If no connection is given, raw_ stays null and the count stays 0.
  explicit Tracer(sqldb::Db& db) {
    auto conn = db.GetConn(Context::Background());
    if (!conn) return;
    raw_ = conn->Driver()->raw();
    // SQLite stores this pointer as the callback's context, so the tracer must stay at one address
    // while registered. The statement event also fires when a trigger's subprogram starts, so
    // trigger work adds to the count.
    sqlite3_trace_v2(raw_, SQLITE_TRACE_STMT, &Tracer::Started, this);
    (void)conn->Close();
  }
  ~Tracer() {
    // An empty mask with a null callback ends the tracing, so that SQLite does not call into a
    // destroyed object.
    if (raw_ != nullptr) sqlite3_trace_v2(raw_, 0, nullptr, nullptr);
  }
  int statements = 0;

 private:
  // SQLite takes a plain C function, hence the static method that finds its object through the
  // context pointer.
  static int Started(unsigned, void* self, void*, void*) {
    ++static_cast<Tracer*>(self)->statements;
    return 0;
  }
  sqlite3* raw_ = nullptr;
};

// The order and pricing ports, counted.
class CountingOrders final : public delivery::app::OrderPort {
 public:
  // The wrapper shares ownership of the real port and passes each call on with its result
  // unchanged. Only HydrateOrder does anything more.
  explicit CountingOrders(std::shared_ptr<delivery::app::OrderPort> inner) : inner_(std::move(inner)) {}
  Result<order::app::SystemDeliveryOrderResult> CreateSystemDeliveryOrder(
      const Context& ctx, order::app::CreateSystemDeliveryOrderCommand cmd) override {
    return inner_->CreateSystemDeliveryOrder(ctx, std::move(cmd));
  }
  Result<order::Order> OpenFulfillmentOrder(const Context& ctx, order::app::OpenFulfillmentOrderInput in) override {
    return inner_->OpenFulfillmentOrder(ctx, std::move(in));
  }
  Result<order::OrderLine> AddOrderLine(const Context& ctx, order::app::AddOrderLineCommand cmd) override {
    return inner_->AddOrderLine(ctx, std::move(cmd));
  }
  Result<order::OrderGuest> SetOrderGuestProfile(const Context& ctx, order::app::SetOrderGuestProfileCommand cmd) override {
    return inner_->SetOrderGuestProfile(ctx, std::move(cmd));
  }
  Result<order::Order> HydrateOrder(const Context& ctx, std::string_view id) override {
    // Counted before the call is passed on, so a failed hydration counts too.
    ++hydrations;
    return inner_->HydrateOrder(ctx, id);
  }
  Status ChangeSystemDeliveryQuantities(const Context& ctx, std::string_view order_id, std::string_view node,
                                        std::string_view command,
                                        const std::vector<order::app::SystemDeliveryQuantityChange>& c) override {
    return inner_->ChangeSystemDeliveryQuantities(ctx, order_id, node, command, c);
  }
  Status ChangeSystemDeliveryLinePrices(const Context& ctx, std::string_view order_id, std::string_view node,
                                        std::string_view command,
                                        const std::vector<order::app::SystemDeliveryPriceChange>& c) override {
    return inner_->ChangeSystemDeliveryLinePrices(ctx, order_id, node, command, c);
  }
  Result<std::vector<order::OrderLine>> ChangeSystemDeliveryBasketLines(
      const Context& ctx, std::string_view order_id, std::string_view node, std::string_view command,
      std::string_view integration, const std::vector<order::app::SystemDeliveryOrderLine>& add,
      const std::vector<std::string>& remove) override {
    return inner_->ChangeSystemDeliveryBasketLines(ctx, order_id, node, command, integration, add, remove);
  }
  std::atomic<int> hydrations{0};

 private:
  std::shared_ptr<delivery::app::OrderPort> inner_;
};

// One instance is given to both the delivery service and the amend executor, so runs started by
// either land in the same counter.
class CountingPricing final : public delivery::app::PricingPort {
 public:
  explicit CountingPricing(std::shared_ptr<delivery::app::PricingPort> inner) : inner_(std::move(inner)) {}
  Result<pricing::CalculationResult> CalculateOrderPricing(const Context& ctx, std::string_view id) override {
    ++runs;
    return inner_->CalculateOrderPricing(ctx, id);
  }
  std::atomic<int> runs{0};

 private:
  std::shared_ptr<delivery::app::PricingPort> inner_;
};

// Seconds per fact, keyed by the benchmark's argument. The map outlives a single call because the
// run with 100 needs the figure left by the run with 10. The library may call a benchmark several
// times while it settles the iteration count, and the last call's figure stands.
std::map<int, double>& FactSeconds() {
  static std::map<int, double> figures;
  return figures;
}
std::map<int, double>& AmendSeconds() {
  static std::map<int, double> figures;
  return figures;
}

// The command id and the event id both come from n, so a new n makes a new fact and a repeated n
// would repeat both. With n = 3 the event is "ev-3".
std::string FactEnvelope(int n, const std::string& kind, const std::string& order) {
  docs::CourierFact f{.CommandID = docs::Id('f', static_cast<std::uint64_t>(n)), .DeliveryOrderID = order,
                      .ExternalOrderID = "ext-" + order, .Kind = kind, .EventID = "ev-" + std::to_string(n)};
  return docs::Text(docs::FulfillmentFactEnvelope(kAssignment, f, fx::kIntegrationID));
}

}  // namespace delivery_provider_bench

static void BM_ExecuteFulfillmentFact(benchmark::State& state) {
  using namespace delivery_provider_bench;
  const int earlier = static_cast<int>(state.range(0));
  const testkit::SilencedLogger silenced;
  // The database is declared before the site and the tracer, so it is destroyed after them. The
  // tracer's destructor still needs the connection.
  testkit::MigratedDb db;
  fx::ProviderOrderSite site(db.db());
  const std::string order = docs::Id('d', 1);
  site.Accept(docs::Id('c', 1), order);
  site.Act(order, "release", "op-1");
  site.Act(order, "mark_ready", "op-2");
  const Context ctx = Context::Background();
  int serial = 0;
  // The serial goes up before use, so the hand-over is fact 1 and the next ones are 2, 3 and so
  // on. The envelope is built in here too, so its cost is part of the measured time.
  const auto run = [&](const std::string& kind) {
    return site.facts->ExecuteFulfillmentFact(ctx, FactEnvelope(++serial, kind, order), fx::kRestaurantID, fx::kNodeID, 1);
  };
  // The hand-over has to come before any "assigned" fact, since the loop below accepts nothing but
  // a superseded answer.
  if (!run("picked_up")) {
    state.SkipWithError("hand-over failed");
    return;
  }
  // This sets the starting size. The measured facts are sent to the same order and come on top of
  // it.
  for (int i = 0; i < earlier; ++i) (void)run("assigned");
  // Attached after the set-up, so that the set-up's statements stay out of the count.
  Tracer tracer(*db.db());
  int statements = 0;
  std::chrono::steady_clock::duration spent{};
  for (auto _ : state) {
    tracer.statements = 0;
    // The time is also taken by hand because the ratio to the smaller size is worked out inside
    // this function.
    const auto start = std::chrono::steady_clock::now();
    auto r = run("assigned");
    spent += std::chrono::steady_clock::now() - start;
    // A call that succeeds is not enough: the answer must carry the superseded code, or another
    // path was measured. The message shown is the answer's JSON if there is one, otherwise the
    // error.
    if (!r || r->JSON.find("DELIVERY_FULFILLMENT_SUPERSEDED") == std::string::npos) {
      state.SkipWithError(r ? r->JSON.c_str() : r.error().message().c_str());
      return;
    }
    // The last iteration's count is reported, not a sum or a mean.
    statements = tracer.statements;
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  FactSeconds()[earlier] = seconds;
  state.counters["statements"] = statements;
  // The ratio needs the run with 10 to have come first. The contains check matters because
  // operator[] would insert 0 and the division would give no usable figure. With 2.0 ms at 10 and
  // 2.6 ms at 100 the counter shows 1.3.
  if (earlier == 100 && FactSeconds().contains(10)) state.counters["vs_10_facts"] = seconds / FactSeconds()[10];
}
// The order of the arguments matters: 10 must run before 100 for the ratio to appear.
BENCHMARK(BM_ExecuteFulfillmentFact)->Arg(10)->Arg(100)->ArgName("earlier")->MinTime(1)->Unit(benchmark::kMillisecond);

static void BM_BasketAmendment(benchmark::State& state) {
  using namespace delivery_provider_bench;
  const int n = static_cast<int>(state.range(0));
  const testkit::SilencedLogger silenced;
  testkit::MigratedDb db;
  fx::ProviderOrderSite site(db.db());
  std::vector<fx::CloudLine> lines;
  // Ids are unique per line while the items alternate: 10 lines give x0 to x9, five of soup and
  // five of tea, each with quantity 1.
  for (int i = 0; i < n; ++i) lines.push_back({"x" + std::to_string(i), i % 2 == 0 ? "mi-soup" : "mi-tea", 1, false});
  const std::string order = docs::Id('d', 1);
  site.Accept(docs::Id('c', 1), order, lines);
  // A delivery service and amend executor over counted ports.
  auto orders = std::make_shared<CountingOrders>(composition::DeliveryOrderPortOf(site.deps->Orders));
  auto pricing = std::make_shared<CountingPricing>(site.pricing);
  // The service shares the site's repository, ids and clock, and its transactions run on the same
  // database, so it works on the order accepted above.
  auto service = delivery::app::NewService(
      {site.repo, std::make_shared<sqlite::TxManager>(db.db()), site.ids, site.clock},
      {.Sessions = {.RuntimeSessionEpoch = site.deps->Auth->RuntimeSessionEpoch(), .Clock = site.clock},
       .Orders = orders,
       .Pricing = pricing});
  delivery::app::DeliveryAmendExecutor amend(std::make_shared<sqlite::TxManager>(db.db()), site.inbox,
                                             std::make_shared<delivery::app::ServiceAmendmentPorts>(service), site.clock);
  // The same counted pricing port as the service has. With a separate one the executor's own runs
  // would be missing from the counter.
  amend.WithPricing(pricing);
  const Context ctx = Context::Background();
  int serial = 0;
  // An amendment over the latest projection with the first line's quantity set; the declared price is
  // the edge's own full price of that basket when given, a lower one otherwise (it then waits).
  const auto envelope = [&](std::int64_t quantity, const std::optional<docs::Doc>& declared) {
    // Read afresh for each envelope, because the amendment names the id, revision and hash of the
    // projection it builds on, and each applied amendment moves that on.
    exchange::DeliveryProjection base = site.Latest(order);
    docs::Doc doc = docs::Doc::parse(base.JSON);
    docs::Doc payload;
    payload["restaurant_id"] = fx::kRestaurantID;
    payload["fulfillment_mode"] = doc["fulfillment_mode"];
    payload["ready_at"] = doc["ready_at"];
    payload["basket"] = doc["basket"];
    // The whole basket is restated, and this quantity is the one value that differs from the
    // projection.
    payload["basket"]["lines"][0]["quantity"] = quantity;
    payload["recipient"] = doc["recipient"];
    if (declared) {
      payload["declared_price"] = *declared;
    } else {
      // A copy of the projected price with the first line one minor unit cheaper. Example: unit
      // 500, quantity 1, subtotal 4000, new quantity 2. The unit becomes 499 and the subtotal 4000
      // - 500 + 998 = 4498.
      docs::Doc price = doc["price"];
      docs::Doc& line = price["lines"][0];
      const std::int64_t unit = line["unit_price_minor"].get<std::int64_t>() - 1;
      // The old line subtotal must be read here, before the assignments below overwrite it through
      // the reference.
      const std::int64_t subtotal = price["subtotal_minor"].get<std::int64_t>() -
                                    line["subtotal_minor"].get<std::int64_t>() + unit * quantity;
      line["quantity"] = quantity;
      line["unit_price_minor"] = unit;
      line["subtotal_minor"] = unit * quantity;
      price["subtotal_minor"] = subtotal;
      // Tax is a tenth, rounded down by integer division: 4498 gives 449 and a total of 4947.
      price["tax_minor"] = subtotal / 10;
      price["total_minor"] = subtotal + subtotal / 10;
      payload["declared_price"] = price;
    }
    // Each envelope takes a new serial, so the probe and the real amendment are separate commands.
    docs::Amendment m{.CommandID = docs::Id('a', static_cast<std::uint64_t>(++serial)), .DeliveryOrderID = order,
                      .BaseProjectionID = base.ProjectionID, .BaseRevision = base.Revision,
                      .BaseProjectionHash = base.Hash};
    m.IssuedAt = FormatRFC3339(fx::kProviderNow - 1min);
    m.ExpiresAt = FormatRFC3339(fx::kProviderNow + 1h);
    // The command id goes back with the text because the probe's price approval is looked up by
    // it.
    return std::make_pair(m.CommandID, docs::Text(docs::AmendEnvelope(kAssignment, m, payload, fx::kIntegrationID)));
  };
  std::chrono::steady_clock::duration spent{};
  int hydrations = 0, runs = 0;
  std::int64_t quantity = 1;
  for (auto _ : state) {
    state.PauseTiming();
    // The order starts at quantity 1, so the amendments set 2, 1, 2 and so on. Each one is a real
    // change against the basket before it.
    quantity = quantity == 1 ? 2 : 1;
    // The edge's own price of the amended basket, from the comparison of an amendment priced otherwise.
    auto [probe_id, probe] = envelope(quantity, std::nullopt);
    auto probed = amend.ExecuteAmendment(ctx, probe, fx::kRestaurantID, fx::kNodeID, 1);
    auto approval = site.inbox->GetPriceApproval(ctx, probe_id);
    if (!probed || !approval) {
      state.SkipWithError(probed ? probed->JSON.c_str() : probed.error().message().c_str());
      return;
    }
    const docs::Doc local = docs::Doc::parse(approval->ComparisonJSON)["norva"];
    auto [id, text] = envelope(quantity, local);
    // The probe went through the same counted ports, so its share is cleared before the measured
    // call.
    orders->hydrations = 0;
    pricing->runs = 0;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = amend.ExecuteAmendment(ctx, text, fx::kRestaurantID, fx::kNodeID, 1);
    spent += std::chrono::steady_clock::now() - start;
    // The text is matched exactly, without spaces around the colon. An amendment that is left
    // waiting for approval ends the benchmark here.
    if (!r || r->JSON.find("\"state\":\"succeeded\"") == std::string::npos) {
      state.SkipWithError(r ? r->JSON.c_str() : r.error().message().c_str());
      return;
    }
    hydrations = orders->hydrations;
    runs = pricing->runs;
    state.PauseTiming();
    // Done outside the measured time, and before the next iteration builds on this projection.
    site.AcknowledgeLatest(order);
    // The timer has to be running when control returns to the loop, as the library stops it itself
    // after the last iteration.
    state.ResumeTiming();
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  AmendSeconds()[n] = seconds;
  state.counters["hydrations"] = hydrations;
  state.counters["calculator_runs"] = runs;
  // With 3 ms at 10 lines and 24 ms at 100 the counter shows 8.
  if (n == 100 && AmendSeconds().contains(10)) state.counters["vs_10_lines"] = seconds / AmendSeconds()[10];
}
BENCHMARK(BM_BasketAmendment)->Arg(10)->Arg(100)->ArgName("lines")->MinTime(1)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
