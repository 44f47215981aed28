// Archives of closed days on the real schema, seeded with 30 and 300 closed days of 300 orders each
// (testing/closed_days_seed_fixture.h, 23 archived rows an order): the export, the verification and
// the destructive apply. Each should cost at most 12 times as much for ten times the days.
// Counters: rows (archived rows), peak_mib (the process's peak resident memory during the call, reset
// before it), statements (the apply's delete sequence, the same for every size), hold_ms (the apply
// from its start to its last delete, inside the write transaction), after_ms (the re-count, commit
// and VACUUM after it), and slowest_statement with slowest_ms (the delete that took longest, counted
// from 1, the first one with the listing and checks before it).
//
// The databases are migrated with every file of the catalogue. Deleting a row makes SQLite look for the
// rows that name it through a foreign key; without an index on such a column each deleted order scanned
// the orders that remain (reversed_from_order_id) and the apply grew with the square of the orders. The
// catalogue's indexes on every such column keep it linear. BM_StorageArchiveApplyGrowth times both sizes
// in one run: counter "ratio" is the 300-day apply over the 30-day one (bound: 12). Arg(1) is one day
// of 300 orders: the size of the apply's one write transaction for a day (rows, hold_ms).
//
// BM_StorageArchiveExportBesideReads/1: one big day (300 orders, each of its 900 journal events
// carrying a payload of 200 KiB, as frozen menus make them); /2: a real heavy day of about 1.2 GB, 300
// checks of 300 items each (a ticket, a ticket event and a precheck line for each item), each order's
// four journal events (OrderCreated, OrderClosed, CheckClosed, PaymentCaptured) carrying a frozen menu
// of 700 KiB, their outbox rows 160 KiB each and the check's and precheck's snapshots 160 KiB each
// (the lines come in as the seed inserts them: the first of every order, then the second of every
// order, and so on, as orders open side by side take their items; an order's 300 lines, tickets and
// ticket events are spread over the whole of their tables, and its statements that list or count them
// by the orders read that much more of the file cold); /30: thirty days of 300 orders (the rule weighs
// 9,000 orders). Each is exported through the service under a lease scope of a freshly opened database
// handle (as a request runs it; SQLite's cache empty), while a terminal reads 511 bytes every 5 ms on
// the same single-connection handle, timed from the moment the read was due. The file is put out of
// the system's cache before the export (cold). Counters: floor_max_ms, the longest read beside
// the export; idle_max_ms, the longest of the same reads before it; ratio, the one over the other;
// idle_p99_ms and export_p99_ms; export_ms; listing_ms (the journal rows in archive order by the
// listed orders, on a fresh handle) and listing_unindexed_ms (the same once the ordering index is
// dropped); slowest_listing_ms, the longest of the export's listings timed cold one by one (each
// part of the eligible orders' and each set's: a terminal's longest wait behind the export), and
// orders_listing_ms, the longest part of the eligible orders' listing; slowest_statement_ms, the
// longest hold of the connection by one statement during the export (the statement is printed);
// unindexed_floor_max_ms
// the same export once the outbox's aggregate, status and sequence index is dropped. The day's outbox
// rows carry payloads of the same size (in /2 their own). rows is what the export archived: every
// seeded row of the days (the run fails on any other count, and when the export without the index
// archives another). Goal: floor_max_ms under 300.
//
// BM_StorageArchiveApplyBesideReads/30 and /300: the apply-plan request through the service (verified
// archive, confirmed) on a fresh copy of the seeded days, the same terminal reading beside it.
// apply_ms is the whole request, delete_tx_ms the store's destructive apply (its one write transaction),
// evaluation_ms the rest (the archive's verification and the runtime scope), floor_max_ms the longest
// read. Goal: floor_max_ms no longer than delete_tx_ms (ratio_to_delete at most about 1).
// BM_StorageArchiveReadinessBesideReads/30 and /300: the apply-readiness request (nothing deleted) on a
// fresh copy of the seeded days, the same terminal reading beside it: readiness_ms, floor_max_ms and
// floor_p99_ms beside it, idle_max_ms before it, and slowest_statement_ms, the longest hold of the
// connection by one statement (the statement is printed). Goal: floor_max_ms under 300.
// BM_StorageArchiveReadinessHeldBesideReads/300: the same with one order held back (payment evidence),
// so that the readiness counts the held orders by reason too. Goal: floor_max_ms under 300.
// BM_StorageArchiveRefusedApplyBesideReads/30 and /300: three apply-plan requests on the seeded days with
// an open order and an open shift before the cut-off (refused, nothing deleted); refused_ms is one
// request (most of it the archive's verification, which reads the file and not the database),
// floor_max_ms the longest read beside them. Goal: floor_max_ms under 100.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/auth/store/repository.h"
#include "backend/migrations/catalog.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/open.h"
#include "backend/storage/app/service.h"
#include "backend/pos/store/repository.h"
#include "backend/staff/store/repository.h"
#include "backend/terminal/store/repository.h"
#include "testing/closed_days_seed_fixture.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace storage_archive_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kOrdersPerDay = 300;

