// Any bytes as the configuration file: load_config gives a record or refuses with corvala::Error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_checks.h"
#include "storage/file_io.h"
#include "storage/settings_store.h"

using namespace corvala;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::require_test_session();
  create_private_directories(CONFIG_PATH.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::write_input(CONFIG_PATH, std::string_view(reinterpret_cast<const char*>(data), size));
  Config loaded;
  if (!fuzz::finishes_or_refuses([&] { loaded = load_config(); })) return 0;
  if (!loaded.is_object()) fuzz::fail("load_config gave something other than an object");
  // Only a blob sealed under this keyring's key opens, which random bytes never are; should one
  // ever open, it must survive a save.
  if (loaded.empty() || !fuzz::finishes_or_refuses([&] { save_config(loaded); })) return 0;
  if (load_config() != loaded) fuzz::fail("a saved record did not load back equal");
  return 0;
}
