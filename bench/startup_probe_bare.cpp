// The same widgets in a bare Qt window: no configuration, no storage, no iCloud client.
#include <QApplication>
#include <QWidget>

#include "bench/bare_window.h"
#include "bench/startup_first_paint.h"

int main(int argc, char** argv) {
  corvala::bench::mark("main");
  QApplication application(argc, argv);
  corvala::bench::mark("qapplication");
  QWidget window;
  corvala::bench::build_bare_window(window);
  corvala::bench::mark("window");
  corvala::bench::FirstPaint first_paint(&window);
  window.show();
  return application.exec();
}
