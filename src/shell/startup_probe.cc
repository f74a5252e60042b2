/*
 * Prints a label and the wall-clock time at two moments of a page load, once before the document's
 * own scripts run and once when it has been parsed. Each injected script posts its label to the
 * startupProbe handler, and on_probe writes the line.
 */
#include "shell/startup_probe.h"

#include <cstdio>
#include <ctime>

namespace vantorel::shell {

namespace {

// WebKitGTK 4.1 hands the message over wrapped in a WebKitJavascriptResult.
void on_probe(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer) {
  JSCValue* label = webkit_javascript_result_get_js_value(message);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char* text = jsc_value_to_string(label);
  // Nanoseconds since the epoch: 2 s and 5 ns print as 2000000005.
  std::printf("%s %lld\n", text, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  // Flushed at once, so a reader on a pipe does not wait for the buffer to fill.
  std::fflush(stdout);
  g_free(text);
}

void add_script(WebKitUserContentManager* content, const char* source, WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script =
      webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The manager keeps its own reference to the script.
  webkit_user_script_unref(script);
}

}  // namespace

void install_startup_probe(WebKitUserContentManager* content) {
  webkit_user_content_manager_register_script_message_handler(content, "startupProbe");
  g_signal_connect(content, "script-message-received::startupProbe", G_CALLBACK(on_probe), nullptr);
  add_script(content, "window.webkit.messageHandlers.startupProbe.postMessage('first-script');",
             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  add_script(content, "window.webkit.messageHandlers.startupProbe.postMessage('page-ready');",
             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
}

}  // namespace vantorel::shell
