#include "common/platform/sqldb/sqldb.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <set>
#include <thread>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "common/platform/base/cpu_pause.h"
#include "common/platform/base/strings.h"

namespace norva::sqldb {

namespace sqldb {

std::atomic<std::uint64_t> g_connection_ids{0};

// The drivers this library speaks; the set never changes.
const std::set<std::string, std::less<>>& Drivers() {
  static const std::set<std::string, std::less<>> drivers{"sqlite", std::string(kPostgresDriver)};
  return drivers;
}

// How many virtual-machine steps run between two looks at the context.
constexpr int kProgressSteps = 1000;

// A connection a statement of which failed with an I/O error carries this mark (SQLite keeps it with
// the connection): what SQLite and the file layer hold for it may no longer match the files (a write
// that never reached the log, a lock left in doubt), so the pool closes it when it is given back
// instead of handing it out again.
constexpr char kFailedIOMark[] = "norva.sqldb.failed_io";

void NoteIOError(sqlite3* db, int rc) {
  if ((rc & 0xff) != SQLITE_IOERR && (sqlite3_extended_errcode(db) & 0xff) != SQLITE_IOERR) return;
  static char mark = 0;
  sqlite3_set_clientdata(db, kFailedIOMark, &mark, nullptr);
}

bool FailedIO(sqlite3* db) { return sqlite3_get_clientdata(db, kFailedIOMark) != nullptr; }

int ProgressHandler(void* arg) {
  const auto* ctx = static_cast<const Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

Error ContextError(const Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return Error(kErrCanceled);
}

}  // namespace sqldb

bool DriverRegistered(std::string_view name) { return sqldb::Drivers().contains(name); }

// ---------------------------------------------------------------------------------------------
// RowReader

int RowReader::ColumnCount() const {
  if (pg_ != nullptr) return PQnfields(pg_);
  return sqlite3_column_count(stmt_);
}
bool RowReader::IsNull(int col) const {
  if (pg_ != nullptr) return PQgetisnull(pg_, row_, col) != 0;
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::string_view RowReader::ColumnName(int col) const {
  const char* name = pg_ != nullptr ? PQfname(pg_, col) : sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

namespace sqldb {
Error ConvertError(const RowReader& r, int col, std::string_view from, std::string_view to) {
  return Errorf("sql: Scan error on column index {}, name {}: converting {} to {} is unsupported", col,
                Quote(r.ColumnName(col)), from, to);
}
std::string_view TypeOf(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}
}  // namespace sqldb

Status RowReader::Read(int col, std::int64_t& out) const {
  if (pg_ != nullptr) return PgRead(col, out);
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: out = sqlite3_column_int64(stmt_, col); return Ok();
    case SQLITE_TEXT: {
      auto text = std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col)),
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
      if (auto v = ParseInt64(text)) {
        out = *v;
        return Ok();
      }
      return Fail(sqldb::ConvertError(*this, col, Quote(text), "int64"));
    }
    default: return Fail(sqldb::ConvertError(*this, col, sqldb::TypeOf(stmt_, col), "int64"));
  }
}

Status RowReader::Read(int col, int& out) const {
  std::int64_t v = 0;
  NORVA_TRY_VOID(Read(col, v));
  if (v < INT32_MIN || v > INT32_MAX) return Fail(sqldb::ConvertError(*this, col, std::to_string(v), "int"));
  out = static_cast<int>(v);
  return Ok();
}

Status RowReader::Read(int col, bool& out) const {
  if (pg_ != nullptr) return PgRead(col, out);
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) {
    return Fail(sqldb::ConvertError(*this, col, sqldb::TypeOf(stmt_, col), "bool"));
  }
  out = sqlite3_column_int64(stmt_, col) != 0;
  return Ok();
}

Status RowReader::Read(int col, double& out) const {
  if (pg_ != nullptr) return PgRead(col, out);
  int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return Fail(sqldb::ConvertError(*this, col, sqldb::TypeOf(stmt_, col), "float64"));
  }
  out = sqlite3_column_double(stmt_, col);
  return Ok();
}

Status RowReader::Read(int col, std::string& out) const {
  if (pg_ != nullptr) return PgRead(col, out);
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return Fail(sqldb::ConvertError(*this, col, "NULL", "string"));
  const auto* text = sqlite3_column_text(stmt_, col);
  out.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  return Ok();
}

Status RowReader::Read(int col, Blob& out) const {
  if (pg_ != nullptr) return PgRead(col, out);
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  out.assign(data, data + n);
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Connection

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& dsn) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(dsn.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return Fail(Error::New(std::move(msg)).WithPayload(SqliteErrorInfo{rc & 0xff, rc}));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db, ++sqldb::g_connection_ids));
}

