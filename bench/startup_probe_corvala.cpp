// Corvala's own start-up, as main() does it, up to the main window's first paint.
#include <QApplication>

#include "app/start_up.h"
#include "app/std_streams.h"
#include "bench/startup_first_paint.h"
#include "icloud/web/web_client.h"

int main() {
  corvala::bind_unconnected_std_streams();
  int qt_argc = 1;
  char program_name[] = "corvala";
  char* qt_argv[] = {program_name, nullptr};
  QApplication application(qt_argc, qt_argv);
  corvala::web::WebClient client;
  auto app = corvala::open_app(client);
  if (!app) return 1;
  corvala::bench::FirstPaint first_paint(app->root);
  return app->run();
}
