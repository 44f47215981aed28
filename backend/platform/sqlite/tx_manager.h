#pragma once
// TxManager runs work in one immediate transaction on a dedicated connection, or inside the
// transaction the context already carries; a Savepoint marks a point of that transaction that work
// can be rolled back to while the transaction goes on.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "backend/platform/tx/tx.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::sqlite {

// Told how long each transaction that a manager began took.
class TransactionObserver {
 public:
  virtual ~TransactionObserver() = default;
  virtual void ObserveDBTransaction(const Context& ctx, std::string_view db_system, std::chrono::nanoseconds elapsed) = 0;
};

class TxManager final : public tx::Manager {
 public:
  TxManager(std::shared_ptr<sqldb::Db> db, TransactionObserver* observer = nullptr)
      : db_(std::move(db)), observer_(observer) {}

  using tx::Manager::WithinTx;
  Status WithinTx(const Context& ctx, const tx::Work& work) override;

  // Bounds of the statements that must finish even for a cancelled caller.
  static constexpr std::chrono::seconds kBeginTimeout{5};
  static constexpr std::chrono::seconds kRollbackTimeout{5};

  // A savepoint of the transaction the context carries. Open sets it ("SAVEPOINT name"); Release
  // keeps what ran since ("RELEASE name") and RollBack undoes it ("ROLLBACK TO name", then "RELEASE
  // name"); either way the transaction goes on, and a closed savepoint refuses a second close with
  // sqldb::kErrTxDone. One still open when it goes out of scope is rolled back. Savepoints nest: an
  // inner one is closed before the one around it. The name is the caller's static text, an SQL
  // identifier (letters, digits and "_", not starting with a digit), never input.
  class Savepoint {
   public:
    // Refused without a transaction in the context and for a name that is not an identifier; a
    // failed SAVEPOINT statement is returned.
    static Result<Savepoint> Open(const Context& ctx, std::string_view name);

    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();

    Status Release();
    Status RollBack();

   private:
    Savepoint(Context ctx, sqldb::Runner* runner, std::string_view name)
        : ctx_(std::move(ctx)), runner_(runner), name_(name) {}

    Context ctx_;
    sqldb::Runner* runner_;  // null once closed
    std::string name_;
  };

 private:
  class ImmediateTx;
  Result<std::unique_ptr<ImmediateTx>> BeginImmediate(const Context& ctx);

  std::shared_ptr<sqldb::Db> db_;
  TransactionObserver* observer_;
};

}  // namespace norva::sqlite
