/*
 * Builds the German notice around the file name as given: the cause first, then, after a blank
 * line, signing out and in.
 */
#include "storage/keyring_advice.h"

namespace corvala {

std::string keyring_unavailable_message(const std::string& quoted_config) {
  return "Der Windows-Datenschutz (DPAPI) Ihres Benutzerkontos steht gerade nicht zur Verfügung. Ohne ihn "
         "kann Corvala die Einstellungsdatei " +
         quoted_config +
         " nicht öffnen; sie bleibt unverändert.\n\n"
         "Bitte melden Sie sich bei Windows ab und wieder an und starten Sie Corvala dann erneut.";
}

}  // namespace corvala
