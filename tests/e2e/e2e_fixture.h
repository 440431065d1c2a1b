#pragma once
// The whole program as a user meets it: the real App, dialogs, storage and keyring, and the real web
// client over HTTPS against the fake Apple with the sandbox's demo account. A scripted user drives
// the windows; each program run gets a new App and a new client over the same APPDATA. The client is
// the program's own: an OnDemandClient that loads the web client module (on Linux the very
// corvala_web.so the package ships, from the build tree) ahead once the window is painted, as
// StartUp::run does; a Return pressed before that waits for the same load.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/on_demand_client.h"
#include "dialogs/settings_dialog.h"
#include "dialogs/two_fa_dialog.h"
#include "fake_apple/fake_icloud.h"
#include "sandbox/demo_account.h"
#include "storage/credential_store.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage/user_paths.h"
#include "tests/support/scripted_user.h"
#include "tests/support/web_client_under_test.h"

namespace corvala::testing {

struct ProgramRun {
  int status = -1;
  bool script_done = false;     // every step acted
  std::string stuck_at;         // the step the user still waited for when giving up, and the screen then
  bool ended_by_program = false;  // the main loop stopped without the user quitting
  int two_fa_dialogs = 0;       // two-factor dialogs the program opened
};

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Key by key, as a user types; characters without a key of their own come as text.
inline void type(QWidget* field, const std::string& utf8) {
  for (const QChar c : QString::fromStdString(utf8)) {
    if (c.unicode() >= 0x20 && c.unicode() < 0x7f) QTest::keyClick(field, char(c.unicode()));
    else QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}

// With the mouse, as a user clicks.
inline void click(QWidget* window, const QString& text) {
  QPushButton* target = find_button(window, text);
  if (target) QTest::mouseClick(target, Qt::LeftButton);
  else ADD_FAILURE() << "no button \"" << text.toStdString() << "\"";
}

// The distinct dialogs of one kind that were shown while this filter sat on the application.
template <typename Dialog>
class ShownDialogs : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show)
      if (auto* dialog = dynamic_cast<Dialog*>(watched)) dialogs.insert(dialog);
    return false;
  }
  std::set<Dialog*> dialogs;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* appdata = std::getenv("APPDATA");
    ASSERT_TRUE(appdata && *appdata) << "run through CTest, which gives these tests their own APPDATA";
    ASSERT_EQ(CONFIG_PATH.parent_path().parent_path(), std::filesystem::path(appdata));
    std::filesystem::remove_all(app_data_dir());
    delete_password(KEYRING_SERVICE, sandbox::kDemoAppleId);  // a first start finds nothing stored
    account = sandbox::demo_account();
  }
  void TearDown() override {
    std::filesystem::remove_all(app_data_dir());
    delete_password(KEYRING_SERVICE, sandbox::kDemoAppleId);
  }

  // One start of the program: a new web client and a new App on the same files, run until the
  // program stops its loop or the script quits it.
  ProgramRun run_program(std::vector<UserStep> steps) {
    ProgramRun result;
    OnDemandClient client([this] { return web_client_under_test(fake.endpoints()); });
    App app(client);
    app.when_idle_after_first_paint([&client] { client.prefetch(); });
    app_ = &app;
    // Counts the two-factor dialogs shown, scripted or not. Every show passes this filter; a timer
    // polling for the dialog could miss one the scripted user closes first (Windows' timers tick
    // only every 15.6 ms).
    ShownDialogs<TwoFADialog> two_fa_seen;
    qApp->installEventFilter(&two_fa_seen);
    quit_requested_ = false;
    ScriptedUser user(std::move(steps));
    user.quit_main_loop_when_giving_up();
    result.status = app.run();
    qApp->removeEventFilter(&two_fa_seen);
    result.script_done = user.done();
    result.stuck_at = user.waiting_for() + " (on the screen: " + user.screen_when_given_up() + ")";
    result.ended_by_program = !user.timed_out() && !quit_requested_;
    result.two_fa_dialogs = static_cast<int>(two_fa_seen.dialogs.size());
    app_ = nullptr;
    return result;
  }

  // --- what the user does ---

  UserStep open_settings() {
    return {"the main window", [this] { return main_window_idle(); },
            [this] { click(app_->root, QStringLiteral("⚙️  Einstellungen")); }};
  }

  // Types into the settings dialog and signs in; `password` replaces what the field holds.
  UserStep sign_in_in_settings(std::string apple_id, std::string password) {
    return {"the settings dialog", [] { return active_modal<SettingsDialog>() != nullptr; },
            [this, apple_id, password] {
              auto* dialog = active_modal<SettingsDialog>();
              settings_apple_id_at_open = dialog->apple_id_var->text().toStdString();
              settings_password_prefilled = !dialog->pw_entry->text().isEmpty();
              dialog->apple_id_var->clear();
              type(dialog->apple_id_var, apple_id);
              dialog->pw_entry->clear();
              type(dialog->pw_entry, password);
              click(dialog, QStringLiteral("Anmelden && Geräte laden"));
            }};
  }

  UserStep enter_two_fa_code(std::string code) {
    return {"the two-factor dialog", [] { return active_modal<TwoFADialog>() != nullptr; },
            [code] {
              auto* dialog = active_modal<TwoFADialog>();
              type(dialog->entry, code);
              QTest::keyClick(dialog->entry, Qt::Key_Return);
            }};
  }

  // Once the devices are listed: picks the entry that starts with `device_name`, then saves.
  UserStep choose_and_save(std::string device_name) {
    return {"the device list in the settings",
            [] {
              auto* dialog = active_modal<SettingsDialog>();
              return dialog && dialog->device_combo->count() > 0;
            },
            [this, device_name] {
              auto* dialog = active_modal<SettingsDialog>();
              listed.clear();
              for (int i = 0; i < dialog->device_combo->count(); ++i)
                listed.push_back(dialog->device_combo->itemText(i).toStdString());
              settings_status = dialog->status_var->text().toStdString();
              const int index = dialog->device_combo->findText(QString::fromStdString(device_name), Qt::MatchStartsWith);
              EXPECT_GE(index, 0) << device_name << " is not in the list";
              dialog->device_combo->setCurrentIndex(index);
              click(dialog, QStringLiteral("Speichern"));
            }};
  }

  UserStep cancel_settings() {
    return {"the settings dialog to cancel", [] { return active_modal<SettingsDialog>() != nullptr; },
            [] { click(active_modal<SettingsDialog>(), QStringLiteral("Abbrechen")); }};
  }

  // The user brings the main window to the front (after a dialog, the offscreen platform leaves no
  // window active) and presses Return there.
  UserStep press_return() {
    return {"the main window to press Return", [this] { return main_window_idle(); },
            [this] {
              app_->root->activateWindow();
              ASSERT_TRUE(QTest::qWaitForWindowActive(app_->root));
              QTest::keyClick(app_->root, Qt::Key_Return);
            }};
  }

  // Any message box: remembered in `boxes`, then closed with its button.
  UserStep close_box() {
    return {"a message box", [] { return active_modal<QMessageBox>() != nullptr; },
            [this] {
              boxes.push_back(read_and_close(active_modal<QMessageBox>()));
            }};
  }

  // Quits with the main window's button once every request has ended.
  UserStep quit() {
    return {"the main window to quit",
            [this] { return main_window_idle() && app_->workers_finished(); },
            [this] {
              quit_requested_ = true;
              click(app_->root, QStringLiteral("✖  Beenden"));
            }};
  }

  // The user lets the fake do something once `ready` holds (e.g. cut the network mid-request).
  UserStep meanwhile(std::string name, std::function<bool()> ready, std::function<void()> act) {
    return {std::move(name), std::move(ready), std::move(act)};
  }

  // --- what is on disk ---

  static std::vector<std::filesystem::path> plain_session_files() {
    std::vector<std::filesystem::path> plain;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(SESSION_DIR, ec))
      if (entry.path().extension() != ".enc") plain.push_back(entry.path().filename());
    return plain;
  }

  // The requests the fake saw, in order, with its answers: "validate=200 initClient=200 ...".
  std::string trace() const {
    std::string text;
    for (const auto& exchange : fake.exchanges())
      text += std::string(text.empty() ? "" : " ") + endpoint_name(exchange.endpoint) + "=" + std::to_string(exchange.status);
    return text;
  }

  static std::optional<std::string> stored_password() {
    return get_password(KEYRING_SERVICE, sandbox::kDemoAppleId);
  }

  FakeICloud fake;
  FakeAccount account;
  std::vector<BoxSeen> boxes;
  std::vector<std::string> listed;
  std::string settings_status;
  std::string settings_apple_id_at_open;
  bool settings_password_prefilled = false;

 private:
  bool main_window_idle() const { return app_->root->isVisible() && !QApplication::activeModalWidget(); }

  App* app_ = nullptr;
  bool quit_requested_ = false;
};

}  // namespace corvala::testing
