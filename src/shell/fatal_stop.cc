/*
 * Words the failures that stop the program and shows them, on standard error first so that the
 * text is out even when no dialog can appear.
 */
#include "shell/fatal_stop.h"

#include <cstdio>

namespace vantorel::shell {

std::string building_failure_text(const std::string& error) {
  return "error while building Vantorel: " + error;
}

std::string setup_failure_text(const std::string& error) {
  return "Vantorel could not be set up: " + error;
}

void report_fatal(const std::string& text, GtkWindow* parent) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (gdk_display_get_default() == nullptr) return;
  // The text is passed as an argument to "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Vantorel");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace vantorel::shell