Connection::~Connection() {
  if (pg_ != nullptr) {
    PQfinish(pg_);
    return;
  }
  for (auto& c : cache_) sqlite3_finalize(c.stmt);
  sqlite3_close_v2(db_);
}

bool Connection::Broken() const {
  // A PostgreSQL session given back inside a transaction (one its user left open or that failed) would
  // hand that transaction to the next user; it is closed instead, which rolls the transaction back.
  if (pg_ != nullptr) return PQstatus(pg_) != CONNECTION_OK || PQtransactionStatus(pg_) != PQTRANS_IDLE;
  return sqldb::FailedIO(db_);
}

Error Connection::LastError(int rc) const {
  const char* msg = sqlite3_errmsg(db_);
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqldb::NoteIOError(db_, rc);
  // A trigger's RAISE and constraint failures read as SQLite reports them.
  return Error::New(std::move(text)).WithPayload(SqliteErrorInfo{rc & 0xff, sqlite3_extended_errcode(db_)});
}

Result<sqlite3_stmt*> Connection::Prepare(std::string_view sql, bool* owned, const char** tail) {
  *tail = nullptr;
  for (auto& c : cache_) {
    if (!c.in_use && c.sql == sql) {
      c.in_use = true;
      *owned = false;
      return c.stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  const char* end = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &end);
  if (rc != SQLITE_OK) {
    Error err = LastError(rc);
    sqlite3_finalize(stmt);
    return Fail(err);
  }
  bool single = end == nullptr || TrimSpace(std::string_view(end, sql.data() + sql.size() - end)).empty();
  if (!single) *tail = end;
  if (stmt == nullptr) {
    *owned = true;
    return stmt;  // only comments or white space
  }
  // Cache single statements only; a busy cached statement (a nested query) gets its own copy.
  bool already_cached = false;
  for (auto& c : cache_) already_cached = already_cached || c.sql == sql;
  if (single && !already_cached && cache_.size() < 256) {
    cache_.push_back({std::string(sql), stmt, true});
    *owned = false;
  } else {
    *owned = true;
  }
  return stmt;
}

void Connection::Release(sqlite3_stmt* stmt, bool owned) {
  if (owned) {
    sqlite3_finalize(stmt);
    return;
  }
  // The bindings stay: every use binds every parameter again, and clearing them would expire (and
  // re-prepare on its next use) a statement whose plan looked at a bound value, such as one that a
  // partial index might serve.
  sqlite3_reset(stmt);
  for (auto& c : cache_) {
    if (c.stmt == stmt) c.in_use = false;
  }
}

int Connection::Step(const Context& ctx, sqlite3_stmt* stmt) {
  sqlite3_progress_handler(db_, sqldb::kProgressSteps, sqldb::ProgressHandler, const_cast<Context*>(&ctx));
  int rc = sqlite3_step(stmt);
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  return rc;
}

namespace sqldb {

Status Bind(sqlite3* db, sqlite3_stmt* stmt, const Args& args, std::size_t* next) {
  int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    if (*next >= args.size()) {
      return Fail(Errorf("sql: expected {} arguments, got {}", *next + static_cast<std::size_t>(count - i + 1), args.size()));
    }
    const Arg& arg = args[(*next)++];
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) return sqlite3_bind_null(stmt, i);
          else if constexpr (std::is_same_v<V, std::int64_t>) return sqlite3_bind_int64(stmt, i, v);
          else if constexpr (std::is_same_v<V, double>) return sqlite3_bind_double(stmt, i, v);
          else if constexpr (std::is_same_v<V, std::string>)
            return sqlite3_bind_text64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          else return sqlite3_bind_blob64(stmt, i, v.data(), v.size(), SQLITE_TRANSIENT);
        },
        arg.value());
    if (rc != SQLITE_OK) return Fail(Error::New(sqlite3_errmsg(db)));
  }
  return Ok();
}

}  // namespace sqldb

namespace sqldb {

// A statement that only reads: SELECT, WITH or VALUES by its first word (comments and white space
// skipped), changing nothing by SQLite's own account.
bool IsPlainRead(sqlite3_stmt* stmt) {
  if (sqlite3_stmt_readonly(stmt) == 0 || sqlite3_stmt_isexplain(stmt) != 0) return false;
  std::string_view sql = sqlite3_sql(stmt);
  for (;;) {
    sql = TrimSpace(sql);
    if (sql.starts_with("--")) {
      const auto end = sql.find('\n');
      sql = end == std::string_view::npos ? std::string_view() : sql.substr(end + 1);
    } else if (sql.starts_with("/*")) {
      const auto end = sql.find("*/");
      sql = end == std::string_view::npos ? std::string_view() : sql.substr(end + 2);
    } else {
      break;
    }
  }
  auto starts = [&](std::string_view word) {
    if (sql.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = sql[i];
      if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != word[i]) return false;
    }
    return sql.size() == word.size() || !(std::isalnum(static_cast<unsigned char>(sql[word.size()])) || sql[word.size()] == '_');
  };
  return starts("SELECT") || starts("WITH") || starts("VALUES");
}

}  // namespace sqldb

