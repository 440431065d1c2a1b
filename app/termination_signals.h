#pragma once

namespace corvala {

// Makes the requests to end the process that a desktop session sends (SIGTERM at logout, SIGHUP,
// SIGINT) stop the main loop instead of killing the process, so shutdown still seals the session
// files. Call once, after the QApplication exists. Nothing to do on Windows, where the end of the
// session closes the windows through the event loop.
void quit_main_loop_on_termination_signals();

}  // namespace corvala
