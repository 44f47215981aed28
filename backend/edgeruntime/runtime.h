#pragma once
// The back-end service runtime: brings the back-end up in one fixed order, reports readiness once the
// HTTP listener is bound, and on cancellation takes everything down again in reverse within a bound.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/edgeruntime/plugins.h"
#include "backend/platform/clock/clock.h"
#include "backend/platform/sqlite/driver.h"
#include "common/platform/base/context.h"
#include "common/platform/base/result.h"

namespace norva::edgeruntime {

// A test's look into start-up; unset in production. BeforePhase is asked with each phase's name before
// the phase runs, and an error it gives fails that phase; CleanupRuns is told the name of each
// clean-up as it runs.
struct StartUpProbe {
  std::function<Status(std::string_view phase)> BeforePhase;
  std::function<void(std::string_view cleanup)> CleanupRuns;
};

struct Options {
  // Configuration file to load; empty: the file named by POS_CONFIG_PATH, else the default path.
  std::string ConfigPath;
  // Bound of each shutdown wait; zero or negative gives 10 seconds.
  std::chrono::nanoseconds ShutdownTimeout{0};
  // Driver for opening, snapshots and backups; null gives the default driver.
  const sqlitedriver::Driver* SQLiteDriver = nullptr;
  // Plugins to host; none given hosts the built-in plugins, an empty list none at all.
  std::optional<std::vector<PluginRegistration>> Plugins;
  StartUpProbe Probe;
  // The services' clock (logins, their lock-outs, sessions and the times they record); null gives the
  // system clock. Tests move it to let a wait pass.
  std::shared_ptr<const clock::Clock> ServiceClock;
  // How long start-up waits for a migration lock another process holds before it stops with
  // DB_MIGRATION_LOCK_FAILED; zero or negative gives 30 seconds.
  std::chrono::milliseconds MigrationLockWait{0};
};

inline constexpr std::chrono::seconds kDefaultShutdownTimeout{10};

class Runtime {
 public:
  // Starts a runtime and returns once it serves (ready) or once start-up has failed and unwound. A
  // null context, or a second runtime in the process, is refused.
  static Result<std::shared_ptr<Runtime>> Start(const Context* ctx, Options options);

  // The address the HTTP listener is bound to (the chosen port when the configured one is 0).
  std::string Addr() const;
  // Cancels the runtime; it shuts down in order.
  void Stop();
  // Waits until the runtime has fully stopped and returns its final error.
  Status Wait();
  // True once the runtime has fully stopped.
  bool Done() const;

 private:
  Runtime() = default;
  Status run(const Context& ctx, const std::function<void()>& ready, const Options& options);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string addr_;
  CancelFunc cancel_;
  bool done_ = false;
  std::optional<Error> err_;
};

// Starts a runtime with default options and waits until it has stopped. A start-up ended by the
// caller's own cancellation is a clean stop.
Status Run(const Context& ctx);

}  // namespace norva::edgeruntime
