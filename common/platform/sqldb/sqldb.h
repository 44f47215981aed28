#pragma once
// A thin layer over the SQLite C API and libpq: a database handle whose pool holds a bounded number of
// connections, dedicated connections, statements that take a Context, and typed row reads. All SQL is
// static text with '?' parameters ('$1', '$2', ... on PostgreSQL); values travel only as bound
// arguments.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

struct sqlite3;
struct sqlite3_stmt;
struct pg_conn;
struct pg_result;

namespace norva::sqldb {

// A one-row query that finds no row.
inline constexpr ErrorKind kErrNoRows{"sql: no rows in result set"};
// A statement on a connection, handle or transaction that is already closed or finished.
inline constexpr ErrorKind kErrConnDone{"sql: connection is already closed"};
inline constexpr ErrorKind kErrTxDone{"sql: transaction has already been committed or rolled back"};
// Marks a connection that must not be reused; the pool discards it.
inline constexpr ErrorKind kErrBadConn{"driver: bad connection"};

// The SQLite result codes of a failed statement, carried as the error's payload.
struct SqliteErrorInfo {
  int code = 0;           // primary result code (SQLITE_CONSTRAINT, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE, ...)
};

// The SQLSTATE of a failed PostgreSQL statement, carried as the error's payload.
struct PostgresErrorInfo {
  std::string sqlstate;  // five characters ("23505", "57014", ...); empty for a connection failure
};

// The driver name of the PostgreSQL driver; every other registered name opens SQLite connections.
inline constexpr std::string_view kPostgresDriver = "postgres";

using Blob = std::vector<std::uint8_t>;
struct Null {};

// One bound parameter.
class Arg {
 public:
  using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
  Arg() = default;
  Arg(Null) {}
  Arg(std::nullptr_t) {}
  Arg(bool v) : value_(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Arg(int v) : value_(static_cast<std::int64_t>(v)) {}
  Arg(long v) : value_(static_cast<std::int64_t>(v)) {}
  Arg(long long v) : value_(static_cast<std::int64_t>(v)) {}
  Arg(unsigned v) : value_(static_cast<std::int64_t>(v)) {}
  Arg(double v) : value_(v) {}
  Arg(const char* v) : value_(std::string(v)) {}
  Arg(std::string v) : value_(std::move(v)) {}
  Arg(std::string_view v) : value_(std::string(v)) {}
  Arg(Blob v) : value_(std::move(v)) {}
  // A text type of its own that reads as a std::string_view (pricing::Text).
  template <class T>
  requires(std::is_class_v<T> && !std::is_same_v<T, std::string> && !std::is_same_v<T, std::string_view> &&
           std::is_nothrow_convertible_v<const T&, std::string_view>)
  Arg(const T& v) : value_(std::string(std::string_view(v))) {}
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }
  const Value& value() const { return value_; }

 private:
  Value value_;
};
using Args = std::vector<Arg>;

struct ExecResult {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

class Connection;
class Statement;
class Db;

// Reads the current row's columns into typed destinations (see Rows::Scan).
class RowReader {
 public:
  explicit RowReader(sqlite3_stmt* stmt) : stmt_(stmt) {}
  // A row of a PostgreSQL result (text format).
  RowReader(pg_result* result, int row) : pg_(result), row_(row) {}
  int ColumnCount() const;
  bool IsNull(int col) const;
  std::string_view ColumnName(int col) const;

  Status Read(int col, std::int64_t& out) const;
  Status Read(int col, int& out) const;
  Status Read(int col, bool& out) const;
  Status Read(int col, double& out) const;
  Status Read(int col, std::string& out) const;
  Status Read(int col, Blob& out) const;
  template <class T>
  Status Read(int col, std::optional<T>& out) const {
    if (IsNull(col)) {
      out.reset();
      return Ok();
    }
    T value{};
    NORVA_TRY_VOID(Read(col, value));
    out = std::move(value);
    return Ok();
  }

 private:
  // The reads of a PostgreSQL row (postgres.cpp).
  Status PgRead(int col, std::int64_t& out) const;
  Status PgRead(int col, bool& out) const;
  Status PgRead(int col, double& out) const;
  Status PgRead(int col, std::string& out) const;
  Status PgRead(int col, Blob& out) const;
  sqlite3_stmt* stmt_ = nullptr;
  pg_result* pg_ = nullptr;
  int row_ = 0;
};

// A cursor over a query's rows. It keeps the connection it runs on until it is closed or destroyed;
// on a handle with a pool of one, close it before running the next statement.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false at the end or on an error (see Err).
  bool Next();
  // Reads the current row into the destinations, one per column in order.
  template <class... T>
  Status Scan(T&... out) {
    if (!on_row_) return Fail(Error::New("sql: Scan called without calling Next"));
    RowReader reader = Reader();
    if (reader.ColumnCount() != static_cast<int>(sizeof...(T))) {
      return Fail(Errorf("sql: expected {} destination arguments in Scan, not {}", reader.ColumnCount(), sizeof...(T)));
    }
    int col = 0;
    Status status = Ok();
    ((status ? (status = reader.Read(col++, out), 0) : 0), ...);
    return status;
  }
  RowReader Reader() const { return pg_ != nullptr ? RowReader(pg_, pg_row_) : RowReader(stmt_); }
  std::vector<std::string> Columns() const;
  // The error that ended iteration, if any.
  Status Err() const;
  void Close();

