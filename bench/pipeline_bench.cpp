// The cost of the command pipeline: one full operator command (duplicate check, session check, two
// domain rows, local event and outbox row with a producer sequence) in one immediate transaction on
// the real schema. Compare with BM_OperatorCommandRawCApi, the same statements with the same values on
// the raw SQLite C API over the same schema and connection, and with BM_WithinTxTwoInserts: the ratios
// are what the pipeline adds over the database work it asks for, and over a bare transaction. Both
// command benchmarks run as the back-end does: with its allocator settings and the background
// checkpointer (sqlite/checkpointer.h).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "backend/migrations/catalog.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/domainerror/domainerror.h"
#include "backend/platform/idgen/idgen.h"
#include "backend/platform/logging/logging.h"
#include "backend/outbox/envelope_json.h"
#include "backend/commandkit/operator_session.h"
#include "backend/outbox/outbox_writer.h"
#include "backend/platform/sqlite/checkpointer.h"
#include "backend/platform/sqlite/open.h"
#include "backend/platform/sqlite/store_support.h"
#include "backend/platform/sqlite/tx_manager.h"
#include "backend/platform/tx/tx.h"
#include "backend/pos/store/repository.h"
#include "bench/runtime_storage.h"
#include "testing/operator_command.h"
#include "testing/silenced_logger.h"
#include "testing/site.h"
#include "testing/site_repository.h"
#include "testing/temp_dir.h"

