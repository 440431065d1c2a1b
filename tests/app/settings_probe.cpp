// Saves a configuration and a password as Corvala does ("save"), or checks that both still open
// ("check"): the installer test's witness that an upgrade or an uninstall leaves them as they were.
#include <cstdio>
#include <string>

#include "storage/credential_store.h"
#include "storage/settings_store.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  const corvala::Config saved = {{"apple_id", "probe@example.com"},
                                 {"device_id", "probe-device"},
                                 {"device_name", "Probe"},
                                 {"device_model", "iPhone 13"}};
  const std::string password = "probe-passwort";  // a dummy, fine to show
  if (mode == "save") {
    corvala::save_config(saved);
    corvala::set_password(corvala::KEYRING_SERVICE, "probe@example.com", password);
    return 0;
  }
  if (mode == "check") {
    const bool config_opens = corvala::load_config() == saved;
    const bool password_opens = corvala::get_password(corvala::KEYRING_SERVICE, "probe@example.com") == password;
    if (!config_opens) std::fputs("settings_probe: the configuration does not open as saved\n", stderr);
    if (!password_opens) std::fputs("settings_probe: the password is not stored as saved\n", stderr);
    return config_opens && password_opens ? 0 : 1;
  }
  std::fputs("usage: settings_probe save|check\n", stderr);
  return 2;
}
