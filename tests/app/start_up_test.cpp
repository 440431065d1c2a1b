/*
 * Calls open_app() on three states of the disk, each prepared just before: a configuration that
 * cannot be read, none at all, and a session temporary left behind. The first has to give a null
 * app and one critical box, the other two an app. The tests share CONFIG_PATH and SESSION_DIR, so
 * each puts its starting state in place itself.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/start_up.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "tests/support/scripted_client.h"
#include "tests/support/scripted_user.h"

namespace corvala::testing {
namespace {

// A configuration file that exists but cannot be read (here: a folder in its place).
TEST(StartUp, UnreadableConfigurationShowsAnErrorNamingTheFile) {
  std::filesystem::remove_all(CONFIG_PATH);
  // A folder cannot be read as a file even by root, whom a removed read permission would not stop.
  std::filesystem::create_directories(CONFIG_PATH);
  ScriptedClient client;
  ScriptedUser user;
  user.answer_other_modals();
  const auto app = open_app(client);
  // Removed before the checks, so that a fatal one cannot leave the folder to later tests.
  std::filesystem::remove_all(CONFIG_PATH);

  EXPECT_EQ(app, nullptr);
  ASSERT_EQ(user.boxes.size(), 1u);
  EXPECT_EQ(user.boxes[0].icon, QMessageBox::Critical);
  EXPECT_EQ(user.boxes[0].title, "Fehler");
  EXPECT_NE(user.boxes[0].text.find(CONFIG_PATH.string()), std::string::npos) << user.boxes[0].text;
  EXPECT_EQ(client.opens, 0);
}

TEST(StartUp, MissingConfigurationStartsWithoutDevice) {
  std::filesystem::remove_all(CONFIG_PATH);
  ScriptedClient client;
  ScriptedUser user;
  user.answer_other_modals();
  const auto app = open_app(client);
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(user.boxes.empty());
  EXPECT_EQ(app->config, Config::object());
  EXPECT_FALSE(std::filesystem::exists(CONFIG_PATH));
  EXPECT_EQ(client.opens, 0);  // start-up does not touch the client
}

// An earlier run died between writing a session file's temporary and renaming it.
TEST(StartUp, RemovesTheTemporariesACrashLeft) {
#ifdef _WIN32
  const std::filesystem::path leftover = SESSION_DIR / ".maxexamplecom.session.4711-3.tmp";
#else
  const std::filesystem::path leftover = SESSION_DIR / ".maxexamplecom.session.aZ09xQ";
#endif
  std::filesystem::create_directories(SESSION_DIR);
  std::ofstream(leftover) << "{\"sitzung\": \"im Klartext\"}\n";
  // Without this, a leftover that was never written would let the last check pass.
  ASSERT_TRUE(std::filesystem::exists(leftover));
  ScriptedClient client;
  ScriptedUser user;
  user.answer_other_modals();
  const auto app = open_app(client);
  ASSERT_NE(app, nullptr);
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

}  // namespace
}  // namespace corvala::testing
