/*
 * Asks for a place to save a text and writes it there. save keeps the text and the callback while
 * the dialog is shown, on_response takes both out again, and for a usable path write_in_background
 * writes on a detached thread and returns the result through an idle callback. Cancelling or an
 * unusable path is reported straight from on_response, without a thread. When an automatic answer
 * is set, a timer plays the user's part and ends in the same on_response.
 */
#include "shell/save_dialog.h"

#include <thread>

#include "shell/atomic_write.h"

namespace vantorel::shell {

namespace {

/// A finished write on its way back to the main thread.
struct Written {
  std::function<void(FileChoice)> done;
  FileChoice choice;
};

// Owns all it needs and holds no pointer to the dialog object, so the write can outlast it.
void write_in_background(std::string path, std::string text, std::function<void(FileChoice)> done) {
  std::thread([path = std::move(path), text = std::move(text), done = std::move(done)]() mutable {
    auto error = write_file_atomically(path, text);
    // The path is wrapped in an optional because a bare string in a FileChoice means failure.
    auto* written = new Written{std::move(done), error ? FileChoice(*error) : FileChoice(std::optional(path))};
    // An idle source may be added from any thread, and its callback runs in the main loop. The
    // last argument frees the Written once the source is removed.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Written*>(data);
          w->done(std::move(w->choice));
          return G_SOURCE_REMOVE;
        },
        written, [](gpointer data) { delete static_cast<Written*>(data); });
  }).detach();
}

}  // namespace

FileSaveDialog::~FileSaveDialog() {
  // A timer left behind would call answer_automatically with a dangling pointer.
  if (automatic_source_ != 0) g_source_remove(automatic_source_);
  if (open_ != nullptr) {
    g_signal_handlers_disconnect_by_data(open_, this);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open_));
    g_object_unref(open_);
  }
}

void FileSaveDialog::save(const std::string& title, const std::string& suggested_name, std::string text,
                          std::function<void(FileChoice)> done) {
  if (open_ != nullptr) {
    done(std::string("A file dialog is already open."));
    return;
  }
  open_ = gtk_file_chooser_native_new(title.c_str(), parent_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(open_);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(open_), TRUE);
  // Without a folder of its own the dialog would open wherever the process
  // was started from (often "/" for a desktop launcher); the home folder is
  // where a user looks for what they saved.
  gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  // For "/tmp/out/web.log" the folder "/tmp/out" is set here and the name "web.log" later, in
  // answer_automatically.
  if (automatic_answer_ && g_path_is_absolute(automatic_answer_->c_str())) {
    // The folder is read while the dialog opens, so it is set before. A bare
    // file name leaves the dialog in the folder it starts in.
    char* folder = g_path_get_dirname(automatic_answer_->c_str());
    gtk_file_chooser_set_current_folder(chooser, folder);
    g_free(folder);
  }
  text_ = std::move(text);
  done_ = std::move(done);
  g_signal_connect(open_, "response", G_CALLBACK(on_response), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(open_));
  if (automatic_answer_) automatic_source_ = g_timeout_add(500, answer_automatically, this);
}

gboolean FileSaveDialog::answer_automatically(gpointer data) {
  auto* self = static_cast<FileSaveDialog*>(data);
  // Cleared first because returning G_SOURCE_REMOVE ends this source. The signal below runs
  // on_response before this function returns, and it would otherwise remove the source a second
  // time.
  self->automatic_source_ = 0;
  if (self->open_ == nullptr) return G_SOURCE_REMOVE;
  char* name = g_path_get_basename(self->automatic_answer_->c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(self->open_), name);
  g_free(name);
  // Emitting the signal by hand does not hide the dialog, as a real answer would.
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(self->open_));
  g_signal_emit_by_name(self->open_, "response", GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

void FileSaveDialog::on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* self = static_cast<FileSaveDialog*>(data);
  // An answer that came before the timer fired leaves it pending, so it is stopped here.
  if (self->automatic_source_ != 0) {
    g_source_remove(self->automatic_source_);
    self->automatic_source_ = 0;
  }
  std::optional<std::string> path;
  std::optional<std::string> failure;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* local = file != nullptr ? g_file_get_path(file) : nullptr;
    if (file != nullptr) g_object_unref(file);
    if (local == nullptr) failure = "The chosen file is not on this computer.";
    else if (!g_utf8_validate(local, -1, nullptr)) failure = "The name of the chosen file cannot be shown as text.";
    else path = std::string(local);
    g_free(local);
  }
  // Everything is moved out before the callback or the write starts, so a new save is accepted
  // even while this text is still being written.
  GtkFileChooserNative* finished = self->open_;
  self->open_ = nullptr;
  auto done = std::move(self->done_);
  self->done_ = nullptr;
  std::string text = std::move(self->text_);
  self->text_.clear();
  g_signal_handlers_disconnect_by_data(finished, self);
  g_object_unref(finished);
  // A bare string reports the failure; the empty optional on the next line reports a cancelled
  // dialog.
  if (failure) return done(*failure);
  if (!path) return done(std::optional<std::string>());
  write_in_background(std::move(*path), std::move(text), std::move(done));
}

}  // namespace vantorel::shell
