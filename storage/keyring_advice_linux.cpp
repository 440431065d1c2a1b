/*
 * Joins fixed German text around the file name, which goes in unchanged; a blank line separates
 * the cause from what the user can do.
 */
#include "storage/keyring_advice.h"

namespace corvala {

std::string keyring_unavailable_message(const std::string& quoted_config) {
  return "Der Schlüsselbund Ihrer Sitzung (GNOME-Schlüsselbund, KWallet oder KeePassXC) ist gesperrt, "
         "fehlt oder antwortet nicht. Ohne ihn kann Corvala die Einstellungsdatei " +
         quoted_config +
         " nicht öffnen; sie bleibt unverändert.\n\n"
         "Bitte entsperren Sie den Schlüsselbund oder melden Sie sich neu am Desktop an und starten Sie "
         "Corvala dann erneut.";
}

}  // namespace corvala
