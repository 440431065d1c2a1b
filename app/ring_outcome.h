#pragma once
#include <QString>

namespace corvala {

// What the user is told when the device rings: the success box of the main window and the desktop
// notification of `corvala --ring` say the same.
QString success_title();
QString success_text(const QString& device_name);

}  // namespace corvala
