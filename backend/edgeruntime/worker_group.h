#pragma once
// The one group every background task of the runtime runs in: it starts tasks, refuses new ones once
// shutdown has begun, and lets shutdown wait for all of them within a bound. Most tasks are named
// components whose health shows in the worker-health gauge: "starting" and "healthy" when they start,
// whatever the component writes while it runs, then "stopping" or "failed" when it ends.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/platform/base/context.h"

namespace norva::telemetry {
class Runtime;
}

namespace norva::edgeruntime {

// Component states, as written to the worker-health gauge.
inline constexpr std::string_view kComponentStarting = "starting";
inline constexpr std::string_view kComponentHealthy = "healthy";
inline constexpr std::string_view kComponentDegraded = "degraded";
inline constexpr std::string_view kComponentStopping = "stopping";
inline constexpr std::string_view kComponentFailed = "failed";

class workerGroup {
 public:
  workerGroup() = default;
  ~workerGroup();
  workerGroup(const workerGroup&) = delete;
  workerGroup& operator=(const workerGroup&) = delete;

  // Starts the task on a thread of its own; false (and the task never runs) once Wait has begun.
  bool Go(std::function<void()> task);
  // Closes the group to new tasks and waits until every started task has finished or the bound
  // passed; true when all finished. Tasks still running are left alone.
  bool Wait(std::chrono::nanoseconds bound);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs one named component: writes "starting" then "healthy" (each logged), runs the body with the
// context, and writes "stopping" when the body returned because the context ended, else "failed"
// (logged too). No restart. A null telemetry runtime records nothing but the log lines.
void runEdgeComponent(const Context& ctx, telemetry::Runtime* runtime, std::string_view name,
                      const std::function<void(const Context&)>& run);

}  // namespace norva::edgeruntime
