// Start-up cost of the schema: migrating an empty database to the baseline, and opening and checking
// a database that is already current.

#include <benchmark/benchmark.h>

#include "backend/migrations/catalog.h"
#include "backend/platform/sqlite/migrate.h"
#include "backend/platform/sqlite/open.h"
#include "backend/migrations/required_schema.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace migration_bench {
Status MigrateOnce(const std::shared_ptr<sqldb::Db>& db, const std::string& backups) {
  static const embed::FileTree folder = migrations::Tree().Sub("sqlite");
  return sqlite::MigrateFSWithPolicy(Context::Background(), db, "", folder, "pos-backend", "0.2.33",
                                     migrations::RequiredSchema(), nullptr, backups);
}
}  // namespace migration_bench

static void BM_MigrateEmptyDatabase(benchmark::State& state) {
  testing::TempDir dir;
  int n = 0;
  for (auto _ : state) {
    const std::string path = dir.File("empty-" + std::to_string(n++) + ".db");
    auto db = sqlite::OpenWithDriver(path, nullptr).value();
    if (auto s = migration_bench::MigrateOnce(db, dir.File("backups")); !s) state.SkipWithError(s.error().message().c_str());
    // The migration's outcome is what is measured; closing only ends the handle.
    (void)db->Close();
  }
}
BENCHMARK(BM_MigrateEmptyDatabase)->Unit(benchmark::kMillisecond);

static void BM_OpenCurrentDatabase(benchmark::State& state) {
  testing::TempDir dir;
  const std::string path = dir.File("current.db");
  {
    auto db = sqlite::OpenWithDriver(path, nullptr).value();
    Status migrated = migration_bench::MigrateOnce(db, dir.File("backups"));
    // Only the migration's outcome matters here; the next open reads the file either way.
    (void)db->Close();
    if (!migrated) {
      state.SkipWithError(migrated.error().message().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto db = sqlite::OpenWithDriver(path, nullptr).value();
    if (auto s = migration_bench::MigrateOnce(db, dir.File("backups")); !s) state.SkipWithError(s.error().message().c_str());
    // The migration's outcome is what is measured; closing only ends the handle.
    (void)db->Close();
  }
}
BENCHMARK(BM_OpenCurrentDatabase)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
