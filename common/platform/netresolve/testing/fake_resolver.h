#pragma once
// For tests: a resolver answering from a table, which can be made to hang like a system resolver
// whose name server never answers. A hung lookup returns once Release() is called, or after 30 s.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/netresolve/host_lookup.h"

namespace norva::netresolve::testsupport {

class FakeResolver final : public Resolver {
 public:
  static constexpr std::chrono::seconds kHangLimit{30};

  // The host resolves to these address literals.
  void Answer(const std::string& host, std::vector<std::string> literals) {
    std::lock_guard lock(mu_);
    std::vector<Address> addresses;
    for (const std::string& literal : literals) {
      if (std::optional<Address> a = ParseNumeric(literal)) addresses.push_back(*a);
    }
    answers_[host] = std::move(addresses);
  }
  // The host's lookup fails with the error.
  void Refuse(const std::string& host, Error err) {
    std::lock_guard lock(mu_);
    answers_[host] = Fail(std::move(err));
  }
  // Every lookup from now on hangs until Release().
  void Hang() {
    std::lock_guard lock(mu_);
    hanging_ = true;
  }
  // Lets every hung lookup answer from the table; later lookups answer at once.
  void Release() {
    std::lock_guard lock(mu_);
    hanging_ = false;
    cv_.notify_all();
  }

  // Lookups started, and lookups still inside Resolve (hung or answering).
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Waits (at most the timeout) until no lookup is inside Resolve; true when none is.
  bool WaitIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

  Result<std::vector<Address>> Resolve(const std::string& host) override {
    std::unique_lock lock(mu_);
    ++calls_;
    ++running_;
    cv_.wait_for(lock, kHangLimit, [&] { return !hanging_; });
    Result<std::vector<Address>> out = Fail(Wrap(kErrLookupFailed, "Name or service not known"));
    if (auto it = answers_.find(host); it != answers_.end()) out = it->second;
    --running_;
    cv_.notify_all();
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Result<std::vector<Address>>> answers_;
  bool hanging_ = false;
  int calls_ = 0;
  int running_ = 0;
};

}  // namespace norva::netresolve::testsupport