 private:
  friend class Connection;
  Rows(Context ctx, Connection* conn, sqlite3_stmt* stmt, bool owned, std::shared_ptr<void> keep_alive);
  // The rows of a PostgreSQL result, read in full when the query ran.
  Rows(pg_result* result, std::shared_ptr<void> keep_alive);
  Context ctx_;
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  pg_result* pg_ = nullptr;
  int pg_row_ = -1;
  bool owned_stmt_ = false;
  bool on_row_ = false;
  bool done_ = false;
  std::optional<Error> err_;
  std::shared_ptr<void> keep_alive_;  // the connection lease when the rows came from the handle
};

// The result of a one-row query: its error shows when it is scanned.
class Row {
 public:
  explicit Row(Error err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  template <class... T>
  Status Scan(T&... out) {
    if (err_) return Fail(*err_);
    if (!rows_->Next()) {
      NORVA_TRY_VOID(rows_->Err());
      return Fail(kErrNoRows);
    }
    Status s = rows_->Scan(out...);
    rows_->Close();
    return s;
  }
  Status Err() const { return err_ ? Status(Fail(*err_)) : Ok(); }

 private:
  std::optional<Error> err_;
  std::optional<Rows> rows_;
};

// What a statement runs on: a transaction, a dedicated connection or the database handle.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Result<Rows> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
  virtual Row QueryRowContext(const Context& ctx, std::string_view sql, const Args& args = {}) = 0;
};

// One open connection: SQLite with its prepared-statement cache, or a PostgreSQL session. Used by one
// thread at a time.
class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A SQLite connection.
  static Result<std::unique_ptr<Connection>> Open(const std::string& dsn);
  // A PostgreSQL session from a libpq connection text.
  static Result<std::unique_ptr<Connection>> OpenPostgres(const std::string& dsn);

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args);
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Args& args, std::shared_ptr<void> keep_alive);
  // The SQLite handle; null on a PostgreSQL connection.
  sqlite3* raw() const { return db_; }
  // The libpq session; null on a SQLite connection.
  pg_conn* postgres() const { return pg_; }
  std::uint64_t id() const { return id_; }
  // The connection must not be handed out again: a SQLite I/O failure, or a PostgreSQL session that
  // is gone.
  bool Broken() const;

  // While on: consecutive plain reads (SELECT, WITH or VALUES statements that change nothing) run in
  // one read transaction the connection opens at the first of them and commits before any other
  // statement (a write, a BEGIN, a PRAGMA, ...). Turning it off commits that read transaction.
  void BatchReads(bool on);

 private:
  friend class Rows;
  friend class Db;
  // Opens or ends the batch's read transaction for the prepared statement about to run.
  Status PrepareBatch(sqlite3_stmt* stmt);
  Status EndReadBatch();
  explicit Connection(sqlite3* db, std::uint64_t id) : db_(db), id_(id) {}
  explicit Connection(pg_conn* pg, std::uint64_t id) : db_(nullptr), pg_(pg), id_(id) {}
  // The PostgreSQL statement, run to its end with the context's cancellation watched; the result of
  // a query, or null for a statement whose rows are not kept.
  Result<pg_result*> RunPostgres(const Context& ctx, std::string_view sql, const Args& args, bool keep_rows,
                                 ExecResult* exec);
  // The first statement of the text; tail is set when more statements follow it.
  Result<sqlite3_stmt*> Prepare(std::string_view sql, bool* owned, const char** tail);
  void Release(sqlite3_stmt* stmt, bool owned);
  Error LastError(int rc) const;
  // Runs one step with the context's cancellation watched by the progress handler.
  int Step(const Context& ctx, sqlite3_stmt* stmt);

  sqlite3* db_;
  pg_conn* pg_ = nullptr;
  std::uint64_t id_;
  bool batch_reads_ = false;
  bool read_batch_open_ = false;  // the connection's own read transaction is open
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };
  std::vector<CachedStatement> cache_;
};

