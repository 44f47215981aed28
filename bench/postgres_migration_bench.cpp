// The PostgreSQL dialect of the migration runner against the cluster named by NORVA_TEST_POSTGRES_DSN
// (skipped without it): migrating an empty schema with catalogues of 10 and 100 small versions, the
// ratio of the two in one run (the statements per version are the same), the lease's acquisition and
// one validation round trip, and the schema verification over 50 and 500 required tables.

#include <benchmark/benchmark.h>

#include <chrono>

#include "common/platform/dbmigrate/internal.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/dbmigrate/testing/postgres_catalog_fixture.h"
#include "common/platform/sqldb/testing/postgres_test_db_fixture.h"

namespace norva::bench {

namespace postgres_migration_bench {

using sqldb::testing::PostgresTestDb;

// Gives a null pointer in two cases, an empty DSN and a failed creation, and in both the state is
// already marked as skipped with the reason. Callers therefore only test for null and return,
// without reporting anything themselves.
std::unique_ptr<PostgresTestDb> Schema(benchmark::State& state) {
  const std::string dsn = sqldb::testing::PostgresTestDSN();
  if (dsn.empty()) {
    state.SkipWithError("NORVA_TEST_POSTGRES_DSN is not set: start a cluster with scripts/pg-test-cluster.sh");
    return nullptr;
  }
  auto created = PostgresTestDb::Create(dsn);
  if (!created) {
    state.SkipWithError(created.error().message().c_str());
    return nullptr;
  }
  return std::move(*created);
}

// A catalogue of n versions, each one small table.
dbmigrate::Catalog Versions(int n) {
  dbmigrate::testing::CatalogFiles files;
  for (int i = 1; i <= n; ++i) {
    char name[32];
    // The number is padded to five digits in the file name but not in the table name: i = 7 gives
    // "00007_t7.sql" and table t7, i = 100 gives "00100_t100.sql" and table t100.
    std::snprintf(name, sizeof name, "%05d_t%d.sql", i, i);
    std::string body = "CREATE TABLE t" + std::to_string(i) + "(id BIGINT PRIMARY KEY, v TEXT NOT NULL);\n";
    // The first version stays a bare CREATE TABLE; from the second on, the two marker lines are
    // put in front of the statement.
    if (i > 1) body = "-- +goose Up\n-- norva-pos: rollback-safe\n" + body;
    files.emplace_back(name, std::move(body));
  }
  return dbmigrate::testing::LoadTestCatalog(files).value();
}

// The options keep the address of the catalogue, not a copy, so the catalogue must outlive them:
// pass a named object, never a temporary. The lock handle is shared and stays open as long as the
// options hold it.
dbmigrate::MigrationOptions Options(const dbmigrate::Catalog& catalog, std::shared_ptr<sqldb::Db> lock) {
  dbmigrate::MigrationOptions o;
  o.StorageID = "pos-backend";
  o.ModuleVersion = "1.0.0";
  o.Dialect = "postgres";
  o.Catalog = &catalog;
  o.LockDB = std::move(lock);
  return o;
}

// One migration of a fresh schema; its time in seconds, or a negative number on failure.
double MigrateFresh(benchmark::State& state, const dbmigrate::Catalog& catalog) {
  // A new schema on every call, so no version from an earlier run is already applied. Creating it
  // and opening both handles happen before the clock starts.
  auto pg = Schema(state);
  if (!pg) return -1;
  auto db = pg->Open(2);
  auto lock = pg->Open(1);
  const auto started = std::chrono::steady_clock::now();
  Status s = dbmigrate::Migrate(Context::Background(), db.get(), Options(catalog, lock));
  // Read before the status is checked, so error handling stays out of the measured time.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return -1;
  }
  return took.count();
}

}  // namespace postgres_migration_bench

static void BM_PostgresMigrateEmptySchema(benchmark::State& state) {
  using namespace postgres_migration_bench;
  const dbmigrate::Catalog catalog = Versions(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const double took = MigrateFresh(state, catalog);
    // MigrateFresh has already put the error on the state, which is what permits leaving the
    // benchmark loop early.
    if (took < 0) return;
    // The benchmark is registered with manual time, so only the migration counts, not the creation
    // and removal of the schema around it.
    state.SetIterationTime(took);
  }
  state.counters["versions"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PostgresMigrateEmptySchema)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);

