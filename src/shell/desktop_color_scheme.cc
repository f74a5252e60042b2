#include "shell/desktop_color_scheme.h"

#include <cstdlib>
#include <string>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace vantorel::shell {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
constexpr guint32 kPreferDark = 1;
constexpr guint32 kPreferLight = 2;

/// What GTK's settings said before the portal was heard: "no preference"
/// goes back to it.
gboolean theme_default_dark = FALSE;

void apply(guint32 scheme) {
  gboolean dark = theme_default_dark;
  if (scheme == kPreferDark) dark = TRUE;
  if (scheme == kPreferLight) dark = FALSE;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

// Values arrive as a variant, wrapped once more by the older Read method;
// anything but a uint32 is ignored.
void apply_value(GVariant* value) {
  GVariant* inner = value ? g_variant_ref(value) : nullptr;
  while (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) apply(g_variant_get_uint32(inner));
  if (inner != nullptr) g_variant_unref(inner);
}

void on_read(GObject* source, GAsyncResult* result, gpointer read_one) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error);
  if (reply == nullptr) {
    // Portals before version 2 have only Read.
    if (read_one != nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
      g_dbus_proxy_call(G_DBUS_PROXY(source), "Read", g_variant_new("(ss)", kAppearance, kColorScheme),
                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, nullptr);
    }
    g_clear_error(&error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  apply_value(value);
  g_variant_unref(value);
  g_variant_unref(reply);
}

void on_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* parameters, gpointer) {
  if (g_strcmp0(signal, "SettingChanged") != 0 || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* group = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &group, &key, &value);
  if (g_strcmp0(group, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) apply_value(value);
  g_variant_unref(value);
}

void on_proxy(GObject*, GAsyncResult* result, gpointer) {
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(result, nullptr);
  if (proxy == nullptr) return;
  // The proxy lives as long as the process, so changes keep arriving.
  g_signal_connect(proxy, "g-signal", G_CALLBACK(on_signal), nullptr);
  g_dbus_proxy_call(proxy, "ReadOne", g_variant_new("(ss)", kAppearance, kColorScheme), G_DBUS_CALL_FLAGS_NONE,
                    -1, nullptr, on_read, GINT_TO_POINTER(1));
}

// Without an address GLib would try to launch a session bus of its own.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

}  // namespace

void follow_desktop_color_scheme() {
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &theme_default_dark, nullptr);
  if (!session_bus_known()) return;
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr, kPortalName,
                           kPortalPath, kSettingsInterface, nullptr, on_proxy, nullptr);
}

}  // namespace vantorel::shell
