/* The smallest WebKitGTK window: one view on an empty page from memory,
 * with the same timing probe as vantorel-startup-probe, so measure.sh can
 * compare the product against what WebKitGTK costs by itself.
 *
 *   minimal-webkit-window [--cpu]   --cpu: no GPU compositing, as the product */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

/* Two scripts injected into an in-memory page post a label each, and this handler prints the label
   with the wall-clock time in nanoseconds. main attaches the handler and both scripts to a content
   manager before it creates the view with that manager and loads the page, so no message can be
   missed. The process then stays in the GTK loop until the window is destroyed. */
static void on_probe(WebKitUserContentManager *content, WebKitJavascriptResult *message, gpointer data) {
  (void)content;
  (void)data;
  /* The value belongs to the message and is not released here, unlike the string made from it
     below, which is a new copy. */
  JSCValue *label = webkit_javascript_result_get_js_value(message);
  struct timespec now;
  /* The realtime clock is shared by all processes, so these stamps can be compared with a time
     taken outside this one. */
  clock_gettime(CLOCK_REALTIME, &now);
  char *text = jsc_value_to_string(label);
  printf("%s %lld\n", text, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  /* Output to a pipe is block buffered; without the flush a reader would see nothing while the
     window stays open. */
  fflush(stdout);
  g_free(text);
}

/* The two NULL lists set no URL limits. The manager holds its own reference to the script, so the
   local one is dropped. */
static void add_script(WebKitUserContentManager *content, const char *source, WebKitUserScriptInjectionTime when) {
  WebKitUserScript *script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

int main(int argc, char **argv) {
  gtk_init(NULL, NULL);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  /* This name must match the signal detail below and the messageHandlers property used in both
     scripts. */
  webkit_user_content_manager_register_script_message_handler(content, "startupProbe");
  g_signal_connect(content, "script-message-received::startupProbe", G_CALLBACK(on_probe), NULL);
  add_script(content, "window.webkit.messageHandlers.startupProbe.postMessage('first-script');",
             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  add_script(content, "window.webkit.messageHandlers.startupProbe.postMessage('page-ready');",
             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (argc > 1 && strcmp(argv[1], "--cpu") == 0) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
