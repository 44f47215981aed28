// The database tools' two costs that grow with the data: a verified snapshot (online backup,
// quick_check and SHA-256 of the copy) of a 100 MB and a 1 GB database, and the table digest of the
// legacy 023 transition over 100,000 and 1,000,000 rows. The larger size reports its time as a ratio
// to the smaller one measured in the same run (the bound is 12 for ten times the data); the digest
// also reports how much the peak memory grew while it ran (flat: it streams rows).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "backend/platform/legacy023/legacy023.h"
#include "common/platform/dbmigrate/catalog.h"
#include "common/platform/dbmigrate/dsn.h"
#include "common/platform/dbmigrate/maintenance.h"
#include "common/platform/embed/embed.h"
#include "common/platform/sqlitebackup/backup.h"
#include "testing/temp_dir.h"

namespace norva::dbtool_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

norva::testing::TempDir& Dir() {
  static norva::testing::TempDir dir;
  return dir;
}

// Hands out a handle that is already configured; the file need not exist, as SeededStore and
// BM_TableDigest open new paths.
std::shared_ptr<sqldb::Db> Open(const std::string& path) {
  auto db = sqldb::Db::Open("sqlite", dbmigrate::SQLiteDSN(path)).value();
  // One connection, so whoever takes it with GetConn, as BM_SnapshotParts does, must give it back
  // before the next statement on the same handle.
  db->SetMaxOpenConns(1);
  // SQLite keeps foreign_keys per connection and not in the file, so the initializer sets it
  // rather than a single statement after opening.
  db->SetConnInitializer([](const Context& ctx, sqldb::Conn& c) -> Status {
    NORVA_TRY_VOID(c.ExecContext(ctx, "PRAGMA foreign_keys=ON"));
    return Ok();
  });
  return db;
}

// Each static refers to the one before it: the entry points into init's bytes, the tree at the
// entries, and the catalog is loaded from the tree. They are static because Options hands out the
// catalog's address.
const dbmigrate::Catalog& StoreCatalog() {
  static const std::string init = "CREATE TABLE ballast(id INTEGER PRIMARY KEY, body BLOB NOT NULL);\n";
  static const embed::FileEntry entries[] = {{"00001_init.sql", init.data(), init.size()}};
  static const embed::FileTree tree(entries, 1);
  static const dbmigrate::Catalog catalog = dbmigrate::LoadCatalog(&tree, {{1, "00001_init.sql", "rollback-safe"}}).value();
  return catalog;
}

dbmigrate::MigrationOptions Options(const std::string& path, const std::string& backups) {
  dbmigrate::MigrationOptions o;
  o.StorageID = "bench";
  o.Dialect = "sqlite3";
  o.Catalog = &StoreCatalog();
  dbmigrate::SchemaRequirement r;
  r.Table = "ballast";
  r.Columns = {"id", "body"};
  o.Requirements = {r};
  o.DBPath = path;
  o.DriverName = "sqlite";
  o.BackupDir = backups;
  o.Backup = sqlitebackup::Backup;
  return o;
}

// A migrated store of about mb megabytes, made once per size.
const std::string& SeededStore(int mb) {
  // A std::map keeps its elements in place as others are added, so the reference returned for one
  // size stays valid after the next size is made.
  static std::map<int, std::string> made;
  auto it = made.find(mb);
  if (it != made.end()) return it->second;
  const std::string path = Dir().File("store-" + std::to_string(mb) + ".db");
  auto db = Open(path);
  const Context ctx = Context::Background();
  (void)db->ExecContext(ctx, "PRAGMA journal_mode=WAL");
  // Migrate creates ballast, so it comes before the insert. A failure ends the process, since the
  // snapshot benchmarks have nothing to measure without that table.
  if (auto s = dbmigrate::Migrate(ctx, db.get(), Options(path, Dir().File("seed-backups"))); !s) std::abort();
  // 100 gives 25,600 rows and 1000 gives 256,000. Each body takes 4,000 bytes, which leaves 96 of
  // the 4,096 for what SQLite adds to a row.
  const int rows = mb * 256;  // 4 KiB each
  (void)db->ExecContext(ctx,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
                        "INSERT INTO ballast(body) SELECT randomblob(4000) FROM n",
                        {rows});
  (void)db->ExecContext(ctx, "PRAGMA wal_checkpoint(TRUNCATE)");
  (void)db->Close();
  return made[mb] = path;
}

std::map<std::string, double>& Floors() {
  static std::map<std::string, double> floors;
  return floors;
}

// The ratio of this size's time to the smallest size's of the same benchmark in this run.
void Ratio(benchmark::State& state, const std::string& name, double seconds) {
  auto& floors = Floors();
  // The first time under a name becomes the base, so the smaller size must run first, as the Arg
  // order below arranges. With 2 s and then 21 s the counter shows 1 and then 10.5.
  if (!floors.contains(name)) floors[name] = seconds;
  state.counters["ratio_to_smallest"] = seconds / floors[name];
}

