#pragma once
// The print worker: the background task that empties the print queue, one step at a time. A step
// claims one due target, renders and sends it and records the outcome, all within the step's time
// limit (the outcome itself on a short deadline of its own); before each step, claims left in
// "processing" longer than a step can take are given back as failed attempts.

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
};

class Worker {
 public:
  // Use NewWorker.
  Worker(std::shared_ptr<PrintJobProcessor> service, WorkerConfig config, std::shared_ptr<logging::Logger> logger);

  // Steps at once and then at every poll interval until the context ends.
  void Run(const Context& ctx);
  // One step under the step limit: the reclaim of stale claims, then one claim and its outcome.
  Status RunOnce(const Context& ctx);

  const WorkerConfig& config() const { return config_; }

 private:
  std::shared_ptr<PrintJobProcessor> service_;
  WorkerConfig config_;
  std::shared_ptr<logging::Logger> logger_;
};

// The defaults applied; a worker id that is not blank is used as it is. logger null: the default one.
std::shared_ptr<Worker> NewWorker(std::shared_ptr<PrintJobProcessor> service, WorkerConfig config,
                                  std::shared_ptr<logging::Logger> logger = nullptr);

}  // namespace norva::printing::app
