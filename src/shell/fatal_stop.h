// Reporting a failure that stops the program before or during start-up.
// Main (GTK) thread only.
#pragma once

#include <string>

#include <gtk/gtk.h>

namespace vantorel::shell {

/// The text of a failure while the application is being assembled.
std::string building_failure_text(const std::string& error);

/// The text of a failure of the main window or the setup step.
std::string setup_failure_text(const std::string& error);

/// Prints `text` on standard error and, when a display is open, shows it in
/// a modal message dialog (over `parent` if given) until it is dismissed.
void report_fatal(const std::string& text, GtkWindow* parent = nullptr);

}  // namespace vantorel::shell
