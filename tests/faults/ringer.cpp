// One run of the program after another, each ringing once through the fake Apple: the real App with
// its worker, the real web client, storage and keyring, and a scripted user who answers the code
// dialog and closes the box. The race test starts two of these on one account folder.
//
//   race_ringer ENDPOINTS_JSON ROUNDS CODE [APPLE_ID PASSWORD DEVICE_ID]
//
// With the last three it first saves that account (configuration and password), as the settings would.
// Prints one line per round: "Signalton", or the box's title and text. Exits 0 when every round
// ended with a box.
#include <iostream>
#include <string>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <QtTest/QTest>

#include "app/app.h"
#include "dialogs/two_fa_dialog.h"
#include "fake_apple/endpoints_argument.h"
#include "icloud/web/web_client.h"
#include "storage/credential_store.h"
#include "storage/settings_store.h"
#include "tests/support/scripted_user.h"

namespace {

// One program run: press play, answer what comes, return what the last box said.
std::string ring_once(const corvala::web::Endpoints& endpoints, const std::string& code) {
  corvala::web::WebClient client(endpoints);
  corvala::App app(client);
  std::string outcome = "no box";
  corvala::testing::ScriptedUser user({}, std::chrono::seconds(120));
  user.quit_main_loop_when_giving_up();
  user.answer_other_modals([&](QWidget* modal) {
    if (auto* dialog = dynamic_cast<corvala::TwoFADialog*>(modal)) {
      QTest::keyClicks(dialog->entry, QString::fromStdString(code));
      // Return is a shortcut of the active window, and an offscreen window need not be the active one.
      dialog->_ok();
      return true;
    }
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      const corvala::testing::BoxSeen seen = corvala::testing::read_and_close(box);
      outcome = seen.title == "Signalton" ? seen.title : seen.title + ": " + seen.text;
      // The success box ends the program by itself; after any other the user quits.
      if (seen.title != "Signalton") QTimer::singleShot(0, [] { QCoreApplication::quit(); });
      return true;
    }
    return false;
  });
  QTimer::singleShot(0, [&app] { app._play_sound(); });
  app.run();
  if (user.timed_out()) outcome = "stuck at " + user.screen_when_given_up();
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::cerr << "usage: race_ringer ENDPOINTS_JSON ROUNDS CODE [APPLE_ID PASSWORD DEVICE_ID]\n";
    return 2;
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const corvala::web::Endpoints endpoints = corvala::testing::endpoints_from_argument(argv[1]);
  const int rounds = std::stoi(argv[2]);
  if (argc == 7) {
    corvala::save_config({{"apple_id", argv[4]}, {"device_id", argv[6]}, {"device_name", "Gerät"},
                          {"device_model", "iPhone"}});
    corvala::set_password(corvala::KEYRING_SERVICE, argv[4], argv[5]);
  }
  bool every_round_ended = true;
  for (int round = 0; round < rounds; ++round) {
    const std::string outcome = ring_once(endpoints, argv[3]);
    std::cout << outcome << std::endl;
    if (outcome == "no box" || outcome.starts_with("stuck at")) every_round_ended = false;
  }
  return every_round_ended ? 0 : 1;
}
