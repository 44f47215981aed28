// A terminal's read beside the named backup a cash close takes: the copy holds the one database
// connection for each of its steps, and the read waits for the step in progress. The database: about
// 2,000 pages (8 MiB) and a floor table of 60 tables; the read: the tables of one section by index,
// every millisecond on the pool's connection, as the terminals' floor view reads. A slow disk is a VFS
// whose every write of the copy, or every read of the database, takes the given time (the busy disk
// measured on a site: 256 pages written in 1.27 s, 5 ms a page). Measured in one run: the reads alone
// on that disk, then beside one whole BackupDatabase. Counters: longest_ms and p99_ms of the reads
// beside the copy (goal: longest under 200 ms), longest_alone_ms, ratio (longest beside over longest
// alone), backup_s (the copy's time) and reads (the reads made beside it).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "backend/platform/logging/logging.h"
#include "backend/platform/sqlite/backup.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/testing/slow_disk_vfs.h"
#include "backend/platform/sqlite/wal_vfs.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace named_backup_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kSeedSQL[] =
    "CREATE TABLE floor_tables (id TEXT PRIMARY KEY, section_id TEXT NOT NULL, name TEXT NOT NULL, seats INTEGER);"
    "CREATE INDEX floor_tables_section ON floor_tables (section_id);"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59) "
    "INSERT INTO floor_tables SELECT 'tab-' || i, 'sec-' || (i % 4), 'T' || i, 4 FROM n;"
    "CREATE TABLE filler (id INTEGER PRIMARY KEY, data BLOB);"
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
    "INSERT INTO filler (data) SELECT randomblob(3000) FROM n;";
constexpr char kFloorRead[] = "SELECT id, name, seats FROM floor_tables WHERE section_id = ? ORDER BY id";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
}

// One floor read on the handle: its milliseconds, or a negative number when it failed.
double FloorRead(sqldb::Db& db, int i) {
  const auto start = Clock::now();
  auto rows = db.QueryContext(Context::Background(), kFloorRead, {"sec-" + std::to_string(i % 4)});
  if (!rows) return -1;
  int n = 0;
  while (rows->Next()) ++n;
  if (!rows->Err() || n != 15) return -1;
  return Ms(Clock::now() - start);
}

// Floor reads one millisecond apart until stop is set (or `count` reads when count > 0).
std::vector<double> FloorReads(sqldb::Db& db, const std::atomic<bool>& stop, int count, bool& failed) {
  std::vector<double> ms;
  for (int i = 0; count > 0 ? i < count : !stop.load(); ++i) {
    const double took = FloorRead(db, i);
    if (took < 0) failed = true;
    ms.push_back(took);
    std::this_thread::sleep_for(1ms);
  }
  return ms;
}

}  // namespace named_backup_bench

// Arguments: the time of each write of the copy and of each read of the database, in microseconds.
static void BM_FloorReadBesideANamedBackup(benchmark::State& state) {
  using namespace named_backup_bench;
  sqlite::RegisterWalVfs();  // the back-end's own VFS, under the slow disk
  sqlite::testsupport::SlowDisk disk({
      {.name_suffix = std::string(".db") + sqlite::kUnfinishedBackupSuffix,
       .write = std::chrono::microseconds(state.range(0))},
      {.name_suffix = "/bench.db", .read = std::chrono::microseconds(state.range(1))},
  });
  testing::TempDir dir;
  const std::string db_path = dir.File("data/bench.db");
  auto opened = sqlite::OpenWithDriver(db_path, nullptr);
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  std::shared_ptr<sqldb::Db> db = *opened;
  const Context ctx = Context::Background();
  // The pages live in the database file, not the log, so that a slow read of the file reaches them.
  if (auto seeded = db->ExecContext(ctx, std::string(kSeedSQL) + "PRAGMA wal_checkpoint(TRUNCATE);"); !seeded) {
    state.SkipWithError(seeded.error().message().c_str());
    return;
  }
  auto log_out = std::make_shared<logging::CaptureWriter>();
  auto logger = logging::NewJSONLogger(log_out, logging::kLevelInfo);
  const sqlite::BackupEnv env{.logger = logger.get()};

  bool failed = false;
  std::string backup_error;
  double longest = 0, p99 = 0, alone = 0, backup_s = 0;
  std::size_t reads = 0;
  int round = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    const std::vector<double> by_itself = FloorReads(*db, stop, 300, failed);
    alone = *std::max_element(by_itself.begin(), by_itself.end());
    std::vector<double> beside;
    std::thread reader([&] { beside = FloorReads(*db, stop, 0, failed); });
    const auto started = Clock::now();
    Result<std::string> path = sqlite::BackupDatabase(ctx, *db, db_path, dir.File("backups"),
                                                      "backup_after_cash_session_close", "pos-backend", "", "",
                                                      "cash_session_close:cs-" + std::to_string(++round), nullptr, env);
    backup_s = std::chrono::duration<double>(Clock::now() - started).count();
    stop.store(true);
    reader.join();
    if (!path) {
      backup_error = path.error().message();
      break;
    }
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    longest = beside.empty() ? 0 : *std::max_element(beside.begin(), beside.end());
    p99 = Percentile(beside, 0.99);
    reads = beside.size();
  }
  if (!backup_error.empty()) state.SkipWithError(backup_error.c_str());
  if (failed) state.SkipWithError("a floor read failed");
  state.counters["longest_ms"] = longest;
  state.counters["p99_ms"] = p99;
  state.counters["longest_alone_ms"] = alone;
  state.counters["ratio"] = alone > 0 ? longest / alone : 0;
  state.counters["backup_s"] = backup_s;
  state.counters["reads"] = static_cast<double>(reads);
}
BENCHMARK(BM_FloorReadBesideANamedBackup)
    ->Args({0, 0})
    ->Args({5000, 0})
    ->Args({0, 2000})
    ->ArgNames({"copy_write_us", "db_read_us"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace norva::bench
