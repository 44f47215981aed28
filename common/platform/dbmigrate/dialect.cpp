/*
 * Supplies the SQL that differs between SQLite and PostgreSQL and runs the migration runner's own
 * transactions. A caller looks a dialect up by name and gets a pointer to a table that is built
 * once and lives as long as the program. connTx takes one connection from the pool, opens a
 * transaction with that dialect's begin text and sends each statement over the same connection
 * until Commit or Rollback gives it back. After that the object holds no connection, and further
 * statements fail with kErrTxDone.
 */
#include "common/platform/dbmigrate/internal.h"

#include "common/platform/base/strings.h"

namespace norva::dbmigrate {

namespace dialect_impl {

const dialectSQL& SQLiteDialect() {
  static const dialectSQL dialect{
      "sqlite3",
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?)",
      "SELECT count(*) FROM pragma_table_xinfo(?) WHERE name=?",
      "SELECT EXISTS(SELECT 1 FROM pragma_index_list(?) WHERE name=? AND (NOT ? OR \"unique\"=1))",
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='trigger' AND tbl_name=? AND name=?)",
      "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT IN "
      "('schema_migrations','db_runtime_versions','goose_db_version','db_migration_checksums','db_migration_adoption')",
      "CREATE TABLE IF NOT EXISTS db_migration_checksums(version BIGINT PRIMARY KEY,checksum_sha256 TEXT NOT NULL,policy "
      "TEXT NOT NULL CHECK(policy IN ('rollback-safe','forward-only')),status TEXT NOT NULL CHECK(status IN "
      "('applied','applying','failed')),applied_at TEXT); CREATE TABLE IF NOT EXISTS db_runtime_versions(module_name TEXT "
      "PRIMARY KEY,module_version TEXT NOT NULL DEFAULT '',schema_version TEXT NOT NULL DEFAULT '',checksum_sha256 TEXT "
      "NOT NULL DEFAULT '',status TEXT NOT NULL DEFAULT 'applied',applied_at TEXT NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP,updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "CREATE TABLE IF NOT EXISTS db_migration_adoption(storage_id TEXT PRIMARY KEY,lineage_id TEXT NOT NULL,target_version "
      "BIGINT NOT NULL CHECK(target_version>0),status TEXT NOT NULL CHECK(status IN ('in-progress','complete')),receipt_json "
      "TEXT NOT NULL)",
      acquireSQLiteLifecycle,
      "BEGIN IMMEDIATE",
      "",
  };
  return dialect;
}

// Lookups are confined to current_schema(), so equal names in other schemas don't count. An index
// must be valid, a trigger enabled and a constraint validated. The own-object count adds
// relations, functions and types. It leaves out the five bookkeeping tables, the goose sequence
// while its table exists, and the array types PostgreSQL creates for those tables; otherwise a
// store holding only bookkeeping would look nonempty.
const dialectSQL& PostgresDialect() {
  static const dialectSQL dialect{
      "postgres",
      "SELECT EXISTS(SELECT 1 FROM information_schema.tables WHERE table_schema=current_schema() AND table_name=$1)",
      "SELECT count(*) FROM information_schema.columns WHERE table_schema=current_schema() AND table_name=$1 AND "
      "column_name=$2",
      "SELECT EXISTS(SELECT 1 FROM pg_index x JOIN pg_class i ON i.oid=x.indexrelid JOIN pg_class t ON t.oid=x.indrelid "
      "JOIN pg_namespace n ON n.oid=t.relnamespace WHERE n.nspname=current_schema() AND t.relname=$1 AND i.relname=$2 AND "
      "x.indisvalid AND (NOT $3 OR x.indisunique))",
      "SELECT EXISTS(SELECT 1 FROM pg_trigger g JOIN pg_class t ON t.oid=g.tgrelid JOIN pg_namespace n ON "
      "n.oid=t.relnamespace WHERE n.nspname=current_schema() AND t.relname=$1 AND g.tgname=$2 AND NOT g.tgisinternal AND "
      "g.tgenabled IN ('O','A'))",
      "SELECT (SELECT count(*) FROM pg_class r WHERE r.relnamespace=current_schema()::regnamespace AND r.relkind IN "
      "('r','v','m','S','f') AND r.relname NOT IN "
      "('schema_migrations','db_runtime_versions','goose_db_version','db_migration_checksums','db_migration_adoption') AND "
      "NOT(r.relname='goose_db_version_id_seq' AND EXISTS(SELECT 1 FROM pg_class g WHERE g.relnamespace=r.relnamespace AND "
      "g.relname='goose_db_version')))+(SELECT count(*) FROM pg_proc WHERE pronamespace=current_schema()::regnamespace)+"
      "(SELECT count(*) FROM pg_type t WHERE t.typnamespace=current_schema()::regnamespace AND t.typrelid=0 AND NOT "
      "EXISTS(SELECT 1 FROM pg_type e JOIN pg_class r ON r.oid=e.typrelid WHERE e.oid=t.typelem AND "
      "r.relnamespace=t.typnamespace AND r.relname IN "
      "('schema_migrations','db_runtime_versions','goose_db_version','db_migration_checksums','db_migration_adoption')))",
      "CREATE TABLE IF NOT EXISTS db_migration_checksums(version BIGINT PRIMARY KEY,checksum_sha256 TEXT NOT NULL,policy "
      "TEXT NOT NULL CHECK(policy IN ('rollback-safe','forward-only')),status TEXT NOT NULL CHECK(status IN "
      "('applied','applying','failed')),applied_at TIMESTAMPTZ); CREATE TABLE IF NOT EXISTS db_runtime_versions(module_name "
      "TEXT PRIMARY KEY,module_version TEXT NOT NULL DEFAULT '',schema_version TEXT NOT NULL DEFAULT '',checksum_sha256 "
      "TEXT NOT NULL DEFAULT '',status TEXT NOT NULL DEFAULT 'applied',applied_at TIMESTAMPTZ NOT NULL DEFAULT "
      "CURRENT_TIMESTAMP,updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP)",
      "CREATE TABLE IF NOT EXISTS db_migration_adoption(storage_id TEXT PRIMARY KEY,lineage_id TEXT NOT NULL,target_version "
      "BIGINT NOT NULL CHECK(target_version>0),status TEXT NOT NULL CHECK(status IN ('in-progress','complete')),receipt_json "
      "TEXT NOT NULL)",
      acquirePostgresLifecycle,
      "BEGIN",
      "SELECT EXISTS(SELECT 1 FROM pg_constraint k JOIN pg_class t ON t.oid=k.conrelid JOIN pg_namespace n ON "
      "n.oid=t.relnamespace WHERE n.nspname=current_schema() AND t.relname=$1 AND k.conname=$2 AND k.convalidated)",
  };
  return dialect;
}

}  // namespace dialect_impl