void Connection::BatchReads(bool on) {
  if (!on) (void)EndReadBatch();
  batch_reads_ = on;
}

Status Connection::EndReadBatch() {
  if (!read_batch_open_) return Ok();
  read_batch_open_ = false;
  if (sqlite3_get_autocommit(db_) != 0) return Ok();  // ended already (a statement's own COMMIT)
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Ok();
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  sqldb::NoteIOError(db_, rc);
  read_batch_open_ = sqlite3_get_autocommit(db_) == 0;
  return Fail(Error::New(std::move(text)).WithPayload(SqliteErrorInfo{rc & 0xff, sqlite3_extended_errcode(db_)}));
}

Status Connection::PrepareBatch(sqlite3_stmt* stmt) {
  if (!batch_reads_) return Ok();
  if (!sqldb::IsPlainRead(stmt)) return EndReadBatch();
  // Inside a transaction of someone else's (a BEGIN the caller ran), reads belong to it.
  if (read_batch_open_ || sqlite3_get_autocommit(db_) == 0) return Ok();
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) read_batch_open_ = true;
  return Ok();  // without the batch the read runs on its own
}

Result<ExecResult> Connection::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  if (ctx.Done()) return Fail(sqldb::ContextError(ctx));
  if (pg_ != nullptr) {
    ExecResult result;
    NORVA_TRY_VOID(RunPostgres(ctx, sql, args, false, &result));
    return result;
  }
  std::size_t next_arg = 0;
  std::string_view rest = sql;
  ExecResult result;
  // A text of several statements runs them in order, each taking the arguments it needs.
  while (!TrimSpace(rest).empty()) {
    bool owned = true;
    const char* tail = nullptr;
    NORVA_TRY(sqlite3_stmt * stmt, Prepare(rest, &owned, &tail));
    if (stmt == nullptr) break;
    if (auto batched = PrepareBatch(stmt); !batched) {
      Release(stmt, owned);
      return Fail(batched.error());
    }
    if (auto bound = sqldb::Bind(db_, stmt, args, &next_arg); !bound) {
      Release(stmt, owned);
      return Fail(bound.error());
    }
    // Arguments left over once the last statement is bound are refused before it runs, so that a
    // single statement given too many arguments changes nothing.
    if (tail == nullptr && next_arg != args.size()) {
      Release(stmt, owned);
      return Fail(Errorf("sql: expected {} arguments, got {}", next_arg, args.size()));
    }
    int rc;
    while ((rc = Step(ctx, stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error err = (rc == SQLITE_INTERRUPT && ctx.Done()) ? sqldb::ContextError(ctx) : LastError(rc);
      Release(stmt, owned);
      return Fail(err);
    }
    result.rows_affected = sqlite3_changes64(db_);
    result.last_insert_id = sqlite3_last_insert_rowid(db_);
    Release(stmt, owned);
    if (tail == nullptr) break;
    rest = std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  }
  if (next_arg != args.size()) return Fail(Errorf("sql: expected {} arguments, got {}", next_arg, args.size()));
  return result;
}

Result<Rows> Connection::Query(const Context& ctx, std::string_view sql, const Args& args, std::shared_ptr<void> keep_alive) {
  if (ctx.Done()) return Fail(sqldb::ContextError(ctx));
  if (pg_ != nullptr) {
    NORVA_TRY(pg_result * result, RunPostgres(ctx, sql, args, true, nullptr));
    return Rows(result, std::move(keep_alive));
  }
  bool owned = false;
  const char* tail = nullptr;
  NORVA_TRY(sqlite3_stmt * stmt, Prepare(sql, &owned, &tail));
  if (stmt == nullptr) return Fail(Error::New("sql: empty query"));
  if (tail != nullptr) {
    Release(stmt, owned);
    return Fail(Error::New("sql: a query must be a single statement"));
  }
  if (auto batched = PrepareBatch(stmt); !batched) {
    Release(stmt, owned);
    return Fail(batched.error());
  }
  std::size_t next_arg = 0;
  if (auto bound = sqldb::Bind(db_, stmt, args, &next_arg); !bound) {
    Release(stmt, owned);
    return Fail(bound.error());
  }
  if (next_arg != args.size()) {
    Release(stmt, owned);
    return Fail(Errorf("sql: expected {} arguments, got {}", next_arg, args.size()));
  }
  return Rows(ctx, this, stmt, owned, std::move(keep_alive));
}

// ---------------------------------------------------------------------------------------------
// Rows

Rows::Rows(Context ctx, Connection* conn, sqlite3_stmt* stmt, bool owned, std::shared_ptr<void> keep_alive)
    : ctx_(std::move(ctx)), conn_(conn), stmt_(stmt), owned_stmt_(owned), keep_alive_(std::move(keep_alive)) {}

Rows::Rows(pg_result* result, std::shared_ptr<void> keep_alive)
    : ctx_(Context::Background()), pg_(result), keep_alive_(std::move(keep_alive)) {}

Rows::Rows(Rows&& o) noexcept
    : ctx_(std::move(o.ctx_)),
      conn_(o.conn_),
      stmt_(o.stmt_),
      pg_(o.pg_),
      pg_row_(o.pg_row_),
      owned_stmt_(o.owned_stmt_),
      on_row_(o.on_row_),
      done_(o.done_),
      err_(std::move(o.err_)),
      keep_alive_(std::move(o.keep_alive_)) {
  o.stmt_ = nullptr;
  o.conn_ = nullptr;
  o.pg_ = nullptr;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    ctx_ = std::move(o.ctx_);
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    pg_ = o.pg_;
    pg_row_ = o.pg_row_;
    owned_stmt_ = o.owned_stmt_;
    on_row_ = o.on_row_;
    done_ = o.done_;
    err_ = std::move(o.err_);
    keep_alive_ = std::move(o.keep_alive_);
    o.stmt_ = nullptr;
    o.conn_ = nullptr;
    o.pg_ = nullptr;
  }
  return *this;
}

