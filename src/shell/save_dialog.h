// The native save dialog offered to the page, and the write of the chosen
// file. At most one dialog is open at a time. Main (GTK) thread only; the
// write runs on a thread of its own and its result comes back to the main
// thread, so a large text never freezes the window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "shell/file_dialog.h"

namespace vantorel::shell {

class FileSaveDialog {
 public:
  /// `automatic_answer` (window tests only) fills the shown dialog with
  /// that path and accepts it, as a user would.
  FileSaveDialog(GtkWindow* parent, std::optional<std::string> automatic_answer)
      : parent_(parent), automatic_answer_(std::move(automatic_answer)) {}
  ~FileSaveDialog();
  FileSaveDialog(const FileSaveDialog&) = delete;
  FileSaveDialog& operator=(const FileSaveDialog&) = delete;

  /// Asks where to save `text`, writes it there and reports the path; none
  /// when the user cancelled. `done` runs exactly once, on the main thread.
  void save(const std::string& title, const std::string& suggested_name, std::string text,
            std::function<void(FileChoice)> done);

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer self);
  static gboolean answer_automatically(gpointer self);

  GtkWindow* parent_;
  std::optional<std::string> automatic_answer_;
  GtkFileChooserNative* open_ = nullptr;
  std::string text_;
  std::function<void(FileChoice)> done_;
  guint automatic_source_ = 0;
};

}  // namespace vantorel::shell
