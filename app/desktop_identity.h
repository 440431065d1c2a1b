#pragma once
#include <QIcon>

namespace corvala {

// The name of the desktop entry, the AppStream component and the icon in the icon theme.
inline constexpr const char* DESKTOP_ID = "app.corvala.Corvala";

// The bell icon in every size drawn from packaging/app.corvala.Corvala.svg.
QIcon application_icon();

// Tells the desktop which entry the program's windows belong to (Wayland matches them by it). Set
// before the first window is made. A QApplication must exist.
void apply_desktop_entry();

// Gives every window of the program, open or still to come, the bell icon. A QApplication must
// exist; calling it again does no harm.
void apply_application_icon();

}  // namespace corvala
