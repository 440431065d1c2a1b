// Writes the README's PNGs into the folder given as the only argument: the main window (no device,
// then a chosen device) and the About window; then, taken from the sandbox while a scripted user
// rings the demo iPad, the settings dialog after sign-in, the two-factor dialog and the success box;
// then, with the code typed 26 days ago by the fake's clock, the settings opened again with the date
// Apple asks for a code next and the success box that warns of it; and with the code typed 31 days
// ago, the success box of a ring on the password alone.
// Run by scripts/screenshots under Xvfb with a test keyring; not part of the program.
#include <chrono>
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
#include "sandbox/lapsed_trust.h"
#include "sandbox/throwaway_appdata.h"
#include "storage/error.h"
#include "storage/session_vault.h"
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

// The main window drawn, with no dialog or box over it: the moment a user clicks in it.
bool main_window_is_idle(const corvala::App& app) {
  return app.root->windowHandle() && app.root->windowHandle()->isExposed() && !QApplication::activeModalWidget();
}

// The settings' sign-in as a new user starts it: the demo account typed in, then the button.
void sign_in_in_the_settings() {
  auto* dialog = shown<corvala::SettingsDialog>();
  dialog->apple_id_var->setText(QString::fromUtf8(corvala::sandbox::kDemoAppleId));
  dialog->pw_entry->setText(QString::fromUtf8(corvala::sandbox::kDemoPassword));
  click(dialog, QStringLiteral("Anmelden && Geräte laden"));
}

// The demo iPad chosen in the settings' device list.
void choose_the_demo_ipad(corvala::SettingsDialog* dialog) {
  dialog->device_combo->setCurrentIndex(
      dialog->device_combo->findText(QString::fromUtf8(corvala::sandbox::kDemoIpadName), Qt::MatchStartsWith));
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
  auto main_window_idle = [&] { return main_window_is_idle(app); };

  corvala::testing::ScriptedUser user({
      {"the main window", main_window_idle, [&] { click(app.root, QStringLiteral("⚙️  Einstellungen")); }},
      {"the settings dialog", [] { return shown<corvala::SettingsDialog>() != nullptr; }, sign_in_in_the_settings},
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
         choose_the_demo_ipad(dialog);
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

// The code typed `code_age` ago (by the fake's clock). With the trust still running, the scripted user
// signs in once in the settings with the code, saves the demo iPad, opens the settings again (the
// picture reopen_picture) and rings; with the trust lapsed, the sandbox's --trust-lapsed set-up does the
// sign-in, and the user just rings. The success box is box_picture.
bool save_ring_after(std::chrono::hours code_age, const char* reopen_picture, const char* box_picture,
                     const QDir& folder) {
  std::filesystem::remove(corvala::CONFIG_PATH);
  std::filesystem::remove_all(corvala::SESSION_DIR);
  const bool lapsed = reopen_picture == nullptr;
  corvala::testing::FakeICloud fake;
  fake.enrol(corvala::sandbox::demo_account());
  corvala::web::WebClient client(fake.endpoints());
  if (lapsed) {
    fake.set(&corvala::testing::Switches::pause2fa, corvala::testing::Pause2fa::on);
    corvala::sandbox::set_up_demo_with_lapsed_trust(fake, client);
  } else {
    fake.set_clock_offset(-code_age);
  }
  corvala::App app(client);

  int saved = 0;
  const int wanted = reopen_picture ? 2 : 1;
  auto save_shown = [&](QWidget* window, const char* name) {
    if (save(window, folder, name)) ++saved;
  };
  auto main_window_idle = [&] { return main_window_is_idle(app); };
  std::vector<corvala::testing::UserStep> steps;
  if (!lapsed) steps = {
      {"the main window", main_window_idle, [&] { click(app.root, QStringLiteral("⚙️  Einstellungen")); }},
      {"the settings dialog", [] { return shown<corvala::SettingsDialog>() != nullptr; }, sign_in_in_the_settings},
      {"the two-factor dialog", [] { return shown<corvala::TwoFADialog>() != nullptr; },
       [] {
         auto* dialog = shown<corvala::TwoFADialog>();
         dialog->entry->setText(QString::fromUtf8(corvala::sandbox::kDemoCode));
         click(dialog, QStringLiteral("OK"));
       }},
      {"the device list",
       [] {
         auto* dialog = shown<corvala::SettingsDialog>();
         return dialog && dialog->device_combo->count() > 0;
       },
       [&] {
         auto* dialog = shown<corvala::SettingsDialog>();
         choose_the_demo_ipad(dialog);
         click(dialog, QStringLiteral("Speichern"));
         fake.set_clock_offset({});
       }},
      {"the main window again", main_window_idle,
       [&] { click(app.root, QStringLiteral("⚙️  Einstellungen")); }},
      {"the settings dialog with the trust's end",
       [] {
         auto* dialog = shown<corvala::SettingsDialog>();
         return dialog && dialog->trust_var->isVisible();
       },
       [&] {
         auto* dialog = shown<corvala::SettingsDialog>();
         save_shown(dialog, reopen_picture);
         click(dialog, QStringLiteral("Abbrechen"));
       }},
  };
  steps.push_back({"the main window to ring", main_window_idle, [&] { app.btn_sound->click(); }});
  steps.push_back({"the success box", [] { return shown<QMessageBox>() != nullptr; },
                   [&] {
                     auto* box = shown<QMessageBox>();
                     save_shown(box, box_picture);
                     box->buttons().front()->click();
                   }});
  corvala::testing::ScriptedUser user(std::move(steps));
  user.quit_main_loop_when_giving_up();
  app.run();
  if (user.timed_out()) std::fprintf(stderr, "screenshots: gave up waiting for %s\n", user.waiting_for().c_str());
  return saved == wanted && user.done();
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
  return save_main_and_about_windows(folder) && save_ring_with_the_sandbox(folder) &&
                 save_ring_after(std::chrono::hours(26 * 24), "settings-trust-end.png", "success-box-trust-warning.png",
                                 folder) &&
                 save_ring_after(std::chrono::hours(31 * 24), nullptr, "success-box-email.png", folder)
             ? 0
             : 1;
}
