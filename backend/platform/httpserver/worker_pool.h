#pragma once
// The threads that serve connections. The pool keeps a few threads ready and grows with demand up
// to a bound, so a connection that is held for a long time (an event stream) does not keep others
// waiting while the bound has room; above the ready number, threads that stay idle for a while end.
// Past the bound, tasks wait in lanes (one per client address) and the free threads take them lane
// by lane: a task of every lane that has one before a second of any, so a lane with many tasks
// waiting costs a lane with one at most one turn. Every thread is joined: once Shutdown returns,
// none runs.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace norva::httpserver {

class WorkerPool {
 public:
  WorkerPool(std::size_t ready_threads, std::size_t max_threads,
             std::chrono::milliseconds idle_linger = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands the task to an idle thread, else to a new thread while below the bound, else queues it in
  // its lane. Tasks given after Shutdown has begun are dropped.
  void Enqueue(std::string_view lane, std::function<void()> task);
  void Enqueue(std::function<void()> task) { Enqueue({}, std::move(task)); }
  // Runs every queued task, then joins every thread.
  void Shutdown();

  // Threads alive, for tests and diagnostics.
  std::size_t Threads() const;
  // Whether a queued task waits with no thread free or to be started for it (read without the
  // pool's lock: a hint for a thread deciding whether to keep a connection a moment longer, or to
  // give the next turn to another lane).
  bool Saturated() const;

  struct State;  // opaque outside worker_pool.cpp

 private:
  std::shared_ptr<State> state_;
};

}  // namespace norva::httpserver
