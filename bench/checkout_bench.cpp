// Checkout under load and the cost of its two heaviest writes.
//
// BM_CheckoutHTTP: the running back-end (WAL; the site has no print route, so a closing capture queues
// no check job and waits for no print confirmation) on 127.0.0.1; 8 terminals
// (client devices pos-1..pos-8, each logged in with the waiter's PIN) each take orders of 1000 from
// the seed in turn: POST the precheck, pay 400 by card, then 600 in cash, which closes the order with
// its check. Counters: closing_p50_us and closing_p95_us (the cash capture that closes, as the client
// sees it) and checks_per_s (closed checks over the wall time of the whole run). The terminals run
// without a pause, so this is the back-end's capacity; the one database connection serialises every
// request, so the closing time there is mostly the wait behind the other seven terminals' requests.
// BM_CheckoutHTTPAt200ChecksPerSecond runs the same terminals spread evenly over time at 200 closed
// checks a second in all: the closing capture's time at that load.
//
// BM_ClosingCaptureStatements: the statements one closing capture runs, in process on a migrated
// temp-file database (counter "statements") and the database pages its commit writes ("pages"), with
// the capture's own time.
//
// The floor of each: a bare write transaction (one row into a table of its own) on the same database in
// the same run, bare_tx_us, and the measured time as a multiple of it (closing_p95_per_bare_tx,
// closing_per_bare_tx, tx_p95_per_bare_tx), which a shared machine's load moves far less than the
// absolute figures. The in-process benchmarks run with the back-end's allocator settings and its
// background checkpointer, as the runtime does.
//
// BM_CheckoutRequestCosts: the three requests of one check (precheck issue, card capture of 400, closing
// cash capture of 600) in process as the API runs them, each in one lease scope of the database handle
// (the API's per-request lease), on a migrated temp-file database with the back-end's storage settings
// and its benchmark log level.
// Per request type: <type>_leases (times the pool handed the connection out), <type>_statements,
// <type>_pages (database pages the request wrote), <type>_us (the call, median), <type>_tx_us (its write
// transaction alone, median) and <type>_outside_tx_us (the rest of the call: reads before and after the
// transaction and the work between them). The counts are what to compare between builds; the times move
// with the machine's load.
//
// BM_CancelPrecheck: a manager-PIN cancellation among 20 managers whose PIN hashes use the given
// iteration count, the matching one created last. The key derivations run before the write
// transaction; the counter tx_us is the write transaction alone (the transaction manager's own
// measurement), total_us the whole call.

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/edgeruntime/runtime.h"
#include "backend/menu/testing/menu_fixture.h"
#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/sales/checkout/testing/checkout_site_fixture.h"
#include "bench/quiet_stdout.h"
#include "bench/runtime_storage.h"
#include "testing/silenced_logger.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace checkout_bench {

using namespace std::chrono_literals;

constexpr int kTerminals = 8;
constexpr int kOrdersPerTerminal = 60;

std::string OrdersSeed(int count) {
  std::string sql;
  for (int i = 0; i < count; ++i) {
    const std::string id = "bo-" + std::to_string(i);
    sql += checkout::test_site::OrderSQL(id) + checkout::test_site::TeaLineSQL(id, "bl-" + std::to_string(i), 5);
  }
  return sql;
}

// The paired checkout site with its producer, and orders bo-0 .. bo-<orders-1> of 1000 each.
void SeedCheckoutSite(testkit::MigratedDb& db, int orders) {
  db.SeedPairedSite();
  db.Exec(testkit::kSyncProducerSQL);
  db.Exec(checkout::test_site::SiteSeedSQL());
  if (orders > 0) db.Exec(OrdersSeed(orders));
}

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

// The median time of n bare write transactions, each one row into a table of its own, on db.
double BareTransactionMicros(const std::shared_ptr<sqldb::Db>& db, int n) {
  const Context ctx = Context::Background();
  if (!db->ExecContext(ctx, "CREATE TABLE IF NOT EXISTS bench_floor (id INTEGER PRIMARY KEY, at TEXT NOT NULL)")) {
    return 0;
  }
  sqlite::TxManager tx(db);
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    const auto began = std::chrono::steady_clock::now();
    Status s = tx.WithinTx(ctx, [&](const Context& c) -> Status {
      return sqlite::Exec(sqlite::StatementRunner(c, *db), c, "INSERT INTO bench_floor (at) VALUES (?)",
                          {std::string("2024-05-01T10:00:00Z")});
    });
    if (!s) return 0;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
  }
  return Percentile(us, 0.5);
}

