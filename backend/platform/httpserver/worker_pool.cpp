#include "backend/platform/httpserver/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace norva::httpserver {

struct WorkerPool::State {
  std::size_t ready = 0;
  std::size_t max = 1;
  std::chrono::milliseconds linger{};
  mutable std::mutex mu;
  std::condition_variable work;   // a task was queued, or shutdown began
  std::condition_variable ended;  // a thread ended
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool shutting_down = false;
  std::atomic<bool> saturated{false};  // see Saturated; set under mu

  void UpdateSaturatedLocked() {
    saturated.store(threads >= max && queue.size() > idle, std::memory_order_relaxed);
  }
};

namespace worker_pool_internal {

// One thread's life: take queued tasks; wait for more; end on shutdown once the queue is empty, or
// after an idle spell while more than the ready number of threads are alive. The state is shared,
// so a thread never touches freed memory whatever the pool's owner does.
void Work(std::shared_ptr<WorkerPool::State> s) {
  std::unique_lock lock(s->mu);
  while (true) {
    if (!s->queue.empty()) {
      std::function<void()> task = std::move(s->queue.front());
      s->queue.pop_front();
      s->UpdateSaturatedLocked();
      lock.unlock();
      task();
      task = nullptr;  // release what the task captured before waiting again
      lock.lock();
      continue;
    }
    if (s->shutting_down) break;
    ++s->idle;
    bool woken = s->work.wait_for(lock, s->linger, [&] { return !s->queue.empty() || s->shutting_down; });
    --s->idle;
    if (!woken && s->threads > s->ready) break;
  }
  --s->threads;
  s->UpdateSaturatedLocked();
  s->ended.notify_all();
}

}  // namespace worker_pool_internal

WorkerPool::WorkerPool(std::size_t ready_threads, std::size_t max_threads, std::chrono::milliseconds idle_linger)
    : state_(std::make_shared<State>()) {
  state_->max = max_threads < 1 ? 1 : max_threads;
  state_->ready = ready_threads > state_->max ? state_->max : ready_threads;
  state_->linger = idle_linger;
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Enqueue(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->shutting_down) return;
  state_->queue.push_back(std::move(task));
  // Each idle thread takes one queued task; a new thread is needed when they are not enough.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max) {
    ++state_->threads;
    try {
      std::thread(worker_pool_internal::Work, state_).detach();
      return;
    } catch (const std::system_error&) {
      --state_->threads;  // no thread to be had now: the task waits for a busy one
    }
  }
  state_->UpdateSaturatedLocked();
  {
    state_->work.notify_one();
  }
}

void WorkerPool::Shutdown() {
  std::unique_lock lock(state_->mu);
  state_->shutting_down = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [&] { return state_->threads == 0; });
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

bool WorkerPool::Saturated() const { return state_->saturated.load(std::memory_order_relaxed); }

}  // namespace norva::httpserver