// Both catalogues in one run, alternating, so the ratio compares like with like: ratio is the time of
// 100 versions over that of 10 (at most 12 is the aim: the work per version does not grow).
static void BM_PostgresMigrateScaling(benchmark::State& state) {
  using namespace postgres_migration_bench;
  const dbmigrate::Catalog ten = Versions(10);
  const dbmigrate::Catalog hundred = Versions(100);
  double total_ten = 0, total_hundred = 0;
  for (auto _ : state) {
    const double a = MigrateFresh(state, ten);
    const double b = MigrateFresh(state, hundred);
    // Checked after both runs, so a failed pair adds to neither total and the sums always cover
    // the same number of migrations.
    if (a < 0 || b < 0) return;
    total_ten += a;
    total_hundred += b;
    state.SetIterationTime(a + b);
  }
  // A ratio of sums, not a mean of ratios: totals of 0.5 s and 4 s give 8. The guard avoids
  // dividing by zero.
  if (total_ten > 0) state.counters["ratio_100_to_10"] = total_hundred / total_ten;
}
// Fixed at five iterations, so each catalogue is migrated five times.
BENCHMARK(BM_PostgresMigrateScaling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_PostgresLeaseAcquireRelease(benchmark::State& state) {
  using namespace postgres_migration_bench;
  auto pg = Schema(state);
  if (!pg) return;
  auto db = pg->Open(1);
  const dbmigrate::Catalog catalog = Versions(1);
  const dbmigrate::MigrationOptions opts = Options(catalog, pg->Open(1));
  for (auto _ : state) {
    auto lease = dbmigrate::acquirePostgresLifecycle(Context::Background(), db.get(), opts);
    if (!lease) {
      state.SkipWithError(lease.error().message().c_str());
      return;
    }
    // Released inside the timed loop, so the figure covers the pair of calls and the next
    // acquisition does not meet a lease still held by this one.
    if (auto s = (*lease)->release(Context::Background()); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_PostgresLeaseAcquireRelease)->Unit(benchmark::kMicrosecond);

static void BM_PostgresLeaseValidate(benchmark::State& state) {
  using namespace postgres_migration_bench;
  auto pg = Schema(state);
  if (!pg) return;
  auto db = pg->Open(1);
  const dbmigrate::Catalog catalog = Versions(1);
  const dbmigrate::MigrationOptions opts = Options(catalog, pg->Open(1));
  // Taken once before the loop, so acquisition is not part of the measured time.
  auto lease = dbmigrate::acquirePostgresLifecycle(Context::Background(), db.get(), opts);
  if (!lease) {
    state.SkipWithError(lease.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto s = (*lease)->validate(Context::Background()); !s) {
      state.SkipWithError(s.error().message().c_str());
      // Breaks instead of returning, so the lease is still released below after a failed
      // validation.
      break;
    }
  }
  (void)(*lease)->release(Context::Background());
}
BENCHMARK(BM_PostgresLeaseValidate)->Unit(benchmark::kMicrosecond);

static void BM_PostgresVerifySchema(benchmark::State& state) {
  using namespace postgres_migration_bench;
  auto pg = Schema(state);
  if (!pg) return;
  auto db = pg->Open(1);
  const int tables = static_cast<int>(state.range(0));
  std::vector<dbmigrate::SchemaRequirement> reqs;
  for (int i = 0; i < tables; ++i) {
    const std::string t = "t" + std::to_string(i);
    // One call sends both statements. For i = 0 they create table t0, check constraint ck_t0 and
    // unique index t0_v; the requirement below repeats these names, so the two must be changed
    // together.
    if (auto s = db->ExecContext(Context::Background(), "CREATE TABLE " + t + "(id BIGINT PRIMARY KEY, v TEXT NOT NULL "
                                                                              "CONSTRAINT ck_" + t + " CHECK(v <> '')); "
                                                                              "CREATE UNIQUE INDEX " + t + "_v ON " + t + "(v)");
        !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    dbmigrate::SchemaRequirement r;
    r.Table = t;
    r.Columns = {"id", "v"};
    r.UniqueIndexes = {t + "_v"};
    r.Constraints = {"ck_" + t};
    reqs.push_back(std::move(r));
  }
  for (auto _ : state) {
    if (auto s = dbmigrate::verifySchema(Context::Background(), *db, "postgres", reqs, true); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
  }
  state.counters["tables"] = tables;
}
BENCHMARK(BM_PostgresVerifySchema)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace norva::bench
