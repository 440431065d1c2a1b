#pragma once
// The main window's widgets, as Corvala lays them out, in a bare Qt window: no configuration, no
// storage, no iCloud client. The start-up benchmarks measure Corvala against it (startup_probe_bare.cpp
// on Linux, windows_bare/ under Wine).
#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

namespace corvala::bench {

inline void build_bare_window(QWidget& window) {
  QApplication::setFont(QFont("Helvetica", 10), "QPushButton");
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
}

}  // namespace corvala::bench
