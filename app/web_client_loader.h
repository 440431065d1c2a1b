#pragma once
// Where the program's iCloud web client comes from. On Linux it is a module beside the program, loaded
// at the first sign-in or ring, so that a start maps neither libcurl nor OpenSSL; on Windows it is
// linked into corvala.exe.
#include <filesystem>
#include <memory>

#include "icloud/client.h"

namespace corvala {

// The web client against Apple's production endpoints. Throws Error with a German message when the
// module is missing or broken.
std::unique_ptr<ICloudClient> load_web_client();

#ifndef _WIN32
// The module's exported entry: returns a new client that the caller owns.
inline constexpr char kWebClientEntry[] = "corvala_make_web_client";
using MakeWebClient = ICloudClient*();

// The module's place, found from the program's own file (never the working folder or the library path).
std::filesystem::path web_client_module_path();
// Loads the module at this absolute path and makes its client.
std::unique_ptr<ICloudClient> load_web_client(const std::filesystem::path& module);
#endif

}  // namespace corvala