// The site operator's commands of one check.
checkout::precheck::IssuePrecheckCommand IssueCommand(std::string order_id) {
  checkout::precheck::IssuePrecheckCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.OrderID = std::move(order_id);
  return cmd;
}
checkout::app::CapturePaymentCommand CaptureCommand(std::string precheck_id, std::string method, std::int64_t amount) {
  checkout::app::CapturePaymentCommand cmd;
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  cmd.PrecheckID = std::move(precheck_id);
  cmd.Method = std::move(method);
  cmd.Amount = amount;
  cmd.Currency = "RUB";
  return cmd;
}

// The SQLite handle of the database's one connection, and the pages it has written so far.
sqlite3* RawHandle(sqldb::Db& db) {
  sqlite3* raw = nullptr;
  if (auto conn = db.GetConn(Context::Background())) {
    raw = conn->Driver()->raw();
    (void)conn->Close();
  }
  return raw;
}
int PagesWritten(sqlite3* raw) {
  int written = 0, highwater = 0;
  sqlite3_db_status(raw, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highwater, 0);
  return written;
}

// Times each write transaction.
class TxTimes final : public sqlite::TransactionObserver {
 public:
  void ObserveDBTransaction(const Context&, std::string_view, std::chrono::nanoseconds elapsed) override {
    last_ = elapsed;
  }
  std::chrono::nanoseconds last_{};
};

// The running back-end seeded with the site, its paired node and the orders of every terminal, and the
// headers of the 8 terminals, each logged in with the waiter's PIN.
class CheckoutBackend {
 public:
  Status Start() {
    const std::string data = (dir_.path() / "data").string();
    const std::string config = dir_.File("config.json");
    testing::WriteFile(config, R"({"POS_HTTP_ADDR": "127.0.0.1:0", "POS_WINDOWS_PRINTERS_ADAPTER_ENABLED": false, "POS_SQLITE_PATH": ")" + data +
                                   R"(/pos-edge.db", "POS_SQLITE_BACKUP_DIR": ")" + data +
                                   R"(/backups", "POS_LOG_LEVEL": "WARN"})");
    db_path_ = data + "/pos-edge.db";
    auto start = [&]() { return edgeruntime::Runtime::Start(&ctx_, edgeruntime::Options{config, 2s, nullptr}); };
    // The first start creates and migrates the database; the seed goes in while the back-end is down.
    NORVA_TRY(auto first, start());
    first->Stop();
    (void)first->Wait();
    {
      NORVA_TRY(auto db, sqlite::OpenWithDriver(db_path_, nullptr));
      auto seeded = db->ExecContext(
          ctx_, std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::kSyncProducerSQL +
                    checkout::test_site::SiteSeedSQL() + OrdersSeed(kTerminals * kOrdersPerTerminal) +
                    "UPDATE employees SET pin_hash = '" + testkit::TestPINHash("4821") + "' WHERE id = 'emp-1';");
      (void)db->Close();
      if (!seeded) return Fail(seeded.error());
    }
    NORVA_TRY(runtime_, start());
    const std::string addr = runtime_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    for (int t = 0; t < kTerminals; ++t) {
      httplib::Client c("127.0.0.1", port_);
      const std::string device = "pos-" + std::to_string(t + 1);
      auto r = c.Post("/api/v1/auth/pin-login", {{"X-Node-Device-ID", "node-1"}, {"X-Client-Device-ID", device}},
                      R"({"pin":"4821"})", "application/json");
      if (!r || r->status != 201) return Fail(Error::New("pin login failed"));
      terminals_.push_back({{"X-Node-Device-ID", "node-1"},
                            {"X-Client-Device-ID", device},
                            {"X-Actor-Employee-ID", "emp-1"},
                            {"X-Session-ID", JSONID(r->body)}});
    }
    return Ok();
  }

  // Every terminal bills its orders in turn. Without a rate each starts its next check as soon as the
  // last one closed; with one, the terminals' checks are spread evenly over time at that many checks a
  // second in all (terminal t starts its i-th check at (i * terminals + t) / rate), and a terminal that
  // falls behind starts its next check at once.
  struct Run {
    std::vector<double> closing_us;  // each closing capture as its terminal saw it
    double wall_s = 0;
    int failures = 0;
  };
  Run Bill(std::optional<double> checks_per_s) const {
    Run run;
    std::mutex mu;
    std::atomic<int> failures{0};
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kTerminals; ++t) {
      threads.emplace_back([&, t] {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(true);
        // A POST leaves in two writes (headers, then body): without this the body waits for the
        // acknowledgement of the headers, which the server's TCP stack delays by up to 40 ms.
        c.set_tcp_nodelay(true);
        std::vector<double> mine;
        for (int i = 0; i < kOrdersPerTerminal; ++i) {
          if (checks_per_s) {
            std::this_thread::sleep_until(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>((i * kTerminals + t) / *checks_per_s)));
          }
          const std::string order = "bo-" + std::to_string(t * kOrdersPerTerminal + i);
          auto issued = c.Post(("/api/v1/orders/" + order + "/precheck").c_str(), terminals_[t], "{}",
                               "application/json");
          if (!issued || issued->status != 201) {
            ++failures;
            continue;
          }
          const std::string path = "/api/v1/prechecks/" + JSONID(issued->body) + "/payments";
          auto card = c.Post(path.c_str(), terminals_[t], R"({"method":"card","amount":400,"currency":"RUB"})",
                             "application/json");
          const auto closing = std::chrono::steady_clock::now();
          auto cash = c.Post(path.c_str(), terminals_[t], R"({"method":"cash","amount":600,"currency":"RUB"})",
                             "application/json");
          mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - closing).count());
          if (!card || card->status != 201 || !cash || cash->status != 201) ++failures;
        }
        std::lock_guard<std::mutex> lock(mu);
        run.closing_us.insert(run.closing_us.end(), mine.begin(), mine.end());
      });
    }
    for (auto& th : threads) th.join();
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    run.failures = failures.load();
    return run;
  }

  // Stops the back-end and measures the floor on its database file: the median bare write transaction.
  double StopAndMeasureFloor() {
    if (runtime_) {
      runtime_->Stop();
      (void)runtime_->Wait();
      runtime_.reset();
    }
    double bare_us = 0;
    if (auto db = sqlite::OpenWithDriver(db_path_, nullptr)) {
      bare_us = BareTransactionMicros(*db, 200);
      (void)(*db)->Close();
    }
    return bare_us;
  }

  ~CheckoutBackend() {
    if (runtime_) {
      runtime_->Stop();
      (void)runtime_->Wait();
    }
  }

 private:
  // The first "id" of a JSON answer.
  static std::string JSONID(const std::string& body) {
    const std::string key = "\"id\":\"";
    const auto at = body.find(key) + key.size();
    return body.substr(at, body.find('"', at) - at);
  }

  QuietStdout quiet_;
  testing::TempDir dir_;
  Context ctx_ = Context::Background();
  std::string db_path_;
  std::shared_ptr<edgeruntime::Runtime> runtime_;
  int port_ = 0;
  std::vector<httplib::Headers> terminals_;
};