Rows::~Rows() { Close(); }

bool Rows::Next() {
  on_row_ = false;
  if (pg_ != nullptr && !done_) {
    if (++pg_row_ < PQntuples(pg_)) {
      on_row_ = true;
      return true;
    }
    done_ = true;
    return false;
  }
  if (done_ || stmt_ == nullptr) return false;
  int rc = conn_->Step(ctx_, stmt_);
  if (rc == SQLITE_ROW) {
    on_row_ = true;
    return true;
  }
  done_ = true;
  if (rc != SQLITE_DONE) {
    err_ = (rc == SQLITE_INTERRUPT && ctx_.Done()) ? sqldb::ContextError(ctx_) : conn_->LastError(rc);
  }
  return false;
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> names;
  if (pg_ != nullptr) {
    for (int i = 0; i < PQnfields(pg_); ++i) names.emplace_back(PQfname(pg_, i));
    return names;
  }
  if (!stmt_) return names;
  for (int i = 0; i < sqlite3_column_count(stmt_); ++i) names.emplace_back(sqlite3_column_name(stmt_, i));
  return names;
}

Status Rows::Err() const { return err_ ? Status(Fail(*err_)) : Ok(); }

void Rows::Close() {
  if (pg_ != nullptr) {
    PQclear(pg_);
    pg_ = nullptr;
  }
  if (stmt_ != nullptr) {
    conn_->Release(stmt_, owned_stmt_);
    stmt_ = nullptr;
  }
  on_row_ = false;
  done_ = true;
  keep_alive_.reset();  // gives a handle's connection back to its pool
}

// ---------------------------------------------------------------------------------------------
// Conn and the pool

// The state of one lease scope, guarded by the pool's lock.
struct Db::LeaseSlot {
  Db* db = nullptr;
  std::thread::id owner;                   // the thread that opened the scope
  std::unique_ptr<Connection> conn;        // parked between statements
  bool lent = false;                       // a Conn of this scope is out
  bool closed = false;                     // the scope has ended
  std::chrono::steady_clock::time_point parked_at;
};

namespace sqldb {
// The context value of an open lease scope; private to this file.
struct HeldLease {
  std::shared_ptr<Db::LeaseSlot> slot;
};
}  // namespace sqldb

struct Conn::Lease {
  std::shared_ptr<Db> db;
  std::unique_ptr<Connection> conn;
  std::shared_ptr<Db::LeaseSlot> slot;  // set when the connection belongs to a lease scope
  bool bad = false;
  ~Lease() {
    if (!db || !conn) return;
    const bool discard = bad || conn->Broken();
    if (slot) {
      db->Park(slot, std::move(conn), discard);
    } else {
      db->Return(std::move(conn), discard);
    }
  }
};

Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

