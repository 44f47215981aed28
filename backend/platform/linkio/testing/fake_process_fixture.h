#pragma once
// A launcher that starts no process: it records each spec, hands it to an optional callback (which
// may play the child, for example by dialing the pipe named in its environment), and gives a process
// that ends when the test says so or when it is killed.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/platform/linkio/process.h"

namespace norva::linkio::testing {

class FakeProcess final : public Process {
 public:
  void Kill() override { End(Fail(Error::New("signal: killed"))); }
  Status Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }
  // Ends the process with the outcome; a process that already ended keeps its first.
  void End(Status outcome) {
    std::lock_guard lock(mu_);
    if (!outcome_) outcome_ = std::move(outcome);
    cv_.notify_all();
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return outcome_.has_value();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> outcome_;
};

class FakeLauncher final : public Launcher {
 public:
  // Called with each started spec and its process; may be empty.
  std::function<void(const ProcessSpec&, std::shared_ptr<FakeProcess>)> OnStart;
  // When set, Start fails with it.
  std::optional<Error> StartError;

  Result<std::unique_ptr<Process>> Start(const ProcessSpec& spec) override {
    if (StartError) return Fail(*StartError);
    auto p = std::make_shared<FakeProcess>();
    {
      std::lock_guard lock(mu_);
      specs_.push_back(spec);
      processes_.push_back(p);
    }
    if (OnStart) OnStart(spec, p);
    // The supervisor owns a handle; the fake keeps the process for the test.
    struct Handle final : Process {
      std::shared_ptr<FakeProcess> p;
      void Kill() override { p->Kill(); }
      Status Wait() override { return p->Wait(); }
    };
    auto h = std::make_unique<Handle>();
    h->p = p;
    return std::unique_ptr<Process>(std::move(h));
  }

  std::vector<ProcessSpec> Specs() {
    std::lock_guard lock(mu_);
    return specs_;
  }
  std::vector<std::shared_ptr<FakeProcess>> Processes() {
    std::lock_guard lock(mu_);
    return processes_;
  }

 private:
  std::mutex mu_;
  std::vector<ProcessSpec> specs_;
  std::vector<std::shared_ptr<FakeProcess>> processes_;
};

}  // namespace norva::linkio::testing
