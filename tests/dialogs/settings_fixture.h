#pragma once
// Shared set-up for settings dialog tests: this executable's own APPDATA (set by CTest), cleared before
// each test, a scripted iCloud client, App's record and lock.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "dialogs/settings_dialog.h"
#include "storage/credential_store.h"
#include "storage/settings_store.h"
#include "tests/support/scripted_client.h"
#include "tests/support/scripted_user.h"

namespace corvala::testing {

inline const QString kLoginButton = QStringLiteral("Anmelden && Geräte laden");

class SettingsDialogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* appdata = std::getenv("APPDATA");
    ASSERT_TRUE(appdata && *appdata) << "run through CTest, which gives this test its own APPDATA";
    ASSERT_EQ(CONFIG_PATH.parent_path().parent_path(), std::filesystem::path(appdata));
    std::filesystem::remove_all(CONFIG_PATH.parent_path());
  }
  // A save stores the password under the Apple ID it writes into the record.
  void TearDown() override {
    if (const std::string apple_id = config_text(config, "apple_id"); !apple_id.empty())
      delete_password(KEYRING_SERVICE, apple_id);
  }

  void open() { SettingsDialog dialog(nullptr, config, lock, client); }

  static void fill(SettingsDialog* dialog, const char* apple_id, const char* password) {
    dialog->apple_id_var->setText(QString::fromUtf8(apple_id));
    dialog->pw_entry->setText(QString::fromUtf8(password));
  }

  ScriptedClient client;
  Config config = Config::object();
  std::mutex lock;
  ScriptedUser script;
};

}  // namespace corvala::testing
