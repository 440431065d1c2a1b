// Writes the README's PNGs into the folder given as the only argument: the main window (no device,
// then a chosen device) and the About window; then, taken from the sandbox while a scripted user
// rings the demo iPad, the settings dialog after sign-in, the two-factor dialog and the success box.
// Run by scripts/screenshots under Xvfb with a test keyring; not part of the program.
#include <cstdio>
#include <filesystem>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QWindow>
#include <QtTest/QTest>

#include "app/app.h"
#include "dialogs/settings_dialog.h"
#include "dialogs/two_fa_dialog.h"
#include "fake_apple/fake_icloud.h"
#include "icloud/web/web_client.h"
#include "sandbox/demo_account.h"
#include "sandbox/throwaway_appdata.h"
#include "storage/error.h"
#include "storage/settings_store.h"
#include "tests/support/scripted_user.h"

namespace {

using corvala::testing::find_button;

// The main window's pictures never sign in.
struct OfflineClient : corvala::ICloudClient {
  std::shared_ptr<corvala::ICloudSession> open_session(std::string_view, std::string_view,
                                                       const std::filesystem::path&, corvala::SignIn) override {
    throw corvala::Error("Keine Verbindung.");
  }
  void cancel() override {}
};

bool save(QWidget* window, const QDir& folder, const char* name) {
  const QString path = folder.filePath(QString::fromUtf8(name));
  if (!window->grab().save(path)) return false;
  std::printf("%s\n", qPrintable(path));
  return true;
}

bool show_and_save(QWidget* window, const QDir& folder, const char* name) {
  window->show();
  if (!QTest::qWaitForWindowExposed(window)) return false;
  QTest::qWait(200);  // lets the window manager-less server settle the first frame
  return save(window, folder, name);
}

// The active modal window when it is a W that the window system has drawn.
template <class W>
W* shown() {
  W* window = corvala::testing::active_modal<W>();
  return window && window->windowHandle() && window->windowHandle()->isExposed() ? window : nullptr;
}

void click(QWidget* window, const QString& text) {
  if (QPushButton* button = find_button(window, text)) button->click();
}

bool save_main_and_about_windows(const QDir& folder) {
  OfflineClient client;
  corvala::save_config(corvala::Config::object());
  {
    corvala::App app(client);
    if (!show_and_save(app.root, folder, "main-window.png")) return false;
  }

  corvala::save_config({{"apple_id", "anna@example.com"},
                        {"device_id", "demo-device"},
                        {"device_name", "Annas iPhone"},
                        {"device_model", "iPhone 15 Pro"}});
  corvala::App app(client);
  if (!show_and_save(app.root, folder, "main-window-device.png")) return false;
  app._show_about();
  auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
  return about && show_and_save(about, folder, "about-window.png");
}

// From a first start without a configuration, as a new user meets the sandbox.
bool save_ring_with_the_sandbox(const QDir& folder) {
  std::filesystem::remove(corvala::CONFIG_PATH);
  corvala::testing::FakeICloud fake;
  fake.enrol(corvala::sandbox::demo_account());
  corvala::web::WebClient client(fake.endpoints());
  corvala::App app(client);

  int saved = 0;
  auto save_shown = [&](QWidget* window, const char* name) {
    if (save(window, folder, name)) ++saved;
  };
  auto main_window_idle = [&] {
    return app.root->windowHandle() && app.root->windowHandle()->isExposed() && !QApplication::activeModalWidget();
  };

  corvala::testing::ScriptedUser user({
      {"the main window", main_window_idle, [&] { click(app.root, QStringLiteral("⚙️  Einstellungen")); }},
      {"the settings dialog", [] { return shown<corvala::SettingsDialog>() != nullptr; },
       [] {
         auto* dialog = shown<corvala::SettingsDialog>();
         dialog->apple_id_var->setText(QString::fromUtf8(corvala::sandbox::kDemoAppleId));
         dialog->pw_entry->setText(QString::fromUtf8(corvala::sandbox::kDemoPassword));
         click(dialog, QStringLiteral("Anmelden && Geräte laden"));
       }},
      {"the two-factor dialog", [] { return shown<corvala::TwoFADialog>() != nullptr; },
       [&] {
         auto* dialog = shown<corvala::TwoFADialog>();
         dialog->entry->setText(QString::fromUtf8(corvala::sandbox::kDemoCode));
         save_shown(dialog, "two-factor-dialog.png");
         click(dialog, QStringLiteral("OK"));
       }},
      {"the device list",
       [] {
         auto* dialog = shown<corvala::SettingsDialog>();
         return dialog && dialog->device_combo->count() > 0;
       },
       [&] {
         auto* dialog = shown<corvala::SettingsDialog>();
         const int ipad = dialog->device_combo->findText(QString::fromUtf8(corvala::sandbox::kDemoIpadName),
                                                         Qt::MatchStartsWith);
         dialog->device_combo->setCurrentIndex(ipad);
         save_shown(dialog, "settings-signed-in.png");
         click(dialog, QStringLiteral("Speichern"));
       }},
      {"the main window again", main_window_idle, [&] { app.btn_sound->click(); }},
      {"the success box", [] { return shown<QMessageBox>() != nullptr; },
       [&] {
         auto* box = shown<QMessageBox>();
         save_shown(box, "success-box.png");
         box->buttons().front()->click();
       }},
  });
  user.quit_main_loop_when_giving_up();
  app.run();
  if (user.timed_out()) std::fprintf(stderr, "screenshots: gave up waiting for %s\n", user.waiting_for().c_str());
  return saved == 3 && user.done();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  corvala::sandbox::run_in_throwaway_appdata(argv);
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  const QDir folder(QString::fromLocal8Bit(argv[1]));
  return save_main_and_about_windows(folder) && save_ring_with_the_sandbox(folder) ? 0 : 1;
}
