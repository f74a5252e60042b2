// What the web view may do beyond showing the embedded page: nothing.
//
// Navigation stays inside the app's own origin, new windows and downloads
// are refused, permission requests (camera, location, notifications…) are
// denied, and nothing is handed to another program. Main (GTK) thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace vantorel::shell {

/// Connects the refusing handlers to `view`; call before the first load.
void guard_web_view(WebKitWebView* view);

/// The view settings of the product: the web view's defaults with every
/// extra (developer tools, media, WebRTC) and GPU compositing switched off.
WebKitSettings* new_locked_down_settings();

}  // namespace vantorel::shell
