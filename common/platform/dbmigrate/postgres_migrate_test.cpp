/*
 * Runs the PostgreSQL migration runner against a live server and checks what it leaves behind in
 * the schema, the lock table and the log. The fixture opens one pool for the migrated work and a
 * separate one for the advisory lock, and builds run options that copy log calls into a list the
 * tests read afterwards. Most tests go through Migrate; a few take the lease by hand with
 * acquirePostgresLifecycle to hold a run back or to break its lock session. Table-driven tests
 * drop and recreate the schema for each case, so no case sees the bookkeeping of the one before.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/platform/dbmigrate/internal.h"
#include "common/platform/dbmigrate/migrate.h"
#include "common/platform/dbmigrate/testing/postgres_catalog_fixture.h"
#include "common/platform/sqldb/testing/postgres_test_db_fixture.h"
#include "testing/build_paths.h"

// POSIX leaves this declaration to the program. The kill test passes it to posix_spawn so the
// helper gets this process's environment.
extern char** environ;

namespace norva::dbmigrate::postgres_migrate_test {

using namespace std::chrono_literals;
using dbmigrate::testing::CatalogFiles;
using dbmigrate::testing::kPostgresInit;
using dbmigrate::testing::kPostgresNotes;
using sqldb::testing::PostgresTestDb;

// Owns copies of one log call's text, because the callback receives the message as a view that
// need not outlive the call.
struct Logged {
  LogLevel level;
  std::string message;
  std::map<std::string, std::string> attrs;
};

// True when the error or one of its causes, at any depth, has exactly this text.
bool ChainHas(const norva::Error& err, std::string_view text) {
  // Whole messages are compared, so a wrapper that quotes the text inside a longer message does
  // not match; the search then goes on into its causes.
  if (err.message() == text) return true;
  for (const norva::Error& cause : err.causes()) {
    if (ChainHas(cause, text)) return true;
  }
  return false;
}

// Uses EXPECT because a fatal assertion needs a void function, and this one has to return the
// catalogue.
Catalog Load(const CatalogFiles& files) {
  auto catalog = dbmigrate::testing::LoadTestCatalog(files);
  EXPECT_TRUE(catalog) << catalog.error().message();
  return catalog.value();  // a catalogue that does not load throws: the test fails, nothing reads past it
}

// Both catalogues start with the same first file, so a run of v1_ followed by one of v2_ is an
// upgrade with exactly version 2 pending.
class PostgresMigrateTest : public ::testing::Test {
 protected:
  PostgresMigrateTest()
      : v1_(Load({{"00001_init.sql", kPostgresInit}})), v2_(Load({{"00001_init.sql", kPostgresInit}, {"00002_notes.sql", kPostgresNotes}})) {}

  // A skip or a failed assertion here keeps the test body from running, but gtest still calls
  // TearDown, which then resets null pointers without harm.
  void SetUp() override {
    const std::string dsn = sqldb::testing::PostgresTestDSN();
    if (dsn.empty()) GTEST_SKIP() << sqldb::testing::kPostgresSkipMessage;
    auto created = PostgresTestDb::Create(dsn);
    ASSERT_TRUE(created) << created.error().message();
    pg_ = std::move(*created);
    db_ = pg_->Open(4);
    // Kept apart from db_ because a run refuses a lock handle that is missing or is the migrated
    // pool itself.
    lock_ = pg_->Open(1);
  }
  void TearDown() override {
    // The fixture's pools are let go before the object that opened them.
    db_.reset();
    lock_.reset();
    pg_.reset();
  }

  // The result holds the address of the catalogue and a callback bound to this fixture, so both
  // must outlive every run that uses it. For that reason tests that load their own catalogue keep
  // it in a named variable for as long as the options are in use.
  MigrationOptions Options(const Catalog& catalog) {
    MigrationOptions o;
    o.StorageID = "pos-backend";
    o.ModuleVersion = "1.0.0";
    o.Dialect = "postgres";
    o.Catalog = &catalog;
    SchemaRequirement items;
    items.Table = "items";
    items.Columns = {"id", "name"};
    items.Constraints = {"ck_items_name"};
    o.Requirements = {items};
    // With one version there is no notes table, and requiring it would make the final verification
    // of a v1_ run fail.
    if (catalog.entries().size() >= 2) {
      SchemaRequirement notes;
      notes.MinimumVersion = 2;
      notes.Table = "notes";
      notes.Columns = {"item_id"};
      o.Requirements.push_back(notes);
    }
    o.LockDB = lock_;
    // Flattens each attribute to text so that tests can compare strings: an integer 2 is stored as
    // "2". A key that occurs twice keeps its last value.
    o.Log = [this](LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) {
      Logged l{level, std::string(message), {}};
      for (const auto& a : attrs) {
        l.attrs[a.key] = std::holds_alternative<std::string>(a.value) ? std::get<std::string>(a.value)
                                                                       : std::to_string(std::get<std::int64_t>(a.value));
      }
      // Taken after the entry is built, so concurrent runs wait on each other only for the append.
      std::lock_guard guard(logs_mu_);
      logs_.push_back(std::move(l));
    };
    return o;
  }
  Status Run(const Catalog& catalog) { return Migrate(Context::Background(), db_.get(), Options(catalog)); }
  // Takes the options by value, which lets a test pass the same object to two runs in a row.
  Status Run(MigrationOptions o) { return Migrate(Context::Background(), db_.get(), std::move(o)); }

  // The fatal assertion leaves only this function, so a caller that must stop on bad SQL wraps the
  // call in ASSERT_NO_FATAL_FAILURE. Without arguments one call can carry several statements, as
  // the drop and create of the schema do.
  void Exec(const std::string& sql) {
    auto r = db_->ExecContext(Context::Background(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  std::int64_t Count(const std::string& sql, const sqldb::Args& args = {}) {
    // Starts at -1 so that a query that fails before writing a value cannot pass for an expected
    // count of 0.
    std::int64_t n = -1;
    auto s = db_->QueryRowContext(Context::Background(), sql, args).Scan(n);
    EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().message());
    return n;
  }
  // A failed query is recorded as a test failure and the text stays empty, so the comparison
  // around the call usually fails as well and shows which value was wanted.
  std::string Text(const std::string& sql, const sqldb::Args& args = {}) {
    std::string t;
    auto s = db_->QueryRowContext(Context::Background(), sql, args).Scan(t);
    EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().message());
    return t;
  }
  // Advisory locks of this schema's key held by any session.
  std::int64_t AdvisoryLocks(const std::string& schema) {
    // PostgreSQL lists a 64-bit advisory key in two halves, the high one in classid and the low
    // one in objid, with objsubid 1 marking the single-key form. The key of "public", hex
    // 71f34b8ae92af388, is thus looked up as 71f34b8a and e92af388. The unsigned type keeps sign
    // bits out of the shift.
    const auto key = static_cast<std::uint64_t>(postgresLockKey(schema));
    std::int64_t n = -1;
    EXPECT_TRUE(pg_->admin()
                    .QueryRowContext(Context::Background(),
                                     "SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND classid=$1::oid AND "
                                     "objid=$2::oid AND objsubid=1 AND granted",
                                     {static_cast<std::int64_t>(key >> 32), static_cast<std::int64_t>(key & 0xffffffffU)})
                    .Scan(n));
    return n;
  }
  // The session that holds this schema's advisory lock.
  std::int64_t LockHolder(const std::string& schema) {
    // Splits the key as AdvisoryLocks does. With no holder the query finds no row, a failure is
    // recorded and 0 comes back, which is no server process for Terminate to end.
    const auto key = static_cast<std::uint64_t>(postgresLockKey(schema));
    std::int64_t pid = 0;
    EXPECT_TRUE(pg_->admin()
                    .QueryRowContext(Context::Background(),
                                     "SELECT pid FROM pg_locks WHERE locktype='advisory' AND classid=$1::oid AND objid=$2::oid "
                                     "AND objsubid=1 AND granted",
                                     {static_cast<std::int64_t>(key >> 32), static_cast<std::int64_t>(key & 0xffffffffU)})
                    .Scan(pid));
    return pid;
  }
  // True means the signal was sent, not that the session is already gone, so a caller that depends
  // on the end must poll for its effect.
  bool Terminate(std::int64_t pid) {
    bool ended = false;
    EXPECT_TRUE(pg_->admin().QueryRowContext(Context::Background(), "SELECT pg_terminate_backend($1)", {pid}).Scan(ended));
    return ended;
  }
  // Waits until a session runs a statement with the text (bounded, so a fault fails instead of hanging).
  std::int64_t WaitForActive(const std::string& like) {
    // A thousand rounds with 20 ms pauses give the statement about 20 seconds to appear. Finding
    // no row makes Scan fail, which here only means another round; the probe leaves out its own
    // session.
    for (int i = 0; i < 1000; ++i) {
      std::int64_t pid = 0;
      auto s = pg_->admin()
                   .QueryRowContext(Context::Background(),
                                    "SELECT pid FROM pg_stat_activity WHERE state='active' AND query LIKE $1 AND "
                                    "pid<>pg_backend_pid() LIMIT 1",
                                    {like})
                   .Scan(pid);
      if (s) return pid;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no session ran " << like;
    // Callers test for 0 themselves, because the failure recorded above does not stop them.
    return 0;
  }
  // Checks the typed error found in the chain, not the outermost message. The tests pass version 0
  // for failures that belong to no single version, such as a lost lock or a failed final
  // verification. Its assertions are fatal only to this function, hence the
  // ASSERT_NO_FATAL_FAILURE around the calls.
  static void ExpectCode(const Status& s, std::string_view code, std::int64_t version) {
    ASSERT_FALSE(s) << "expected " << code;
    const Error* e = FindError(s.error());
    ASSERT_NE(e, nullptr) << s.error().message();
    EXPECT_EQ(e->Code, code) << s.error().message();
    EXPECT_EQ(e->Version, version) << s.error().message();
    EXPECT_EQ(e->StorageID, "pos-backend");
  }
  // Searches from the newest entry, so after several runs it answers for the last one. If there is
  // none, the empty result makes a later attrs.at throw, which also fails the test.
  Logged Outcome() {
    std::lock_guard guard(logs_mu_);
    for (auto it = logs_.rbegin(); it != logs_.rend(); ++it) {
      if (it->message == "database startup migration") return *it;
    }
    ADD_FAILURE() << "no outcome logged";
    return {};
  }
  // Every version either applied in both the version table and the ledger, or in neither.
  void ExpectNoHalfRecordedVersion() {
    // Only rows marked applied are compared, so a version left as applying or failed in the ledger
    // passes as long as the version table does not call it applied. Both tables must exist, or
    // Count itself fails.
    EXPECT_EQ(Count("SELECT count(*) FROM db_migration_checksums c WHERE c.status='applied' AND NOT EXISTS(SELECT 1 FROM "
                    "goose_db_version g WHERE g.version_id=c.version AND g.is_applied)"),
              0);
    // Version 0 is left out because the version table holds a starting row for it that has no
    // ledger entry.
    EXPECT_EQ(Count("SELECT count(*) FROM goose_db_version g WHERE g.version_id>0 AND NOT EXISTS(SELECT 1 FROM "
                    "db_migration_checksums c WHERE c.version=g.version_id AND c.status='applied')"),
              0);
  }

  Catalog v1_, v2_;
  std::unique_ptr<PostgresTestDb> pg_;
  std::shared_ptr<sqldb::Db> db_;
  std::shared_ptr<sqldb::Db> lock_;
  // Guards logs_ while runs log from several threads. Tests touch the list directly only when no
  // run is in progress.
  std::mutex logs_mu_;
  std::vector<Logged> logs_;
};

TEST_F(PostgresMigrateTest, AnEmptySchemaGetsEveryVersionAndTypedBookkeeping) {
  ASSERT_TRUE(Run(v2_));
  // Ordering by id shows the rows in the order they were written: the starting row 0, then each
  // version once. A repeated or swapped version would change the text.
  EXPECT_EQ(Text("SELECT string_agg(version_id::text, ',' ORDER BY id) FROM goose_db_version"), "0,1,2");
  EXPECT_EQ(Count("SELECT count(*) FROM goose_db_version WHERE NOT is_applied"), 0);
  struct Column {
    std::string table, column, type;
  };
  // The names are those information_schema uses for real booleans and timestamps; a column kept as
  // plain text would show up here as a different type.
  for (const Column& c : std::vector<Column>{{"goose_db_version", "version_id", "bigint"},
                                             {"goose_db_version", "is_applied", "boolean"},
                                             {"db_migration_checksums", "applied_at", "timestamp with time zone"},
                                             {"db_runtime_versions", "applied_at", "timestamp with time zone"},
                                             {"db_runtime_versions", "updated_at", "timestamp with time zone"}}) {
    EXPECT_EQ(Text("SELECT data_type FROM information_schema.columns WHERE table_schema=current_schema() AND table_name=$1 "
                   "AND column_name=$2",
                   {c.table, c.column}),
              c.type)
        << c.table << "." << c.column;
  }
  for (const entry& e : v2_.entries()) {
    // The WHERE clause is part of the check: a row that is not applied or has no time is not
    // found, and the comparison fails.
    EXPECT_EQ(Text("SELECT checksum_sha256 FROM db_migration_checksums WHERE version=$1 AND status='applied' AND "
                   "applied_at IS NOT NULL",
                   {e.Version}),
              e.Checksum);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM db_runtime_versions"), 1);
  EXPECT_EQ(Text("SELECT schema_version FROM db_runtime_versions WHERE module_name='pos-backend'"), "2");
  EXPECT_EQ(Outcome().attrs.at("result"), "success");
  // An empty schema holds nothing to save, so the run neither asks for a snapshot nor needs a
  // waiver, although two versions are pending.
  EXPECT_EQ(Outcome().attrs.at("snapshot_result"), "not-needed");

  // A second run changes nothing.
  const std::string updated = Text("SELECT updated_at::text FROM db_runtime_versions");
  // Timestamps are part of the compared text, so a second run that rewrote a row with otherwise
  // equal values would still be noticed.
  const std::string ledger = Text("SELECT string_agg(version||':'||applied_at::text, ',' ORDER BY version) FROM db_migration_checksums");
  ASSERT_TRUE(Run(v2_));
  EXPECT_EQ(Text("SELECT updated_at::text FROM db_runtime_versions"), updated);
  EXPECT_EQ(Text("SELECT string_agg(version||':'||applied_at::text, ',' ORDER BY version) FROM db_migration_checksums"), ledger);
  EXPECT_EQ(Count("SELECT count(*) FROM goose_db_version"), 3);
  EXPECT_EQ(Outcome().attrs.at("result"), "success");
  EXPECT_EQ(AdvisoryLocks(pg_->schema()), 0);  // released after each run
}

TEST_F(PostgresMigrateTest, TheLeaseNeedsALockPoolOfItsOwn) {
  struct Case {
    std::string name;
    bool same_pool;
  };
  // Both cases must fail before any work starts: a null handle, and a handle that is the very pool
  // being migrated.
  for (const Case& c : {Case{"absent", false}, Case{"the migrated pool", true}}) {
    SCOPED_TRACE(c.name);
    MigrationOptions o = Options(v1_);
    o.LockDB = c.same_pool ? db_ : nullptr;
    Status s = Run(o);
    ASSERT_NO_FATAL_FAILURE(ExpectCode(s, kDBMigrationLockFailed, 0));
    EXPECT_TRUE(ChainHas(s.error(), "direct PostgreSQL lock handle is required")) << s.error().message();
    // Not even a bookkeeping table may exist, which shows that the handle is checked before the
    // schema is touched.
    EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema=current_schema()"), 0);
  }
}

TEST_F(PostgresMigrateTest, ASecondRunWaitsUntilTheFirstReleases) {
  MigrationOptions opts = Options(v2_);
  // Holding the lease by hand stands in for a first run that has not finished, and lets the test
  // choose the moment of release.
  auto held = acquirePostgresLifecycle(Context::Background(), db_.get(), opts);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(AdvisoryLocks(pg_->schema()), 1);

  // The second run gets pools of its own, so what holds it back is the advisory lock on the server
  // and not a turn on a pool the first lease is using.
  std::shared_ptr<sqldb::Db> other = pg_->Open(2);
  std::shared_ptr<sqldb::Db> other_lock = pg_->Open(1);
  MigrationOptions second = Options(v2_);
  second.LockDB = other_lock;
  // Atomic because it is read while the thread still runs. The plain result is read only after
  // join, which orders the two accesses.
  std::atomic<bool> done{false};
  Status result = Ok();
  std::thread waiter([&] {
    result = Migrate(Context::Background(), other.get(), second);
    done = true;
  });
  // The pause gives a run that ignored the lock time to show itself. A slow machine cannot make
  // this check fail wrongly, since a waiting run stays waiting until the release below.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(done.load());
  // The waiting run has not created even its bookkeeping, so the lease is taken before the first
  // write.
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema=current_schema()"), 0);
  ASSERT_TRUE((*held)->release(Context::Background()));
  waiter.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM goose_db_version"), 3);
  EXPECT_EQ(AdvisoryLocks(pg_->schema()), 0);
}

TEST_F(PostgresMigrateTest, ConcurrentRunsOnOneSchemaApplyEachVersionOnce) {
  constexpr int kRuns = 4;
  std::vector<std::shared_ptr<sqldb::Db>> pools, locks;
  for (int i = 0; i < kRuns; ++i) {
    pools.push_back(pg_->Open(2));
    locks.push_back(pg_->Open(1));
  }
  // Sized up front so that each thread writes only its own element and the vector needs no lock.
  std::vector<Status> results(kRuns, Ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      MigrationOptions o = Options(v2_);
      o.LockDB = locks[static_cast<std::size_t>(i)];
      results[static_cast<std::size_t>(i)] = Migrate(Context::Background(), pools[static_cast<std::size_t>(i)].get(), o);
    });
  }
  for (auto& t : threads) t.join();
  for (const Status& s : results) EXPECT_TRUE(s) << s.error().message();
  // One run applies both versions while the others wait; each of those then finds nothing pending
  // and succeeds. A version applied twice would appear twice in this text.
  EXPECT_EQ(Text("SELECT string_agg(version_id::text, ',' ORDER BY id) FROM goose_db_version"), "0,1,2");
  EXPECT_EQ(Count("SELECT count(*) FROM db_migration_checksums WHERE status='applied'"), 2);
  EXPECT_EQ(AdvisoryLocks(pg_->schema()), 0);
}

TEST_F(PostgresMigrateTest, TwoSchemasHaveTwoKeysAndRunSideBySide) {
  const std::string other_schema = pg_->schema() + "_b";
  ASSERT_TRUE(pg_->admin().ExecContext(Context::Background(), "CREATE SCHEMA " + other_schema));
  EXPECT_NE(postgresLockKey(pg_->schema()), postgresLockKey(other_schema));
  // The cleared top bit keeps the key non-negative.
  EXPECT_GE(postgresLockKey(other_schema), 0);

  MigrationOptions opts = Options(v2_);
  auto held = acquirePostgresLifecycle(Context::Background(), db_.get(), opts);
  ASSERT_TRUE(held) << held.error().message();
  std::shared_ptr<sqldb::Db> other = pg_->OpenIn(other_schema, 2);
  MigrationOptions second = Options(v2_);
  second.LockDB = pg_->OpenIn(other_schema, 1);
  // Bounded: a run that waited for the first schema's lock would fail here instead of hanging.
  auto [ctx, cancel] = Context::Background().WithTimeout(60s);
  Status s = Migrate(ctx, other.get(), second);
  cancel();
  EXPECT_TRUE(s) << s.error().message();
  // The first lease is still held after the second run has finished, which proves that the two did
  // not wait for each other.
  EXPECT_EQ(AdvisoryLocks(pg_->schema()), 1);
  EXPECT_EQ(AdvisoryLocks(other_schema), 0);
  ASSERT_TRUE((*held)->release(Context::Background()));
  (void)other->Close();
  (void)second.LockDB->Close();
  ASSERT_TRUE(pg_->admin().ExecContext(Context::Background(), "DROP SCHEMA " + other_schema + " CASCADE"));
}

// Needs no server. The key is the first eight digest bytes read as a big-endian number with the
// top bit cleared: for "pos", 97306a907f55e67b becomes 17306a907f55e67b, or 1670952630598624891.
// The values are fixed because two programs that derived different keys for one schema would not
// exclude each other.
TEST(PostgresLockKey, IsTheDigestPrefixWithTheTopBitCleared) {
  struct Case {
    std::string schema;
    std::int64_t key;
  };
  const std::vector<Case> cases = {
      {"public", 8210989605616022408},  // digest 71f34b8ae92af388...: top bit already clear
      {"pos", 1670952630598624891},     // digest 97306a907f55e67b...: top bit set, cleared
  };
  for (const Case& c : cases) EXPECT_EQ(postgresLockKey(c.schema), c.key) << c.schema;
}

TEST_F(PostgresMigrateTest, AnEndedLockSessionLosesTheLeaseAndStopsTheRun) {
  // Version 2 creates its table and then sleeps for 60 seconds in the same transaction, which
  // leaves time to end the lock session while the step is under way.
  const Catalog slow = Load({{"00001_init.sql", kPostgresInit},
                             {"00002_notes.sql", "-- +goose Up\n-- norva-pos: rollback-safe\nCREATE TABLE notes(id BIGINT);\nSELECT pg_sleep(60);\n"}});
  Status result = Ok();
  std::thread run([&] { result = Run(slow); });
  const std::int64_t sleeper = WaitForActive("%pg_sleep(60)%");
  ASSERT_NE(sleeper, 0);
  // Ends the session that holds the lock, not the sleeping one, so the run has to notice the loss
  // by itself and stop the step.
  ASSERT_TRUE(Terminate(LockHolder(pg_->schema())));
  run.join();
  // The lost lease is reported with version 0, although version 2 was the step in flight.
  ASSERT_NO_FATAL_FAILURE(ExpectCode(result, kDBMigrationLockLost, 0));
  EXPECT_EQ(Outcome().attrs.at("error_code"), kDBMigrationLockLost);
  // The step in flight was cancelled: version 2 is recorded nowhere and its table is not there.
  EXPECT_EQ(Count("SELECT count(*) FROM goose_db_version WHERE version_id=2"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM db_migration_checksums WHERE version=2"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema=current_schema() AND table_name='notes'"), 0);
  // The next run applies it.
  MigrationOptions next = Options(v2_);
  // Version 1 is in place by now, so the schema is no longer empty and pending work needs either a
  // snapshot or this waiver.
  next.AllowNoSnapshot = true;
  Status again = Run(next);
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(PostgresMigrateTest, ValidateAndReleaseAnswerForTheLockSession) {
  MigrationOptions opts = Options(v1_);
  auto held = acquirePostgresLifecycle(Context::Background(), db_.get(), opts);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE((*held)->validate(Context::Background()));
  // Validations from several threads at once share the one lock session through the lease's gate.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // Counted and checked after the join, so the threads themselves make no assertions.
        if (!(*held)->validate(Context::Background())) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  ASSERT_TRUE(Terminate(LockHolder(pg_->schema())));
  Status validated = Ok();
  // The session ends some time after the signal, so validation may still succeed at first. The
  // loop stops at the first failure and gives up after 100 tries, about two seconds.
  for (int i = 0; i < 100 && validated; ++i) {
    validated = (*held)->validate(Context::Background());
    if (validated) std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(validated);
  Status released = (*held)->release(Context::Background());
  // The server drops a session's advisory locks when the session ends, yet release still reports
  // an error, because its own unlock was never confirmed.
  ASSERT_FALSE(released);
  EXPECT_TRUE(ChainHas(released.error(), "advisory unlock was not confirmed")) << released.error().message();
  // The lock pool threw the dead session away and serves a live one.
  std::int64_t one = 0;
  EXPECT_TRUE(lock_->QueryRowContext(Context::Background(), "SELECT 1").Scan(one));
}

TEST_F(PostgresMigrateTest, InspectionRefusesBookkeepingItCannotAccountFor) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;  // after a run of v2 when migrated is set
    bool migrated;
    std::string_view code;  // empty: the run succeeds
    std::int64_t version;
  };
  // A version table without a ledger is refused as invalid bookkeeping, with version 0. A recorded
  // version 3 against a catalogue that ends at 2 is a downgrade and is reported as 3. A ledger row
  // still marked applying is a dirty state at its own version, even though the version table calls
  // it applied.
  const std::vector<Case> cases = {
      {"empty", {}, false, "", 0},
      {"current", {}, true, "", 0},
      {"only the version table",
       {"CREATE TABLE goose_db_version(id integer PRIMARY KEY GENERATED BY DEFAULT AS IDENTITY,version_id bigint NOT "
        "NULL,is_applied boolean NOT NULL,tstamp timestamp NOT NULL DEFAULT now())"},
       false,
       kDBMigrationMetadataInvalid,
       0},
      {"a version above the catalogue's last",
       {"INSERT INTO goose_db_version(version_id,is_applied) VALUES(3,true)"},
       true,
       kDBMigrationDowngrade,
       3},
      {"a ledger row still applying",
       {"UPDATE db_migration_checksums SET status='applying' WHERE version=2"},
       true,
       kDBMigrationDirtyState,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping with CASCADE takes the bookkeeping tables along. The same name is used again, so
    // the pools already open serve the new schema.
    Exec("DROP SCHEMA IF EXISTS " + pg_->schema() + " CASCADE; CREATE SCHEMA " + pg_->schema());
    if (c.migrated) {
      ASSERT_TRUE(Run(v2_));
    }
    for (const std::string& sql : c.setup) ASSERT_NO_FATAL_FAILURE(Exec(sql));
    Status s = Run(v2_);
    if (c.code.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_EQ(Text("SELECT string_agg(version_id::text, ',' ORDER BY id) FROM goose_db_version"), "0,1,2");
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectCode(s, c.code, c.version));
    }
  }
}

TEST_F(PostgresMigrateTest, EveryHandMadeObjectMakesTheSchemaNonEmpty) {
  const dialectSQL* d = findDialect("postgres");
  ASSERT_NE(d, nullptr);
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    bool nonempty;
  };
  // These three tables and those made by create_metadata are the five the count must ignore. The
  // identity column also creates a sequence, goose_db_version_id_seq, which is ignored along with
  // its table.
  const std::string bookkeeping =
      "CREATE TABLE goose_db_version(id integer PRIMARY KEY GENERATED BY DEFAULT AS IDENTITY,version_id bigint NOT "
      "NULL,is_applied boolean NOT NULL,tstamp timestamp NOT NULL DEFAULT now()); CREATE TABLE schema_migrations(version "
      "TEXT); CREATE TABLE db_migration_adoption(storage_id TEXT)";
  // The last case shows that the sequence's name alone does not exempt it: without the version
  // table it counts as a foreign object.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"the five bookkeeping tables and the version table's sequence",
       {bookkeeping, std::string(d->create_metadata)},
       false},
      {"a table", {"CREATE TABLE hand(id int)"}, true},
      {"a view", {"CREATE VIEW hand AS SELECT 1 AS one"}, true},
      {"a sequence", {"CREATE SEQUENCE hand"}, true},
      {"a function", {"CREATE FUNCTION hand() RETURNS int LANGUAGE sql AS 'SELECT 1'"}, true},
      {"an enum type", {"CREATE TYPE hand AS ENUM ('a','b')"}, true},
      {"the version table's sequence name without the version table", {"CREATE SEQUENCE goose_db_version_id_seq"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DROP SCHEMA IF EXISTS " + pg_->schema() + " CASCADE; CREATE SCHEMA " + pg_->schema());
    for (const std::string& sql : c.setup) ASSERT_NO_FATAL_FAILURE(Exec(sql));
    // Starts below zero, so a value of 0 can only come from the query.
    std::int64_t own = -1;
    ASSERT_TRUE(db_->QueryRowContext(Context::Background(), d->own_object_count).Scan(own));
    // Only zero against more than zero matters, since one hand-made object may be counted through
    // more than one catalogue entry.
    EXPECT_EQ(own > 0, c.nonempty) << own;
  }
  // A hand-made object in an otherwise empty schema is a store the runner does not know.
  Exec("DROP SCHEMA IF EXISTS " + pg_->schema() + " CASCADE; CREATE SCHEMA " + pg_->schema() + "; CREATE VIEW hand AS SELECT 1");
  ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(v2_), kDevDatabaseIncompatible, 0));
}

TEST_F(PostgresMigrateTest, PendingWorkOnANonEmptySchemaNeedsASnapshotOrAWaiver) {
  struct Case {
    std::string name;
    bool snapshot;       // a Snapshot operation is set
    bool snapshot_fails;
    bool allow;
    std::string_view code;  // empty: the run succeeds
    std::string snapshot_result;
  };
  // A snapshot operation wins over the waiver: when both are set the snapshot is taken and the
  // result is "verified". The waiver matters only when there is no operation, and then the result
  // is "skipped".
  const std::vector<Case> cases = {
      {"neither", false, false, false, kDBMigrationBackupRequired, "failed"},
      {"waived", false, false, true, "", "skipped"},
      {"taken", true, false, false, "", "verified"},
      {"taken though waived", true, false, true, "", "verified"},
      {"failing", true, true, false, kDBMigrationBackupFailed, "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DROP SCHEMA IF EXISTS " + pg_->schema() + " CASCADE; CREATE SCHEMA " + pg_->schema());
    ASSERT_TRUE(Run(v1_));
    Exec("INSERT INTO items(id,name) VALUES(1,'tea')");
    // The v1_ run has logged too; clearing the list makes the warning check below see the second
    // run alone.
    logs_.clear();
    MigrationOptions o = Options(v2_);
    std::vector<Plan> plans;
    if (c.snapshot) {
      // The plans are captured by reference, so the vector must outlive the run; the failure flag
      // is copied into the callback.
      o.Snapshot = [&plans, fails = c.snapshot_fails](const Context&, const Plan& plan) -> Status {
        plans.push_back(plan);
        if (fails) return Fail(norva::Error::New("snapshot store is full"));
        return Ok();
      };
    }
    o.AllowNoSnapshot = c.allow;
    Status s = Run(o);
    if (c.code.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // The error carries 1, the version the schema stands at, not the pending version 2.
      ASSERT_NO_FATAL_FAILURE(ExpectCode(s, c.code, 1));
      // Nothing changed: version 2 is neither applied nor begun.
      EXPECT_EQ(Count("SELECT count(*) FROM goose_db_version"), 2);
      EXPECT_EQ(Count("SELECT count(*) FROM db_migration_checksums"), 1);
      EXPECT_EQ(Count("SELECT count(*) FROM information_schema.tables WHERE table_schema=current_schema() AND table_name='notes'"),
                0);
    }
    EXPECT_EQ(Outcome().attrs.at("snapshot_result"), c.snapshot_result);
    if (c.snapshot) {
      // The snapshot is asked for exactly once, before the work, with a plan that goes from
      // version 1 to the single pending version 2.
      ASSERT_EQ(plans.size(), 1U);
      EXPECT_EQ(plans[0].CurrentVersion, 1);
      ASSERT_EQ(plans[0].Pending.size(), 1U);
      EXPECT_EQ(plans[0].Pending[0].Version, 2);
    }
    bool warned = false;
    for (const Logged& l : logs_) {
      if (l.message != "PostgreSQL migration snapshot was explicitly disabled") continue;
      warned = true;
      EXPECT_EQ(l.level, LogLevel::kWarn);
      EXPECT_EQ(l.attrs.at("error_code"), kDBMigrationSnapshotNotTaken);
      EXPECT_EQ(l.attrs.at("operation"), "db.migration");
      EXPECT_EQ(l.attrs.at("storage_id"), "pos-backend");
    }
    // The warning must appear exactly when the snapshot was skipped, so a waiver that was set but
    // not needed stays silent.
    EXPECT_EQ(warned, c.snapshot_result == "skipped");
  }
}

TEST_F(PostgresMigrateTest, VerificationReadsThePostgresCatalogues) {
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    SchemaRequirement requirement;
    std::string object_type;  // empty: verified
    std::string attr, named;  // the outcome attribute that names the object
  };
  // RequiredBy is set on every requirement built here because the outcome line must repeat it when
  // verification fails.
  auto req = [](std::string table) {
    SchemaRequirement r;
    r.Table = std::move(table);
    r.RequiredBy = "the test";
    return r;
  };
  auto with = [&](std::function<void(SchemaRequirement&)> fill, std::string table = "items") {
    SchemaRequirement r = req(std::move(table));
    fill(r);
    return r;
  };
  const std::string trigger_function =
      "CREATE FUNCTION items_guard_fn() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'; CREATE TRIGGER "
      "items_guard BEFORE UPDATE ON items FOR EACH ROW EXECUTE FUNCTION items_guard_fn()";
  // Each failing case but the first two creates an object with the right name and one wrong
  // property: not unique, not valid, on another table, disabled or not validated. Looking up the
  // name alone would accept them all.
  const std::vector<Case> cases = {
      {"everything present",
       {"CREATE UNIQUE INDEX items_name ON items(name)", trigger_function,
        "ALTER TABLE items ADD CONSTRAINT ck_items_id CHECK (id > 0)"},
       with([](SchemaRequirement& r) {
         r.Columns = {"id", "name"};
         r.UniqueIndexes = {"items_name"};
         r.Triggers = {"items_guard"};
         r.Constraints = {"ck_items_name", "ck_items_id"};
       }),
       "",
       "",
       ""},
      {"a view counts as a table", {"CREATE VIEW items_view AS SELECT id FROM items"},
       with([](SchemaRequirement& r) { r.Columns = {"id"}; }, "items_view"), "", "", ""},
      {"a missing table", {}, req("absent"), "table", "missing_table", "absent"},
      {"a missing column", {}, with([](SchemaRequirement& r) { r.Columns = {"id", "price"}; }), "column", "missing_column", "price"},
      {"an index that is not unique", {"CREATE INDEX items_name ON items(name)"},
       with([](SchemaRequirement& r) { r.UniqueIndexes = {"items_name"}; }), "index", "missing_index", "items_name"},
      {"an invalid index",
       {"INSERT INTO items(id,name) VALUES(1,'tea'),(2,'tea')", "CREATE UNIQUE INDEX CONCURRENTLY items_name ON items(name)"},
       with([](SchemaRequirement& r) { r.Indexes = {"items_name"}; }), "index", "missing_index", "items_name"},
      {"an index of another table", {"CREATE TABLE other(x int)", "CREATE INDEX other_x ON other(x)"},
       with([](SchemaRequirement& r) { r.Indexes = {"other_x"}; }), "index", "missing_index", "other_x"},
      {"a disabled trigger", {trigger_function, "ALTER TABLE items DISABLE TRIGGER items_guard"},
       with([](SchemaRequirement& r) { r.Triggers = {"items_guard"}; }), "trigger", "missing_trigger", "items_guard"},
      {"a constraint not validated", {"ALTER TABLE items ADD CONSTRAINT ck_items_id CHECK (id > 0) NOT VALID"},
       with([](SchemaRequirement& r) { r.Constraints = {"ck_items_id"}; }), "constraint", "missing_constraint", "ck_items_id"},
      {"a constraint of another table", {"CREATE TABLE other(x int CONSTRAINT ck_other_x CHECK (x > 0))"},
       with([](SchemaRequirement& r) { r.Constraints = {"ck_other_x"}; }), "constraint", "missing_constraint", "ck_other_x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DROP SCHEMA IF EXISTS " + pg_->schema() + " CASCADE; CREATE SCHEMA " + pg_->schema());
    ASSERT_TRUE(Run(v1_));
    for (const std::string& sql : c.setup) {
      // The concurrent build fails on the duplicate names and leaves its index behind, invalid.
      if (sql.find("CONCURRENTLY") != std::string::npos) {
        // The failure is wanted here, so the statement does not go through Exec, which would end
        // the test.
        EXPECT_FALSE(db_->ExecContext(Context::Background(), sql));
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(Exec(sql));
    }
    MigrationOptions o = Options(v1_);
    // Added after the standard requirements, which the schema still meets, so a failure can come
    // only from the case's own object. No version is pending in this second run either, which
    // leaves verification as the only step that can refuse.
    o.Requirements.push_back(c.requirement);
    Status s = Run(o);
    if (c.object_type.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectCode(s, kDBSchemaVerificationFailed, 0));  // the final verification
    const auto* detail = As<SchemaVerificationError>(s.error());
    ASSERT_NE(detail, nullptr) << s.error().message();
    EXPECT_EQ(detail->ObjectType, c.object_type);
    const Logged outcome = Outcome();
    EXPECT_EQ(outcome.attrs.at("object_type"), c.object_type);
    // The attribute's key depends on the kind of object, for example missing_column with "price",
    // so each case brings its own key.
    EXPECT_EQ(outcome.attrs.at(c.attr), c.named);
    EXPECT_EQ(outcome.attrs.at("required_by"), "the test");
  }
}

TEST_F(PostgresMigrateTest, AVersionOutsideATransactionIsRecordedOrMarkedFailed) {
  struct Case {
    std::string name;
    std::string body;
    std::string_view code;         // of the run that applies it
    std::string_view next_code;    // of the run after it; empty: succeeds
    std::string ledger_status;     // of version 2 afterwards
  };
  const std::vector<Case> cases = {
      {"succeeds", "CREATE TABLE notes(id BIGINT PRIMARY KEY, item_id BIGINT NOT NULL);\n", "", "", "applied"},
      // Its statements run one by one, so those that refuse a transaction block can run.
      {"builds an index concurrently",
       "CREATE TABLE notes(id BIGINT PRIMARY KEY, item_id BIGINT NOT NULL);\nCREATE INDEX CONCURRENTLY notes_item ON "
       "notes(item_id);\n",
       "", "", "applied"},
      {"fails", "CREATE TABLE notes(id BIGINT PRIMARY KEY, item_id BIGINT NOT NULL);\nINSERT INTO absent VALUES (1);\n",
       kDBMigrationFailed, kDBMigrationDirtyState, "failed"},
      // The transaction left open is rolled back after the step with everything in it, the recording
      // of the version included: the ledger keeps the row the runner wrote before the step.
      {"leaves a transaction open", "BEGIN;\nCREATE TABLE notes(id BIGINT PRIMARY KEY, item_id BIGINT NOT NULL);\n",
       kDBMigrationDirtyState, kDBMigrationDirtyState, "applying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DROP SCHEMA IF EXISTS " + pg_->schema() + " CASCADE; CREATE SCHEMA " + pg_->schema());
    // The header turns the transaction off for version 2 only. The catalogue is a named variable
    // because the options keep its address for both runs below.
    const Catalog catalog =
        Load({{"00001_init.sql", kPostgresInit}, {"00002_notes.sql", "-- +goose Up\n-- +goose NO TRANSACTION\n-- norva-pos: forward-only\n" + c.body}});
    // No waiver is needed for the first run, which starts on an empty schema.
    MigrationOptions o = Options(catalog);
    Status first = Run(o);
    if (c.code.empty()) {
      EXPECT_TRUE(first) << first.error().message();
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectCode(first, c.code, 2));
    }
    // Tells a step that failed, and was marked so, from one whose final recording was lost with a
    // rollback and which still says applying.
    EXPECT_EQ(Text("SELECT status FROM db_migration_checksums WHERE version=2"), c.ledger_status);
    ASSERT_NO_FATAL_FAILURE(ExpectNoHalfRecordedVersion());
    // No session of the pools is left inside a transaction.
    EXPECT_EQ(Count("SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'"), 0);
    // A row marked failed or applying stops this run with a dirty state instead of repeating a
    // step that may have done part of its work.
    Status next = Run(o);
    if (c.next_code.empty()) {
      EXPECT_TRUE(next) << next.error().message();
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectCode(next, c.next_code, 2));
    }
  }
}

TEST_F(PostgresMigrateTest, AChangedByteInACatalogueFileIsAChecksumMismatch) {
  ASSERT_TRUE(Run(v2_));
  std::string changed = kPostgresNotes;
  changed[changed.size() - 3] = ' ';  // the byte before ");\n"
  // Overwriting a byte in place keeps the file's length, so only the checksum stored by the first
  // run can tell the two texts apart.
  const Catalog edited = Load({{"00001_init.sql", kPostgresInit}, {"00002_notes.sql", changed}});
  ASSERT_NO_FATAL_FAILURE(ExpectCode(Run(edited), kDBMigrationChecksumMismatch, 2));
  EXPECT_EQ(Outcome().attrs.at("error_code"), kDBMigrationChecksumMismatch);
}

// A run killed with SIGKILL in the middle of version 2 leaves no lock and no half-recorded version.
TEST_F(PostgresMigrateTest, AKilledRunLeavesNoLockAndNoHalfRecordedVersion) {
  struct Case {
    std::string mode;
    std::string_view next_code;  // of the next run; empty: it applies the rest
  };
  // In a transaction the server undoes the whole step when its client dies, so the next run can
  // apply version 2 again. Without one, the ledger row written before the step survives as
  // applying, and the next run must refuse.
  for (const Case& c : {Case{"tx", ""}, Case{"notx", kDBMigrationDirtyState}}) {
    SCOPED_TRACE(c.mode);
    Exec("DROP SCHEMA IF EXISTS " + pg_->schema() + " CASCADE; CREATE SCHEMA " + pg_->schema());
    std::string program = norva::testing::BuildProgram("norva-pg-migrate-helper");
    // posix_spawn takes writable char pointers, so the arguments are copied into local strings
    // that stay alive, and unmoved, until the call returns.
    std::string dsn = pg_->dsn();
    std::string schema = pg_->schema();
    std::string mode = c.mode;
    std::vector<char*> argv{program.data(), dsn.data(), schema.data(), mode.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The kill must come while version 2 is running; the sleeping statement visible on the server
    // is the sign of that.
    const std::int64_t sleeper = WaitForActive("%pg_sleep(CASE%");
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    // Collects the child before the sleeper is checked, so a wait that timed out still leaves no
    // helper process behind.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Shows that the helper died from the signal and had not already exited by itself.
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_NE(sleeper, 0);
    // The lock went with the killed process's session.
    std::int64_t locks = 1;
    // The server frees the lock only when it notices the closed connection, so the count is polled
    // for about ten seconds. It starts at 1 and is assigned inside the condition, so the last
    // reading is what the check below sees.
    for (int i = 0; i < 500 && (locks = AdvisoryLocks(schema)) != 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(locks, 0);
    // The killed process's step ends, rolled back, once the server sees its client gone.
    std::int64_t left = 1;
    // Waits for the sleeping session itself to vanish; until then its transaction may still be
    // open and the bookkeeping not yet settled.
    for (int i = 0; i < 500 && (left = Count("SELECT count(*) FROM pg_stat_activity WHERE pid=$1", {sleeper})) != 0; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(left, 0);
    ASSERT_NO_FATAL_FAILURE(ExpectNoHalfRecordedVersion());
    // The same catalogue as the killed run's; its second version sleeps only in the helper's sessions.
    const Catalog catalog = Load({{"00001_init.sql", kPostgresInit},
                                  {"00002_notes.sql", c.mode == "notx" ? dbmigrate::testing::kPostgresSlowNotesNoTx
                                                                       : dbmigrate::testing::kPostgresSlowNotes}});
    MigrationOptions o = Options(catalog);
    // Version 1 survived the kill, so version 2 is pending on a non-empty schema and the run needs
    // the waiver.
    o.AllowNoSnapshot = true;
    Status next = Run(o);
    if (c.next_code.empty()) {
      EXPECT_TRUE(next) << next.error().message();
      EXPECT_EQ(Text("SELECT string_agg(version_id::text, ',' ORDER BY id) FROM goose_db_version"), "0,1,2");
    } else {
      ASSERT_NO_FATAL_FAILURE(ExpectCode(next, c.next_code, 2));
    }
    // Checked again after the second run, since both the successful and the refused one must leave
    // the two tables in agreement.
    ASSERT_NO_FATAL_FAILURE(ExpectNoHalfRecordedVersion());
  }
}

}  // namespace norva::dbmigrate::postgres_migrate_test
