#include "common/platform/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/platform/base/time.h"

namespace norva {
namespace context_internal {

// The cancellation of one WithCancel/WithDeadline child. A state registers with its parent's state, so
// cancelling a parent cancels every child.
struct CancelState : std::enable_shared_from_this<CancelState> {
  std::optional<Context::Clock::time_point> deadline;  // effective: the earliest along the chain
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  Context::Clock::time_point cancelled_at;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::weak_ptr<CancelState> parent;
  std::uint64_t parent_registration = 0;

  void Cancel() {
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      cancelled_at = Context::Clock::now();
    }
    cv.notify_all();
    // One callback at a time, each taken out of the map under the lock just before it is called: a
    // registration that ends meanwhile (its owner stopping, then freeing what its callback touches)
    // is gone from the map and never called. The callbacks run without the lock, so they may
    // register, unregister and cancel.
    std::unique_lock lock(mu);
    while (!callbacks.empty()) {
      auto next = callbacks.begin();
      std::function<void()> fn = std::move(next->second);
      callbacks.erase(next);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    lock.unlock();
    if (auto p = parent.lock()) p->Unregister(parent_registration);
  }

  std::uint64_t Register(std::function<void()> fn, bool* fired_now) {
    std::unique_lock lock(mu);
    if (cancelled) {
      lock.unlock();
      *fired_now = true;
      fn();
      return 0;
    }
    std::uint64_t id = next_id++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void Unregister(std::uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // nearest cancellation; null for background and detached
  std::optional<std::type_index> value_type;
  std::shared_ptr<const void> value;
};

}  // namespace context_internal

using context_internal::CancelState;
using context_internal::Node;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    if (auto s = state_.lock()) s->Unregister(id_);
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  if (auto s = state_.lock()) s->Unregister(id_);
}

Context Context::Background() {
  static const auto root = std::make_shared<const Node>();
  return Context(root);
}

namespace context {

std::pair<Context, CancelFunc> MakeCancelChild(const std::shared_ptr<const Node>& parent_node,
                                               std::optional<Context::Clock::time_point> deadline,
                                               auto make_context) {
  auto state = std::make_shared<CancelState>();
  const auto& parent_state = parent_node->cancel;
  state->deadline = deadline;
  if (parent_state) {
    if (parent_state->deadline && (!state->deadline || *parent_state->deadline < *state->deadline)) {
      state->deadline = parent_state->deadline;
    }
    std::weak_ptr<CancelState> weak = state;
    bool fired = false;
    std::uint64_t id = parent_state->Register(
        [weak] {
          if (auto s = weak.lock()) s->Cancel();
        },
        &fired);
    if (!fired) {
      state->parent = parent_state;
      state->parent_registration = id;
    }
  }
  auto node = std::make_shared<Node>();
  node->parent = parent_node;
  node->cancel = state;
  CancelFunc cancel = [state] { state->Cancel(); };
  return {make_context(std::move(node)), std::move(cancel)};
}

// Now plus the timeout, held at the clock's last instant: a configured timeout of a few centuries
// must mean "no time limit", never wrap into the past.
Context::Clock::time_point LimitAfter(Context::Clock::duration timeout) {
  return AddSaturating(Context::Clock::now(), timeout);
}

}  // namespace context

std::pair<Context, CancelFunc> Context::WithCancel() const {
  return context::MakeCancelChild(node_, std::nullopt, [](std::shared_ptr<const Node> n) { return Context(std::move(n)); });
}

std::pair<Context, CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  return context::MakeCancelChild(node_, deadline, [](std::shared_ptr<const Node> n) { return Context(std::move(n)); });
}

std::pair<Context, CancelFunc> Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(context::LimitAfter(timeout));
}

Context Context::WithoutCancel() const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancel = nullptr;
  return Context(std::move(node));
}

Context Context::WithAnyValue(std::type_index type, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->cancel = node_->cancel;
  node->value_type = type;
  node->value = std::move(value);
  return Context(std::move(node));
}

const void* Context::FindValue(std::type_index type) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->value_type && *n->value_type == type) return n->value.get();
  }
  return nullptr;
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  const auto& state = node_->cancel;
  if (!state) return std::nullopt;
  {
    std::lock_guard lock(state->mu);
    if (state->cancelled) {
      // Whichever came first decides: a cancel after the deadline had passed reports the deadline.
      if (state->deadline && state->cancelled_at >= *state->deadline) return Error(kErrDeadlineExceeded);
      return Error(kErrCanceled);
    }
  }
  if (state->deadline && Clock::now() >= *state->deadline) return Error(kErrDeadlineExceeded);
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  const auto& state = node_->cancel;
  auto limit = context::LimitAfter(timeout);
  if (!state) {
    std::this_thread::sleep_until(limit);
    return false;
  }
  if (state->deadline && *state->deadline < limit) limit = *state->deadline;
  std::unique_lock lock(state->mu);
  state->cv.wait_until(lock, limit, [&] { return state->cancelled; });
  lock.unlock();
  return Done();
}

void Context::Wait() const {
  const auto& state = node_->cancel;
  if (!state) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state->mu);
  if (state->deadline) {
    state->cv.wait_until(lock, *state->deadline, [&] { return state->cancelled; });
  } else {
    state->cv.wait(lock, [&] { return state->cancelled; });
  }
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  const auto& state = node_->cancel;
  if (!state) return reg;
  bool fired = false;
  reg.id_ = state->Register(std::move(fn), &fired);
  if (!fired) reg.state_ = state;
  return reg;
}

}  // namespace norva
