#pragma once
// The one group every background task of the runtime runs in: it starts tasks, refuses new ones once
// shutdown has begun, and lets shutdown wait for all of them within a bound.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace norva::edgeruntime {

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

}  // namespace norva::edgeruntime
