#pragma once
// A context cancelled by the process's first interrupt or terminate signal. Later signals are
// absorbed until the listener is stopped, so a second Ctrl+C cannot cut a shutdown short.

#include <thread>

#include "common/platform/base/context.h"

namespace norva::edgeruntime {

class SignalContext {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread and every thread started after it, and waits for
  // them on a thread of its own. Make it before any other thread starts.
  explicit SignalContext(const Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_; }
  // Stops listening: from here on the two signals get the platform's default handling.
  void Stop();

 private:
  explicit SignalContext(std::pair<Context, CancelFunc> child);
  Context ctx_;
  CancelFunc cancel_;
  std::thread waiter_;
  bool stopped_ = false;
};

}  // namespace norva::edgeruntime
