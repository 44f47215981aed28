#pragma once
// Context: passed first to everything that may block, query or log. Immutable and cheap to copy; a
// child adds a deadline, cancellation or a typed value. Values are keyed by their C++ type, so a
// package that keeps its key type private keeps its value private.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "common/platform/base/error.h"

namespace norva {

class Context;
using CancelFunc = std::function<void()>;

namespace context_internal {
struct CancelState;
struct Node;
}  // namespace context_internal

// Keeps a callback registered with Context::OnCancel; unregisters it when destroyed.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  ~CancelRegistration();

 private:
  friend class Context;
  std::weak_ptr<context_internal::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // A child cancelled by the returned function or when this context ends.
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that also ends at the deadline (or earlier when this one ends), with its cancel function.
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration timeout) const;
  // A child carrying a value of type T; the nearest value of a type wins.
  template <class T>
  Context WithValue(T value) const {
    return WithAnyValue(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)));
  }
  // A child with the same values that is never cancelled and has no deadline.
  Context WithoutCancel() const;

  // The nearest value of type T, or null.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(FindValue(std::type_index(typeid(T))));
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context ended: kErrCanceled or kErrDeadlineExceeded; nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends. A context that never ends blocks for ever.
  void Wait() const;

  // Calls fn once when the context is cancelled (explicitly, or through a parent), on the thread that
  // cancels it, or at once when it is already cancelled. Deadlines do not trigger it: waiters that
  // care about deadlines wait with Deadline() as their limit.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}
  Context WithAnyValue(std::type_index type, std::shared_ptr<const void> value) const;
  const void* FindValue(std::type_index type) const;
  std::shared_ptr<const context_internal::Node> node_;
};

}  // namespace norva
