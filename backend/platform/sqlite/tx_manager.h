#pragma once
// TxManager runs work in one immediate transaction on a dedicated connection, or inside the
// transaction the context already carries.

#include <chrono>
#include <memory>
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

 private:
  class ImmediateTx;
  Result<std::unique_ptr<ImmediateTx>> BeginImmediate(const Context& ctx);

  std::shared_ptr<sqldb::Db> db_;
  TransactionObserver* observer_;
};

}  // namespace norva::sqlite
