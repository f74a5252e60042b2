/*
 * Runs the file-open dialog without blocking: choose shows it and returns, and on_response later
 * turns the answer into a FileChoice and hands it to the stored callback. A set open_ marks a
 * dialog in progress and holds the reference that on_response or the destructor releases.
 */
#include "shell/file_dialog.h"

namespace vantorel::shell {

namespace {

// The path goes to the page as JSON text, which must be UTF-8; a name that
// is not is refused rather than handed over altered.
FileChoice chosen_path(GtkFileChooser* chooser) {
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return std::optional<std::string>();
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (path == nullptr) return std::string("The chosen file is not on this computer.");
  FileChoice choice = std::string("The name of the chosen file cannot be shown as text.");
  // The optional is spelled out because a bare string would select the failure alternative of
  // FileChoice.
  if (g_utf8_validate(path, -1, nullptr)) choice = std::optional<std::string>(path);
  g_free(path);
  return choice;
}

}  // namespace

FileOpenDialog::~FileOpenDialog() {
  if (open_ != nullptr) {
    // Disconnected first, so that destroying the dialog cannot call on_response on an object that
    // is going away.
    g_signal_handlers_disconnect_by_data(open_, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open_));
    g_object_unref(open_);
  }
}

void FileOpenDialog::choose(const std::string& title, std::function<void(FileChoice)> done) {
  if (open_ != nullptr) {
    done(std::string("A file dialog is already open."));
    return;
  }
  open_ = gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_OPEN,
                                      nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(open_), FALSE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(open_), TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open_), TRUE);
  done_ = std::move(done);
  g_signal_connect(open_, "response", G_CALLBACK(on_response), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(open_));
}

void FileOpenDialog::on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<FileOpenDialog*>(data);
  FileChoice choice = std::optional<std::string>();
  if (response == GTK_RESPONSE_ACCEPT) choice = chosen_path(GTK_FILE_CHOOSER(dialog));
  // The state is cleared before the callback runs, so the callback may call choose again at once
  // without being told that a dialog is open.
  GtkFileChooserNative* finished = self->open_;
  self->open_ = nullptr;
  auto done = std::move(self->done_);
  self->done_ = nullptr;
  g_signal_handlers_disconnect_by_data(finished, self);
  g_object_unref(finished);
  done(std::move(choice));
}

}  // namespace vantorel::shell
