#pragma once
// The PostgreSQL cluster of the tests, named by NORVA_TEST_POSTGRES_DSN (.ci/run starts one; see
// scripts/pg-test-cluster.sh): each test gets a fresh schema, the pools opened on it set their
// search_path to it, and the schema is dropped with everything in it when the test ends.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqldb::testing {

inline constexpr char kPostgresDSNVariable[] = "NORVA_TEST_POSTGRES_DSN";
inline constexpr char kPostgresSkipMessage[] =
    "NORVA_TEST_POSTGRES_DSN is not set: the PostgreSQL suites run under .ci/run, or against a cluster started with "
    "scripts/pg-test-cluster.sh";

// The cluster's connection text, or empty when no cluster is named.
inline std::string PostgresTestDSN() {
  const char* dsn = std::getenv(kPostgresDSNVariable);
  return dsn != nullptr ? std::string(dsn) : std::string();
}

// Sets the connection's search_path to one schema (a quoted identifier, so any name is taken as it is).
inline ConnInitializer SearchPathInitializer(std::string schema) {
  return [schema = std::move(schema)](const Context& ctx, Conn& conn) -> Status {
    std::string quoted = "\"";
    for (char c : schema) {
      if (c == '"') quoted.push_back('"');
      quoted.push_back(c);
    }
    quoted.push_back('"');
    std::string set;
    return conn.QueryRowContext(ctx, "SELECT set_config('search_path',$1,false)", {quoted}).Scan(set);
  };
}

class PostgresTestDb {
 public:
  // A fresh schema on the cluster; the error when the cluster cannot be reached.
  static Result<std::unique_ptr<PostgresTestDb>> Create(const std::string& dsn) {
    NORVA_TRY(std::shared_ptr<Db> admin, Db::Open(kPostgresDriver, dsn));
    admin->SetMaxOpenConns(1);
    static std::atomic<int> counter{0};
    std::mt19937_64 random(std::random_device{}());
    // Digits and letters only: the name goes into the DDL text as it is.
    std::string schema = "norva_test_" + std::to_string(getpid()) + "_" + std::to_string(++counter) + "_" +
                         std::to_string(random() % 1000000);
    NORVA_TRY_VOID(admin->ExecContext(Context::Background(), "CREATE SCHEMA " + schema));
    return std::unique_ptr<PostgresTestDb>(new PostgresTestDb(dsn, std::move(admin), std::move(schema)));
  }

  ~PostgresTestDb() {
    for (auto& pool : pools_) (void)pool->Close();
    pools_.clear();
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(30));
    (void)admin_->ExecContext(ctx, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    cancel();
    (void)admin_->Close();
  }

  const std::string& schema() const { return schema_; }
  const std::string& dsn() const { return dsn_; }
  // A connection pool whose connections work in the test's schema; closed before the schema is dropped.
  std::shared_ptr<Db> Open(int max_open = 0) { return OpenIn(schema_, max_open); }
  // A pool in another schema of the test's own making (dropped by the test).
  std::shared_ptr<Db> OpenIn(const std::string& schema, int max_open = 0) {
    std::shared_ptr<Db> pool = Db::Open(kPostgresDriver, dsn_).value();
    pool->SetMaxOpenConns(max_open);
    pool->SetConnInitializer(SearchPathInitializer(schema));
    pools_.push_back(pool);
    return pool;
  }
  // A pool outside any test schema, for catalogue queries and for ending other sessions.
  Db& admin() { return *admin_; }

 private:
  PostgresTestDb(std::string dsn, std::shared_ptr<Db> admin, std::string schema)
      : dsn_(std::move(dsn)), admin_(std::move(admin)), schema_(std::move(schema)) {}
  std::string dsn_;
  std::shared_ptr<Db> admin_;
  std::string schema_;
  std::vector<std::shared_ptr<Db>> pools_;
};

}  // namespace norva::sqldb::testing
