// The native file-open dialog offered to the page: one file, files only.
//
// At most one dialog is open at a time; a second request while one is open
// is refused. Main (GTK) thread only; the result callback runs there too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <gtk/gtk.h>

namespace vantorel::shell {

/// The chosen path (none when the user cancelled) or a failure text.
using FileChoice = std::variant<std::optional<std::string>, std::string>;

/// Shows the file-open dialog over one window and reports the choice.
class FileOpenDialog {
 public:
  explicit FileOpenDialog(GtkWindow* parent) : parent_(parent) {}
  ~FileOpenDialog();
  FileOpenDialog(const FileOpenDialog&) = delete;
  FileOpenDialog& operator=(const FileOpenDialog&) = delete;

  /// Opens the dialog; `done` is called exactly once, later or at once.
  void choose(const std::string& title, std::function<void(FileChoice)> done);

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer self);

  GtkWindow* parent_;
  GtkFileChooserNative* open_ = nullptr;
  std::function<void(FileChoice)> done_;
};

}  // namespace vantorel::shell
