/*
 * Samples queue depths and ages into telemetry gauges on a fixed schedule and reports its own
 * health. One function makes a single pass and returns the first error; the other repeats it until
 * the context ends, turning each result into a worker state and, on failure, a warning. The
 * runtime pointer may be null: the reads still run, but no gauge or state is set.
 */
#include "backend/edgeruntime/telemetry_collector.h"

#include <cstdint>
#include <string_view>

#include "backend/edgeruntime/worker_group.h"
#include "backend/platform/logging/logging.h"
#include "common/platform/base/time.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

namespace telemetry_collector {

constexpr std::string_view kCollectorComponent = "telemetry-collector";

constexpr std::string_view kPrintQueueSQL = "SELECT count(*) FROM print_jobs WHERE status IN ('pending', 'processing')";

bool IsContextEnd(const Error& err) { return Is(err, kErrCanceled) || Is(err, kErrDeadlineExceeded); }

}  // namespace telemetry_collector

Status collectEdgeTelemetry(const Context& ctx, sqldb::Db& db, const syncStatusReader& sync_status,
                            const outboxAgeReader& outbox_age, telemetry::Runtime* runtime) {
  // Both outbox values are read before either is published, so a failed age read leaves the depth
  // gauge unchanged too.
  NORVA_TRY(exchange::SyncStatus status, sync_status(ctx));
  NORVA_TRY(double age_seconds, outbox_age(ctx));
  if (runtime != nullptr) {
    // Seconds become whole nanoseconds: 12.5 is passed on as 12500000000.
    runtime->SetOutbox(status.Pending + status.Processing,
                       Duration(static_cast<std::int64_t>(age_seconds * 1e9)));
  }

  std::int64_t print_depth = 0;
  NORVA_TRY_VOID(db.QueryRowContext(ctx, telemetry_collector::kPrintQueueSQL).Scan(print_depth));
  if (runtime != nullptr) runtime->SetPrintQueue(print_depth);
  return Ok();
}

void runEdgeTelemetryCollector(const Context& ctx, std::shared_ptr<sqldb::Db> db, syncStatusReader sync_status,
                               outboxAgeReader outbox_age, telemetry::Runtime* runtime,
                               std::chrono::nanoseconds interval) {
  auto set_state = [runtime](std::string_view state) {
    // Uses the background context because the last state is set after the task's own context has
    // ended.
    if (runtime != nullptr) runtime->SetWorkerState(Context::Background(), telemetry_collector::kCollectorComponent, state);
  };
  if (interval.count() <= 0) interval = kDefaultTelemetryCollectorInterval;
  set_state(kComponentStarting);

  using Clock = std::chrono::steady_clock;
  // A configured interval of centuries holds at the clock's end rather than wrapping into the past.
  Clock::time_point next_tick = AddSaturating(Clock::now(), interval);
  for (;;) {
    if (Status pass = collectEdgeTelemetry(ctx, *db, sync_status, outbox_age, runtime); pass) {
      set_state(kComponentHealthy);
    } else if (!(ctx.Done() && telemetry_collector::IsContextEnd(pass.error()))) {
      set_state(kComponentDegraded);
      logging::Default()->Warn(Context::Background(), "edge telemetry collector failed",
                               {{"operation", "telemetry.collect"}, {"action", "read_aggregate_metrics"},
                                {"result", "failed"}, {"error_code", "TELEMETRY_COLLECT_FAILED"},
                                {"internal_error", pass.error().message()}});
    }
    // The next tick; ticks missed during a long pass are not made up.
    const Clock::time_point now = Clock::now();
    // With a 15 s interval and a first pass of 40 s, the tick at 15 is already past, so there is
    // no wait. The tick then advances to 45, a pass runs at once, and the schedule continues from
    // 45.
    if (next_tick > now && ctx.WaitFor(next_tick - now)) break;
    // Catches a context that ended during a long pass, when the wait above was skipped.
    if (ctx.Done()) break;
    while (next_tick <= Clock::now()) next_tick = AddSaturating(next_tick, interval);
  }
  set_state(kComponentStopping);
}

}  // namespace norva::edgeruntime
