#include "app/start_up.h"

#include <exception>
#include <iostream>

#include <QMessageBox>
#include <QString>

#include "app/desktop_identity.h"
#include "storage/leftover_temporaries.h"
#include "storage/settings_store.h"

namespace corvala {

std::unique_ptr<App> open_app(ICloudClient& client) {
  remove_stale_temporaries();
  apply_desktop_identity();  // the error box below shows the icon too
  try {
    return std::make_unique<App>(client);
  } catch (const std::exception& e) {
    std::cerr << "corvala: " << e.what() << '\n';
    const QString path = QString::fromStdU32String(CONFIG_PATH.u32string());
    QMessageBox::critical(nullptr, QStringLiteral("Fehler"),
                          QStringLiteral("Die Einstellungsdatei „%1“ kann nicht gelesen werden.\n\n"
                                         "Corvala wird beendet.")
                              .arg(path));
    return nullptr;
  }
}

}  // namespace corvala
