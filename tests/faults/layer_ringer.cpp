// Rings through the sign-in layer alone, with no App around it, as a test tool, the sandbox or a
// script would: the door, get_api, the saved device, playSound, the door closed. The race test starts
// two of these on one account folder.
//
//   layer_ringer ENDPOINTS_JSON ROUNDS CODE
//
// The account is the one saved in the configuration and the keyring. Prints one line per round:
// "Signalton", or "Fehler: " and the German message.
#include <iostream>
#include <optional>
#include <string>

#include "fake_apple/endpoints_argument.h"
#include "icloud/sign_in.h"
#include "icloud/web/web_client.h"
#include "storage/credential_store.h"
#include "storage/session_door.h"
#include "storage/settings_store.h"

namespace {

using namespace corvala;

std::string ring_once(ICloudClient& client, const std::string& code) {
  const Config config = load_config();
  const std::string apple_id = config_text(config, "apple_id");
  const std::optional<std::string> password = get_password(KEYRING_SERVICE, apple_id);
  if (!password) return "Fehler: kein Passwort";
  SessionDoor door(apple_id);
  door.open();
  const TwoFaCallback two_fa = [&] { return std::optional<std::string>(code); };
  try {
    std::shared_ptr<ICloudSession> session;
    try {
      session = get_api(client, door, *password, two_fa, SignIn::ring_without_code);
    } catch (const PasswordOnlyRefused&) {
      session = get_api(client, door, *password, two_fa, SignIn::reuse_saved);
    }
    const auto target = find_saved_device(*session, config_text(config, "device_id"));
    if (!target) return "Gerät nicht gefunden";
    target->_device->play_sound();
  } catch (const std::exception& e) {
    return "Fehler: " + failure_message(e);
  }
  door.close();
  return "Signalton";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: layer_ringer ENDPOINTS_JSON ROUNDS CODE\n";
    return 2;
  }
  web::WebClient client(testing::endpoints_from_argument(argv[1]));
  const int rounds = std::stoi(argv[2]);
  for (int round = 0; round < rounds; ++round) std::cout << ring_once(client, argv[3]) << std::endl;
  return 0;
}
