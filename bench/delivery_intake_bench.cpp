// Provider intakes on a migrated file database, through the services as the composition wires them.
//
// BM_ExecuteCreate/lines/differ: one "delivery.create" command of 10 or 100 basket lines, priced as
// the node prices them (differ 0: one trial, kept) or differently (differ 1: two trials, both rolled
// back, the intake waits for approval). Counters: statements and trials (evaluation savepoints) per
// command, and at 100 lines the time as a multiple of 10 lines' (the bound is 12).
//
// BM_AssignNumber/spent: assignNumber of one fulfilment with 10 or 1,000 spent blocks of earlier
// periods beside the current block. Counters: statements per number (constant) and at 1,000 the time
// as a multiple of 10's (the bound is 1.5).

#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "backend/delivery/app/create_executor.h"
#include "backend/delivery/store/inbox_repository.h"
#include "backend/delivery/store/repository.h"
#include "backend/delivery/testing/intake_site_fixture.h"
#include "backend/exchange/testing/delivery_documents_fixture.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/pos/composition/composition.h"
#include "backend/sales/order/testing/order_site_repository_fixture.h"
#include "common/platform/json/codec.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"

namespace norva::bench {

namespace delivery_intake_bench {

namespace fx = delivery::testing;
namespace docs = exchange::delivery_documents;
using namespace std::chrono_literals;

// Counts the statements started on the database, and among them the evaluation savepoints.
class Tracer {
 public:
  // SQLite keeps the trace on one sqlite3 handle, so the counts cover what runs on the handle
  // behind this connection. If no connection can be had, raw_ stays null, nothing is registered
  // and both counts remain 0.
  explicit Tracer(sqldb::Db& db) {
    auto conn = db.GetConn(Context::Background());
    if (!conn) return;
    raw_ = conn->Driver()->raw();
    sqlite3_trace_v2(raw_, SQLITE_TRACE_STMT, &Tracer::Started, this);
    (void)conn->Close();
  }
  ~Tracer() {
    // Mask 0 with a null callback switches the trace off; otherwise SQLite would go on calling
    // Started with a pointer to a destroyed object. The handle must still be open here, so the
    // benchmarks declare the tracer after the site, which destroys it first.
    if (raw_ != nullptr) sqlite3_trace_v2(raw_, 0, nullptr, nullptr);
  }
  void Reset() { statements = savepoints = 0; }
  int statements = 0;
  int savepoints = 0;

