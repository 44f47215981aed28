#pragma once
// Times every transaction of a SQLite transaction manager in the telemetry runtime's
// "norva_pos_db_transaction_duration_seconds" histogram.

#include <memory>

#include "backend/platform/sqlite/tx_manager.h"

namespace norva::telemetry {
class Runtime;
}

namespace norva::edgeruntime {

class telemetryTxObserver final : public sqlite::TransactionObserver {
 public:
  explicit telemetryTxObserver(std::shared_ptr<telemetry::Runtime> runtime) : runtime_(std::move(runtime)) {}
  void ObserveDBTransaction(const Context& ctx, std::string_view db_system, std::chrono::nanoseconds elapsed) override;

 private:
  std::shared_ptr<telemetry::Runtime> runtime_;
};

}  // namespace norva::edgeruntime
