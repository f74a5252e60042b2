/*
 * Confines a WebKitWebView by answering its signals: guard_web_view connects the handlers, and
 * new_locked_down_settings separately builds a settings object with a set of features turned off.
 * A navigation goes through on_decide_policy, where is_app_origin picks between use and ignore.
 * The context menu loses its entries for opening, downloading and navigating, and a lost web
 * process is answered by loading kStartPage again. The only state kept between signals is the
 * restart count.
 */
#include "shell/web_view_guard.h"

#include <cstdio>

#include "shell/asset_scheme.h"

namespace vantorel::shell {

namespace {

// Each path settles the decision and returns TRUE, which tells WebKit that it has been handled;
// with FALSE, WebKit's default handling would run as well.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_app_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // A response WebKit cannot show would become a download.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
  }
  // Reached only by a decision type that has no case above, so a kind of request this switch does
  // not know is refused rather than let through.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null tells WebKit that no view was made for the request, so a script's attempt to open
// a window gets none.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// TRUE ends the signal here, so the denial is the final answer and no later handler is asked.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // Keep editing and clipboard entries; drop the ones that open, download
  // or navigate somewhere.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  // The walk runs over a copy because removing an item changes the menu's own list, which would
  // pull the current node out from under the loop. The copy is shallow: the items still belong to
  // the menu, so g_list_free below releases just the list nodes.
  for (GList* node = items; node != nullptr; node = node->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(node->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  // FALSE lets WebKit go on and show the trimmed menu; TRUE would suppress it altogether.
  return FALSE;
}

// A crashed page is brought back a few times; a page that keeps crashing
// is left blank rather than restarted in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  // Static, so the count covers the whole run of the program and is shared by all guarded views;
  // nothing sets it back after a reload that works.
  static int restarts = 0;
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "was ended";
  // The first three terminations find 0, 1 and 2 here and reload; the fourth finds 3, prints its
  // message and leaves the page alone.
  if (restarts >= 3) {
    std::fprintf(stderr, "vantorel: the page's web process %s again; not reloading it\n", why);
    return;
  }
  ++restarts;
  std::fprintf(stderr, "vantorel: the page's web process %s; reloading the page\n", why);
  // Loads the start page rather than the address shown before, so the page begins afresh.
  webkit_web_view_load_uri(view, kStartPage);
}

}  // namespace

// The handlers get no user data because none needs any. Call it once per view: a second call would
// connect each handler again, and one crash would then use up two restarts.
void guard_web_view(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
}

// The page is forms, tables and text: GPU compositing buys it nothing, yet
// costs about 60 MiB in the web process and the GL start-up (measured with
// bench/window/measure.sh), so the page is drawn on the CPU.
WebKitSettings* new_locked_down_settings() {
  // The arguments are pairs of property name and value, ended by nullptr; a property not listed
  // keeps WebKit's default. The caller owns the returned object.
  return webkit_settings_new_with_settings(
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-developer-extras", FALSE,
      "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE,
      "enable-back-forward-navigation-gestures", FALSE,
      "enable-webaudio", FALSE,
      "enable-media-stream", FALSE,
      "enable-webrtc", FALSE,
      nullptr);
}

}  // namespace vantorel::shell