// The peak resident memory of the process in MiB since the last reset.
double PeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A seeded database file per size (days, and the lines of a check and the OrderCreated event of a
// heavier day), made once per run and copied for each apply.
const std::string& SeededFile(int days, int lines = 2, bool created_event = false) {
  static std::map<std::string, std::string> files;
  static norva::testing::TempDir dir;
  std::string name = "days-" + std::to_string(days);
  if (lines != 2) name += "-lines-" + std::to_string(lines);
  if (created_event) name += "-created";
  auto& path = files[name];
  if (!path.empty()) return path;
  path = dir.File(name + ".db");
  auto db = sqlite::OpenWithDriver(path, nullptr);
  if (!db) throw std::runtime_error(db.error().message());
  for (const std::string& name : migrations::Tree().List("sqlite")) {
    testkit::Exec(**db, std::string(*migrations::Tree().Read("sqlite/" + name)));
  }
  testkit::Exec(**db, std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::ClosedDaysBaseSQL() +
                          testkit::GrantSQL({"pos.sync.view"}));
  testkit::Exec(**db, "BEGIN");
  for (const std::string& s : testkit::ClosedDaysSQL(
           {.Days = days, .OrdersPerDay = kOrdersPerDay, .LinesPerOrder = lines, .OrderCreatedEvent = created_event})) {
    testkit::Exec(**db, s);
  }
  testkit::Exec(**db, "COMMIT");
  (void)(*db)->Close();
  return path;
}

struct Site {
  std::shared_ptr<sqldb::Db> db;
  std::shared_ptr<posstore::Repository> repo;
  std::shared_ptr<storage::Service> service;
};
Site Open(const std::string& path, const std::string& archives) {
  Site site;
  site.db = *sqlite::OpenWithDriver(path, nullptr);
  site.repo = testkit::NewSiteTestRepository(site.db);
  auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2026-01-10T10:00:00Z").value());
  site.service = storage::NewService(site.repo, std::make_shared<idgen::SequenceGenerator>(), clock,
                                     testkit::SiteTestSessions(clock), archives);
  return site;
}
template <class Cmd>
Cmd Operator(Cmd cmd) {
  static_cast<shared::CommandMeta&>(cmd) = testkit::SiteTestOperator();
  return cmd;
}
constexpr char kCutoff[] = "2026-01-01";

void BM_StorageArchiveExport(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  norva::testing::TempDir archives;
  Site site = Open(SeededFile(static_cast<int>(state.range(0))), archives.path().string());
  double peak = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    ResetPeak();
    auto m = site.service->ExportArchive(Context::Background(),
                                         Operator(storage::ArchiveExportCommand{.CutoffBusinessDateLocal = kCutoff}));
    if (!m) state.SkipWithError(m.error().message().c_str());
    peak = PeakMiB();
    rows = m ? m->Counts.ArchivedRows : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_mib"] = peak;
}
BENCHMARK(BM_StorageArchiveExport)->Arg(30)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

// One heavy day of 300 orders: the lines of each check, whether each order has its OrderCreated event,
// and the KiB of text in each journal event's and each outbox row's payload ('{"menu":"<hex>"}') and
// in each check's and precheck's snapshot (0: the seed's own).
struct HeavyDay {
  const char* name;
  int lines;
  bool created_event;
  int event_kib, outbox_kib, snapshot_kib;
};
// Arg(1): 900 events of 200 KiB, as frozen menus make them; Arg(2): a real heavy day of 300 checks of
// 300 items, an order's four events carrying its frozen menu of 700 KiB, its outbox rows 160 KiB each
// and the snapshots of its check and precheck, which hold the 300 items, 160 KiB each.
constexpr HeavyDay kBigDay{"one heavy day", 2, false, 200, 200, 0};
constexpr HeavyDay kBiggestDay{"one heavy day of 300 items a check", 300, true, 700, 160, 160};
const HeavyDay& HeavyDayOf(std::int64_t arg) { return arg == 2 ? kBiggestDay : kBigDay; }

const std::string& BigDayFile(const HeavyDay& heavy) {
  static norva::testing::TempDir dir;
  static std::map<const HeavyDay*, std::string> files;
  std::string& path = files[&heavy];
  if (!path.empty()) return path;
  path = dir.File(std::string("big-day-") + std::to_string(heavy.lines) + ".db");
  fs::copy_file(SeededFile(1, heavy.lines, heavy.created_event), path);
  auto db = *sqlite::OpenWithDriver(path, nullptr);
  struct Column {
    const char *table, *column, *key;
    int kib;
  };
  for (const Column& c : {Column{"local_event_log", "payload_json", "menu", heavy.event_kib},
                          {"pos_sync_outbox", "payload_json", "menu", heavy.outbox_kib},
                          {"checks", "snapshot", "lines", heavy.snapshot_kib},
                          {"prechecks", "snapshot", "lines", heavy.snapshot_kib}}) {
    if (c.kib == 0) continue;
    testkit::Exec(*db, std::string("UPDATE ") + c.table + " SET " + c.column + " = '{\"" + c.key + "\":\"' || " +
                           "hex(zeroblob(" + std::to_string(c.kib * 512) + ")) || '\"}'");
  }
  (void)db->Close();
  return path;
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

// Puts the file's pages out of the system's cache (clean pages only; the file is not in use), so that
// the next reads come from the disk.
void EvictFromPageCache(const std::string& path) {
  for (const char* suffix : {"", "-wal"}) {
    const int fd = ::open((path + suffix).c_str(), O_RDONLY);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// A terminal on the handle: a read of 511 bytes every 5 ms, each timed from the moment it was due;
// the reads before Begin are the floor, those between Begin and Stop are beside the work.
class FloorReader {
 public:
  explicit FloorReader(std::shared_ptr<sqldb::Db> db) : db_(std::move(db)), thread_([this] { Run(); }) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~FloorReader() { Stop(); }
  void Begin() { phase_ = 1; }
  void Stop() {
    phase_ = 2;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<double>& idle() const { return idle_; }
  const std::vector<double>& busy() const { return busy_; }

 private:
  void Run() {
    const std::string text(511, 'x');
    Clock::time_point due = Clock::now();
    while (phase_.load() != 2) {
      std::this_thread::sleep_until(due);
      const int at = phase_.load();
      auto row = db_->QueryRowContext(Context::Background(), "SELECT ? || substr(name, 1, 0) FROM restaurants LIMIT 1",
                                      {text});
      std::string out;
      (void)row.Scan(out);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
      if (at != 2) (at == 0 ? idle_ : busy_).push_back(ms);
      due += std::chrono::milliseconds(5);
      if (due < Clock::now()) due = Clock::now();
    }
  }
  std::shared_ptr<sqldb::Db> db_;
  std::atomic<int> phase_{0};
  std::vector<double> idle_, busy_;
  std::thread thread_;
};

// The store on the handle, timing the parts of the export's listing of the eligible orders.
class TimedListing final : public posstore::Repository {
 public:
  explicit TimedListing(std::shared_ptr<sqldb::Db> db) : Repository(std::move(db), std::vector<posstore::Option>{}) {}
  // The export's listing of the eligible orders: their ids as the JSON array its later statements
  // bind, and the milliseconds of its longest part (each part one connection's hold).
  std::pair<std::string, double> List() {
    longest_ = {};
    last_ = Clock::now();
    auto ids = listArchiveOrderIds(Context::Background(), kCutoff);
    if (!ids) throw std::runtime_error(ids.error().message());
    return {*ids, std::chrono::duration<double, std::milli>(longest_).count()};
  }

 protected:
  Status StorageArchiveListingPart(const Context&, int) override {
    const Clock::time_point now = Clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
    return Ok();
  }

 private:
  Clock::time_point last_;
  Clock::duration longest_{};
};

std::pair<std::string, double> ListedOrders(const std::shared_ptr<sqldb::Db>& db) { return TimedListing(db).List(); }

// Milliseconds of one run of the journal listing on a fresh handle of the file.
double ListingMs(const std::string& path) {
  auto db = *sqlite::OpenWithDriver(path, nullptr);
  const std::string orders = ListedOrders(db).first;
  const std::string sql = posstore::Repository::StorageArchiveRowidsStatement("local_event_log_summary");
  const Clock::time_point start = Clock::now();
  auto rows = db->QueryContext(Context::Background(), sql, {orders});
  std::int64_t n = 0;
  if (rows) {
    while (rows->Next()) ++n;
    rows->Close();
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  (void)db->Close();
  if (n == 0) throw std::runtime_error("the listing found no journal rows");
  return ms;
}

// The export's longest listing: a part of the listing of the eligible orders, and each row set's
// statement that lists its rows in archive order by them (one statement each, the connection held for
// it), timed cold on a fresh handle; the slowest's name and ms, and the longest part of the eligible
// orders' listing in orders_listing_ms.
std::pair<std::string, double> SlowestListing(const std::string& path, double& orders_listing_ms) {
  static const char* const kSets[] = {
      "orders", "order_guests", "order_lines", "order_line_modifiers", "kitchen_tickets", "kitchen_ticket_events",
      "order_line_discounts", "order_surcharges", "prechecks", "precheck_lines", "precheck_line_modifiers",
      "precheck_discounts", "precheck_surcharges", "precheck_taxes", "payments", "payment_attempts", "checks",
      "financial_operations", "financial_operation_items", "local_event_log_summary", "pos_sync_outbox_summary"};
  std::pair<std::string, double> slowest{"", 0};
  EvictFromPageCache(path);
  std::string orders;
  {
    auto db = *sqlite::OpenWithDriver(path, nullptr);
    auto [listed, ms] = ListedOrders(db);
    orders = std::move(listed);
    orders_listing_ms = ms;
    slowest = {"a part of the eligible orders' listing", ms};
    (void)db->Close();
  }
  for (const char* set : kSets) {
    EvictFromPageCache(path);
    auto db = *sqlite::OpenWithDriver(path, nullptr);
    const Clock::time_point start = Clock::now();
    auto rows = db->QueryContext(Context::Background(), posstore::Repository::StorageArchiveRowidsStatement(set),
                                 {orders});
    if (rows) {
      while (rows->Next()) {
      }
      rows->Close();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    (void)db->Close();
    if (ms > slowest.second) slowest = {set, ms};
  }
  return slowest;
}

// The longest statement the handle's connection runs while this lives, by SQLite's own timing (from
// its first step to its reset: the connection's hold for it), with its text.
class SlowestStatement {
 public:
  explicit SlowestStatement(sqldb::Db& db) {
    auto conn = db.GetConn(Context::Background());
    if (!conn || conn->Driver() == nullptr) return;
    raw_ = conn->Driver()->raw();
    sqlite3_trace_v2(raw_, SQLITE_TRACE_PROFILE, &SlowestStatement::Profiled, this);
    (void)conn->Close();
  }
  ~SlowestStatement() {
    if (raw_ != nullptr) sqlite3_trace_v2(raw_, 0, nullptr, nullptr);
  }
  SlowestStatement(const SlowestStatement&) = delete;
  SlowestStatement& operator=(const SlowestStatement&) = delete;
  // Read once the work is done (the callback runs on whichever thread holds the connection).
  double ms() const { return ms_; }
  const std::string& text() const { return text_; }

 private:
  static int Profiled(unsigned, void* self, void* statement, void* ns) {
    auto* slowest = static_cast<SlowestStatement*>(self);
    const double ms = static_cast<double>(*static_cast<sqlite3_int64*>(ns)) / 1e6;
    if (ms > slowest->ms_) {
      slowest->ms_ = ms;
      const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
      slowest->text_ = sql != nullptr ? sql : "";
    }
    return 0;
  }
  sqlite3* raw_ = nullptr;
  double ms_ = 0;
  std::string text_;
};

struct ExportBeside {
  double idle_max = 0, idle_p99 = 0, max = 0, p99 = 0, export_ms = 0, slowest_ms = 0;
  std::string slowest;
  std::int64_t rows = 0;
  bool ok = false;
};
// A cold export of the file through the service with the terminal beside it.
ExportBeside ExportColdBesideReads(const std::string& path) {
  ExportBeside out;
  EvictFromPageCache(path);
  norva::testing::TempDir archives;
  Site site = Open(path, archives.path().string());
  {
    const SlowestStatement statements(*site.db);
    FloorReader reader(site.db);
    reader.Begin();
    const Clock::time_point start = Clock::now();
    // Under a lease scope of the handle, as the request's middleware runs it.
    sqldb::LeaseScope lease(Context::Background(), site.db);
    auto m = site.service->ExportArchive(lease.Ctx(),
                                         Operator(storage::ArchiveExportCommand{.CutoffBusinessDateLocal = kCutoff}));
    lease.End();
    out.export_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    reader.Stop();
    out.ok = m.has_value();
    out.rows = m ? m->Counts.ArchivedRows : 0;
    out.idle_max = Max(reader.idle());
    out.idle_p99 = P99(reader.idle());
    out.max = Max(reader.busy());
    out.p99 = P99(reader.busy());
    out.slowest_ms = statements.ms();
    out.slowest = statements.text().substr(0, 160);
  }
  (void)site.db->Close();
  return out;
}

void BM_StorageArchiveExportBesideReads(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  norva::testing::TempDir work;
  const std::string path = work.File("export.db");
  const bool heavy = state.range(0) <= 2;
  fs::copy_file(heavy ? BigDayFile(HeavyDayOf(state.range(0))) : SeededFile(static_cast<int>(state.range(0))), path);
  // The rows the export archives: every seeded row of the days before the cut-off.
  const int days = heavy ? 1 : static_cast<int>(state.range(0));
  const testkit::ClosedDaysSeed seed{.Days = days,
                                     .OrdersPerDay = kOrdersPerDay,
                                     .LinesPerOrder = heavy ? HeavyDayOf(state.range(0)).lines : 2,
                                     .OrderCreatedEvent = heavy && HeavyDayOf(state.range(0)).created_event};
  const std::int64_t expected_rows =
      static_cast<std::int64_t>(days) *
      (kOrdersPerDay * testkit::ArchivedRowsPerOrder(seed) + testkit::kArchivedRowsPerRefund);
  ExportBeside indexed, unindexed;
  double listing = 0, listing_unindexed = 0, orders_listing = 0;
  std::pair<std::string, double> slowest;
  for (auto _ : state) {
    listing = ListingMs(path);
    slowest = SlowestListing(path, orders_listing);
    indexed = ExportColdBesideReads(path);
    if (!indexed.ok) state.SkipWithError("export failed");
    state.PauseTiming();
    const std::string bare = work.File("unindexed.db");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(bare + suffix);
    fs::copy_file(path, bare);
    {
      auto db = *sqlite::OpenWithDriver(bare, nullptr);
      testkit::Exec(*db, "DROP INDEX IF EXISTS pos_sync_outbox_aggregate_status_sequence");
      (void)db->Close();
    }
    unindexed = ExportColdBesideReads(bare);
    {
      auto db = *sqlite::OpenWithDriver(bare, nullptr);
      testkit::Exec(*db, "DROP INDEX local_event_log_aggregate_created_at");
      (void)db->Close();
    }
    listing_unindexed = ListingMs(bare);
    state.ResumeTiming();
  }
  // Checked once the loop is done (a skip inside it ends the timing the loop still pauses).
  if (indexed.ok && (indexed.rows != expected_rows || unindexed.rows != indexed.rows)) {
    const std::string counts = "the export archived " + std::to_string(indexed.rows) + " rows (without the index " +
                               std::to_string(unindexed.rows) + "), seeded " + std::to_string(expected_rows);
    state.SkipWithError(counts.c_str());
  }
  state.counters["file_mib"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
  state.counters["rows"] = static_cast<double>(indexed.rows);
  state.counters["idle_max_ms"] = indexed.idle_max;
  state.counters["idle_p99_ms"] = indexed.idle_p99;
  state.counters["floor_max_ms"] = indexed.max;
  state.counters["export_p99_ms"] = indexed.p99;
  state.counters["ratio"] = indexed.idle_max > 0 ? indexed.max / indexed.idle_max : 0;
  state.counters["export_ms"] = indexed.export_ms;
  state.counters["unindexed_floor_max_ms"] = unindexed.max;
  state.counters["unindexed_export_ms"] = unindexed.export_ms;
  state.counters["listing_ms"] = listing;
  state.counters["listing_unindexed_ms"] = listing_unindexed;
  state.counters["slowest_listing_ms"] = slowest.second;
  state.counters["orders_listing_ms"] = orders_listing;
  state.counters["slowest_statement_ms"] = indexed.slowest_ms;
  std::fprintf(stderr, "export's slowest listing (cold): %s, %.1f ms\n", slowest.first.c_str(), slowest.second);
  std::fprintf(stderr, "export's slowest statement beside reads: %.1f ms: %s\n", indexed.slowest_ms,
               indexed.slowest.c_str());
  std::fprintf(stderr,
               "export beside reads (%s, %.0f MiB, cold): idle max %.2f ms, floor max %.1f ms (p99 %.1f), export %.0f ms; "
               "without the outbox index: floor max %.1f ms, export %.0f ms; listing %.1f ms, unindexed %.1f ms\n",
               heavy ? HeavyDayOf(state.range(0)).name : "30 days",
               static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0), indexed.idle_max, indexed.max, indexed.p99,
               indexed.export_ms, unindexed.max, unindexed.export_ms, listing, listing_unindexed);
}
BENCHMARK(BM_StorageArchiveExportBesideReads)
    ->Arg(1)
    ->Arg(2)
    ->Arg(30)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The composite that times its destructive apply: the one write transaction of an apply request.
class TimedApplyRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  double delete_tx_ms = 0;
  Result<storage::ArchiveExportCounts> ApplyStorageArchiveDestructive(const Context& ctx,
                                                                     std::string_view cutoff) override {
    const Clock::time_point start = Clock::now();
    auto counts = posstore::Repository::ApplyStorageArchiveDestructive(ctx, cutoff);
    delete_tx_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return counts;
  }
};

struct TimedSite {
  std::shared_ptr<sqldb::Db> db;
  std::shared_ptr<TimedApplyRepository> repo;
  std::shared_ptr<storage::Service> service;
};
TimedSite OpenTimed(const std::string& path, const std::string& archives) {
  TimedSite site;
  site.db = *sqlite::OpenWithDriver(path, nullptr);
  site.repo = std::make_shared<TimedApplyRepository>(
      site.db, std::vector<posstore::Option>{posstore::WithAuthRepository(auth::store::NewRepository(site.db)),
                                             posstore::WithStaffRepository(staff::store::NewRepository(site.db)),
                                             posstore::WithTerminalRepository(terminal::store::NewRepository(site.db))});
  auto clock = std::make_shared<clock::FixedClock>(ParseRFC3339("2026-01-10T10:00:00Z").value());
  site.service = storage::NewService(site.repo, std::make_shared<idgen::SequenceGenerator>(), clock,
                                     testkit::SiteTestSessions(clock), archives);
  return site;
}

// The verified archive of the seeded days, exported once per size into a folder of the run.
struct SeededArchive {
  std::string dir, id, sha256;
};
const SeededArchive& ArchiveOf(int days) {
  static norva::testing::TempDir root;
  static std::map<int, SeededArchive> archives;
  SeededArchive& a = archives[days];
  if (!a.id.empty()) return a;
  a.dir = (root.path() / ("days-" + std::to_string(days))).string();
  Site site = Open(SeededFile(days), a.dir);
  auto m = site.service->ExportArchive(Context::Background(),
                                       Operator(storage::ArchiveExportCommand{.CutoffBusinessDateLocal = kCutoff}));
  (void)site.db->Close();
  if (!m) throw std::runtime_error(m.error().message());
  a.id = m->ArchiveID;
  a.sha256 = m->SHA256;
  return a;
}

// A fresh copy of the seeded days, with the statements after the seed.
std::string CopyOfDays(int days, norva::testing::TempDir& work, const std::string& then = "") {
  const std::string path = work.File("apply-" + std::to_string(days) + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  fs::copy_file(SeededFile(days), path);
  if (!then.empty()) {
    auto db = *sqlite::OpenWithDriver(path, nullptr);
    testkit::Exec(*db, then);
    (void)db->Close();
  }
  return path;
}

storage::ArchiveApplyPlanCommand ApplyCommand(const SeededArchive& a) {
  return Operator(storage::ArchiveApplyPlanCommand{
      .ArchiveID = a.id, .CutoffBusinessDateLocal = kCutoff, .ConfirmArchiveSHA256 = a.sha256});
}

void BM_StorageArchiveApplyBesideReads(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  const int days = static_cast<int>(state.range(0));
  const SeededArchive& archive = ArchiveOf(days);
  norva::testing::TempDir work;
  double apply_ms = 0, delete_tx_ms = 0, idle_max = 0, floor_max = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TimedSite site = OpenTimed(CopyOfDays(days, work), archive.dir);
    state.ResumeTiming();
    {
      FloorReader reader(site.db);
      reader.Begin();
      const Clock::time_point start = Clock::now();
      auto plan = site.service->BuildArchiveApplyPlan(Context::Background(), ApplyCommand(archive));
      apply_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      reader.Stop();
      if (!plan || plan->ResultMode != "destructive_apply") {
        state.SkipWithError(plan ? "the apply was refused" : plan.error().message().c_str());
      }
      rows = plan ? plan->EligibleCounts.ArchivedRows : 0;
      idle_max = Max(reader.idle());
      floor_max = Max(reader.busy());
    }
    delete_tx_ms = site.repo->delete_tx_ms;
    (void)site.db->Close();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["apply_ms"] = apply_ms;
  state.counters["delete_tx_ms"] = delete_tx_ms;
  state.counters["evaluation_ms"] = apply_ms - delete_tx_ms;
  state.counters["idle_max_ms"] = idle_max;
  state.counters["floor_max_ms"] = floor_max;
  state.counters["ratio_to_delete"] = delete_tx_ms > 0 ? floor_max / delete_tx_ms : 0;
  std::fprintf(stderr, "apply of %d days beside reads: apply %.0f ms, delete transaction %.0f ms, floor max %.0f ms "
               "(idle max %.2f ms)\n", days, apply_ms, delete_tx_ms, floor_max, idle_max);
}
BENCHMARK(BM_StorageArchiveApplyBesideReads)->Arg(30)->Arg(300)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The readiness beside reads on a fresh copy of the seeded days with the statements then after the seed.
void ReadinessBesideReads(benchmark::State& state, const std::string& then) {
  const testkit::SilencedLogger quiet;
  const int days = static_cast<int>(state.range(0));
  const SeededArchive& archive = ArchiveOf(days);
  norva::testing::TempDir work;
  double readiness_ms = 0, idle_max = 0, floor_max = 0, floor_p99 = 0, slowest_ms = 0;
  std::string slowest;
  bool ready = false;
  for (auto _ : state) {
    state.PauseTiming();
    TimedSite site = OpenTimed(CopyOfDays(days, work, then), archive.dir);
    state.ResumeTiming();
    {
      const SlowestStatement statements(*site.db);
      FloorReader reader(site.db);
      reader.Begin();
      const Clock::time_point start = Clock::now();
      const storage::ArchiveApplyReadinessCommand readiness{.ArchiveID = archive.id, .CutoffBusinessDateLocal = kCutoff};
      auto got = site.service->BuildArchiveApplyReadiness(Context::Background(), Operator(readiness));
      readiness_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      reader.Stop();
      if (!got) state.SkipWithError(got.error().message().c_str());
      ready = got && got->ReadyForDestructiveApply;
      idle_max = Max(reader.idle());
      floor_max = Max(reader.busy());
      floor_p99 = P99(reader.busy());
      slowest_ms = statements.ms();
      slowest = statements.text().substr(0, 120);
    }
    (void)site.db->Close();
  }
  state.counters["readiness_ms"] = readiness_ms;
  state.counters["slowest_statement_ms"] = slowest_ms;
  state.counters["idle_max_ms"] = idle_max;
  state.counters["floor_max_ms"] = floor_max;
  state.counters["floor_p99_ms"] = floor_p99;
  state.counters["ready"] = ready ? 1 : 0;
  std::fprintf(stderr,
               "readiness of %d days%s beside reads: readiness %.0f ms (ready %d), floor max %.1f ms, p99 %.1f ms "
               "(idle max %.2f ms); slowest statement %.1f ms: %s\n", days, then.empty() ? "" : " (an order held)",
               readiness_ms, ready ? 1 : 0, floor_max, floor_p99, idle_max, slowest_ms, slowest.c_str());
}
void BM_StorageArchiveReadinessBesideReads(benchmark::State& state) { ReadinessBesideReads(state, ""); }
BENCHMARK(BM_StorageArchiveReadinessBesideReads)->Arg(30)->Arg(300)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The same with one closed order before the cut-off held back by payment evidence: the readiness also
// counts the held orders by reason.
void BM_StorageArchiveReadinessHeldBesideReads(benchmark::State& state) {
  ReadinessBesideReads(
      state, "INSERT INTO payment_evidence (id, restaurant_id, integration_id, delivery_order_id, provider_id, "
             "merchant_account_id, external_transaction_id, fact_type, amount_minor, currency, method_code, "
             "occurred_at, received_at, business_date_local, order_id, payload_hash, source_kind, application_state, "
             "created_at, updated_at) VALUES ('pe', 'rest-1', 'i', 'do', 'p', 'a', 'tx', 'payment', 1, 'RUB', "
             "'card', 't', 't', '2024-04-02', 'o-5-0', '" + std::string(64, 'a') + "', 'integration', 'received', "
             "'t', 't')");
}
BENCHMARK(BM_StorageArchiveReadinessHeldBesideReads)
    ->Arg(300)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_StorageArchiveRefusedApplyBesideReads(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  const int kDays = static_cast<int>(state.range(0));
  constexpr int kRequests = 3;
  const SeededArchive& archive = ArchiveOf(kDays);
  norva::testing::TempDir work;
  double refused_ms = 0, idle_max = 0, floor_max = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // An open shift of a day before the cut-off with an order still open on it.
    TimedSite site = OpenTimed(CopyOfDays(kDays, work,
                                          "UPDATE shifts SET status = 'open', closed_at = NULL WHERE id = 'sh-5';"
                                          "UPDATE orders SET status = 'open', closed_at = NULL WHERE id = 'o-5-0';"),
                               archive.dir);
    state.ResumeTiming();
    {
      FloorReader reader(site.db);
      reader.Begin();
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kRequests; ++i) {
        auto plan = site.service->BuildArchiveApplyPlan(Context::Background(), ApplyCommand(archive));
        if (!plan || plan->ResultMode != "apply_blocked") state.SkipWithError("the apply was not refused");
      }
      refused_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kRequests;
      reader.Stop();
      idle_max = Max(reader.idle());
      floor_max = Max(reader.busy());
    }
    (void)site.db->Close();
  }
  state.counters["refused_ms"] = refused_ms;
  state.counters["idle_max_ms"] = idle_max;
  state.counters["floor_max_ms"] = floor_max;
  state.counters["ratio"] = idle_max > 0 ? floor_max / idle_max : 0;
  std::fprintf(stderr, "refused apply beside reads: %.0f ms a request, floor max %.1f ms (idle max %.2f ms)\n",
               refused_ms, floor_max, idle_max);
}
BENCHMARK(BM_StorageArchiveRefusedApplyBesideReads)->Arg(30)->Arg(300)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StorageArchiveVerify(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  norva::testing::TempDir archives;
  Site site = Open(SeededFile(static_cast<int>(state.range(0))), archives.path().string());
  auto m = site.service->ExportArchive(Context::Background(),
                                       Operator(storage::ArchiveExportCommand{.CutoffBusinessDateLocal = kCutoff}));
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  double peak = 0;
  for (auto _ : state) {
    ResetPeak();
    auto v = site.service->VerifyArchive(Context::Background(), Operator(storage::ArchiveVerifyCommand{.ArchiveID = m->ArchiveID}));
    if (!v || !v->Valid) state.SkipWithError("verification failed");
    peak = PeakMiB();
  }
  state.counters["rows"] = static_cast<double>(m->Counts.ArchivedRows);
  state.counters["peak_mib"] = peak;
}
BENCHMARK(BM_StorageArchiveVerify)->Arg(30)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

// The composite that notes when the delete sequence ends.
class TimedRepository final : public posstore::Repository {
 public:
  using posstore::Repository::Repository;
  int statements = 0;
  Clock::time_point start{};
  Clock::time_point last_delete{};
  // The statement that took longest (1-based) and its milliseconds: the apply's profile.
  int slowest = 0;
  double slowest_ms = 0;

 protected:
  Status StorageArchiveApplyStep(const Context&, int statement) override {
    ++statements;
    const Clock::time_point now = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(now - (statements == 1 ? start : last_delete)).count();
    if (ms > slowest_ms) {
      slowest_ms = ms;
      slowest = statement;
    }
    last_delete = now;
    return Ok();
  }
};

void BM_StorageArchiveApply(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  norva::testing::TempDir work;
  const std::string source = SeededFile(static_cast<int>(state.range(0)));
  double hold_ms = 0, after_ms = 0, slowest_ms = 0;
  int statements = 0, slowest = 0;
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = work.File("apply.db");
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
    fs::copy_file(source, path);
    auto db = *sqlite::OpenWithDriver(path, nullptr);
    TimedRepository repo(db, {});
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    repo.start = start;
    auto applied = repo.ApplyStorageArchiveDestructive(Context::Background(), kCutoff);
    const Clock::time_point end = Clock::now();
    state.PauseTiming();
    if (!applied) state.SkipWithError(applied.error().message().c_str());
    rows = applied ? applied->ArchivedRows : 0;
    statements = repo.statements;
    slowest = repo.slowest;
    slowest_ms = repo.slowest_ms;
    hold_ms = std::chrono::duration<double, std::milli>(repo.last_delete - start).count();
    after_ms = std::chrono::duration<double, std::milli>(end - repo.last_delete).count();
    (void)db->Close();
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["statements"] = statements;
  state.counters["hold_ms"] = hold_ms;
  state.counters["after_ms"] = after_ms;
  state.counters["slowest_statement"] = slowest;
  state.counters["slowest_ms"] = slowest_ms;
}
BENCHMARK(BM_StorageArchiveApply)->Arg(1)->Arg(30)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

// The apply of one seeded size on a fresh copy: its milliseconds.
double ApplyMillis(int days, norva::testing::TempDir& work) {
  const std::string path = work.File("growth-" + std::to_string(days) + ".db");
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  fs::copy_file(SeededFile(days), path);
  auto db = *sqlite::OpenWithDriver(path, nullptr);
  TimedRepository repo(db, {});
  const Clock::time_point start = Clock::now();
  auto applied = repo.ApplyStorageArchiveDestructive(Context::Background(), kCutoff);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  (void)db->Close();
  return applied ? ms : -1;
}

void BM_StorageArchiveApplyGrowth(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  norva::testing::TempDir work;
  double small = 0, large = 0;
  for (auto _ : state) {
    small = ApplyMillis(30, work);
    large = ApplyMillis(300, work);
  }
  if (small <= 0 || large <= 0) state.SkipWithError("apply failed");
  state.counters["apply_30_days_ms"] = small;
  state.counters["apply_300_days_ms"] = large;
  state.counters["ratio"] = large / small;
}
BENCHMARK(BM_StorageArchiveApplyGrowth)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace storage_archive_bench

}  // namespace norva::bench
