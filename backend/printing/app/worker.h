#pragma once
// The print worker: the background task that empties the print queue, one step at a time. A step
// claims one due target, renders and sends it and records the outcome, all within the step's time
// limit (the outcome itself on a short deadline of its own); before each step, claims left in
// "processing" longer than a step can take are given back as failed attempts. After a step that
// handled a target the next one starts at once, so the queue drains as fast as the printers take it;
// the worker waits its poll interval only after a step that found nothing due (or failed), and a
// newly committed job ends that wait early.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/logging/logging.h"
#include "backend/printing/app/service.h"
#include "common/platform/base/context.h"
#include "common/platform/base/error.h"
#include "common/platform/base/notifier.h"
#include "common/platform/base/result.h"

namespace norva::printing::app {

// The worker's name in the worker group and in its health gauge.
inline constexpr std::string_view kPrintWorkerComponent = "print-worker";
inline constexpr std::chrono::seconds kDefaultPrintPollInterval{2};
inline constexpr std::chrono::seconds kDefaultPrintSendTimeout{10};

struct WorkerConfig {
  std::string WorkerID;                           // blank: "pos-print-worker-<Unix nanoseconds>"
  std::chrono::nanoseconds PollInterval{};        // not positive: 2 s
  std::chrono::nanoseconds SendTimeout{};         // the step limit; not positive: 10 s
  std::function<void(const std::optional<Error>&)> OnIterationResult;  // after every step; may be empty
  // Notified when a job is queued: ends an idle wait early. Null: the worker only polls.
  std::shared_ptr<const Notifier> Wake;
};

class Worker {
 public:
  // Use NewWorker.
  Worker(std::shared_ptr<PrintJobProcessor> service, WorkerConfig config, std::shared_ptr<logging::Logger> logger);

  // Steps at once, then again at once after each step that handled a target, else after the poll
  // interval or a wake-up, until the context ends.
  void Run(const Context& ctx);
  // One step under the step limit: the reclaim of stale claims, then one claim and its outcome.
  Status RunOnce(const Context& ctx);

  const WorkerConfig& config() const { return config_; }

 private:
  // RunOnce with whether a target was handled.
  Result<bool> step(const Context& ctx);

  std::shared_ptr<PrintJobProcessor> service_;
  WorkerConfig config_;
  std::shared_ptr<logging::Logger> logger_;
};

// The defaults applied; a worker id that is not blank is used as it is. logger null: the default one.
std::shared_ptr<Worker> NewWorker(std::shared_ptr<PrintJobProcessor> service, WorkerConfig config,
                                  std::shared_ptr<logging::Logger> logger = nullptr);

}  // namespace norva::printing::app
