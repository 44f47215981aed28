// A process that migrates one PostgreSQL schema and is killed in the middle of it by the tests:
//   norva-pg-migrate-helper DSN SCHEMA tx|notx
// The catalogue's second version sleeps, inside its step's transaction (tx) or outside one (notx), so
// the test can kill this process while that version runs. Exits 0 when the run succeeds.

#include <cstdio>
#include <string>

#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/dbmigrate/testing/postgres_catalog_fixture.h"
#include "common/platform/sqldb/testing/postgres_test_db_fixture.h"

int main(int argc, char** argv) {
  using namespace norva;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DSN SCHEMA tx|notx\n", argv[0]);
    return 2;
  }
  const std::string dsn = argv[1];
  const std::string schema = argv[2];
  const std::string mode = argv[3];
  auto catalog = dbmigrate::testing::LoadTestCatalog(
      {{"00001_init.sql", dbmigrate::testing::kPostgresInit},
       {"00002_notes.sql", mode == "notx" ? dbmigrate::testing::kPostgresSlowNotesNoTx : dbmigrate::testing::kPostgresSlowNotes}});
  if (!catalog) {
    std::fprintf(stderr, "catalog: %s\n", catalog.error().message().c_str());
    return 2;
  }
  auto open = [&]() -> std::shared_ptr<sqldb::Db> {
    // The sessions are named, so the catalogue's slow version sleeps in them, and ask the server to
    // look for a vanished client while a statement runs, so that a killed helper's step ends soon.
    auto db = sqldb::Db::Open(sqldb::kPostgresDriver,
                              dsn + " application_name=" + dbmigrate::testing::kKilledHelperApplication +
                                  " options='-c client_connection_check_interval=100'")
                  .value();
    db->SetConnInitializer(sqldb::testing::SearchPathInitializer(schema));
    return db;
  };
  std::shared_ptr<sqldb::Db> db = open();
  dbmigrate::MigrationOptions opts;
  opts.StorageID = "pos-backend";
  opts.ModuleVersion = "1.0.0";
  opts.Dialect = "postgres";
  opts.Catalog = &*catalog;
  opts.LockDB = open();
  opts.LockDB->SetMaxOpenConns(1);
  opts.AllowNoSnapshot = true;
  Status s = dbmigrate::Migrate(Context::Background(), db.get(), opts);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
