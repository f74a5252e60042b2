// Light and dark follow the desktop. Current desktops publish their style
// through the freedesktop settings portal (org.freedesktop.appearance
// color-scheme) rather than through the GTK 3 theme; GTK 3 does not read
// it, so the window reads it here and sets GTK's dark-theme preference, which
// the page's prefers-color-scheme, the title bar and the dialogs all follow.
#pragma once

namespace vantorel::shell {

/// Reads the portal's colour scheme now and on every change, for the rest
/// of the process. Without a session bus or a portal nothing changes: the
/// GTK theme alone decides, as it would without this.
void follow_desktop_color_scheme();

}  // namespace vantorel::shell
