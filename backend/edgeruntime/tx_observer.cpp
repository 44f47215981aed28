/*
 * Passes each measured transaction time on to the telemetry runtime; with a null runtime the
 * measurement is dropped without an error.
 */
#include "backend/edgeruntime/tx_observer.h"

#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

void telemetryTxObserver::ObserveDBTransaction(const Context& ctx, std::string_view db_system,
                                               std::chrono::nanoseconds elapsed) {
  if (runtime_) runtime_->ObserveDBTransaction(ctx, db_system, elapsed);
}

}  // namespace norva::edgeruntime
