/*
 * Builds an SQLite file in the legacy schema: it runs the profile's source files, writes their
 * history rows, then adds sample rows. All of it goes through one connection, and the first
 * failing step ends the build with its error. A truncating checkpoint between history and seed
 * splits the data, so schema and history sit in the database file while the seed starts a fresh
 * WAL. The digests are taken after the connection closes, because closing can still change both
 * files.
 */
#include "testing/legacy023/legacy_db_fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include "backend/platform/legacy023/legacy023.h"

namespace norva::legacy023::testing {

namespace legacy_db_fixture {

// Reported for a WAL that does not exist, so a missing WAL and an empty one compare equal.
constexpr std::string_view kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// sqlite3_exec runs the statements in turn and stops at the first failure; those before it stay
// applied unless a transaction encloses them.
Status Exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before SQLite's own buffer is freed, and the message can be null even
    // after an error.
    std::string text = message != nullptr ? message : "sqlite error";
    sqlite3_free(message);
    return Fail(Error::New(text));
  }
  return Ok();
}

// Doubles each single quote, which is how an SQL literal holds one: it's becomes 'it''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

}  // namespace legacy_db_fixture

// Rows come before the rows that name them, because the build runs this with foreign keys
// enforced. The stored cloud URL is the profile's with one more slash at its end. An undecodable
// profile leaves node and cloud empty here, but BuildLegacyDatabase fails on it before it gets
// this far.
std::string SeedSQL() {
  auto p = decodeProfile(embeddedProfile());
  const std::string node = p ? p->NodeDeviceID : "";
  const std::string cloud = p ? p->CloudURL : "";
  return "INSERT INTO restaurants (id, name, timezone, currency, active, created_at, updated_at) "
         "VALUES ('rest-1', 'Main', 'UTC', 'RUB', 1, '2024-05-01T09:00:00Z', '2024-05-01T09:00:00Z');"
         "INSERT INTO devices (id, restaurant_id, device_code, name, type, active, registered_at, created_at, updated_at) "
         "VALUES ('" + node + "', 'rest-1', 'EDGE-1', 'Edge', 'edge-node', 1, 't', 't', 't');"
         "INSERT INTO roles (id, name, permissions_json, active, created_at, updated_at) "
         "VALUES ('role-1', 'Cashier', '{}', 1, 't', 't');"
         "INSERT INTO employees (id, restaurant_id, role_id, name, pin_hash, active, created_at, updated_at) "
         "VALUES ('emp-1', 'rest-1', 'role-1', 'Anna', '', 1, 't', 't');"
         "INSERT INTO edge_node_identity (id, node_device_id, restaurant_id, status, pairing_code_hash, paired_at, "
         "created_at, updated_at) VALUES ('local', '" + node + "', 'rest-1', 'paired', 'h', 't', 't', 't');"
         "INSERT INTO edge_provisioning_state (id, node_device_id, status, cloud_url, created_at, updated_at) "
         "VALUES ('local', '" + node + "', 'paired', " + legacy_db_fixture::Quote(cloud + "/") + ", 't', 't');"
         "INSERT INTO shifts (id, restaurant_id, device_id, opened_by_employee_id, status, business_date_local, "
         "opened_at, opening_cash_amount, created_at, updated_at) VALUES ('sh-1', 'rest-1', '" + node + "', 'emp-1', "
         "'open', '2024-05-01', 't', 0, 't', 't');"
         "INSERT INTO restaurant_sections (id, restaurant_id, name, mode, created_at, updated_at) "
         "VALUES ('sec-1', 'rest-1', 'Hall', 'hall_section', 't', 't'), ('sec-2', 'rest-1', 'Терраса', 'hall_section', 't', 't');"
         "INSERT INTO tables (id, restaurant_id, section_id, name, seats, active, created_at, updated_at) "
         "VALUES ('tab-1', 'rest-1', 'sec-1', 'T1', 4, 1, 't', 't'), ('tab-2', 'rest-1', 'sec-2', 'T2', 2, 1, 't', 't');"
         "INSERT INTO orders (id, edge_order_id, restaurant_id, device_id, shift_id, table_id, status, table_name, "
         "guest_count, opened_at, created_at, updated_at) VALUES ('ord-1', 'e-ord-1', 'rest-1', '" + node + "', 'sh-1', "
         "'tab-1', 'closed', 'T1', 2, 't', 't', 't');"
         "INSERT INTO pos_sync_outbox (command_id, sequence_no, origin, device_id, node_device_id, aggregate_type, "
         "aggregate_id, command_type, payload_json, status, sync_direction, producer_id, producer_epoch_id, producer_sequence, "
         "payload_sha256_hex, created_at, updated_at) VALUES ('cmd-1', 1, 'edge_device', '" + node + "', '" + node + "', "
         "'Order', 'ord-1', 'order.closed', '{}', 'sent', 'edge_to_cloud', '" + node + "', 'epoch-p', 1, "
         "'44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a', 't', 't');"
         "INSERT INTO print_jobs (id, restaurant_id, document_type, source_kind, source_id, status, created_at, updated_at) "
         "VALUES ('pj-1', 'rest-1', 'precheck', 'precheck', 'ord-1', 'succeeded', 't', 't');";
}