Result<ExecResult> Conn::ExecContext(const Context& ctx, std::string_view sql, const Args& args) {
  if (!lease_) return Fail(kErrConnDone);
  return lease_->conn->Exec(ctx, sql, args);
}

Result<Rows> Conn::QueryContext(const Context& ctx, std::string_view sql, const Args& args) {
  if (!lease_) return Fail(kErrConnDone);
  return lease_->conn->Query(ctx, sql, args, nullptr);
}

Row Conn::QueryRowContext(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = QueryContext(ctx, sql, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

Connection* Conn::Driver() const { return lease_ ? lease_->conn.get() : nullptr; }

void Conn::MarkBad() {
  if (lease_) lease_->bad = true;
}

Status Conn::Close() {
  if (!lease_) return Fail(kErrConnDone);
  lease_.reset();
  return Ok();
}

Status Conn::Yield() {
  if (!lease_ || !lease_->conn) return Fail(kErrConnDone);
  // A scope keeps its connection; an open cursor shares this lease, so giving it back would not free it.
  if (lease_->slot || lease_->bad || lease_.use_count() != 1) return Ok();
  std::shared_ptr<Db> db = lease_->db;
  {
    std::lock_guard lock(db->mu_);
    if (db->max_open_ != 1 || db->queue_.empty()) return Ok();
  }
  lease_.reset();  // to the first in line
  // Taken back in line whatever the caller's context: the caller decides what to do with it then.
  NORVA_TRY(Conn again, db->GetConn(Context::Background()));
  *this = std::move(again);
  return Ok();
}

Result<std::shared_ptr<Db>> Db::Open(std::string_view driver_name, std::string dsn) {
  if (!DriverRegistered(driver_name)) return Fail(Errorf("sql: unknown driver {} (forgotten import?)", Quote(driver_name)));
  return std::shared_ptr<Db>(new Db(std::move(dsn), driver_name == kPostgresDriver));
}

Db::~Db() {
  std::lock_guard lock(mu_);
  idle_.clear();
  for (auto& slot : parked_) slot->conn.reset();
  parked_.clear();
}

void Db::SetMaxOpenConns(int n) {
  std::lock_guard lock(mu_);
  max_open_ = n < 0 ? 0 : n;
  while (max_open_ > 0 && open_ > max_open_ && !idle_.empty()) {
    idle_.pop_back();
    --open_;
  }
  if (!queue_.empty()) Signal(*queue_.front());  // a higher limit may let it open one (woken with the lock held)
}

void Db::SetConnInitializer(ConnInitializer init) {
  std::lock_guard lock(mu_);
  init_ = std::move(init);
}

std::uint64_t Db::OpenedConnections() const {
  std::lock_guard lock(mu_);
  return opened_total_;
}

std::uint64_t Db::Handouts() const {
  std::lock_guard lock(mu_);
  return handouts_;
}

std::size_t Db::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::unique_ptr<Connection> Db::ReclaimParkedLocked(TimePoint now) {
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if ((*it)->parked_at + kParkedLeaseLimit <= now) {
      std::unique_ptr<Connection> conn = std::move((*it)->conn);
      parked_.erase(it);
      conn->BatchReads(false);  // the scope it leaves had its reads in one transaction
      return conn;
    }
  }
  return nullptr;
}

namespace sqldb {
// The first caller waiting for the pool keeps running this long, each time it is woken, before it
// sleeps: a connection handed to a running caller is taken at once. Held to two cores
// (bench/pool_handoff.sh), a waiter that spun 5 us and then slept, with no wake-up of the next in line,
// answered reads faster but its throughput fell from 16 to 64 clients, and writes cost it more CPU.
constexpr std::chrono::microseconds kSpinFor{500};
// ... giving up its core now and then to anything else ready to run.
constexpr std::chrono::microseconds kSpinYieldEvery{50};
// How many of the first waiters in line keep running: the first alone. A connection goes only to the
// first in line, and the next one becomes first at that hand-over, with the whole of the new lease to
// be woken in; more waiters spinning only take cores from the connection's holder on a loaded machine.
constexpr int kAwakeWaiters = 1;
}  // namespace sqldb

// One caller waiting for the pool. Callers are served first come, first served: a connection given
// back goes straight to the first of them, and the first in line keeps running (sqldb::kAwakeWaiters), so
// that a connection handed over is taken at once rather than after a wake-up (on a busy or virtual
// machine a wake-up takes longer than the shortest leases last).
struct Db::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;            // under mu: handed a connection, among the first in line now, or woken
  std::atomic<bool> handed{false};   // set (with conn) under the pool's lock
  std::unique_ptr<Connection> conn;  // under the pool's lock
};

