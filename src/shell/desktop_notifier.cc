#include "shell/desktop_notifier.h"

#include "platform/user_folders.h"

namespace vantorel::shell {

namespace {
constexpr const char* kShowViewAction = "show-view";
}  // namespace

DesktopNotifier::DesktopNotifier(GtkWindow* window, ShowView show_view)
    : window_(window), show_view_(std::move(show_view)) {
  // Non-unique: a second window of the product is allowed and must not hand
  // its start to the first; the id is still what the desktop shows and what
  // the notification server matches to the desktop entry.
  application_ = g_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  GSimpleAction* action = g_simple_action_new(kShowViewAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(action, "activate", G_CALLBACK(on_show_view), this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(action));
  g_object_unref(action);
  GError* error = nullptr;
  registered_ = g_application_register(application_, nullptr, &error) &&
                g_application_get_dbus_connection(application_) != nullptr;
  if (error != nullptr) g_error_free(error);
}

DesktopNotifier::~DesktopNotifier() {
  if (application_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(application_, this);
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(application_), kShowViewAction);
  if (action != nullptr) g_signal_handlers_disconnect_by_data(action, this);
  g_object_unref(application_);
}

bool DesktopNotifier::notify(const std::string& text, const std::string& view) {
  if (!registered_ || window_ == nullptr || gtk_window_is_active(window_)) return false;
  GNotification* notification = g_notification_new("Vantorel");
  g_notification_set_body(notification, text.c_str());
  g_notification_set_default_action_and_target(notification, (std::string("app.") + kShowViewAction).c_str(),
                                               "s", view.c_str());
  // No id: each event is its own notification rather than replacing the last.
  g_application_send_notification(application_, nullptr, notification);
  g_object_unref(notification);
  return true;
}

void DesktopNotifier::on_show_view(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<DesktopNotifier*>(data);
  if (self->window_ != nullptr) gtk_window_present_with_time(self->window_, GDK_CURRENT_TIME);
  if (parameter != nullptr && self->show_view_) {
    self->show_view_(g_variant_get_string(parameter, nullptr));
  }
}

}  // namespace vantorel::shell
