// The desktop application: one window on the embedded page, the bridge, the
// worker pool and the application state, from start to the window's close.
//
// Start-up order: assemble (toolkit, embedded page, worker pool, web
// context, bridge), open the main window on the start page, and once the
// event loop runs, the setup step; page calls wait until it has finished.
// Everything here runs on the main (GTK) thread.
#pragma once

#include <optional>
#include <string>

namespace vantorel::shell {

/// How this executable was built to run.
struct ShellOptions {
  /// Lets a WebDriver session take over the main view (test builds only).
  bool automation = false;
  /// Reports start-up times on standard output (benchmark builds only).
  bool startup_probe = false;
  /// The path the save dialog is filled with and accepted (window tests
  /// only); none shows the dialog to the user.
  std::optional<std::string> save_dialog_answer = std::nullopt;
};

/// Runs the application until its window closes; returns the exit status.
int run_application(const ShellOptions& options);

}  // namespace vantorel::shell
