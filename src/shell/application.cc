/*
 * Runs the desktop window: a GTK main loop around one WebKit view that shows the page built into
 * the executable. run_application takes an Application through assemble, open_main_window and run,
 * in that order, because the window needs the web context and content manager that assemble
 * creates. The Core is built later, from an idle callback inside the loop, and only then does the
 * bridge start answering the page. A closed window, a signal and a failed setup all end in the
 * window's destroy handler, which clears the window pointers and stops the loop.
 */
#include "shell/application.h"

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/core.h"
#include "platform/shared_facts.h"
#include "platform/host_profile.h"
#include "shell/asset_scheme.h"
#include "shell/bridge.h"
#include "shell/desktop_color_scheme.h"
#include "shell/desktop_notifier.h"
#include "shell/fatal_stop.h"
#include "shell/file_dialog.h"
#include "shell/save_dialog.h"
#include "shell/startup_probe.h"
#include "shell/web_view_guard.h"

namespace vantorel::shell {

namespace {

constexpr const char* kBridgeScriptResource = "/org/vantorel/desktop/shell/bridge.js";
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

/// Owns every part of the running application; see application.h.
class Application {
 public:
  explicit Application(const ShellOptions& options) : options_(options) {}
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  /// Everything up to the first load; returns the failure text, if any.
  std::optional<std::string> assemble();
  void open_main_window();
  int run();

 private:
  static gboolean run_setup_step(gpointer self);
  static gboolean quit_on_signal(gpointer self);
  static void on_window_destroyed(GtkWidget*, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);

  void set_up();
  void close_window();
  void show_view(const std::string& view);

  ShellOptions options_;
  // Stays 0 unless set_up fails; run returns it once the loop has ended.
  int exit_status_ = 0;
  // Null until set_up succeeds, which happens after the page has begun to load.
  std::unique_ptr<Core> core_;
  // This and content_ are references of our own, released last in the destructor.
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // Non-null exactly while the window exists, because its destroy handler clears it.
  GtkWidget* window_ = nullptr;
  // Owned by the window as its child, so it is cleared together with window_ and never released
  // here.
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<FileOpenDialog> dialog_;
  std::unique_ptr<FileSaveDialog> save_dialog_;
  std::unique_ptr<DesktopNotifier> notifier_;
  std::unique_ptr<Bridge> bridge_;
  // GLib source ids; 0 marks a handler that was not installed.
  guint signal_sources_[3] = {0, 0, 0};
};

std::optional<std::string> load_bridge_script(WebKitUserContentManager* content) {
  GBytes* source = g_resources_lookup_data(kBridgeScriptResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (source == nullptr) return std::string("the bridge script is missing from the executable");
  // The resource comes as bytes with a length, while WebKit wants a zero-terminated string, hence
  // the copy.
  std::string text(static_cast<const char*>(g_bytes_get_data(source, nullptr)), g_bytes_get_size(source));
  g_bytes_unref(source);
  const char* const allowed[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return std::nullopt;
}

// A size that cannot be loaded is left out. The caller owns both the list and the icons in it.
GList* load_window_icons() {
  GList* icons = nullptr;
  for (int size : kIconSizes) {
    std::string name = "/org/vantorel/desktop/shell/icons/vantorel-" + std::to_string(size) + ".png";
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(name.c_str(), nullptr)) {
      icons = g_list_append(icons, icon);
    }
  }
  return icons;
}

Application::~Application() {
  // These sources hold a pointer to this object, so they must be gone before it is.
  for (guint source : signal_sources_) {
    if (source != 0) g_source_remove(source);
  }
  // The bridge was given references to both dialogs and the notifier, so it has to go before them.
  bridge_.reset();
  notifier_.reset();
  dialog_.reset();
  save_dialog_.reset();
  if (window_ != nullptr) {
    // Without this, destroying the window would call on_window_destroyed on a half-dismantled
    // object and ask a loop to quit that may not be running. The branch is for a window still open
    // here, for example after open_main_window threw.
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  // Abandons running commands, whose child processes are then ended.
  core_.reset();
  if (content_ != nullptr) g_object_unref(content_);
  if (context_ != nullptr) g_object_unref(context_);
}

std::optional<std::string> Application::assemble() {
  g_set_prgname("vantorel");
  g_set_application_name("Vantorel");
  // Command-line arguments are deliberately not passed to GTK: the product
  // takes no options, not even the toolkit's own.
  if (!gtk_init_check(nullptr, nullptr)) return std::string("no display could be opened");
  if (!page_assets_present()) return std::string("the page is missing from the executable");
  follow_desktop_color_scheme();

  // Nothing the page does needs to outlive the process: no cookies, caches
  // or storage are kept on disk.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context_);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content_ = webkit_user_content_manager_new();
  // An early return needs no cleanup, since the destructor releases whatever has been created so
  // far.
  if (auto failure = load_bridge_script(content_)) return failure;
  if (options_.startup_probe) install_startup_probe(content_);

  GList* icons = load_window_icons();
  gtk_window_set_default_icon_list(icons);
  // GTK keeps its own references to the icons, so ours can be dropped at once.
  g_list_free_full(icons, g_object_unref);

  // GLib runs these callbacks from the main loop, not inside the signal handler itself, so
  // quit_on_signal may destroy widgets.
  signal_sources_[0] = g_unix_signal_add(SIGTERM, quit_on_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, quit_on_signal, this);
  signal_sources_[2] = g_unix_signal_add(SIGHUP, quit_on_signal, this);
  return std::nullopt;
}

void Application::open_main_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, "Vantorel");
  gtk_window_set_role(window, "main");
  gtk_window_set_default_size(window, 1180, 760);
  GdkGeometry limits{};
  limits.min_width = 900;
  limits.min_height = 600;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  // Connected before anything else is built on the window, so that window_ cannot outlive the
  // widget unnoticed.
  g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), this);

