// Writes PNGs of the settings dialog after sign-in, the two-factor dialog and the success box into the
// folder given as the only argument, taken from the sandbox while a scripted user rings the demo iPad.
// Run by scripts/screenshots under Xvfb with a test keyring; not part of the program.
#include <cstdio>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include "app/app.h"
#include "dialogs/settings_dialog.h"
#include "dialogs/two_fa_dialog.h"
#include "fake_apple/fake_icloud.h"
#include "icloud/web/web_client.h"
#include "sandbox/demo_account.h"
#include "sandbox/throwaway_appdata.h"
#include "tests/support/scripted_user.h"

namespace {

using corvala::testing::find_button;

// The active modal window when it is a W that the window system has drawn.
template <class W>
W* shown() {
  W* window = corvala::testing::active_modal<W>();
  return window && window->windowHandle() && window->windowHandle()->isExposed() ? window : nullptr;
}

void click(QWidget* window, const QString& text) {
  if (QPushButton* button = find_button(window, text)) button->click();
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

  corvala::testing::FakeICloud fake;
  fake.enrol(corvala::sandbox::demo_account());
  corvala::web::WebClient client(fake.endpoints());
  corvala::App app(client);

  int saved = 0;
  auto save = [&](QWidget* window, const char* name) {
    const QString path = folder.filePath(QString::fromUtf8(name));
    if (!window->grab().save(path)) return;
    std::printf("%s\n", qPrintable(path));
    ++saved;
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
         save(dialog, "two-factor-dialog.png");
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
         save(dialog, "settings-signed-in.png");
         click(dialog, QStringLiteral("Speichern"));
       }},
      {"the main window again", main_window_idle, [&] { app.btn_sound->click(); }},
      {"the success box", [] { return shown<QMessageBox>() != nullptr; },
       [&] {
         auto* box = shown<QMessageBox>();
         save(box, "success-box.png");
         box->buttons().front()->click();
       }},
  });
  user.quit_main_loop_when_giving_up();
  app.run();
  if (user.timed_out()) std::fprintf(stderr, "screenshots: gave up waiting for %s\n", user.waiting_for().c_str());
  return saved == 3 && user.done() ? 0 : 1;
}
