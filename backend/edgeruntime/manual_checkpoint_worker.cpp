/*
 * Runs reconciliation batches on a steady-clock schedule and turns each batch's outcome into the
 * component's health. The loop ends when the context does, either during a wait or at the check
 * after it.
 */
#include "backend/edgeruntime/manual_checkpoint_worker.h"

#include "backend/edgeruntime/worker_group.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/time.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

bool runManualCheckpointPass(const Context& ctx, delivery::app::ManualCurrentCheckpointReconciler& reconciler) {
  const delivery::app::CheckpointBatchReport report = reconciler.RunBatch(ctx, kManualCheckpointBatch);
  // Cancellation means the worker is being stopped, so it must not log a warning or mark the
  // component degraded.
  if (!report.Err || Is(*report.Err, kErrCanceled)) return true;
  logging::Default()->Warn(Context::Background(), "Norva.Edge.Backend manual checkpoint reconciliation failed",
                           {{"operation", "edge.delivery"},
                            {"action", "manual_current_checkpoint.reconcile"},
                            {"result", "failed"},
                            {"error_code", "EDGE_MANUAL_CHECKPOINT_FAILED"},
                            {"internal_error", report.Err->message()}});
  return false;
}

void runManualCheckpointWorker(const Context& ctx, telemetry::Runtime* runtime, std::chrono::nanoseconds interval,
                               delivery::app::ManualCurrentCheckpointReconciler& reconciler) {
  if (interval.count() <= 0) interval = kManualCheckpointInterval;
  auto set_state = [runtime](std::string_view state) {
    if (runtime != nullptr) runtime->SetWorkerState(Context::Background(), kManualCheckpointComponent, state);
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_tick = Clock::now();
  for (;;) {
    // Missed ticks are not made up one by one. With 5 s ticks, a batch that starts at 0 and ends
    // at 12 s finds the 5 s tick overdue, runs once without waiting, and the next tick becomes 15
    // s.
    const Clock::time_point now = Clock::now();
    if (next_tick > now && ctx.WaitFor(next_tick - now)) return;
    if (ctx.Done()) return;
    while (next_tick <= Clock::now()) next_tick = AddSaturating(next_tick, interval);
    set_state(runManualCheckpointPass(ctx, reconciler) ? kComponentHealthy : kComponentDegraded);
  }
}

}  // namespace norva::edgeruntime
