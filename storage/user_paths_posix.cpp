#include "storage/user_paths.h"

#include <cstdlib>

#include "storage/storage_name.h"

namespace corvala {
namespace {

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

// APPDATA first, so one variable moves all per-user data on every platform. Without it the data
// belongs where the desktop keeps such data, not in whatever folder the program was started from.
std::filesystem::path user_data_base() {
  if (const char* appdata = non_empty_env("APPDATA")) return appdata;
  if (const char* xdg = non_empty_env("XDG_DATA_HOME")) {
    // The base directory rules say a relative value is to be ignored.
    if (std::filesystem::path(xdg).is_absolute()) return xdg;
  }
  if (const char* home = non_empty_env("HOME")) return std::filesystem::path(home) / ".local" / "share";
  return ".";
}

std::filesystem::path app_data_dir() { return user_data_base() / STORAGE_NAME; }

}  // namespace corvala
