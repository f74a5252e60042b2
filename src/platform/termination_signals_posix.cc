/*
 * Blocks the termination signals and hands them to a detached thread, which waits for one, runs
 * the registered action and then lets the signal end the process. The action lives in process-wide
 * state, so every TerminationSignals object shares the same one.
 */
#include "platform/termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <thread>

namespace vantorel {

namespace {

sigset_t handled_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, sig);
  return signals;
}

// Shared with the waiting thread, which may outlive every owner.
struct Pending {
  std::mutex mutex;
  std::function<void()> action;
};

Pending& pending() {
  static Pending* state = new Pending();  // never destroyed: see above
  return *state;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  sigset_t signals = handled_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    {
      // Held while the action runs, which is what makes disarm wait; an action that itself called
      // on_signal or disarm would deadlock.
      std::lock_guard lock(pending().mutex);
      if (pending().action) pending().action();
    }
    std::signal(sig, SIG_DFL);
    // While blocked, the raised signal would stay pending and the process would live on.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    ::raise(sig);
  }).detach();
}

void TerminationSignals::on_signal(std::function<void()> action) {
  std::lock_guard lock(pending().mutex);
  pending().action = std::move(action);
}

void TerminationSignals::disarm() {
  std::lock_guard lock(pending().mutex);
  pending().action = nullptr;
}

}  // namespace vantorel
