#pragma once
#include "app/app.h"

namespace corvala {

// `corvala --ring`: rings the saved device without the main window and announces it as a desktop
// notification; what needs the user (the code, a failure, a missing set-up) comes as a dialog or box as
// from the window. Returns the exit status (App::RequestEnd); for a failure or a missing set-up it
// first writes one line saying why to standard error.
int ring_without_window(App& app);
int ring_without_window(App& app, const App::Announce& announce);

}  // namespace corvala
