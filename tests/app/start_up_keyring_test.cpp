// Linux, GNOME Keyring only: a start while the keyring that keeps the configuration's key is locked.
// GLib's headers first: they name a field "signals", which Qt defines as a word of its own.
#include "tests/storage/gnome_keyring_control.h"

#include <string>

#include <gtest/gtest.h>

#include "app/start_up.h"
#include "storage/keyring_advice.h"
#include "storage/settings_store.h"
#include "storage/utf8.h"
#include "tests/storage/storage_test_support.h"
#include "tests/support/scripted_client.h"
#include "tests/support/scripted_user.h"

namespace corvala::testing {
namespace {

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

TEST(StartUp, ALockedKeyringIsNamedAndTheConfigurationKept) {
  CORVALA_ONLY_WITH_KEYRING("gnome-keyring");
  save_config(Config{{"apple_id", "gesperrt@example.com"}, {"device_id", "geraet-1"}});
  const std::string saved = test::read_bytes(CONFIG_PATH);
  test::KeyringControl keyring;
  keyring.lock(kLogin);
  ScriptedClient client;
  ScriptedUser user;
  user.answer_other_modals();
  const auto app = open_app(client);
  keyring.unlock(kLogin, "test");  // the unlock word scripts/with-test-session gives the login keyring

  EXPECT_EQ(app, nullptr);
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(user.boxes[0].title, "Fehler");
  EXPECT_EQ(user.boxes[0].text, keyring_unavailable_message(quoted(CONFIG_PATH)) + "\n\nCorvala wird beendet.");
  EXPECT_NE(user.boxes[0].text.find("Schlüsselbund"), std::string::npos);
  EXPECT_NE(user.boxes[0].text.find("entsperren"), std::string::npos);
  EXPECT_EQ(test::read_bytes(CONFIG_PATH), saved);
  EXPECT_EQ(config_text(load_config(), "device_id"), "geraet-1");
}

}  // namespace
}  // namespace corvala::testing
