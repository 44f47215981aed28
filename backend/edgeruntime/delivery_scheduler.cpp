/*
 * Drives the periodic delivery work on the calling thread. The loop waits for its next deadline on
 * a monotonic clock, runs one pass and turns the pass's boolean into the component state. Within a
 * pass, each step's optional error goes through one helper that logs it and says whether the step
 * counts as done.
 */
#include "backend/edgeruntime/delivery_scheduler.h"

#include "backend/edgeruntime/worker_group.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/time.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

namespace delivery_scheduler {

// Logs a failed step (a cancellation is no failure); true when the step did not fail.
bool stepDone(const std::optional<Error>& err, std::string_view action, std::string_view code,
              std::string_view message) {
  // Cancellation counts as done, so a shutdown in the middle of a pass neither logs a warning nor
  // marks the component degraded.
  if (!err || Is(*err, kErrCanceled)) return true;
  logging::Default()->Warn(Context::Background(), message,
                           {{"operation", "edge.delivery"},
                            {"action", std::string(action)},
                            {"result", "failed"},
                            {"error_code", std::string(code)},
                            {"internal_error", err->message()}});
  return false;
}

}  // namespace delivery_scheduler

bool runDeliverySchedulerPass(const Context& ctx, delivery::app::Service& delivery) {
  using delivery_scheduler::stepDone;
  const delivery::app::ReleaseReport release = delivery.ReleaseDueFulfillments(ctx, kDeliveryReleaseBatch);
  bool healthy = stepDone(release.Err, "fulfillment.release_due", "EDGE_DELIVERY_RELEASE_FAILED",
                          "Norva.Edge.Backend delivery release failed");
  const Result<bool> requested = delivery.EnsureNumberBlocks(ctx);
  // The compound assignment evaluates its right side even when healthy is already false, so this
  // failure is logged too; a short-circuiting && would skip the call. The bool inside a successful
  // result is not used.
  healthy &= stepDone(requested ? std::nullopt : std::optional<Error>(requested.error()), "number_block.request",
                      "EDGE_DELIVERY_NUMBER_BLOCK_REQUEST_FAILED",
                      "Norva.Edge.Backend delivery number block request failed");
  const delivery::app::ExpiryReport expiry = delivery.ExpireDueIntakes(ctx, kDeliveryExpiryBatch);
  healthy &= stepDone(expiry.Err, "delivery_intake.expire_due", "EDGE_DELIVERY_EXPIRY_FAILED",
                      "Norva.Edge.Backend delivery intake expiry failed");
  return healthy;
}

void runDeliveryScheduler(const Context& ctx, telemetry::Runtime* runtime, std::chrono::nanoseconds interval,
                          delivery::app::Service& delivery) {
  // The catch-up loop below needs a positive step: with zero or less, the deadline would never
  // move past the present.
  if (interval.count() <= 0) interval = kDefaultDeliverySchedulerInterval;
  auto set_state = [runtime](std::string_view state) {
    if (runtime != nullptr) runtime->SetWorkerState(Context::Background(), kDeliverySchedulerComponent, state);
  };
  using Clock = std::chrono::steady_clock;
  // Deadlines keep to a grid counted from the start. With 30 s, a pass that begins at 30 and ends
  // at 100 has missed 60 and 90; one pass runs at once, at 100, and the deadline moves on to 120,
  // so missed ticks do not pile up.
  Clock::time_point next_tick = AddSaturating(Clock::now(), interval);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (next_tick > now && ctx.WaitFor(next_tick - now)) return;
    // Needed when a pass overran its next deadline: the wait above is then skipped, and an ended
    // context would otherwise start another pass.
    if (ctx.Done()) return;
    while (next_tick <= Clock::now()) next_tick = AddSaturating(next_tick, interval);
    set_state(runDeliverySchedulerPass(ctx, delivery) ? kComponentHealthy : kComponentDegraded);
  }
}

}  // namespace norva::edgeruntime