void BM_SQLiteSnapshot(benchmark::State& state) {
  const int mb = static_cast<int>(state.range(0));
  const std::string& path = SeededStore(mb);
  auto db = Open(path);
  const std::string backups = Dir().File("backups-" + std::to_string(mb));
  double total = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    auto evidence = dbmigrate::SQLiteSnapshot(Context::Background(), db.get(), Options(path, backups));
    total += Seconds(started);
    if (!evidence) {
      state.SkipWithError(evidence.error().message().c_str());
      // Leaves by break and not by return, so the handle is closed and the backups are removed
      // after a failure too.
      break;
    }
    benchmark::DoNotOptimize(evidence->SHA256);
  }
  // file_size sees the main file alone; SeededStore checkpoints the WAL after the insert to bring
  // the rows into it.
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
  Ratio(state, "snapshot", total / static_cast<double>(state.iterations()));
  (void)db->Close();
  fs::remove_all(backups);
}
BENCHMARK(BM_SQLiteSnapshot)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three parts of a snapshot, each timed on its own: the online backup, quick_check of the copy,
// SHA-256 of the copy.
void BM_SnapshotParts(benchmark::State& state) {
  const int mb = static_cast<int>(state.range(0));
  const std::string& path = SeededStore(mb);
  auto db = Open(path);
  const std::string copy = Dir().File("parts-" + std::to_string(mb) + ".db");
  double backup = 0, check = 0, hash = 0;
  for (auto _ : state) {
    // Each round starts without a copy, and remove does not fail if there is none. The clock
    // starts after it, so the deletion is in no part's time.
    fs::remove(copy);
    auto started = Clock::now();
    {
      auto conn = db->GetConn(Context::Background());
      if (!conn || !sqlitebackup::Backup(Context::Background(), *conn, copy)) {
        state.SkipWithError("backup failed");
        break;
      }
      (void)conn->Close();
    }
    backup += Seconds(started);
    started = Clock::now();
    {
      // A second handle, opened on the copy, so quick_check reads the new file and not the source.
      auto snap = Open(copy);
      std::string ok;
      // quick_check returns the single row ok for a sound file and a description of the damage
      // otherwise, so other text counts as a failure.
      if (!snap->QueryRowContext(Context::Background(), "PRAGMA quick_check").Scan(ok) || ok != "ok") {
        state.SkipWithError("quick_check failed");
        break;
      }
      (void)snap->Close();
    }
    check += Seconds(started);
    started = Clock::now();
    auto digest = legacy023::fileHash(copy);
    hash += Seconds(started);
    if (!digest) {
      state.SkipWithError("hash failed");
      break;
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["backup_s"] = backup / n;
  state.counters["quick_check_s"] = check / n;
  state.counters["hash_s"] = hash / n;
  Ratio(state, "backup", backup / n);
  // Ratio writes to the same counter whichever name it gets, so each value is copied out before
  // the next call overwrites it, and the shared counter is erased at the end.
  state.counters["backup_ratio"] = state.counters["ratio_to_smallest"];
  Ratio(state, "quick_check", check / n);
  state.counters["quick_check_ratio"] = state.counters["ratio_to_smallest"];
  Ratio(state, "hash", hash / n);
  state.counters["hash_ratio"] = state.counters["ratio_to_smallest"];
  state.counters.erase("ratio_to_smallest");
  (void)db->Close();
  fs::remove(copy);
}
BENCHMARK(BM_SnapshotParts)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

long PeakRSSKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_TableDigest(benchmark::State& state) {
  const auto rows = state.range(0);
  const std::string path = Dir().File("digest-" + std::to_string(rows) + ".db");
  auto db = Open(path);
  const Context ctx = Context::Background();
  (void)db->ExecContext(ctx, "DROP TABLE IF EXISTS t; CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, amount REAL, tag BLOB)");
  (void)db->ExecContext(ctx,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) INSERT INTO t "
                        "SELECT i, 'row ' || i || ' of the table', i * 0.25, randomblob(8) FROM n",
                        {rows});
  // Read after the table is filled, so the cost of filling is not counted. ru_maxrss is a
  // high-water mark that never falls, so the difference shows only what the digest needs beyond
  // the earlier peak.
  const long before = PeakRSSKiB();
  double total = 0;
  for (auto _ : state) {
    auto started = Clock::now();
    auto d = legacy023::tableDigest(ctx, *db, "t", {"id", "name", "amount", "tag"});
    total += Seconds(started);
    // A digest over fewer or more rows than were inserted would time different work, so the row
    // count is checked too.
    if (!d || d->Rows != rows) {
      state.SkipWithError("digest failed");
      break;
    }
  }
  state.counters["peak_rss_growth_kib"] = static_cast<double>(PeakRSSKiB() - before);
  Ratio(state, "digest", total / static_cast<double>(state.iterations()));
  (void)db->Close();
  fs::remove(path);
}
BENCHMARK(BM_TableDigest)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace norva::dbtool_bench
