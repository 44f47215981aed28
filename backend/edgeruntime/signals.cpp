/*
 * Turns SIGINT and SIGTERM into a context cancellation by taking them synchronously on a dedicated
 * thread. The constructor blocks the signals and starts that thread; Stop wakes it, joins it and
 * then restores default handling.
 */
#include "backend/edgeruntime/signals.h"

#include <pthread.h>
#include <signal.h>

namespace norva::edgeruntime {

namespace signals {
// SIGUSR2 only wakes the waiting thread when the listener stops.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}
}  // namespace signals

SignalContext::SignalContext(const Context& parent) : SignalContext(parent.WithCancel()) {}

SignalContext::SignalContext(std::pair<Context, CancelFunc> child)
    : ctx_(std::move(child.first)), cancel_(std::move(child.second)) {
  sigset_t set = signals::WatchedSignals();
  // Must come before the thread starts: a new thread inherits this mask, and sigwait needs its
  // signals blocked.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread([set, cancel = cancel_] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2) return;
      cancel();  // the first one counts; the rest are absorbed
    }
  });
}

void SignalContext::Stop() {
  // The destructor calls Stop again after an explicit one, and a joined thread must not be
  // signalled or joined twice.
  if (stopped_) return;
  stopped_ = true;
  pthread_kill(waiter_.native_handle(), SIGUSR2);
  waiter_.join();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalContext::~SignalContext() { Stop(); }

}  // namespace norva::edgeruntime
