// Writes PNGs of the main window (no device, then a chosen device) and of the About window into the
// folder given as the only argument. Run by scripts/screenshots under Xvfb with a throw-away APPDATA
// and a test keyring; not part of the program.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <QtTest/QTest>

#include "app/app.h"
#include "storage/error.h"
#include "storage/settings_store.h"

namespace {

// The screenshots never sign in.
struct OfflineClient : corvala::ICloudClient {
  std::shared_ptr<corvala::ICloudSession> open_session(std::string_view, std::string_view,
                                                       const std::filesystem::path&, corvala::SignIn) override {
    throw corvala::Error("Keine Verbindung.");
  }
  void cancel() override {}
};

bool save(QWidget* window, const QDir& folder, const char* name) {
  window->show();
  if (!QTest::qWaitForWindowExposed(window)) return false;
  QTest::qWait(200);  // lets the window manager-less server settle the first frame
  const QString path = folder.filePath(QString::fromUtf8(name));
  if (!window->grab().save(path)) return false;
  std::printf("%s\n", qPrintable(path));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  OfflineClient client;

  corvala::save_config(corvala::Config::object());
  {
    corvala::App app(client);
    if (!save(app.root, folder, "main-window.png")) return 1;
  }

  corvala::save_config({{"apple_id", "anna@example.com"},
                        {"device_id", "demo-device"},
                        {"device_name", "Annas iPhone"},
                        {"device_model", "iPhone 15 Pro"}});
  corvala::App app(client);
  if (!save(app.root, folder, "main-window-device.png")) return 1;
  app._show_about();
  auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  if (!about || !save(about, folder, "about-window.png")) return 1;
  return 0;
}
