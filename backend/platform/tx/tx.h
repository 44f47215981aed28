#pragma once
// Transactions travel in the context: a store asks the context for the running transaction and runs
// its statement there, or on the database handle when there is none.

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/platform/base/context.h"
#include "common/platform/base/result.h"
#include "common/platform/sqldb/sqldb.h"

namespace norva::tx {

using Runner = sqldb::Runner;
using Work = std::function<Status(const Context&)>;

// Runs work in one transaction: the one the context carries, or a new one.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status WithinTx(const Context& ctx, const Work& work) = 0;

  // The same for work that returns a value: WithinTx(ctx, [&](const Context& c) -> Result<T> {...}).
  template <class F>
    requires(!std::is_convertible_v<F, const Work&> ||
             !std::is_same_v<std::invoke_result_t<F, const Context&>, Status>)
  std::invoke_result_t<F, const Context&> WithinTx(const Context& ctx, F&& work) {
    using R = std::invoke_result_t<F, const Context&>;
    using T = typename R::value_type;
    std::optional<T> value;
    Status status = WithinTx(ctx, Work([&](const Context& tx_ctx) -> Status {
      R result = work(tx_ctx);
      if (!result) return Fail(std::move(result).error());
      value.emplace(std::move(result).value());
      return Ok();
    }));
    if (!status) return Fail(status.error());
    return std::move(*value);
  }
};

// What runs once a transaction has committed: notifications that others may now read what it wrote.
// Nothing runs when the transaction rolls back.
class AfterCommitHooks {
 public:
  void Add(std::function<void()> fn) { hooks_.push_back(std::move(fn)); }
  void RunAll() {
    std::vector<std::function<void()>> hooks = std::move(hooks_);
    hooks_.clear();
    for (auto& fn : hooks) fn();
  }

 private:
  std::vector<std::function<void()>> hooks_;
};

// The running transaction, as a context value. Keyed by this private type.
class ActiveTx {
 public:
  explicit ActiveTx(Runner* runner, AfterCommitHooks* hooks = nullptr) : runner_(runner), hooks_(hooks) {}
  Runner* runner() const { return runner_; }
  AfterCommitHooks* hooks() const { return hooks_; }

 private:
  Runner* runner_;
  AfterCommitHooks* hooks_;
};

inline Context WithRunner(const Context& ctx, Runner* runner, AfterCommitHooks* hooks = nullptr) {
  return ctx.WithValue(ActiveTx(runner, hooks));
}

// Runs fn once the transaction the context carries has committed (never, when it rolls back). For
// notifications only: without a transaction, or in one that keeps no hooks, fn runs at once, since a
// wake-up that comes early only makes its waiter look again.
inline void AfterCommit(const Context& ctx, std::function<void()> fn) {
  const ActiveTx* active = ctx.Value<ActiveTx>();
  if (active != nullptr && active->hooks() != nullptr) {
    active->hooks()->Add(std::move(fn));
    return;
  }
  fn();
}

// The transaction in the context, or null.
inline Runner* RunnerFromContext(const Context& ctx) {
  const ActiveTx* active = ctx.Value<ActiveTx>();
  return active ? active->runner() : nullptr;
}

// The transaction in the context, else the fallback (the database handle).
inline Runner& RunnerOr(const Context& ctx, Runner& fallback) {
  Runner* r = RunnerFromContext(ctx);
  return r ? *r : fallback;
}

}  // namespace norva::tx
