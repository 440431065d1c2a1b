#pragma once
#include <QString>

namespace corvala {

// Shows a short message from Corvala in the desktop's notification area, without a window: on Linux
// through the freedesktop notification service on the session bus, on Windows as the tray icon's
// message. The texts are plain text; a device name such as "Annas <b>iPad</b>" appears as typed.
// Returns false when no notification service took it (no session bus, none answering, or no tray):
// the caller then tells the user another way. UI thread only.
bool show_desktop_notification(const QString& title, const QString& text);

}  // namespace corvala
