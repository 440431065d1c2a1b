// The bare Qt program bench/windows-start launches beside corvala.exe: the main window's widgets and
// nothing else, running until its window is closed.
#include <QApplication>
#include <QWidget>

#include "bench/bare_window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QWidget window;
  corvala::bench::build_bare_window(window);
  window.show();
  return application.exec();
}
