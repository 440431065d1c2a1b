#pragma once
// The web client the tests run the program with, pointed at the fake Apple: made through
// load_web_client exactly as the program makes its own. On Linux that loads the module the build made
// (WEB_CLIENT_MODULE, set by CMake); on Windows the client is linked into the program as into the tests.
#include <memory>

#include "app/web_client_loader.h"

namespace corvala::testing {

inline std::unique_ptr<ICloudClient> web_client_under_test(const web::Endpoints& endpoints) {
#ifdef _WIN32
  return load_web_client(endpoints);
#else
  return load_web_client(WEB_CLIENT_MODULE, endpoints);
#endif
}

}  // namespace corvala::testing
