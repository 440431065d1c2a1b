#pragma once
#include <QIcon>

namespace corvala {

// The name of the desktop entry, the AppStream component and the icon in the icon theme.
inline constexpr const char* DESKTOP_ID = "app.corvala.Corvala";

// The bell icon in every size drawn from packaging/app.corvala.Corvala.svg.
QIcon application_icon();

// Gives every window of the program the bell icon and tells the desktop which entry the windows
// belong to (Wayland matches them by it). A QApplication must exist; calling it again does no harm.
void apply_desktop_identity();

}  // namespace corvala