void ReportCheckoutRun(benchmark::State& state, const CheckoutBackend::Run& run, double bare_us) {
  if (run.failures > 0) state.SkipWithError(("failed requests: " + std::to_string(run.failures)).c_str());
  state.counters["closing_p50_us"] = Percentile(run.closing_us, 0.50);
  state.counters["closing_p95_us"] = Percentile(run.closing_us, 0.95);
  state.counters["checks_per_s"] = run.wall_s > 0 ? static_cast<double>(run.closing_us.size()) / run.wall_s : 0;
  state.counters["bare_tx_us"] = bare_us;
  state.counters["closing_p95_per_bare_tx"] = bare_us > 0 ? Percentile(run.closing_us, 0.95) / bare_us : 0;
}

}  // namespace checkout_bench

// The terminals without a pause: the back-end's capacity, and the closing capture's time when every
// terminal always has a request waiting.
void BM_CheckoutHTTP(benchmark::State& state) {
  using namespace checkout_bench;
  CheckoutBackend backend;
  if (auto started = backend.Start(); !started) return state.SkipWithError(started.error().message().c_str());
  CheckoutBackend::Run run;
  for (auto _ : state) run = backend.Bill(std::nullopt);
  ReportCheckoutRun(state, run, backend.StopAndMeasureFloor());
}
BENCHMARK(BM_CheckoutHTTP)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The terminals together closing 200 checks a second: the closing capture's time at that load.
void BM_CheckoutHTTPAt200ChecksPerSecond(benchmark::State& state) {
  using namespace checkout_bench;
  CheckoutBackend backend;
  if (auto started = backend.Start(); !started) return state.SkipWithError(started.error().message().c_str());
  CheckoutBackend::Run run;
  for (auto _ : state) run = backend.Bill(200.0);
  ReportCheckoutRun(state, run, backend.StopAndMeasureFloor());
}
BENCHMARK(BM_CheckoutHTTPAt200ChecksPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ClosingCaptureStatements(benchmark::State& state) {
  using namespace checkout_bench;
  testkit::MigratedDb db;
  const int orders = 2000;
  SeedCheckoutSite(db, orders);
  auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  auto repo = posstore::NewRepository(db.db(), checkout::test_site::Slots(db.db()));
  auto s = checkout::test_site::NewServices(db.db(), repo, clock, std::make_shared<sqlite::TxManager>(db.db()),
                                            std::make_shared<idgen::SequenceGenerator>());
  const RuntimeStorage storage(db.db());
  menu::store::seed::StatementCounter statements(*db.db());
  sqlite3* raw = RawHandle(*db.db());
  const Context ctx = Context::Background();
  int next = 0, counted = 0, pages = 0;
  std::vector<double> capture_us;
  for (auto _ : state) {
    state.PauseTiming();
    if (next >= orders) {
      state.SkipWithError("out of seeded orders");
      break;
    }
    auto p = s.Prechecks->IssuePrecheck(ctx, IssueCommand("bo-" + std::to_string(next++)));
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    (void)s.Checks->CapturePayment(ctx, CaptureCommand(p->ID, "card", 400));
    const auto cmd = CaptureCommand(p->ID, "cash", 600);
    statements.Reset();
    const int written_before = PagesWritten(raw);
    const auto began = std::chrono::steady_clock::now();
    state.ResumeTiming();
    auto closed = s.Checks->CapturePayment(ctx, cmd);
    state.PauseTiming();
    capture_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    counted = statements.count();
    pages = PagesWritten(raw) - written_before;
    state.ResumeTiming();
    if (!closed || !closed->PrintConfirmation) {
      state.SkipWithError(closed ? "no check closed" : closed.error().message().c_str());
      break;
    }
  }
  const double bare_us = BareTransactionMicros(db.db(), 200);
  state.counters["statements"] = counted;
  state.counters["pages"] = pages;
  state.counters["closing_p50_us"] = Percentile(capture_us, 0.5);
  state.counters["bare_tx_us"] = bare_us;
  state.counters["closing_per_bare_tx"] = bare_us > 0 ? Percentile(capture_us, 0.5) / bare_us : 0;
}
BENCHMARK(BM_ClosingCaptureStatements)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_CancelPrecheck(benchmark::State& state) {
  using namespace checkout_bench;
  const int iterations = static_cast<int>(state.range(0));
  testkit::MigratedDb db;
  SeedCheckoutSite(db, 0);
  std::string managers = "UPDATE employees SET active = 0 WHERE id = 'emp-mgr';";
  for (int i = 0; i < 20; ++i) {
    managers += "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
                "VALUES ('m-" + std::to_string(i) + "', 'rest-1', 'role-mgr', 'M', '" +
                testkit::TestPINHash(i == 19 ? "9999" : "10" + std::to_string(i), "salt-" + std::to_string(i),
                                     iterations) +
                "', 1, '2024-05-01T09:01:" + (i < 10 ? "0" : "") + std::to_string(i) + "Z', 't');";
  }
  db.Exec(managers);
  db.Exec(checkout::test_site::TeaLineSQL("o-1", "l-1", 5));
  const RuntimeStorage storage(db.db());
  TxTimes tx_times;
  auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  auto repo = posstore::NewRepository(db.db(), checkout::test_site::Slots(db.db()));
  auto s = checkout::test_site::NewServices(db.db(), repo, clock, std::make_shared<sqlite::TxManager>(db.db(), &tx_times),
                                            std::make_shared<idgen::SequenceGenerator>());
  const Context ctx = Context::Background();
  std::vector<double> tx_us, total_us;
  for (auto _ : state) {
    auto p = s.Prechecks->IssuePrecheck(ctx, IssueCommand("o-1"));
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    checkout::precheck::CancelPrecheckCommand cmd;
    static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
    cmd.PrecheckID = p->ID;
    cmd.ManagerPIN = "9999";
    cmd.CancellationReason = "bench";
    const auto began = std::chrono::steady_clock::now();
    auto cancelled = s.Prechecks->CancelPrecheck(ctx, cmd);
    total_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    tx_us.push_back(std::chrono::duration<double, std::micro>(tx_times.last_).count());
    if (!cancelled) {
      state.SkipWithError(cancelled.error().message().c_str());
      break;
    }
  }
  const double bare_us = BareTransactionMicros(db.db(), 200);
  state.counters["bare_tx_us"] = bare_us;
  state.counters["tx_p95_per_bare_tx"] = bare_us > 0 ? Percentile(tx_us, 0.95) / bare_us : 0;
  state.counters["tx_p50_us"] = Percentile(tx_us, 0.5);
  state.counters["tx_p95_us"] = Percentile(tx_us, 0.95);
  state.counters["total_p50_us"] = Percentile(total_us, 0.5);
}
BENCHMARK(BM_CancelPrecheck)->ArgName("iterations")->Arg(1000)->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_CheckoutRequestCosts(benchmark::State& state) {
  using namespace checkout_bench;
  testkit::MigratedDb db;
  const int orders = 600;
  SeedCheckoutSite(db, orders);
  const RuntimeStorage storage(db.db());
  // The back-end runs the benchmark at WARN: the requests' audit records are dropped unformatted.
  const testkit::SilencedLogger logger(logging::kLevelWarn);
  TxTimes tx_times;
  auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2024-05-01T10:00:00Z").value());
  auto repo = posstore::NewRepository(db.db(), checkout::test_site::Slots(db.db()));
  auto s = checkout::test_site::NewServices(db.db(), repo, clock,
                                            std::make_shared<sqlite::TxManager>(db.db(), &tx_times),
                                            std::make_shared<idgen::SequenceGenerator>());
  menu::store::seed::StatementCounter statements(*db.db());
  sqlite3* raw = RawHandle(*db.db());
  struct Costs {
    std::vector<double> leases, statements, pages, us, tx_us, outside_us;
  };
  Costs issue, card, closing;
  // Runs one request in its own lease scope, as the API's request scope does, and records its costs.
  auto measured = [&](Costs& costs, auto&& call) {
    statements.Reset();
    tx_times.last_ = {};
    const int written_before = PagesWritten(raw);
    const std::uint64_t handouts = db.db()->Handouts();
    const auto began = std::chrono::steady_clock::now();
    auto result = [&] {
      sqldb::LeaseScope scope(Context::Background(), db.db());
      return call(scope.Ctx());
    }();
    costs.us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    const int written_after = PagesWritten(raw);
    costs.leases.push_back(static_cast<double>(db.db()->Handouts() - handouts));
    costs.statements.push_back(statements.count());
    costs.pages.push_back(written_after - written_before);
    costs.tx_us.push_back(std::chrono::duration<double, std::micro>(tx_times.last_).count());
    costs.outside_us.push_back(costs.us.back() - costs.tx_us.back());
    return result;
  };
  int next = 0;
  for (auto _ : state) {
    if (next >= orders) {
      state.SkipWithError("out of seeded orders");
      break;
    }
    const auto cmd = IssueCommand("bo-" + std::to_string(next++));
    auto p = measured(issue, [&](const Context& c) { return s.Prechecks->IssuePrecheck(c, cmd); });
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      break;
    }
    const auto card_cmd = CaptureCommand(p->ID, "card", 400), cash_cmd = CaptureCommand(p->ID, "cash", 600);
    auto paid = measured(card, [&](const Context& c) { return s.Checks->CapturePayment(c, card_cmd); });
    auto closed = measured(closing, [&](const Context& c) { return s.Checks->CapturePayment(c, cash_cmd); });
    if (!paid || !closed || !closed->PrintConfirmation) {
      state.SkipWithError(!paid ? paid.error().message().c_str()
                                : (closed ? "no check closed" : closed.error().message().c_str()));
      break;
    }
  }
  for (const auto& [name, costs] : {std::pair<const char*, const Costs*>{"issue", &issue}, {"card", &card},
                                    {"closing", &closing}}) {
    const std::string n(name);
    state.counters[n + "_leases"] = Percentile(costs->leases, 0.5);
    state.counters[n + "_statements"] = Percentile(costs->statements, 0.5);
    state.counters[n + "_pages"] = Percentile(costs->pages, 0.5);
    state.counters[n + "_us"] = Percentile(costs->us, 0.5);
    state.counters[n + "_tx_us"] = Percentile(costs->tx_us, 0.5);
    state.counters[n + "_outside_tx_us"] = Percentile(costs->outside_us, 0.5);
  }
}
BENCHMARK(BM_CheckoutRequestCosts)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace norva::bench