// The match is exact and case-sensitive, so "Postgres" or "sqlite" gives null, which callers must
// check.
const dialectSQL* findDialect(std::string_view name) {
  if (name == "sqlite3") return &dialect_impl::SQLiteDialect();
  if (name == "postgres") return &dialect_impl::PostgresDialect();
  return nullptr;
}

// For "postgres", "a=? AND b=?" becomes "a=$1 AND b=$2". The scan doesn't parse SQL: a '?' inside
// a quoted literal or an operator is numbered too, so the text may use '?' only as a placeholder.
std::string bind(std::string_view dialect, std::string_view sql) {
  if (dialect != "postgres") return std::string(sql);
  std::string out;
  int n = 0;
  for (char c : sql) {
    if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Upper-case digits are rejected because checksums are compared elsewhere as plain strings, where
// "AB" and "ab" would differ.
bool isHexChecksum(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The dialect is resolved first, so an unknown name fails without taking a connection from the
// pool.
Result<connTx> connTx::Begin(const Context& ctx, sqldb::Db* db, std::string_view dialect) {
  const dialectSQL* d = findDialect(dialect);
  if (d == nullptr) return Fail(Errorf("unsupported dialect: {}", Quote(dialect)));
  NORVA_TRY(sqldb::Conn conn, db->GetConn(ctx));
  // When BEGIN fails no connTx is built, so no ROLLBACK is sent for a transaction that never
  // started.
  if (auto begun = conn.ExecContext(ctx, d->begin); !begun) return Fail(begun.error());
  return connTx(std::move(conn));
}

// Leaving scope without a Commit undoes the work, so early error returns need no cleanup. After
// Commit or Rollback conn_ is empty and this does nothing.
connTx::~connTx() { Rollback(); }

// Refusing a finished transaction keeps a late statement from running outside it and taking effect
// on its own.
Result<sqldb::ExecResult> connTx::ExecContext(const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  if (!active_ || !conn_) return Fail(sqldb::kErrTxDone);
  return conn_->ExecContext(ctx, sql, args);
}
Result<sqldb::Rows> connTx::QueryContext(const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  if (!active_ || !conn_) return Fail(sqldb::kErrTxDone);
  return conn_->QueryContext(ctx, sql, args);
}
// A Row is returned directly, not in a Result, so the error travels inside the row.
sqldb::Row connTx::QueryRowContext(const Context& ctx, std::string_view sql, const sqldb::Args& args) {
  if (!active_ || !conn_) return sqldb::Row(norva::Error(sqldb::kErrTxDone));
  return conn_->QueryRowContext(ctx, sql, args);
}

// A second Commit, or one after Rollback, gives kErrTxDone.
Status connTx::Commit(const Context& ctx) {
  if (!active_ || !conn_) return Fail(sqldb::kErrTxDone);
  auto committed = conn_->ExecContext(ctx, "COMMIT");
  if (!committed) {
    // A failed COMMIT can leave the transaction open, for example when SQLite is busy. It is
    // rolled back before the connection is given up, and the caller still gets the COMMIT error.
    Rollback();
    return Fail(committed.error());
  }
  active_ = false;
  // The commit is done; closing only hands the connection back.
  (void)conn_->Close();
  conn_.reset();
  return Ok();
}

// May be called repeatedly: the first call empties conn_ and later ones return at once.
void connTx::Rollback() {
  if (!conn_) return;
  if (active_) {
    // The background context lets the ROLLBACK run even when the caller's context has already been
    // cancelled, which is often why the work is being undone.
    if (!conn_->ExecContext(Context::Background(), "ROLLBACK")) conn_->MarkBad();
  }
  active_ = false;
  // A connection whose ROLLBACK failed is marked bad above; closing it ends it either way.
  (void)conn_->Close();
  conn_.reset();
}

}  // namespace norva::dbmigrate
