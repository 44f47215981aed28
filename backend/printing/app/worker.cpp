#include "backend/printing/app/worker.h"

#include "common/platform/base/strings.h"

namespace norva::printing::app {

namespace worker {

logging::LogFields Fields(std::string_view action, std::string_view result, std::string_view error_code = "") {
  logging::LogFields fields;
  fields.Operation = "print.worker";
  fields.Action = std::string(action);
  fields.Result = std::string(result);
  fields.ErrorCode = std::string(error_code);
  return fields;
}

std::int64_t Millis(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace worker

Worker::Worker(std::shared_ptr<PrintJobProcessor> service, WorkerConfig config, std::shared_ptr<logging::Logger> logger)
    : service_(std::move(service)), config_(std::move(config)), logger_(std::move(logger)) {
  if (TrimSpace(config_.WorkerID).empty()) {
    config_.WorkerID = "pos-print-worker-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 std::chrono::system_clock::now().time_since_epoch())
                                                                 .count());
  }
  if (config_.PollInterval.count() <= 0) config_.PollInterval = kDefaultPrintPollInterval;
  if (config_.SendTimeout.count() <= 0) config_.SendTimeout = kDefaultPrintSendTimeout;
}

std::shared_ptr<Worker> NewWorker(std::shared_ptr<PrintJobProcessor> service, WorkerConfig config,
                                  std::shared_ptr<logging::Logger> logger) {
  return std::make_shared<Worker>(std::move(service), std::move(config), std::move(logger));
}

Status Worker::RunOnce(const Context& ctx) {
  NORVA_TRY_VOID(step(ctx));
  return Ok();
}

Result<bool> Worker::step(const Context& ctx) {
  const logging::Logger* log = logger_.get();
  logging::Log(ctx, log, logging::kLevelTrace, "print worker step started", {{"worker_id", config_.WorkerID}},
               worker::Fields("worker.run_once", "attempt"));
  auto [step_ctx, cancel_step] = ctx.WithTimeout(config_.SendTimeout);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{cancel_step};
  // A claim outlives its step only when its worker stopped before recording the outcome (a crash, a
  // store that failed): older than a whole step with its outcome write, it is no one's any more.
  const Time stale_before = service_->Now() - config_.SendTimeout - kPrintOutcomeWriteLimit;
  NORVA_TRY_VOID(service_->ReclaimStalePrintJobTargets(step_ctx, stale_before));
  NORVA_TRY(bool processed, service_->ProcessNextPrintJob(step_ctx, config_.WorkerID));
  logging::Log(ctx, log, logging::kLevelDebug, "print worker step completed",
               {{"worker_id", config_.WorkerID}, {"processed", processed}}, worker::Fields("worker.run_once", "success"));
  return processed;
}

void Worker::Run(const Context& ctx) {
  const logging::Logger* log = logger_.get();
  logging::Log(ctx, log, logging::kLevelInfo, "print worker started",
               {{"worker_id", config_.WorkerID},
                {"poll_interval_ms", worker::Millis(config_.PollInterval)},
                {"send_timeout_ms", worker::Millis(config_.SendTimeout)}},
               worker::Fields("worker.start", "success"));
  for (;;) {
    if (ctx.Done()) {
      logging::Log(ctx, log, logging::kLevelInfo, "print worker stopped", {{"worker_id", config_.WorkerID}},
                   worker::Fields("worker.stop", "success"));
      return;
    }
    // Read before the step, so a job committed while the step runs ends the wait that follows it.
    const std::uint64_t seen = config_.Wake ? config_.Wake->Generation() : 0;
    Result<bool> processed = step(ctx);
    if (!processed) {
      if (config_.OnIterationResult) config_.OnIterationResult(processed.error());
      logging::Log(ctx, log, logging::kLevelWarn, "print worker step failed",
                   {{"worker_id", config_.WorkerID}, {"error", processed.error().message()}},
                   worker::Fields("worker.run_once", "failed", "PRINT_WORKER_STEP_FAILED"));
    } else if (config_.OnIterationResult) {
      config_.OnIterationResult(std::nullopt);
    }
    // A step that handled a target is followed by the next at once: another may be due already. A
    // step that found nothing, or failed, waits the poll interval (a queued job ends it early).
    if (processed && *processed) continue;
    if (config_.Wake) {
      config_.Wake->WaitFor(ctx, seen, config_.PollInterval);
    } else {
      ctx.WaitFor(config_.PollInterval);
    }
    if (ctx.Done()) return;
  }
}

}  // namespace norva::printing::app
