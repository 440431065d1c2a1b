#include "app/web_client_loader.h"

#include <iostream>
#include <string>
#include <system_error>

#include <dlfcn.h>

#include "storage/error.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

Error module_failure(const std::filesystem::path& module) {
  return Error("Der Netzwerkteil von Corvala (" + quoted(module) +
               ") fehlt oder ist beschädigt; ohne ihn kann Corvala iCloud nicht erreichen.\n\n"
               "Bitte installieren Sie Corvala neu.");
}

}  // namespace

std::filesystem::path web_client_module_path() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (program.parent_path() / CORVALA_WEB_MODULE_FROM_PROGRAM).lexically_normal();
}

std::unique_ptr<ICloudClient> load_web_client(const std::filesystem::path& module, const web::Endpoints& endpoints) {
  // A name without a folder would send dlopen through the library path.
  if (!module.is_absolute()) throw module_failure(module);
  // Local: the module's libraries serve the module alone. It is never closed, since sessions and
  // devices of its client may outlive every owner here.
  void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::cerr << "corvala: " << dlerror() << '\n';
    throw module_failure(module);
  }
  auto* make = reinterpret_cast<MakeWebClient*>(dlsym(handle, kWebClientEntry));
  if (!make) {
    std::cerr << "corvala: " << module.string() << " has no " << kWebClientEntry << '\n';
    dlclose(handle);
    throw module_failure(module);
  }
  return std::unique_ptr<ICloudClient>(make(endpoints));
}

std::unique_ptr<ICloudClient> load_web_client(const web::Endpoints& endpoints) {
  return load_web_client(web_client_module_path(), endpoints);
}

}  // namespace corvala
