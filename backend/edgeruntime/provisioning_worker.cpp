/*
 * Calls the given maintenance pass on a fixed time grid until the context ends, turning each
 * result into a health state and each failure into a warning. The loop runs on the caller's thread
 * and returns only when the context is done.
 */
#include "backend/edgeruntime/provisioning_worker.h"

#include <string>

#include "backend/edgeruntime/worker_group.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/time.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

void runProvisioningWorker(const Context& ctx, telemetry::Runtime* runtime, std::chrono::nanoseconds interval,
                           const std::function<Status(const Context&)>& pass) {
  // Without this a zero interval would never move the tick forward, and the catch-up loop below
  // would not end.
  if (interval.count() <= 0) interval = kDefaultProvisioningPollInterval;
  auto set_state = [runtime](std::string_view state) {
    if (runtime != nullptr) runtime->SetWorkerState(Context::Background(), kProvisioningComponent, state);
  };
  using Clock = std::chrono::steady_clock;
  // A configured interval of centuries holds at the clock's end rather than wrapping into the past.
  Clock::time_point next_tick = AddSaturating(Clock::now(), interval);
  for (;;) {
    // Wait for the next tick; ticks missed during a long pass are not made up.
    const Clock::time_point now = Clock::now();
    // With a 3 s interval and a pass lasting 7 s, the overdue tick runs at once, and the one after
    // it falls at 9 s on the old grid.
    if (next_tick > now && ctx.WaitFor(next_tick - now)) return;
    // An overdue tick skips the wait above, so the end of the context is checked here as well.
    if (ctx.Done()) return;
    while (next_tick <= Clock::now()) next_tick = AddSaturating(next_tick, interval);

    if (Status done = pass(ctx); done) {
      set_state(kComponentHealthy);
    } else {
      set_state(kComponentDegraded);
      logging::Default()->Warn(Context::Background(), "Norva.Edge.Backend provisioning maintenance failed",
                               {{"operation", "terminal.provisioning"},
                                {"action", "maintain_cloud_registration"},
                                {"result", "failed"},
                                {"error_code", "EDGE_PROVISIONING_MAINTENANCE_FAILED"},
                                {"internal_error", done.error().message()}});
    }
  }
}

}  // namespace norva::edgeruntime
