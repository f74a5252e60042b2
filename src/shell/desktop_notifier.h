// Desktop notifications for what the user is waiting on.
//
// The page asks for one when something the user started ends (a model that
// turns ready or exits); the notifier sends it only while the window does
// not have the focus, through GApplication's notification API, so the
// desktop's own notification server shows it. Clicking it brings the window
// forward and hands the page the view it concerns.
//
// Thread rules: main (GTK) thread only.
#pragma once

#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace vantorel::shell {

/// Sends desktop notifications on behalf of one window.
class DesktopNotifier {
 public:
  /// Called on the main thread when a notification is clicked, with the
  /// view it named, after the window has been brought forward.
  using ShowView = std::function<void(const std::string& view)>;

  /// Registers the application with the session bus under the application
  /// id; without a session bus the notifier stays silent.
  DesktopNotifier(GtkWindow* window, ShowView show_view);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  /// Sends `text` unless the window has the focus or there is no
  /// notification service; returns whether it was sent.
  bool notify(const std::string& text, const std::string& view);

 private:
  static void on_show_view(GSimpleAction*, GVariant* parameter, gpointer self);

  GtkWindow* window_;
  ShowView show_view_;
  GApplication* application_ = nullptr;
  bool registered_ = false;
};

}  // namespace vantorel::shell
