// The message of a tray icon: Windows 10 and 11 show it as a notification, older versions as a balloon.
#include "app/desktop_notification.h"

#include <QEventLoop>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/desktop_identity.h"

namespace corvala {
namespace {

// Windows takes the message away with its icon: the icon stays while the message is shown.
constexpr int kShownMs = 6000;

}  // namespace

bool show_desktop_notification(const QString& title, const QString& text) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  QSystemTrayIcon icon(application_icon());
  icon.setToolTip(QStringLiteral("Corvala"));
  icon.show();
  if (!icon.isVisible()) return false;
  // The tray shows text only; no markup is read.
  icon.showMessage(title, text, QSystemTrayIcon::Information, kShownMs);
  QEventLoop shown;
  QObject::connect(&icon, &QSystemTrayIcon::messageClicked, &shown, &QEventLoop::quit);
  QTimer::singleShot(kShownMs, &shown, &QEventLoop::quit);
  shown.exec(QEventLoop::ExcludeUserInputEvents);
  return true;
}

}  // namespace corvala
