// The app's own URI scheme: serves the embedded page from memory.
//
// Only the page's files (everything under ui/) exist under
// app://localhost/; every response carries the page's content security
// policy and an explicit Content-Type header, and anything else is a 404.
// Main (GTK) thread only.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/content_security_policy.h"

namespace vantorel::shell {

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kStartPage = "app://localhost/index.html";

/// Registers the scheme on `context`; call before the first load.
void register_asset_scheme(WebKitWebContext* context);

/// True when the embedded page is present in this executable.
bool page_assets_present();

/// True for an address inside the app's own origin.
bool is_app_origin(const char* uri);

}  // namespace vantorel::shell
