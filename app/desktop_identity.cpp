#include "app/desktop_identity.h"

#include <QGuiApplication>
#include <QSize>
#include <QString>

namespace corvala {

QIcon application_icon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addFile(QStringLiteral(":/icons/corvala-%1.png").arg(size), QSize(size, size));
  return icon;
}

void apply_desktop_identity() {
  QGuiApplication::setWindowIcon(application_icon());
  QGuiApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_ID));
}

}  // namespace corvala
