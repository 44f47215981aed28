#include "backend/edgeruntime/worker_group.h"

#include <memory>
#include <thread>

namespace norva::edgeruntime {

bool workerGroup::Go(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  ++state_->running;
  // Abandoned tasks keep the shared state alive after the group itself is gone.
  std::thread([state = state_, task = std::move(task)] {
    struct Done {
      State* s;
      ~Done() {
        std::lock_guard lock(s->mu);
        --s->running;
        s->cv.notify_all();
      }
    } done{state.get()};
    task();
  }).detach();
  return true;
}

bool workerGroup::Wait(std::chrono::nanoseconds bound) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  return state_->cv.wait_for(lock, bound, [&] { return state_->running == 0; });
}

workerGroup::~workerGroup() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

}  // namespace norva::edgeruntime
