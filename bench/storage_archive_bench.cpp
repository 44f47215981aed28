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
// BM_StorageArchiveExportBesideReads: one big day (300 orders, each of its 900 journal events carrying
// a payload of 200 KiB, as frozen menus make them) exported through the service on a freshly opened
// database handle (SQLite's cache empty; the file may still be in the system's cache), while a
// terminal reads 511 bytes every 5 ms on the same single-connection handle, timed from the moment the
// read was due. Counters: idle_p99_ms (the same reads before the export: the floor), export_p99_ms,
// ratio (export_p99 over idle_p99), export_ms, listing_ms (the export's first statement, the journal
// rows in archive order, on a fresh handle) and listing_unindexed_ms (the same statement once the
// ordering index is dropped: what it cost before). Goal: export_p99_ms under 300.

#include <benchmark/benchmark.h>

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

#include "backend/migrations/catalog.h"
#include "backend/platform/clock/testing/fixed_clock_fixture.h"
#include "backend/platform/idgen/sequence_generator.h"
#include "backend/platform/sqlite/open.h"
#include "backend/storage/app/service.h"
#include "backend/pos/store/repository.h"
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

// A seeded database file per size, made once per run and copied for each apply.
const std::string& SeededFile(int days) {
  static std::map<int, std::string> files;
  static norva::testing::TempDir dir;
  auto& path = files[days];
  if (!path.empty()) return path;
  path = dir.File("days-" + std::to_string(days) + ".db");
  auto db = sqlite::OpenWithDriver(path, nullptr);
  if (!db) throw std::runtime_error(db.error().message());
  for (const std::string& name : migrations::Tree().List("sqlite")) {
    testkit::Exec(**db, std::string(*migrations::Tree().Read("sqlite/" + name)));
  }
  testkit::Exec(**db, std::string(testkit::kSiteSeedSQL) + testkit::kPairedNodeSQL + testkit::ClosedDaysBaseSQL() +
                          testkit::GrantSQL({"pos.sync.view"}));
  testkit::Exec(**db, "BEGIN");
  for (const std::string& s : testkit::ClosedDaysSQL({.Days = days, .OrdersPerDay = kOrdersPerDay})) {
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

const std::string& BigDayFile() {
  static norva::testing::TempDir dir;
  static const std::string path = [] {
    const std::string file = dir.File("big-day.db");
    fs::copy_file(SeededFile(1), file);
    auto db = *sqlite::OpenWithDriver(file, nullptr);
    testkit::Exec(*db, "UPDATE local_event_log SET payload_json = '{\"menu\":\"' || hex(zeroblob(102400)) || '\"}'");
    (void)db->Close();
    return file;
  }();
  return path;
}

double P99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * 0.99))];
}

// Milliseconds of one run of the journal listing on a fresh handle of the file.
double ListingMs(const std::string& path) {
  auto db = *sqlite::OpenWithDriver(path, nullptr);
  const std::string sql = posstore::Repository::StorageArchiveRowidsStatement("local_event_log_summary");
  const Clock::time_point start = Clock::now();
  auto rows = db->QueryContext(Context::Background(), sql, {kCutoff});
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

void BM_StorageArchiveExportBesideReads(benchmark::State& state) {
  const testkit::SilencedLogger quiet;
  norva::testing::TempDir work;
  const std::string path = work.File("export.db");
  fs::copy_file(BigDayFile(), path);
  double idle = 0, during = 0, export_ms = 0, listing = 0, unindexed = 0;
  for (auto _ : state) {
    listing = ListingMs(path);
    norva::testing::TempDir archives;
    Site site = Open(path, archives.path().string());
    std::atomic<int> phase{0};  // 0 idle, 1 export, 2 stop
    std::vector<double> idle_ms, export_reads;
    std::thread reader([&] {
      const std::string text(511, 'x');
      Clock::time_point due = Clock::now();
      while (phase.load() != 2) {
        std::this_thread::sleep_until(due);
        const int at = phase.load();
        auto row = site.db->QueryRowContext(Context::Background(), "SELECT ? || substr(name, 1, 0) FROM restaurants LIMIT 1",
                                            {text});
        std::string out;
        (void)row.Scan(out);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - due).count();
        (at == 0 ? idle_ms : export_reads).push_back(ms);
        due += std::chrono::milliseconds(5);
        if (due < Clock::now()) due = Clock::now();
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));
    phase = 1;
    const Clock::time_point start = Clock::now();
    auto m = site.service->ExportArchive(Context::Background(),
                                         Operator(storage::ArchiveExportCommand{.CutoffBusinessDateLocal = kCutoff}));
    export_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    phase = 2;
    reader.join();
    if (!m) state.SkipWithError(m.error().message().c_str());
    idle = P99(idle_ms);
    during = P99(export_reads);
    (void)site.db->Close();
    state.PauseTiming();
    const std::string bare = work.File("unindexed.db");
    fs::remove(bare);
    fs::copy_file(path, bare);
    {
      auto db = *sqlite::OpenWithDriver(bare, nullptr);
      testkit::Exec(*db, "DROP INDEX local_event_log_aggregate_created_at");
      (void)db->Close();
    }
    unindexed = ListingMs(bare);
    state.ResumeTiming();
  }
  state.counters["idle_p99_ms"] = idle;
  state.counters["export_p99_ms"] = during;
  state.counters["ratio"] = idle > 0 ? during / idle : 0;
  state.counters["export_ms"] = export_ms;
  state.counters["listing_ms"] = listing;
  state.counters["listing_unindexed_ms"] = unindexed;
  std::fprintf(stderr, "export beside reads: idle p99 %.2f ms, export p99 %.2f ms (ratio %.1f), export %.0f ms, "
               "listing %.1f ms, unindexed listing %.1f ms\n", idle, during, idle > 0 ? during / idle : 0, export_ms,
               listing, unindexed);
}
BENCHMARK(BM_StorageArchiveExportBesideReads)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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