 private:
  // Static because SQLite takes a plain C function pointer. For a statement event the last
  // argument is the unexpanded SQL text, or a comment when a trigger starts, so trigger runs raise
  // statements as well.
  static int Started(unsigned, void* self, void*, void* sql) {
    auto* t = static_cast<Tracer*>(self);
    ++t->statements;
    const char* text = static_cast<const char*>(sql);
    // Compares only the start of the text, so a savepoint name with a suffix counts too, while a
    // RELEASE or ROLLBACK TO raises statements alone.
    if (text != nullptr && std::string_view(text).starts_with("SAVEPOINT delivery_intake_evaluation")) ++t->savepoints;
    return 0;
  }
  sqlite3* raw_ = nullptr;
};

// Members are destroyed in reverse order, so the database, declared first, outlives the repository
// and the services built over it.
struct Site {
  testkit::MigratedDb db;
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<composition::Deps> deps;
  std::shared_ptr<delivery::app::DeliveryCreateExecutor> executor;
};

std::unique_ptr<Site> NewSite(const std::string& blocks) {
  auto site = std::make_unique<Site>();
  site->db.Exec(fx::IntakeSiteBaseSQL({delivery::app::kPermissionManage}) + fx::PublishedSettingsSQL(true) + blocks);
  std::vector<posstore::Option> stores = order::app::OrderSiteStores(site->db.db());
  stores.push_back(posstore::WithDeliveryRepository(delivery::store::NewRepository(site->db.db())));
  site->repo = std::make_shared<posstore::Repository>(site->db.db(), stores);
  auto tx = std::make_shared<sqlite::TxManager>(site->db.db());
  site->deps = composition::Build(site->repo, tx, std::make_shared<idgen::UUIDGenerator>(),
                                  std::make_shared<clock::SystemClock>(), {});
  // One journal and one pricing port serve both the outcome sink set on the delivery service and
  // the executor, so the two share their intake records and their prices.
  auto journal = std::make_shared<delivery::store::InboxRepository>(site->db.db());
  auto pricing = composition::DeliveryPricingPortOf(site->deps->Pricing);
  site->deps->Delivery->WithDecisionOutcomeSink(std::make_shared<delivery::app::DeliveryDecisionOutcomeSink>(journal, pricing));
  site->executor = std::make_shared<delivery::app::DeliveryCreateExecutor>(
      tx, journal, std::make_shared<delivery::app::ServiceIntakeSubmitter>(site->deps->Delivery), pricing,
      std::make_shared<clock::SystemClock>());
  return site;
}

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// serial feeds the two envelope ids and the external order id (7 gives ext-7), so a new serial
// makes a new order rather than a repeat. Times are relative to the call: issued a minute ago,
// expiring in an hour, ready in two.
std::string Envelope(int serial, const std::vector<fx::CloudLine>& lines, const delivery::Price& declared) {
  docs::Doc e = docs::CreateEnvelope({fx::kRestaurantID, fx::kNodeID, 1}, docs::Id('c', serial), docs::Id('d', serial),
                                     fx::kIntegrationID);
  e["issued_at"] = FormatRFC3339(Now() - 1min);
  e["expires_at"] = FormatRFC3339(Now() + 1h);
  docs::Doc payload;
  payload["external_order_id"] = "ext-" + std::to_string(serial);
  payload["restaurant_id"] = fx::kRestaurantID;
  payload["fulfillment_mode"] = "delivery";
  payload["ready_at"] = FormatRFC3339(Now() + 2h);
  payload["recipient"] = docs::Doc::parse(
      R"({"display_name":"Anna","contacts":[{"kind":"phone","value":"+79990000000","source":"customer"}],)"
      R"("external_customer_id":null,"address":{"formatted":"Main 1","country_code":"RU"}})");
  payload["basket"] = {{"currency", declared.Currency}, {"lines", docs::Doc::parse(fx::BasketLinesJSON(lines))}};
  payload["declared_price"] = docs::Doc::parse(json::EncodeText(declared));
  e["payload"] = payload;
  return docs::Text(e);
}

struct Figures {
  double seconds = 0;
};
// A function-local static, because the library calls the benchmark function anew for each argument
// pair, often several times while it settles the iteration count. A later call overwrites the
// pair's figure.
std::map<std::pair<int, int>, Figures>& Creates() {
  static std::map<std::pair<int, int>, Figures> figures;
  return figures;
}
std::map<int, Figures>& Numbers() {
  static std::map<int, Figures> figures;
  return figures;
}

}  // namespace delivery_intake_bench

static void BM_ExecuteCreate(benchmark::State& state) {
  using namespace delivery_intake_bench;
  const int n = static_cast<int>(state.range(0));
  const bool differ = state.range(1) != 0;
  const testkit::SilencedLogger silenced;
  auto site = NewSite(fx::NumberBlockSQL("nb-1", 1, 1000000, 1, 0));
  std::vector<fx::CloudLine> lines;
  for (int i = 0; i < n; ++i) lines.push_back({"x" + std::to_string(i), i % 2 == 0 ? "mi-soup" : "mi-tea", 1, false});
  delivery::Price declared = fx::MenuPrice(lines);
  // Ten minor units off the first line's unit price are the whole difference; the rest of the
  // declared price stays as MenuPrice computed it.
  if (differ) declared.Lines[0].UnitPriceMinor -= 10;
  Tracer tracer(*site->db.db());
  static int serial = 0;
  int statements = 0, trials = 0;
  std::chrono::steady_clock::duration spent{};
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // Building the envelope stays out of the library's time, and the reset here makes the counts
    // those of a single command. The separate steady_clock sum covers ExecuteCreate alone and
    // feeds the ratio below.
    state.PauseTiming();
    const std::string envelope = Envelope(++serial, lines, declared);
    tracer.Reset();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto r = site->executor->ExecuteCreate(ctx, envelope, fx::kRestaurantID, fx::kNodeID, 1);
    spent += std::chrono::steady_clock::now() - start;
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Stops a run that took the wrong path, since its time and counts would describe another case.
    // The search expects compact JSON, with no space after the colon.
    const std::string want = differ ? "\"awaiting_action\"" : "\"succeeded\"";
    if (r->JSON.find("\"state\":" + want) == std::string::npos) {
      state.SkipWithError(r->JSON.c_str());
      return;
    }
    statements = tracer.statements;
    trials = tracer.savepoints;
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Creates()[{n, differ}] = {seconds};
  state.counters["statements"] = statements;
  state.counters["trials"] = trials;
  // Needs the 10-line run with the same differ value to have finished in this process, hence the
  // order of the Args below. For example, 0.5 ms at 10 lines and 4 ms at 100 give 8.
  if (n == 100 && Creates().contains({10, differ})) {
    state.counters["vs_10_lines"] = seconds / Creates()[{10, differ}].seconds;
  }
}
BENCHMARK(BM_ExecuteCreate)
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({10, 1})
    ->Args({100, 1})
    ->ArgNames({"lines", "differ"})
    ->MinTime(1)
    ->Unit(benchmark::kMillisecond);

static void BM_AssignNumber(benchmark::State& state) {
  using namespace delivery_intake_bench;
  const int spent_blocks = static_cast<int>(state.range(0));
  const testkit::SilencedLogger silenced;
  std::string blocks = "BEGIN;";
  for (int i = 0; i < spent_blocks; ++i) {
    char bucket[16];
    // Gives each old block a month of its own: i = 0 is 1900-01, i = 13 is 1901-02 and i = 999 is
    // 1983-04, all well before the current month.
    std::snprintf(bucket, sizeof bucket, "%04d-%02d", 1900 + i / 12, 1 + i % 12);
    blocks += fx::NumberBlockSQL("old-" + std::to_string(i), 1, 10, 11, 0, "D-{SEQ:4}", "monthly", bucket);
  }
  // Taken once for both the seeded bucket and the assignNumber calls, so a run that crosses the
  // end of a month still finds its current block.
  const Time now = Now();
  const std::string current = FormatRFC3339(now).substr(0, 7);
  blocks += fx::NumberBlockSQL("current", 1, 100000000, 1, 0, "D-{YYYY}-{SEQ:6}", "monthly", current) + "COMMIT;";
  auto site = NewSite(blocks);
  Tracer tracer(*site->db.db());
  int statements = 0;
  std::chrono::steady_clock::duration spent{};
  const Context ctx = Context::Background();
  for (auto _ : state) {
    delivery::Fulfillment f{.RestaurantID = fx::kRestaurantID, .Mode = delivery::kModeDelivery};
    tracer.Reset();
    const auto start = std::chrono::steady_clock::now();
    Status st = site->deps->Delivery->assignNumber(ctx, f, "UTC", fx::kNodeID, now);
    spent += std::chrono::steady_clock::now() - start;
    if (!st) {
      state.SkipWithError(st.error().message().c_str());
      return;
    }
    statements = tracer.statements;
  }
  const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
  Numbers()[spent_blocks] = {seconds};
  state.counters["statements"] = statements;
  if (spent_blocks == 1000 && Numbers().contains(10)) state.counters["vs_10_spent"] = seconds / Numbers()[10].seconds;
}
BENCHMARK(BM_AssignNumber)->Arg(10)->Arg(1000)->ArgName("spent")->MinTime(1)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
