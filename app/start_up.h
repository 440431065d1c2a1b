#pragma once
#include <memory>

#include "app/app.h"

namespace corvala {

// Creates the App. When the configuration file exists but cannot be read, tells the user in a
// "Fehler" box and returns null: the program then ends with status 1 instead of silently, since a
// windowed program's standard error goes nowhere.
std::unique_ptr<App> open_app(ICloudClient& client);

}  // namespace corvala
