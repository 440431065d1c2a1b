// The same widgets in a bare Qt window: no configuration, no storage, no iCloud client.
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "bench/startup_first_paint.h"

int main(int argc, char** argv) {
  corvala::bench::mark("main");
  QApplication application(argc, argv);
  corvala::bench::mark("qapplication");
  QApplication::setFont(QFont("Helvetica", 10), "QPushButton");
  QWidget window;
  window.setWindowTitle(QStringLiteral("Corvala"));
  window.setFixedSize(300, 180);
  auto* frame = new QVBoxLayout(&window);
  frame->setContentsMargins(20, 20, 20, 20);
  frame->setSpacing(0);
  auto* top_row = new QHBoxLayout;
  auto* label = new QLabel(QStringLiteral("Kein Gerät ausgewählt – bitte Einstellungen öffnen"));
  label->setFont(QFont("Helvetica", 9));
  auto* icon = new QLabel(QString(QChar(0x24D8)));
  icon->setFont(QFont("Helvetica", 13));
  top_row->addWidget(label, 1);
  top_row->addWidget(icon);
  frame->addLayout(top_row);
  frame->addSpacing(12);
  for (const auto* text : {"🔔  Signalton spielen", "⚙️  Einstellungen", "✖  Beenden"}) {
    frame->addSpacing(3);
    frame->addWidget(new QPushButton(QString::fromUtf8(text)));
    frame->addSpacing(3);
  }
  frame->addStretch(1);
  corvala::bench::mark("window");
  corvala::bench::FirstPaint first_paint(&window);
  window.show();
  return application.exec();
}