void Db::Signal(Waiter& waiter) {
  std::lock_guard lock(waiter.mu);
  waiter.signalled = true;
  waiter.cv.notify_one();
}

void Db::SignalAllLocked() {
  for (const auto& waiter : queue_) Signal(*waiter);
}

void Db::Wakeups::Send() {
  for (auto& waiter : waiters) {
    if (waiter) Signal(*waiter);
    waiter.reset();
  }
}

void Db::WakeAwakeZoneLocked(Wakeups& wake) {
  if (std::ssize(queue_) >= sqldb::kAwakeWaiters) wake.waiters[1] = queue_[sqldb::kAwakeWaiters - 1];
  // A new first in line watches the parked scopes, with a timed wait it has to start.
  if (!queue_.empty() && !parked_.empty()) wake.waiters[2] = queue_.front();
}

// A caller is served at once from its scope's parked connection, or from an idle one when nobody is
// waiting; else it waits in line, and is handed a connection given back, takes an idle one or the
// connection of a scope parked too long as the first in line, or opens one while the pool has room.
Result<Conn> Db::GetConn(const Context& ctx) {
  std::shared_ptr<LeaseSlot> slot = OwnScopeOf(ctx);
  std::unique_lock lock(mu_);
  if (std::optional<Result<Conn>> served = ServeAtOnceLocked(ctx, slot)) return std::move(*served);
  lock.unlock();
  const CancelRegistration registration = WakeWaitersOnCancel(ctx);
  lock.lock();
  Wakeups wake;
  NORVA_TRY(std::unique_ptr<Connection> conn, WaitInLine(ctx, lock, wake));
  if (!conn) return OpenNew(ctx, lock, wake, slot);
  Conn lent = LendLocked(std::move(conn), slot);
  lock.unlock();
  wake.Send();
  return lent;
}

std::shared_ptr<Db::LeaseSlot> Db::OwnScopeOf(const Context& ctx) const {
  const sqldb::HeldLease* held = ctx.Value<sqldb::HeldLease>();
  if (held == nullptr || held->slot == nullptr || held->slot->db != this || held->slot->owner != std::this_thread::get_id()) return nullptr;
  return held->slot;
}

Conn Db::LendLocked(std::unique_ptr<Connection> conn, const std::shared_ptr<LeaseSlot>& slot) {
  auto lease = std::make_shared<Conn::Lease>();
  lease->db = shared_from_this();
  lease->conn = std::move(conn);
  if (slot) {
    slot->lent = true;
    lease->slot = slot;
    lease->conn->BatchReads(true);  // the scope's reads share one read transaction
  }
  return Conn(std::move(lease));
}

Error Db::RefusalLocked(const Context& ctx) const {
  if (closed_) return Error::New("sql: database is closed");
  if (auto err = ctx.Err()) return *err;
  return Error(kErrCanceled);
}

std::optional<Result<Conn>> Db::ServeAtOnceLocked(const Context& ctx, std::shared_ptr<LeaseSlot>& slot) {
  if (slot) {
    if (slot->closed || slot->lent) {
      slot.reset();  // ended, or its connection is busy: an ordinary lease
    } else if (slot->conn) {
      if (closed_ || ctx.Err()) return Fail(RefusalLocked(ctx));
      std::erase(parked_, slot);
      return LendLocked(std::move(slot->conn), slot);
    }
  }
  if (closed_ || ctx.Err()) return Fail(RefusalLocked(ctx));
  if (queue_.empty() && !idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    ++handouts_;
    return LendLocked(std::move(conn), slot);
  }
  return std::nullopt;
}

CancelRegistration Db::WakeWaitersOnCancel(const Context& ctx) {
  return ctx.OnCancel([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard inner(self->mu_);
      self->SignalAllLocked();
    }
  });
}

Result<std::unique_ptr<Connection>> Db::WaitInLine(const Context& ctx, std::unique_lock<std::mutex>& lock,
                                                   Wakeups& wake) {
  auto waiter = std::make_shared<Waiter>();
  bool queued = false;
  for (;;) {
    if (waiter->handed.load(std::memory_order_acquire)) {
      // Handed over, and so already out of the line.
      std::unique_ptr<Connection> conn = std::move(waiter->conn);
      if (closed_ || ctx.Err()) {
        const Error refusal = RefusalLocked(ctx);
        std::unique_ptr<Connection> closing = ReturnLocked(std::move(conn), false, wake);
        lock.unlock();
        wake.Send();
        return Fail(refusal);
      }
      return conn;
    }
    if (closed_ || ctx.Err()) {
      if (queued) LeaveLineLocked(waiter, wake);
      const Error refusal = RefusalLocked(ctx);
      lock.unlock();
      wake.Send();
      return Fail(refusal);
    }
    const bool first = !queued ? queue_.empty() : queue_.front() == waiter;
    if (first) {
      if (std::optional<std::unique_ptr<Connection>> taken = TakeAsFirstLocked()) {
        if (queued) LeaveLineLocked(waiter, wake);
        return std::move(*taken);
      }
    }
    if (!queued) {
      queue_.push_back(waiter);
      queued = true;
    }
    const std::ptrdiff_t position = std::find(queue_.begin(), queue_.end(), waiter) - queue_.begin();
    const std::optional<TimePoint> until = WaitLimitLocked(ctx, position);
    lock.unlock();
    wake.Send();
    if (position < sqldb::kAwakeWaiters) SpinForHandOver(*waiter, until);
    SleepUntilSignalled(*waiter, until);
    lock.lock();
  }
}

