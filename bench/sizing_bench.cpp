// The disk a node needs, for the README's sizing table: how much the database grows per closed check at
// 100 and 300 menu items (each order keeps the frozen menu it was sold from, and its events carry it),
// and how long the named backup a cash session close writes takes on the database that growth makes.
// The checks are closed by the order and checkout services themselves (week_site.h), so their rows,
// events and outbox rows are the ones the back-end writes.
//
// BM_DiskPerClosedCheck/items:N seeds the site with no check and with kChecks checks and reports
// per_check_kib, the growth over the check-less site divided by kChecks, and for a day of kChecksPerDay
// checks: day_mib, the database after one day; month_db_gib, the database after 30 days without
// archiving; month_backups_gib, the 30 named backups of those days (the n-th copy is n days of data,
// nothing prunes them); archived_db_mib and archived_backups_gib, the same with closed days archived and
// applied so that the node keeps kKeptDays days; pruned_backups_gib, the backups folder when only the
// newest kKeptBackups of those copies are kept. BM_CashCloseBackup/items:N copies the seeded database
// with the cash close's backup and reports backup_mib_per_s, and backup_s_day and backup_s_month: the
// copy's time for a day's and for 30 days' database at that rate.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/backup.h"
#include "backend/platform/sqlite/open.h"
#include "bench/week_site.h"
#include "testing/migrated_db.h"
#include "testing/silenced_logger.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace sizing_bench {

constexpr int kChecks = 40;
constexpr int kChecksPerDay = 300;
constexpr int kDays = 30;
constexpr int kKeptDays = 7;
constexpr int kKeptBackups = 7;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

struct Seeded {
  std::string path;
  double bytes = 0;
};

// The database's size with its log folded in.
double DatabaseBytes(sqldb::Db& db) {
  testkit::Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  return static_cast<double>(testkit::Count(db, "PRAGMA page_count")) *
         static_cast<double>(testkit::Count(db, "PRAGMA page_size"));
}

// A migrated database holding the site with `checks` closed checks on a menu of `items`, made once a run.
const Seeded& SeededSite(int items, int checks) {
  static norva::testing::TempDir dir;
  static std::map<std::pair<int, int>, Seeded> made;
  Seeded& s = made[{items, checks}];
  if (!s.path.empty()) return s;
  s.path = dir.File("site-" + std::to_string(items) + "-" + std::to_string(checks) + ".db");
  auto db = sqlite::OpenWithDriver(s.path, nullptr);
  if (!db) throw std::runtime_error(db.error().message());
  for (const std::string& name : migrations::Tree().List("sqlite")) {
    testkit::Exec(**db, std::string(*migrations::Tree().Read("sqlite/" + name)));
  }
  {
    const testkit::SilencedLogger quiet;
    Status seeded = SeedWeekSite(Context::Background(), *db,
                                 WeekSiteShape{.items = items, .closed_checks = checks, .open_orders = 0});
    if (!seeded) throw std::runtime_error(seeded.error().message());
  }
  s.bytes = DatabaseBytes(**db);
  (void)(*db)->Close();
  return s;
}

double PerCheckBytes(int items) {
  return (SeededSite(items, kChecks).bytes - SeededSite(items, 0).bytes) / kChecks;
}

// The site's fixed part plus `days` days of checks.
double DaysBytes(int items, int days) {
  return SeededSite(items, 0).bytes + PerCheckBytes(items) * kChecksPerDay * days;
}

// The named backups of `days` days, one after each day's cash close; with kept_days set, the node holds
// at most that many days when each backup is taken.
double BackupsBytes(int items, int days, int kept_days) {
  double total = 0;
  for (int day = 1; day <= days; ++day) total += DaysBytes(items, kept_days > 0 && day > kept_days ? kept_days : day);
  return total;
}

void BM_DiskPerClosedCheck(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  for (auto _ : state) {
    try {
      (void)PerCheckBytes(items);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["per_check_kib"] = PerCheckBytes(items) / 1024.0;
  state.counters["day_mib"] = DaysBytes(items, 1) / kMiB;
  state.counters["month_db_gib"] = DaysBytes(items, kDays) / kGiB;
  state.counters["month_backups_gib"] = BackupsBytes(items, kDays, 0) / kGiB;
  state.counters["archived_db_mib"] = DaysBytes(items, kKeptDays) / kMiB;
  state.counters["archived_backups_gib"] = BackupsBytes(items, kDays, kKeptDays) / kGiB;
  state.counters["pruned_backups_gib"] = kKeptBackups * DaysBytes(items, kKeptDays) / kGiB;
}
BENCHMARK(BM_DiskPerClosedCheck)->Arg(100)->Arg(300)->ArgName("items")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CashCloseBackup(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const Seeded* site = nullptr;
  try {
    site = &SeededSite(items, kChecks);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  norva::testing::TempDir backups;
  auto db = sqlite::OpenWithDriver(site->path, nullptr);
  if (!db) {
    state.SkipWithError(db.error().message().c_str());
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto written = sqlite::BackupDatabase(Context::Background(), **db, site->path, backups.path().string(),
                                          "backup_after_cash_session_close", "pos-backend", "", "", "bench", nullptr);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      break;
    }
    std::filesystem::remove(*written);
  }
  (void)(*db)->Close();
  const double rate = seconds > 0 ? site->bytes / seconds : 0;
  state.counters["db_mib"] = site->bytes / kMiB;
  state.counters["backup_mib_per_s"] = rate / kMiB;
  state.counters["backup_s_day"] = rate > 0 ? DaysBytes(items, 1) / rate : 0;
  state.counters["backup_s_month"] = rate > 0 ? DaysBytes(items, kDays) / rate : 0;
}
BENCHMARK(BM_CashCloseBackup)->Arg(100)->Arg(300)->ArgName("items")->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace sizing_bench

}  // namespace norva::bench
