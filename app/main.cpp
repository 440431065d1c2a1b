#include <cstdlib>

#include <QApplication>

#include "app/start_up.h"
#include "app/std_streams.h"
#include "app/termination_signals.h"
#include "icloud/web/web_client.h"

int main() {
  corvala::bind_unconnected_std_streams();

  // The program reads no command-line arguments; Qt gets the program name only.
  int qt_argc = 1;
  char program_name[] = "corvala";
  char* qt_argv[] = {program_name, nullptr};
  QApplication application(qt_argc, qt_argv);
  corvala::quit_main_loop_on_termination_signals();

  corvala::web::WebClient client;  // Apple's production endpoints
  auto app = corvala::open_app(client);
  if (!app) return 1;
  const int status = app->run();
  if (!app->workers_finished()) {
    // A request is stuck in a call that ignored the cancel. Its session files are sealed already;
    // end now rather than destroy objects that worker still uses.
    std::_Exit(status);
  }
  return status;
}