std::optional<std::unique_ptr<Connection>> Db::TakeAsFirstLocked() {
  if (!idle_.empty()) {
    auto conn = std::move(idle_.back());
    idle_.pop_back();
    ++handouts_;
    return conn;
  }
  if (max_open_ == 0 || open_ < max_open_) return std::unique_ptr<Connection>();  // opens one of its own
  if (auto reclaimed = ReclaimParkedLocked(std::chrono::steady_clock::now())) {
    ++handouts_;
    return reclaimed;
  }
  return std::nullopt;
}

void Db::LeaveLineLocked(const std::shared_ptr<Waiter>& waiter, Wakeups& wake) {
  const auto at = std::find(queue_.begin(), queue_.end(), waiter);
  const bool was_awake = at - queue_.begin() < sqldb::kAwakeWaiters;
  queue_.erase(at);
  if (was_awake) WakeAwakeZoneLocked(wake);
}

std::optional<Db::TimePoint> Db::WaitLimitLocked(const Context& ctx, std::ptrdiff_t position) const {
  std::optional<TimePoint> until = ctx.Deadline();
  if (position == 0 && !parked_.empty()) {
    // The first in line watches the parked scopes: one idle past the limit is taken from it.
    auto oldest = parked_.front()->parked_at;
    for (const auto& parked : parked_) oldest = std::min(oldest, parked->parked_at);
    if (!until || oldest + kParkedLeaseLimit < *until) until = oldest + kParkedLeaseLimit;
  }
  return until;
}

void Db::SpinForHandOver(Waiter& waiter, std::optional<TimePoint> until) {
  // Keeps running, giving up its core now and then to anything else ready to run.
  auto spin_until = std::chrono::steady_clock::now() + sqldb::kSpinFor;
  if (until && *until < spin_until) spin_until = *until;
  auto next_yield = std::chrono::steady_clock::now() + sqldb::kSpinYieldEvery;
  for (unsigned i = 1; !waiter.handed.load(std::memory_order_acquire); ++i) {
    CpuPause();
    if (i % 64 != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now >= spin_until) break;
    if (now >= next_yield) {
      std::this_thread::yield();
      next_yield = now + sqldb::kSpinYieldEvery;
    }
  }
}

void Db::SleepUntilSignalled(Waiter& waiter, std::optional<TimePoint> until) {
  if (waiter.handed.load(std::memory_order_acquire)) return;
  std::unique_lock waiter_lock(waiter.mu);
  auto signalled = [&] { return waiter.signalled; };
  if (until) {
    waiter.cv.wait_until(waiter_lock, *until, signalled);
  } else {
    waiter.cv.wait(waiter_lock, signalled);
  }
  waiter.signalled = false;
}

Result<Conn> Db::OpenNew(const Context& ctx, std::unique_lock<std::mutex>& lock, Wakeups& wake,
                         const std::shared_ptr<LeaseSlot>& slot) {
  ++open_;
  ++opened_total_;
  ++handouts_;
  ConnInitializer init = init_;
  lock.unlock();
  wake.Send();

  auto opened = postgres_ ? Connection::OpenPostgres(dsn_) : Connection::Open(dsn_);
  if (!opened) {
    lock.lock();
    --open_;
    if (!queue_.empty()) wake.waiters[0] = queue_.front();  // may open one in turn
    lock.unlock();
    wake.Send();
    return Fail(opened.error());
  }
  lock.lock();
  Conn opened_conn = LendLocked(std::move(*opened), slot);
  lock.unlock();
  if (init) {
    if (auto status = init(ctx, opened_conn); !status) {
      opened_conn.MarkBad();
      return Fail(status.error());
    }
  }
  return opened_conn;
}