namespace norva::bench {

static void BM_OperatorCommandPipeline(benchmark::State& state) {
  using namespace testkit;
  testing::TempDir dir;
  auto db = sqlite::OpenWithDriver(dir.File("bench.db"), nullptr).value();
  const Context ctx = Context::Background();
  if (Status s = testkit::SetUpOperatorCommandSite(ctx, *db); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const RuntimeStorage storage(db);
  auto repo = testkit::NewSiteTestRepository(db);
  sqlite::TxManager manager(db);
  const testkit::SilencedLogger silenced;
  idgen::UUIDGenerator ids;
  const auto clock = std::make_shared<clock::SystemClock>();
  // The site's session is live under the epoch of the run it was made in.
  const shared::SessionPolicy sessions{.RuntimeSessionEpoch = kSessionEpoch, .Clock = clock};
  shared::CommandMeta meta{.NodeDeviceID = kNode, .ClientDeviceID = "pos-1", .ActorEmployeeID = kEmployee,
                           .SessionID = kSession};

  for (auto _ : state) {
    meta.CommandID = ids.NewID();
    const std::string shift_id = ids.NewID();
    Status s = manager.WithinTx(ctx, [&](const Context& c) -> Status {
      return testkit::RunOperatorCommand(c, *repo, *db, ids, *clock, sessions, meta, shift_id);
    });
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
}
// Both command benchmarks run the same number of commands: the tables, and with them the cost of a
// command, grow as they run.
BENCHMARK(BM_OperatorCommandPipeline)->Iterations(2000);

namespace pipeline_bench {

// The statements of one operator command as the stores run them, in the order they run.
constexpr const char* kOutboxColumns =
    "id, command_id, sequence_no, origin, restaurant_id, device_id, node_device_id, client_device_id, "
    "actor_employee_id, session_id, aggregate_type, aggregate_id, command_type, sync_direction, payload_json, "
    "status, attempts, next_retry_at, locked_at, locked_by, sent_at, last_error, created_at, updated_at, "
    "producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex, event_id";
constexpr const char* kEventColumns =
    "id, event_id, command_id, envelope_version, event_type, aggregate_type, aggregate_id, restaurant_id, "
    "device_id, node_device_id, client_device_id, shift_id, actor_employee_id, session_id, payload_json, "
    "occurred_at, created_at, producer_id, producer_epoch_id, producer_sequence, payload_sha256_hex";

enum RawStatement {
  kStmtBegin,
  kStmtOutboxByCommand,
  kStmtNodeIdentity,
  kStmtSession,
  kStmtEmployee,
  kStmtRole,
  kStmtSampleRow,
  kStmtAllocateSequence,
  kStmtLocalEvent,
  kStmtOutboxRow,
  kStmtCommit,
  kRawStatementCount
};

std::array<std::string, kRawStatementCount> RawStatementTexts() {
  return {
      "BEGIN IMMEDIATE",
      std::string("SELECT ") + kOutboxColumns +
          " FROM \"pos_sync_outbox\" WHERE command_id = ? ORDER BY sequence_no, id LIMIT 1",
      "SELECT id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, created_at, updated_at "
      "FROM edge_node_identity WHERE id = 'local'",
      "SELECT id, restaurant_id, node_device_id, client_device_id, employee_id, status, started_at, last_seen_at, "
      "expires_at, revoked_at, created_at, updated_at, process_epoch FROM auth_sessions WHERE id = ?",
      "SELECT id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at FROM employees WHERE id = ?",
      "SELECT id, name, permissions_json, active, created_at, updated_at FROM roles WHERE id = ?",
      "INSERT INTO sample_rows (id, shift_id) VALUES (?, ?)",
      "UPDATE edge_sync_producer SET last_sequence_no = last_sequence_no + 1, updated_at = ? WHERE producer_id = ? "
      "AND node_device_id = ? RETURNING producer_id, epoch_id, last_sequence_no",
      std::string("INSERT INTO local_event_log (") + kEventColumns +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      std::string("INSERT INTO \"pos_sync_outbox\" (") + kOutboxColumns +
          ") VALUES (?, ?, COALESCE(?, (SELECT COALESCE(MAX(sequence_no), 0) + 1 FROM \"pos_sync_outbox\")), "
          "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING sequence_no",
      "COMMIT",
  };
}

// Steps a statement to its end, touching every column of every row as a scan would, and resets it.
bool RunRaw(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
      benchmark::DoNotOptimize(sqlite3_column_bytes(stmt, i));
    }
  }
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

void BindText(sqlite3_stmt* stmt, int i, const std::string& text) {
  sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace pipeline_bench

// The statements of BM_OperatorCommandPipeline with the same values (fresh ids, a current time text, an
// envelope of the same length) on the raw C API: prepared once, bound and stepped, on the pooled
// connection of the same handle with the same settings.
static void BM_OperatorCommandRawCApi(benchmark::State& state) {
  using namespace pipeline_bench;
  using namespace testkit;
  testing::TempDir dir;
  auto db = sqlite::OpenWithDriver(dir.File("bench.db"), nullptr).value();
  const Context ctx = Context::Background();
  if (Status s = testkit::SetUpOperatorCommandSite(ctx, *db); !s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  const RuntimeStorage storage(db);
  auto conn = db->GetConn(ctx);
  if (!conn) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  sqlite3* raw = conn->Driver()->raw();
  const auto texts = RawStatementTexts();
  std::array<sqlite3_stmt*, kRawStatementCount> stmts{};
  for (int i = 0; i < kRawStatementCount; ++i) {
    if (sqlite3_prepare_v3(raw, texts[i].c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmts[i], nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(raw));
      return;
    }
  }
  idgen::UUIDGenerator ids;
  clock::SystemClock clock;
  const std::string hash(64, 'c');
  // An envelope as long as the pipeline's (about 900 bytes).
  const std::string envelope = "{\"version\":\"1\",\"payload\":\"" + std::string(870, 'x') + "\"}";
  bool ok = true;
  for (auto _ : state) {
    const std::string command_id = ids.NewID();
    const std::string shift_id = ids.NewID();
    const std::string event_id = ids.NewID();
    const std::string now = sqlite::DBTime(clock.Now());
    ok = RunRaw(stmts[kStmtBegin]);
    BindText(stmts[kStmtOutboxByCommand], 1, command_id);
    ok = ok && RunRaw(stmts[kStmtOutboxByCommand]) && RunRaw(stmts[kStmtNodeIdentity]);
    sqlite3_bind_text(stmts[kStmtSession], 1, kSession, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmts[kStmtEmployee], 1, kEmployee, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmts[kStmtRole], 1, kRole, -1, SQLITE_STATIC);
    ok = ok && RunRaw(stmts[kStmtSession]) && RunRaw(stmts[kStmtEmployee]) && RunRaw(stmts[kStmtRole]);
    for (const char* suffix : {"-a", "-b"}) {
      BindText(stmts[kStmtSampleRow], 1, shift_id + suffix);
      BindText(stmts[kStmtSampleRow], 2, shift_id);
      ok = ok && RunRaw(stmts[kStmtSampleRow]);
    }
    BindText(stmts[kStmtAllocateSequence], 1, now);
    sqlite3_bind_text(stmts[kStmtAllocateSequence], 2, kNode, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmts[kStmtAllocateSequence], 3, kNode, -1, SQLITE_STATIC);
    sqlite3_int64 sequence = 0;
    if (sqlite3_step(stmts[kStmtAllocateSequence]) == SQLITE_ROW) sequence = sqlite3_column_int64(stmts[kStmtAllocateSequence], 2);
    ok = ok && RunRaw(stmts[kStmtAllocateSequence]) && sequence > 0;
    // local_event_log: id, event_id, command_id, envelope_version, event_type, aggregate_type,
    // aggregate_id, restaurant_id, device_id, node_device_id, client_device_id, shift_id,
    // actor_employee_id, session_id, payload_json, occurred_at, created_at, producer_id,
    // producer_epoch_id, producer_sequence, payload_sha256_hex.
    sqlite3_stmt* event = stmts[kStmtLocalEvent];
    const std::string event_row_id = ids.NewID();
    const std::array<const std::string*, 21> event_values{
        &event_row_id, &event_id, &command_id, nullptr, nullptr, nullptr, &shift_id, nullptr, nullptr, nullptr,
        nullptr, &shift_id, nullptr, nullptr, &envelope, &now, &now, nullptr, nullptr, nullptr, &hash};
    const std::array<const char*, 21> event_fixed{nullptr, nullptr, nullptr, "1", "ShiftOpened", "Shift", nullptr,
                                                  kRestaurant, kNode, kNode, "pos-1", nullptr, kEmployee, kSession,
                                                  nullptr, nullptr, nullptr, kNode, "epoch-1", nullptr, nullptr};
    for (int i = 0; i < 21; ++i) {
      if (event_values[i] != nullptr) BindText(event, i + 1, *event_values[i]);
      else if (event_fixed[i] != nullptr) sqlite3_bind_text(event, i + 1, event_fixed[i], -1, SQLITE_STATIC);
    }
    sqlite3_bind_int64(event, 20, sequence);
    ok = ok && RunRaw(event);
    // pos_sync_outbox, in the order of kOutboxColumns.
    sqlite3_stmt* outbox = stmts[kStmtOutboxRow];
    const std::string outbox_id = ids.NewID();
    BindText(outbox, 1, outbox_id);
    BindText(outbox, 2, command_id);
    sqlite3_bind_int64(outbox, 3, sequence);
    const std::array<const char*, 11> fixed{"edge_device", kRestaurant, kNode, kNode, "pos-1", kEmployee, kSession,
                                            "Shift", nullptr, "ShiftOpened", "edge_to_cloud"};
    for (int i = 0; i < 11; ++i) {
      if (fixed[i] != nullptr) sqlite3_bind_text(outbox, i + 4, fixed[i], -1, SQLITE_STATIC);
    }
    BindText(outbox, 12, shift_id);
    BindText(outbox, 15, envelope);
    sqlite3_bind_text(outbox, 16, "pending", -1, SQLITE_STATIC);
    sqlite3_bind_int64(outbox, 17, 0);
    for (int i = 18; i <= 22; ++i) sqlite3_bind_null(outbox, i);
    BindText(outbox, 23, now);
    BindText(outbox, 24, now);
    sqlite3_bind_text(outbox, 25, kNode, -1, SQLITE_STATIC);
    sqlite3_bind_text(outbox, 26, "epoch-1", -1, SQLITE_STATIC);
    sqlite3_bind_int64(outbox, 27, sequence);
    BindText(outbox, 28, hash);
    BindText(outbox, 29, event_id);
    ok = ok && RunRaw(outbox) && RunRaw(stmts[kStmtCommit]);
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(raw));
      break;
    }
  }
  for (sqlite3_stmt* stmt : stmts) sqlite3_finalize(stmt);
}
BENCHMARK(BM_OperatorCommandRawCApi)->Iterations(2000);

}  // namespace norva::bench
