// The entry of the web client module (Linux). The program loads it once its window is up (or at the
// first sign-in or ring) through load_web_client; the sandbox, the end-to-end tests and the
// benchmarks load this very file from the build tree the same way and pass the fake Apple's
// endpoints. The program passes the default Endpoints, Apple's own hosts: it has no switch for others.
//
// What crosses the boundary, and why that is safe:
// - In: the Endpoints, by reference (std::string, std::vector). Out: the ICloudClient, its sessions
//   and devices (virtual calls, std::shared_ptr), nlohmann::json and std::string values, and the
//   exceptions thrown through those calls: corvala::Error and PasswordOnlyRefused with their German
//   message, and whatever the standard library throws.
// - Program and module are built together, by one compiler, from one source tree, against the one
//   libstdc++ both map: the layouts of those types agree, and memory allocated on one side is freed
//   by the same allocator on the other.
// - The module is never closed (web_client_loader_linux.cpp), so the code behind a vtable, a
//   shared_ptr's deleter or an exception's destructor stays mapped as long as the process lives.
// - Only this entry is exported (-Wl,--exclude-libs,ALL): the module's copies of our static libraries,
//   their type_info included, are its own. libstdc++ compares type_info by the mangled name, so the
//   program's `catch (const PasswordOnlyRefused&)` and failure_message's dynamic_cast to Error still
//   match what the module throws. That holds for named types only: a type in an unnamed namespace
//   compares by address, so none may be thrown or handed across.
#include "app/web_client_loader.h"
#include "icloud/web/web_client.h"

// Its name is kWebClientEntry, its type MakeWebClient.
extern "C" __attribute__((visibility("default"))) corvala::ICloudClient* corvala_make_web_client_for(
    const corvala::web::Endpoints& endpoints) {
  return new corvala::web::WebClient(endpoints);
}
