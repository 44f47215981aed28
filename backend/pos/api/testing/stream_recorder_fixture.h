#pragma once
// A writer for tests that can stream: it keeps the body a handler started and runs it when the test
// says, on the test's thread or on one of its own, collecting what the body sends.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "backend/pos/api/testing/api_recorder_fixture.h"

namespace norva::posapi {

class StreamRecorder final : public ApiResponseWriter {
 public:
  ~StreamRecorder() override { Stop(); }

  void SetHeader(std::string_view name, std::string_view value) override { head_.SetHeader(name, value); }
  void AddHeader(std::string_view name, std::string_view value) override { head_.AddHeader(name, value); }
  void WriteStatus(int status) override { head_.WriteStatus(status); }
  Status Write(std::string_view body) override { return head_.Write(body); }
  bool CanStream() const override { return true; }
  Status StartStream(StreamBody body) override {
    if (refuse_ != nullptr) return Fail(*refuse_);
    head_.WriteStatus(200);
    body_ = std::move(body);
    return Ok();
  }

  // The next StartStream fails with this error.
  void RefuseWith(const ErrorKind& kind) { refuse_ = &kind; }
  // The answer as it stood when the handler returned: status, headers, a plain body.
  const ApiRecorder& head() const { return head_; }
  bool streaming() const { return static_cast<bool>(body_); }

  // Runs the body on the caller's thread with a context that has already ended, so a body that waits
  // on its context sends what it sends first and returns.
  void RunEnded() {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    Sink sink(*this);
    body_(ctx, sink);
  }
  // Runs the body on a thread of its own until Stop.
  void RunInBackground() {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] {
      Sink sink(*this);
      body_(ctx, sink);
      std::lock_guard lock(mu_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  void Stop() {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }
  // Waits (bounded) until the streamed text holds the part n times.
  bool WaitFor(std::string_view part, int times = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return Count(part) >= times; });
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  class Sink final : public StreamSink {
   public:
    explicit Sink(StreamRecorder& owner) : owner_(owner) {}
    bool Write(std::string_view data) override {
      std::lock_guard lock(owner_.mu_);
      owner_.text_.append(data);
      owner_.changed_.notify_all();
      return true;
    }

   private:
    StreamRecorder& owner_;
  };

  int Count(std::string_view part) const {
    int n = 0;
    for (std::size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + part.size())) ++n;
    return n;
  }

  ApiRecorder head_;
  const ErrorKind* refuse_ = nullptr;
  StreamBody body_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  CancelFunc cancel_;
  std::thread runner_;
};

}  // namespace norva::posapi
