#include "backend/edgeruntime/worker_group.h"

#include <memory>
#include <string>
#include <thread>

#include "backend/platform/logging/logging.h"
#include "common/platform/telemetry/telemetry.h"

namespace norva::edgeruntime {

bool workerGroup::Go(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  ++state_->running;
  // Abandoned tasks keep the shared state alive after the group itself is gone.
  std::thread([state = state_, task = std::move(task)]() mutable {
    struct Done {
      State* s;
      ~Done() {
        std::lock_guard lock(s->mu);
        --s->running;
        s->cv.notify_all();
      }
    } done{state.get()};
    // The task and all it holds are destroyed before the count drops: once Wait has seen the group
    // empty, no task's object is still being torn down beside the shutdown (the database closing,
    // the process exiting).
    std::function<void()> body = std::move(task);
    body();
  }).detach();
  return true;
}

bool workerGroup::Wait(std::chrono::nanoseconds bound) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  return state_->cv.wait_for(lock, bound, [&] { return state_->running == 0; });
}

namespace worker_group {
void SetComponentState(telemetry::Runtime* runtime, std::string_view name, std::string_view state) {
  // Final states are written even after the run context ended.
  if (runtime != nullptr) runtime->SetWorkerState(Context::Background(), name, state);
  logging::Default()->Info(Context::Background(), "edge runtime component state changed",
                           {{"component", name}, {"state", state}});
}
}  // namespace worker_group

void runEdgeComponent(const Context& ctx, telemetry::Runtime* runtime, std::string_view name,
                      const std::function<void(const Context&)>& run) {
  const std::string component(name);
  worker_group::SetComponentState(runtime, component, kComponentStarting);
  worker_group::SetComponentState(runtime, component, kComponentHealthy);
  run(ctx);
  worker_group::SetComponentState(runtime, component, ctx.Done() ? kComponentStopping : kComponentFailed);
}

workerGroup::~workerGroup() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

}  // namespace norva::edgeruntime
