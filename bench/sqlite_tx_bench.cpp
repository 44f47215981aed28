// The cost of the transaction layer: two inserts in one immediate transaction through TxManager,
// against the same two inserts on the raw SQLite C API with the same connection settings.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "testing/temp_dir.h"

namespace norva::bench {

namespace sqlite_tx_bench {
constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, payload TEXT)";
// The id is left out, so SQLite assigns the next rowid and repeated iterations never collide on
// the key.
constexpr const char* kInsert = "INSERT INTO events (kind, payload) VALUES (?, ?)";
}  // namespace sqlite_tx_bench

static void BM_WithinTxTwoInserts(benchmark::State& state) {
  // Declared before the database so that it is destroyed after it, once the file is no longer in
  // use.
  testing::TempDir dir;
  auto db = sqlite::OpenWithDriver(dir.File("bench.db"), nullptr).value();
  Context ctx = Context::Background();
  if (auto schema = db->ExecContext(ctx, sqlite_tx_bench::kSchema); !schema) {
    state.SkipWithError(schema.error().message().c_str());
    return;
  }
  sqlite::TxManager manager(db);
  for (auto _ : state) {
    Status s = manager.WithinTx(ctx, [&](const Context& c) -> Status {
      // The runner comes from the callback's own context c, not the outer ctx, which ties both
      // inserts to this transaction.
      auto* runner = tx::RunnerFromContext(c);
      NORVA_TRY_VOID(runner->ExecContext(c, sqlite_tx_bench::kInsert, {"order.line_added", "{\"qty\":1}"}));
      NORVA_TRY_VOID(runner->ExecContext(c, sqlite_tx_bench::kInsert, {"outbox", "{\"seq\":1}"}));
      return Ok();
    });
    if (!s) state.SkipWithError(s.error().message().c_str());
  }
}
BENCHMARK(BM_WithinTxTwoInserts);

static void BM_RawCApiTwoInserts(benchmark::State& state) {
  testing::TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_open(dir.File("bench.db").c_str(), &db);
  // Runs before any BEGIN, because SQLite cannot change the journal mode or foreign key
  // enforcement inside a transaction.
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, sqlite_tx_bench::kSchema, nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // Prepared after the table exists, since compiling resolves its name, and once outside the loop,
  // so parsing is not timed.
  sqlite3_prepare_v2(db, sqlite_tx_bench::kInsert, -1, &insert, nullptr);
  auto run = [&](const char* kind, const char* payload) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, which holds here because the
    // callers pass string literals.
    sqlite3_bind_text(insert, 1, kind, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, payload, -1, SQLITE_STATIC);
    sqlite3_step(insert);
    // Without the reset, the next call's binds would fail with SQLITE_MISUSE.
    sqlite3_reset(insert);
  };
  for (auto _ : state) {
    // IMMEDIATE takes the write lock here rather than at the first insert.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    run("order.line_added", "{\"qty\":1}");
    run("outbox", "{\"seq\":1}");
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // Must precede the close, which returns SQLITE_BUSY while a statement is still alive.
  sqlite3_finalize(insert);
  sqlite3_close(db);
}
BENCHMARK(BM_RawCApiTwoInserts);

}  // namespace norva::bench