// A connection taken from the handle's pool for the caller alone. It goes back to the pool when it is
// closed or destroyed, or is discarded when marked bad.
class Conn : public Runner {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Row QueryRowContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;

  // The driver-level connection, for the online backup.
  Connection* Driver() const;
  // The pool will close this connection instead of handing it out again.
  void MarkBad();
  // Gives the connection back (or discards it when bad).
  Status Close();
  bool valid() const { return static_cast<bool>(lease_); }
  // Lets the callers waiting for the pool run their statements in the middle of long work done in
  // steps: when the handle holds a single connection and others wait for it, gives it back and takes
  // it again behind them, however long that takes (their leases are bounded by their own work).
  // Nothing when nobody waits, for a connection of a lease scope, or while a cursor of this lease is
  // open. Afterwards this Conn may hold another connection, if the pool discarded its own meanwhile.
  // An error (the handle closed) leaves it holding none.
  Status Yield();

 private:
  friend class Db;
  struct Lease;
  explicit Conn(std::shared_ptr<Lease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<Lease> lease_;
};

class LeaseScope;

// Called on every connection the pool opens from the moment it is set, so that a replacement
// connection carries the same settings as the first; a failure discards that connection.
using ConnInitializer = std::function<Status(const Context&, Conn&)>;

// A database handle: a pool of connections opened lazily from one connection text.
class Db : public Runner, public std::enable_shared_from_this<Db> {
 public:
  // Opens a handle with a registered driver ("sqlite" and "postgres" are built in; every other name
  // opens SQLite connections). No connection is opened yet.
  static Result<std::shared_ptr<Db>> Open(std::string_view driver_name, std::string dsn);
  ~Db() override;

  // At most n connections open at once; 0 means no limit.
  void SetMaxOpenConns(int n);
  void SetConnInitializer(ConnInitializer init);

  // A dedicated connection, waiting as long as the context allows for a free one.
  Result<Conn> GetConn(const Context& ctx);

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;
  Row QueryRowContext(const Context& ctx, std::string_view sql, const Args& args = {}) override;

  // Closes idle connections and refuses further use; connections in use close when given back.
  Status Close();

  const std::string& dsn() const { return dsn_; }
  // The handle opens PostgreSQL sessions (the driver "postgres").
  bool postgres() const { return postgres_; }
  // How many connections this handle has opened in its life (for diagnostics and tests).
  std::uint64_t OpenedConnections() const;
  // How many times the pool has handed a connection out; a lease counts once however many statements
  // it runs (for diagnostics and tests).
  std::uint64_t Handouts() const;
  // How many callers are waiting in line for a connection now (for diagnostics and tests).
  std::size_t Waiting() const;

  // A connection parked in a lease scope whose owner has run no statement for this long goes to a
  // caller waiting for the pool; the scope's next statement waits for the pool like any other.
  static constexpr std::chrono::microseconds kParkedLeaseLimit{1000};

  // The state of one lease scope (defined in sqldb.cpp).
  struct LeaseSlot;

 private:
  friend class Conn;
  friend class LeaseScope;
  struct Waiter;
  using TimePoint = std::chrono::steady_clock::time_point;
  Db(std::string dsn, bool postgres) : dsn_(std::move(dsn)), postgres_(postgres) {}
  void Return(std::unique_ptr<Connection> conn, bool bad);
  // Waiters to wake once the pool's lock is released.
  struct Wakeups {
    std::shared_ptr<Waiter> waiters[3];
    void Send();
  };