  dialog_ = std::make_unique<FileOpenDialog>(window);
  save_dialog_ = std::make_unique<FileSaveDialog>(window, options_.save_dialog_answer);
  notifier_ = std::make_unique<DesktopNotifier>(window, [this](const std::string& view) { show_view(view); });
  // Takes the content manager before the view exists and the page loads; it gets its Core only in
  // set_up.
  bridge_ = std::make_unique<Bridge>(content_, *dialog_, *save_dialog_, *notifier_);

  WebKitSettings* settings = new_locked_down_settings();
  // The context, content manager and automation flag can be set only while the view is being
  // constructed, hence g_object_new with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content_, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  guard_web_view(view_);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, kStartPage);
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  // Building the Core waits until the loop runs and has no more urgent work, so the window need
  // not wait for it.
  g_idle_add(run_setup_step, this);
}

int Application::run() {
  gtk_main();
  return exit_status_;
}

gboolean Application::run_setup_step(gpointer self) {
  static_cast<Application*>(self)->set_up();
  return G_SOURCE_REMOVE;
}

void Application::set_up() {
  std::string failure;
  // GLib's C code calls this through run_setup_step, and an exception must not unwind through it,
  // so it becomes a failure text here.
  try {
    auto setup = Core::for_this_user(HostProfile::build_host());
    if (auto* core = std::get_if<std::unique_ptr<Core>>(&setup)) {
      // Stored first, because the bridge is handed a reference to the Core and needs it to stay
      // alive.
      core_ = std::move(*core);
      bridge_->start_answering(*core_);
      return;
    }
    failure = std::get<std::string>(setup);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Set before the window closes, because closing it ends the loop and run then returns this
  // value.
  exit_status_ = 1;
  report_fatal(setup_failure_text(failure), window_ ? GTK_WINDOW(window_) : nullptr);
  close_window();
}

// The view name was checked when the notification was asked for: it is
// lower-case letters and hyphens only, so it is safe inside the quotes.
void Application::show_view(const std::string& view) {
  // A notification may be answered after the window has gone, and then there is no page to tell.
  if (view_ == nullptr) return;
  std::string script = "window.dispatchEvent(new CustomEvent('vantorel-show-view', { detail: '" + view + "' }));";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Application::close_window() {
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);  // the destroy handler ends the loop
  } else {
    gtk_main_quit();
  }
}

gboolean Application::quit_on_signal(gpointer self) {
  static_cast<Application*>(self)->close_window();
  // Keeps the source installed, so that its id in signal_sources_ is still valid when the
  // destructor removes it.
  return G_SOURCE_CONTINUE;
}

void Application::on_window_destroyed(GtkWidget*, gpointer data) {
  auto* self = static_cast<Application*>(data);
  // Cleared so that the destructor does not destroy the window a second time and show_view does
  // nothing from now on.
  self->window_ = nullptr;
  self->view_ = nullptr;
  gtk_main_quit();
}

void Application::on_view_close(WebKitWebView*, gpointer self) {
  static_cast<Application*>(self)->close_window();
}

void Application::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Vantorel");
  webkit_application_info_set_version(info, kAppVersionMajor, kAppVersionMinor, kAppVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session asks for its view through this signal.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* Application::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  // Hands over the one existing view and opens no second one. WebKit requires a view that was
  // created as controlled by automation, which open_main_window arranges from the same option that
  // allows automation.
  return static_cast<Application*>(self)->view_;
}

}  // namespace

// Returns 0 after a normal end and 1 after any failure. Failures before the loop are reported
// here, while set_up reports its own and passes the status on through run.
int run_application(const ShellOptions& options) {
  try {
    Application application(options);
    if (auto failure = application.assemble()) {
      report_fatal(building_failure_text(*failure));
      return 1;
    }
    application.open_main_window();
    return application.run();
  } catch (const std::exception& error) {
    report_fatal(building_failure_text(error.what()));
    return 1;
  }
}

}  // namespace vantorel::shell
