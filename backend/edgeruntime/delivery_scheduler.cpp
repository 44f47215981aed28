#include "backend/edgeruntime/delivery_scheduler.h"

#include "backend/edgeruntime/worker_group.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/time.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

bool runDeliverySchedulerPass(const Context& ctx, delivery::app::Service& delivery) {
  const delivery::app::ReleaseReport release = delivery.ReleaseDueFulfillments(ctx, kDeliveryReleaseBatch);
  if (!release.Err || Is(*release.Err, kErrCanceled)) return true;
  logging::Default()->Warn(Context::Background(), "Norva.Edge.Backend delivery release failed",
                           {{"operation", "edge.delivery"},
                            {"action", "fulfillment.release_due"},
                            {"result", "failed"},
                            {"error_code", "EDGE_DELIVERY_RELEASE_FAILED"},
                            {"internal_error", release.Err->message()}});
  return false;
}

void runDeliveryScheduler(const Context& ctx, telemetry::Runtime* runtime, std::chrono::nanoseconds interval,
                          delivery::app::Service& delivery) {
  if (interval.count() <= 0) interval = kDefaultDeliverySchedulerInterval;
  auto set_state = [runtime](std::string_view state) {
    if (runtime != nullptr) runtime->SetWorkerState(Context::Background(), kDeliverySchedulerComponent, state);
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point next_tick = AddSaturating(Clock::now(), interval);
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (next_tick > now && ctx.WaitFor(next_tick - now)) return;
    if (ctx.Done()) return;
    while (next_tick <= Clock::now()) next_tick = AddSaturating(next_tick, interval);
    set_state(runDeliverySchedulerPass(ctx, delivery) ? kComponentHealthy : kComponentDegraded);
  }
}

}  // namespace norva::edgeruntime
