#include "adapter/adapter/worker.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace norva::adapter {

namespace worker_impl {

struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
  bool cancelled = false;
};

}  // namespace worker_impl

Status RunWithDeadline(const Context& ctx, Timeout timeout, std::function<Status(const Context& task_ctx)> task) {
  auto [task_ctx, cancel] = ctx.WithTimeout(timeout);
  auto slot = std::make_shared<worker_impl::Slot>();
  std::thread([slot, task = std::move(task), task_ctx = task_ctx]() mutable {
    Status result = task(task_ctx);
    {
      std::lock_guard lock(slot->mu);
      slot->result = std::move(result);
    }
    slot->cv.notify_all();
  }).detach();
  CancelRegistration reg = task_ctx.OnCancel([slot] {
    {
      std::lock_guard lock(slot->mu);
      slot->cancelled = true;
    }
    slot->cv.notify_all();
  });
  const auto deadline = *task_ctx.Deadline();
  std::unique_lock lock(slot->mu);
  slot->cv.wait_until(lock, deadline, [&] { return slot->result.has_value() || slot->cancelled; });
  // A result that came in time wins over a cancellation seen at the same moment.
  if (slot->result) {
    // The task's thread wrote the result once, under the lock, and touches it no more.
    lock.unlock();
    cancel();
    return std::move(*slot->result);
  }
  lock.unlock();
  std::optional<Error> err = task_ctx.Err();
  cancel();
  return Fail(err.value_or(Error(kErrDeadlineExceeded)));
}

}  // namespace norva::adapter