std::unique_ptr<Connection> Db::ReturnLocked(std::unique_ptr<Connection> conn, bool bad, Wakeups& wake) {
  conn->BatchReads(false);  // a connection from a scope commits its read transaction first
  if (bad || closed_ || (max_open_ > 0 && open_ > max_open_)) {
    --open_;
    if (!queue_.empty()) wake.waiters[0] = queue_.front();  // may open one in its place
    return conn;  // closed by the caller once the lock is released
  }
  if (queue_.empty()) {
    idle_.push_back(std::move(conn));
    return nullptr;
  }
  std::shared_ptr<Waiter> first = std::move(queue_.front());
  queue_.pop_front();
  first->conn = std::move(conn);
  first->handed.store(true, std::memory_order_release);
  ++handouts_;
  wake.waiters[0] = std::move(first);
  WakeAwakeZoneLocked(wake);
  return nullptr;
}

// The waiters are woken, and a connection being closed is closed, after the lock is released.
void Db::Return(std::unique_ptr<Connection> conn, bool bad) {
  Wakeups wake;
  std::unique_lock lock(mu_);
  std::unique_ptr<Connection> closing = ReturnLocked(std::move(conn), bad, wake);
  lock.unlock();
  wake.Send();
}

void Db::Park(const std::shared_ptr<LeaseSlot>& slot, std::unique_ptr<Connection> conn, bool bad) {
  Wakeups wake;
  std::unique_lock lock(mu_);
  slot->lent = false;
  if (bad || closed_ || slot->closed || (max_open_ > 0 && open_ > max_open_)) {
    std::unique_ptr<Connection> closing = ReturnLocked(std::move(conn), bad, wake);
    lock.unlock();
    wake.Send();
    return;
  }
  slot->conn = std::move(conn);
  slot->parked_at = std::chrono::steady_clock::now();
  parked_.push_back(slot);
  // The first waiter may sleep without a time limit: it starts watching the parked scope.
  if (!queue_.empty()) wake.waiters[0] = queue_.front();
  lock.unlock();
  wake.Send();
}

void Db::EndLease(LeaseSlot& slot) {
  std::unique_lock lock(mu_);
  slot.closed = true;
  if (!slot.conn) return;
  std::erase_if(parked_, [&](const std::shared_ptr<LeaseSlot>& parked) { return parked.get() == &slot; });
  // The scope's read transaction ends without the pool's lock held.
  std::unique_ptr<Connection> conn = std::move(slot.conn);
  lock.unlock();
  conn->BatchReads(false);
  Wakeups wake;
  lock.lock();
  std::unique_ptr<Connection> closing = ReturnLocked(std::move(conn), false, wake);
  lock.unlock();
  wake.Send();
}

LeaseScope::LeaseScope(const Context& ctx, std::shared_ptr<Db> db) : db_(std::move(db)), ctx_(ctx) {
  if (const sqldb::HeldLease* held = ctx.Value<sqldb::HeldLease>();
      held != nullptr && held->slot != nullptr && held->slot->db == db_.get() &&
                                                      held->slot->owner == std::this_thread::get_id()) {
    std::lock_guard lock(db_->mu_);
    if (!held->slot->closed) return;  // joins the open scope
  }
  slot_ = std::make_shared<Db::LeaseSlot>();
  slot_->db = db_.get();
  slot_->owner = std::this_thread::get_id();
  ctx_ = ctx.WithValue(sqldb::HeldLease{slot_});
}

LeaseScope::~LeaseScope() { End(); }

Context WithoutLeaseScope(const Context& ctx) { return ctx.WithValue(sqldb::HeldLease{}); }

void LeaseScope::End() {
  if (!slot_) return;
  db_->EndLease(*slot_);
  slot_.reset();  // the context's copy stays, marked closed
}

Result<ExecResult> Db::ExecContext(const Context& ctx, std::string_view sql, const Args& args) {
  NORVA_TRY(Conn conn, GetConn(ctx));
  return conn.ExecContext(ctx, sql, args);
}

Result<Rows> Db::QueryContext(const Context& ctx, std::string_view sql, const Args& args) {
  NORVA_TRY(Conn conn, GetConn(ctx));
  auto lease = conn.lease_;
  return lease->conn->Query(ctx, sql, args, std::static_pointer_cast<void>(lease));
}

Row Db::QueryRowContext(const Context& ctx, std::string_view sql, const Args& args) {
  auto rows = QueryContext(ctx, sql, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

Status Db::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  open_ -= static_cast<int>(idle_.size() + parked_.size());
  idle_.clear();
  for (auto& slot : parked_) slot->conn.reset();
  parked_.clear();
  SignalAllLocked();
  return Ok();
}

}  // namespace norva::sqldb
