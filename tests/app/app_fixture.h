#pragma once
// A real App on the offscreen platform, with a scripted iCloud client and no configuration file.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QTest>

#include "app/app.h"
#include "storage/settings_store.h"
#include "tests/app/state_file_client.h"

namespace corvala::testing {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override {
    app.reset();
    std::filesystem::remove_all(CONFIG_PATH);
  }

  // A new program run: a new client and a new App, no configuration file.
  void restart() {
    app.reset();
    std::filesystem::remove_all(CONFIG_PATH);
    client_owner = std::make_unique<StateFileClient>();
    client = client_owner.get();
    app = std::make_unique<App>(*client);
  }

  void set_config(Config config) {
    std::lock_guard guard(app->lock);
    app->config = std::move(config);
  }

  // The settings of a user who has set up: the Apple ID and the chosen device "Mein iPhone", each
  // left out when empty.
  void set_config_for(const std::string& apple_id, const std::string& device_id) {
    Config config = Config::object();
    if (!apple_id.empty()) config["apple_id"] = apple_id;
    if (!device_id.empty()) {
      config["device_id"] = device_id;
      config["device_name"] = "Mein iPhone";
      config["device_model"] = "iPhone 13";
    }
    set_config(config);
  }

  // Shows the main window and makes it the active one, as the user sees it.
  void show_main_window() {
    app->root->show();
    app->root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app->root));
  }

  std::unique_ptr<StateFileClient> client_owner;
  StateFileClient* client = nullptr;
  std::unique_ptr<App> app;
};

}  // namespace corvala::testing
