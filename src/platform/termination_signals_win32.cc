// Windows has no signals to block: console control events (Ctrl+C, Ctrl+Break,
// closing the console, log-off, shut-down) already arrive on a thread the
// system starts for them, so the clean-up runs there as ordinary code and
// the default handler then ends the process.
#include "platform/termination_signals.h"

#include <windows.h>

namespace vantorel {

namespace {

struct ConsoleEvents {
  std::mutex mutex;
  std::function<void()> action;
  bool ran = false;
};

ConsoleEvents& events() {
  static ConsoleEvents* shared = new ConsoleEvents();  // used during exit: never destroyed
  return *shared;
}

BOOL WINAPI on_console_event(DWORD) {
  auto& shared = events();
  std::lock_guard lock(shared.mutex);
  if (shared.action && !shared.ran) {
    shared.ran = true;
    shared.action();
  }
  return FALSE;
}

}  // namespace

TerminationSignals::TerminationSignals() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

void TerminationSignals::on_signal(std::function<void()> action) {
  std::lock_guard lock(events().mutex);
  events().action = std::move(action);
}

void TerminationSignals::disarm() {
  std::lock_guard lock(events().mutex);
  events().action = nullptr;
}

}  // namespace vantorel