Result<LegacyDatabase> Digests(const std::string& path) {
  LegacyDatabase out;
  out.path = path;
  NORVA_TRY(out.db_sha256, fileHash(path));
  struct stat st {};
  if (::lstat((path + "-wal").c_str(), &st) == 0) {
    NORVA_TRY(out.wal_sha256, fileHash(path + "-wal"));
  } else {
    out.wal_sha256 = std::string(legacy_db_fixture::kEmptySHA256);
  }
  return out;
}

Result<LegacyDatabase> BuildLegacyDatabase(const std::string& path, const std::string& extra_sql, bool keep_wal) {
  using legacy_db_fixture::Exec;
  using legacy_db_fixture::Quote;
  NORVA_TRY(profile p, decodeProfile(embeddedProfile()));
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // A failed open can still hand back a handle that must be released; closing null does nothing.
    sqlite3_close(db);
    return Fail(Errorf("open {}", path));
  }
  // A lambda, so that an early return from a failing step still reaches the close below.
  auto build = [&]() -> Status {
    // By default the last connection to close checkpoints the WAL and deletes it.
    if (keep_wal && sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
      return Fail(Error::New("cannot keep the WAL"));
    }
    NORVA_TRY_VOID(Exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"));
    std::string history;
    for (const migration& m : p.SourceFiles) {
      NORVA_TRY_VOID(Exec(db, m.SQL));
      // The day is taken from the length of the text gathered so far, held to 1 to 9 to fit the
      // leading zero. The first file sees length 0 and gets 2024-04-01; a length of 200 gives 200
      // % 9 + 1 = 3. The dates therefore need not rise with the file order.
      history += "INSERT INTO schema_migrations(version,checksum_sha256,status,applied_at) VALUES(" + Quote(m.Name) + "," +
                 Quote(m.SHA256) + ",'applied','2024-04-0" + std::to_string(1 + history.size() % 9) + " 10:00:00');";
    }
    const migration& last = p.SourceFiles.back();
    history += "INSERT INTO db_runtime_versions(module_name,module_version,schema_version,checksum_sha256,status,applied_at,"
               "updated_at) VALUES('pos-backend','0.1.23'," + Quote(last.Name) + "," + Quote(last.SHA256) +
               ",'applied','2024-04-01 10:00:00','2024-04-09 10:00:00');";
    NORVA_TRY_VOID(Exec(db, history));
    NORVA_TRY_VOID(Exec(db, "PRAGMA wal_checkpoint(TRUNCATE);"));
    NORVA_TRY_VOID(Exec(db, SeedSQL()));
    if (!extra_sql.empty()) NORVA_TRY_VOID(Exec(db, extra_sql));
    return Ok();
  };
  Status built = build();
  // A close error is reported only when the build succeeded, so it never hides the build's own
  // error.
  if (sqlite3_close(db) != SQLITE_OK && built) return Fail(Error::New("close failed"));
  NORVA_TRY_VOID(built);
  return Digests(path);
}

}  // namespace norva::legacy023::testing
