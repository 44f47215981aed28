#pragma once
// For tests: a thread that is stopped and joined when it goes out of scope. A failed ASSERT returns
// from the test past the join it was heading for; a std::thread still joinable then ends the whole
// test program (std::terminate), and every test after it goes unrun. This one runs its stop function
// (a cancel, a flag, closing what the thread waits on) and joins instead.

#include <functional>
#include <thread>
#include <utility>

namespace norva::testkit {

class JoinedThread {
 public:
  JoinedThread() = default;
  // Runs fn on a new thread; stop, when given, is what makes fn return once the test leaves early.
  template <class F>
  explicit JoinedThread(F&& fn, std::function<void()> stop = {})
      : stop_(std::move(stop)), thread_(std::forward<F>(fn)) {}
  JoinedThread(JoinedThread&&) noexcept = default;
  JoinedThread& operator=(JoinedThread&& other) noexcept {
    if (this != &other) {
      finish();
      stop_ = std::move(other.stop_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() { finish(); }

  // Waits for the thread as it runs, without stopping it (the test's own way to its end).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    if (stop_) stop_();
    thread_.join();
  }

  std::function<void()> stop_;
  std::thread thread_;
};

}  // namespace norva::testkit
