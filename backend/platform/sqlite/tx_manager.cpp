#include "backend/platform/sqlite/tx_manager.h"

#include <algorithm>
#include <utility>

namespace norva::sqlite {

// One transaction begun by the manager. It owns the dedicated connection from BEGIN until COMMIT or
// ROLLBACK and runs every statement of the work.
class TxManager::ImmediateTx final : public sqldb::Runner {
 public:
  ImmediateTx(Context ctx, sqldb::Conn conn) : ctx_(std::move(ctx)), conn_(std::move(conn)) {}

  Result<sqldb::ExecResult> ExecContext(const Context& ctx, std::string_view sql, const sqldb::Args& args) override {
    if (closed_) return Fail(sqldb::kErrTxDone);
    return conn_.ExecContext(ctx, sql, args);
  }
  Result<sqldb::Rows> QueryContext(const Context& ctx, std::string_view sql, const sqldb::Args& args) override {
    if (closed_) return Fail(sqldb::kErrTxDone);
    return conn_.QueryContext(ctx, sql, args);
  }
  sqldb::Row QueryRowContext(const Context& ctx, std::string_view sql, const sqldb::Args& args) override {
    if (closed_) return sqldb::Row(Error(sqldb::kErrTxDone));
    return conn_.QueryRowContext(ctx, sql, args);
  }

  Result<sqldb::ExecResult> Begin(const Context& deadline_ctx) { return conn_.ExecContext(deadline_ctx, "BEGIN IMMEDIATE"); }

  Status Commit() {
    if (closed_) return Fail(sqldb::kErrTxDone);
    if (auto r = conn_.ExecContext(ctx_, "COMMIT"); !r) return Fail(r.error());  // stays open: the rollback follows
    closed_ = true;
    return conn_.Close();
  }

  Status Rollback() {
    if (closed_) return Fail(sqldb::kErrTxDone);
    closed_ = true;
    auto [rollback_ctx, cancel] = ctx_.WithoutCancel().WithTimeout(kRollbackTimeout);
    auto r = conn_.ExecContext(rollback_ctx, "ROLLBACK");
    cancel();
    if (!r) {
      // Never hand a connection with a half-finished transaction to another command.
      conn_.MarkBad();
      // The ROLLBACK's error is reported; the connection is discarded either way.
      (void)conn_.Close();
      return Fail(r.error());
    }
    return conn_.Close();
  }

  // Gives the connection back without touching it (BEGIN failed for a reason other than time).
  void Release() {
    closed_ = true;
    // BEGIN's error is what the caller gets; the untouched connection only goes back to the pool.
    (void)conn_.Close();
  }

 private:
  Context ctx_;
  sqldb::Conn conn_;
  bool closed_ = false;
};

Result<std::unique_ptr<TxManager::ImmediateTx>> TxManager::BeginImmediate(const Context& ctx) {
  NORVA_TRY(sqldb::Conn conn, db_->GetConn(ctx));
  if (auto err = ctx.Err()) {
    Status released = conn.Close();
    return Fail(released ? *err : Join(*err, released.error()));
  }
  auto tx = std::make_unique<ImmediateTx>(ctx, std::move(conn));
  auto [begin_ctx, cancel] = ctx.WithoutCancel().WithTimeout(kBeginTimeout);
  auto begun = tx->Begin(begin_ctx);
  bool begin_timed_out = begin_ctx.Done();
  cancel();
  if (!begun) {
    const Error& err = begun.error();
    if (begin_timed_out || Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded)) {
      Status rolled_back = tx->Rollback();
      return Fail(rolled_back ? err : Join(err, rolled_back.error()));
    }
    tx->Release();
    return Fail(err);
  }
  if (auto err = ctx.Err()) {
    Status rolled_back = tx->Rollback();
    return Fail(rolled_back ? *err : Join(*err, rolled_back.error()));
  }
  return tx;
}

Status TxManager::WithinTx(const Context& ctx, const tx::Work& work) {
  if (tx::RunnerFromContext(ctx) != nullptr) return work(ctx);

  const auto start = std::chrono::steady_clock::now();
  NORVA_TRY(std::unique_ptr<ImmediateTx> tx, BeginImmediate(ctx));

  std::optional<Error> result;
  tx::AfterCommitHooks after_commit;
  // The closing steps run on every way out, an exception from the work included.
  auto close = [&] {
    Status rolled_back = tx->Rollback();
    if (!rolled_back && !Is(rolled_back.error(), sqldb::kErrTxDone)) {
      result = result ? Join(*result, rolled_back.error()) : rolled_back.error();
    }
    if (observer_ != nullptr) {
      observer_->ObserveDBTransaction(ctx, "sqlite", std::chrono::steady_clock::now() - start);
    }
  };
  try {
    Context tx_ctx = tx::WithRunner(ctx, tx.get(), &after_commit);
    if (Status s = work(tx_ctx); !s) {
      result = s.error();
    } else if (Status committed = tx->Commit(); !committed) {
      result = committed.error();
    }
  } catch (...) {
    close();
    throw;
  }
  close();
  if (result) return Fail(*result);
  after_commit.RunAll();
  return Ok();
}

namespace tx_manager {

bool IsIdentifier(std::string_view name) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto word = [&](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c); };
  return !name.empty() && !digit(name.front()) && std::all_of(name.begin(), name.end(), word);
}

}  // namespace tx_manager

Result<TxManager::Savepoint> TxManager::Savepoint::Open(const Context& ctx, std::string_view name) {
  sqldb::Runner* runner = tx::RunnerFromContext(ctx);
  if (runner == nullptr) return Fail(Error::New("a savepoint needs the context's transaction"));
  if (!tx_manager::IsIdentifier(name)) return Fail(Error::New("a savepoint name is an SQL identifier"));
  NORVA_TRY_VOID(runner->ExecContext(ctx, "SAVEPOINT " + std::string(name)));
  return Savepoint(ctx, runner, name);
}

TxManager::Savepoint::Savepoint(Savepoint&& other) noexcept
    : ctx_(std::move(other.ctx_)), runner_(std::exchange(other.runner_, nullptr)), name_(std::move(other.name_)) {}

TxManager::Savepoint::~Savepoint() {
  // Left open by an early return or an exception: nothing of it stays; the error has nowhere to go,
  // and the transaction's own end reports a broken connection.
  if (runner_ != nullptr) (void)RollBack();
}

Status TxManager::Savepoint::Release() {
  if (runner_ == nullptr) return Fail(sqldb::kErrTxDone);
  sqldb::Runner* runner = std::exchange(runner_, nullptr);
  NORVA_TRY_VOID(runner->ExecContext(ctx_, "RELEASE " + name_));
  return Ok();
}

Status TxManager::Savepoint::RollBack() {
  if (runner_ == nullptr) return Fail(sqldb::kErrTxDone);
  sqldb::Runner* runner = std::exchange(runner_, nullptr);
  NORVA_TRY_VOID(runner->ExecContext(ctx_, "ROLLBACK TO " + name_));
  NORVA_TRY_VOID(runner->ExecContext(ctx_, "RELEASE " + name_));
  return Ok();
}

}  // namespace norva::sqlite
