#pragma once
// Where the program's iCloud web client comes from. On Linux it is a module beside the program,
// loaded once the main window is up (or at the first sign-in or ring, if that comes first), so that a
// start maps neither libcurl nor OpenSSL; on Windows it is linked into corvala.exe.
#include <filesystem>
#include <memory>

#include "icloud/client.h"
#include "icloud/web/endpoints.h"

namespace corvala {

// The web client talking to `endpoints`. The program passes the default, Apple's production hosts;
// the sandbox, the end-to-end tests and the benchmarks pass the fake Apple's. On Linux it comes from
// the module beside the program. Throws Error with a German message when the module is missing or
// broken.
std::unique_ptr<ICloudClient> load_web_client(const web::Endpoints& endpoints = {});

#ifndef _WIN32
// The module's exported entry (web_client_module.cpp): returns a new client for these endpoints that
// the caller owns.
inline constexpr char kWebClientEntry[] = "corvala_make_web_client_for";
using MakeWebClient = ICloudClient*(const web::Endpoints&);

// The module's place, found from the program's own file (never the working folder or the library path).
std::filesystem::path web_client_module_path();
// Loads the module at this absolute path and makes its client for these endpoints.
std::unique_ptr<ICloudClient> load_web_client(const std::filesystem::path& module, const web::Endpoints& endpoints);
#endif

}  // namespace corvala
