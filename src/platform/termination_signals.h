// Clean-up before the process ends on SIGTERM, SIGINT or SIGHUP.
//
// The signals are blocked in the constructing thread, so in every thread it
// starts afterwards (children of the launcher start with an empty mask),
// and taken by a thread of its own: the clean-up runs as ordinary code, not
// in a signal handler, and may take locks. Then the signal ends the process
// as it would have without us. Construct it before any other thread starts.
#pragma once

#include <functional>
#include <mutex>

namespace vantorel {

class TerminationSignals {
 public:
  TerminationSignals();
  /// The waiting thread outlives this object (a signal may come during
  /// exit), so it holds no reference to it.
  ~TerminationSignals() = default;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  /// Runs `action` once when a signal arrives; replaces an earlier action.
  void on_signal(std::function<void()> action);
  /// No action any more; a signal just ends the process. Waits for an action
  /// already running.
  void disarm();
};

}  // namespace vantorel