  // The steps of GetConn, in the order it takes them.
  // The lease scope of the context that this thread opened on this handle, or null.
  std::shared_ptr<LeaseSlot> OwnScopeOf(const Context& ctx) const;
  // With the pool's lock held: the scope's parked connection, or an idle one when nobody waits, or
  // the refusal of a closed handle or an ended context; nothing when the caller has to wait in line.
  // A scope that has ended, or whose connection is busy, is dropped (slot reset): the caller then
  // leases as without one.
  std::optional<Result<Conn>> ServeAtOnceLocked(const Context& ctx, std::shared_ptr<LeaseSlot>& slot);
  // Wakes every waiter when the caller's context is cancelled, so that it leaves the line; a deadline
  // bounds each wait directly.
  CancelRegistration WakeWaitersOnCancel(const Context& ctx);
  // With the pool's lock held: waits in line until the caller is served, releasing the lock while it
  // waits. Returns with the lock held: the connection taken or handed over, or null when the caller
  // may open one of its own. Refused (the handle closed or the context ended), it returns with the lock
  // released and the wakeups sent.
  Result<std::unique_ptr<Connection>> WaitInLine(const Context& ctx, std::unique_lock<std::mutex>& lock, Wakeups& wake);
  // With the pool's lock held, for the first in line: an idle connection, room to open one (null), or
  // the connection of a scope parked past the limit; nothing when none is to be had now.
  std::optional<std::unique_ptr<Connection>> TakeAsFirstLocked();
  // With the pool's lock held: leaves the line; the next waiter may have to start running.
  void LeaveLineLocked(const std::shared_ptr<Waiter>& waiter, Wakeups& wake);
  // With the pool's lock held: when the waiter at this place in line has to look again even if nobody
  // wakes it (its context's deadline, or the end of a parked scope's limit for the first in line).
  std::optional<TimePoint> WaitLimitLocked(const Context& ctx, std::ptrdiff_t position) const;
  // With the pool's lock held: why a caller is refused (the handle closed, else its context's end).
  Error RefusalLocked(const Context& ctx) const;
  // Keeps running until a connection is handed over, a short while at most (or until the limit).
  static void SpinForHandOver(Waiter& waiter, std::optional<TimePoint> until);
  // Sleeps until the waiter is signalled or the limit passes, unless already handed a connection.
  static void SleepUntilSignalled(Waiter& waiter, std::optional<TimePoint> until);
  // With the pool's lock held: opens a connection counted in the pool (the lock released meanwhile)
  // and runs the initializer on it, the lock released.
  Result<Conn> OpenNew(const Context& ctx, std::unique_lock<std::mutex>& lock, Wakeups& wake,
                       const std::shared_ptr<LeaseSlot>& slot);
  // With the pool's lock held: the connection as the caller's lease, in the scope when there is one.
  Conn LendLocked(std::unique_ptr<Connection> conn, const std::shared_ptr<LeaseSlot>& slot);
  // With the pool's lock held: to the first waiter, to the idle list, or given back to be closed
  // once the lock is released.
  [[nodiscard]] std::unique_ptr<Connection> ReturnLocked(std::unique_ptr<Connection> conn, bool bad, Wakeups& wake);
  // With the pool's lock held: the waiter that has just come among those first in line that keep
  // running, and the first in line when scopes are parked.
  void WakeAwakeZoneLocked(Wakeups& wake);
  // A connection given back by a lease of a scope: parked in the scope while it is open.
  void Park(const std::shared_ptr<LeaseSlot>& slot, std::unique_ptr<Connection> conn, bool bad);
  // With the pool's lock held: the connection of a parked scope idle past the limit, or null.
  std::unique_ptr<Connection> ReclaimParkedLocked(TimePoint now);
  void EndLease(LeaseSlot& slot);
  // Wakes one waiter (with the pool's lock held); every waiter.
  static void Signal(Waiter& waiter);
  void SignalAllLocked();

  std::string dsn_;
  bool postgres_ = false;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::vector<std::shared_ptr<LeaseSlot>> parked_;  // scopes holding an idle connection
  std::deque<std::shared_ptr<Waiter>> queue_;  // callers waiting for the pool, in order of arrival
  int open_ = 0;
  int max_open_ = 0;
  bool closed_ = false;
  std::uint64_t opened_total_ = 0;
  std::uint64_t handouts_ = 0;
  ConnInitializer init_;
};

// One connection lease shared by the statements of a request or a service call. The scope's context
// carries it: every statement run on the handle with that context (or a child of it) on the thread
// that opened the scope, a transaction the manager begins included, runs on the one connection taken
// at the scope's first statement. Between statements the connection stays parked in the scope, and
// goes back to the pool when the scope ends or when a waiter finds it parked longer than
// Db::kParkedLeaseLimit. Other threads, and statements while the scope's connection is already in
// use (an open cursor, a running transaction), take the pool's connection as without a scope. A scope
// opened on a context that already carries an open scope of the same handle on this thread joins it.
class LeaseScope {
 public:
  LeaseScope(const Context& ctx, std::shared_ptr<Db> db);
  ~LeaseScope();
  LeaseScope(const LeaseScope&) = delete;
  LeaseScope& operator=(const LeaseScope&) = delete;

  const Context& Ctx() const { return ctx_; }
  // Ends the scope now, as its end would: a parked connection goes back to the pool, and statements
  // on Ctx() from now on take the pool's connection as without a scope. Nothing for a scope that
  // joined an open one.
  void End();

 private:
  std::shared_ptr<Db> db_;
  std::shared_ptr<Db::LeaseSlot> slot_;  // null when this scope joined an open one, or ended
  Context ctx_;
};

// The context with no lease scope of any handle: its statements take the pool's connection as
// without a scope (for long work done in steps that hands its connection over between them).
Context WithoutLeaseScope(const Context& ctx);

// Whether the library speaks the named driver ("sqlite" or the PostgreSQL driver); the opener makes
// connections from a connection text.
bool DriverRegistered(std::string_view name);

}  // namespace norva::sqldb
