#include "backend/platform/httpserver/worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace norva::httpserver {

struct WorkerPool::State {
  std::size_t ready = 0;
  std::size_t max = 1;
  std::chrono::milliseconds linger{};
  mutable std::mutex mu;
  std::condition_variable work;   // a task was queued, or shutdown began
  std::condition_variable ended;  // a thread ended
  // The tasks waiting, by lane, and the lanes that have one in the order of their turns.
  std::unordered_map<std::string, std::deque<std::function<void()>>> lanes;
  std::deque<std::string> turns;
  std::size_t queued = 0;
  // The running threads, and those that ended and are still to be joined (by the next Enqueue or
  // Shutdown: a thread cannot join itself).
  std::list<std::thread> running;
  std::list<std::thread> finished;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool shutting_down = false;
  std::atomic<bool> saturated{false};  // see Saturated; set under mu

  void UpdateSaturatedLocked() {
    saturated.store(threads >= max && queued > idle, std::memory_order_relaxed);
  }

  // The next lane's first task; the lane takes its next turn after every other lane waiting.
  std::function<void()> TakeLocked() {
    std::string lane = std::move(turns.front());
    turns.pop_front();
    auto it = lanes.find(lane);
    std::function<void()> task = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      lanes.erase(it);
    } else {
      turns.push_back(std::move(lane));
    }
    --queued;
    return task;
  }

  void JoinFinishedLocked() {
    // A finished thread holds no lock any more once it is on the list and the lock is taken here:
    // it only returns.
    for (std::thread& t : finished) t.join();
    finished.clear();
  }
};

namespace worker_pool_internal {

// One thread's life: take queued tasks; wait for more; end on shutdown once the queue is empty, or
// after an idle spell while more than the ready number of threads are alive. The state is shared,
// so a thread never touches freed memory whatever the pool's owner does.
void Work(std::shared_ptr<WorkerPool::State> s, std::list<std::thread>::iterator self) {
  std::unique_lock lock(s->mu);
  while (true) {
    if (s->queued != 0) {
      std::function<void()> task = s->TakeLocked();
      s->UpdateSaturatedLocked();
      lock.unlock();
      task();
      task = nullptr;  // release what the task captured before waiting again
      lock.lock();
      continue;
    }
    if (s->shutting_down) break;
    ++s->idle;
    s->UpdateSaturatedLocked();
    bool woken = s->work.wait_for(lock, s->linger, [&] { return s->queued != 0 || s->shutting_down; });
    --s->idle;
    if (!woken && s->threads > s->ready) break;
  }
  --s->threads;
  s->finished.splice(s->finished.end(), s->running, self);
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

void WorkerPool::Enqueue(std::string_view lane, std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->shutting_down) return;
  state_->JoinFinishedLocked();
  auto [it, fresh] = state_->lanes.try_emplace(std::string(lane));
  if (it->second.empty()) state_->turns.emplace_back(lane);
  it->second.push_back(std::move(task));
  ++state_->queued;
  // Each idle thread takes one queued task; a new thread is needed when they are not enough.
  if (state_->queued > state_->idle && state_->threads < state_->max) {
    ++state_->threads;
    auto self = state_->running.emplace(state_->running.end());
    try {
      *self = std::thread(worker_pool_internal::Work, state_, self);
    } catch (const std::system_error&) {
      state_->running.erase(self);
      --state_->threads;  // no thread to be had now: the task waits for a busy one
    }
  }
  state_->UpdateSaturatedLocked();
  state_->work.notify_one();
}

void WorkerPool::Shutdown() {
  std::list<std::thread> done;
  {
    std::unique_lock lock(state_->mu);
    state_->shutting_down = true;
    state_->work.notify_all();
    state_->ended.wait(lock, [&] { return state_->threads == 0; });
    done.splice(done.end(), state_->finished);
  }
  for (std::thread& t : done) t.join();
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

bool WorkerPool::Saturated() const { return state_->saturated.load(std::memory_order_relaxed); }

}  // namespace norva::httpserver
