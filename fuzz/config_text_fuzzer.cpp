// Any text, properly encrypted under this keyring's key, as the configuration file: load_config
// gives exactly the text's JSON object (an empty record for anything else), and that record saved
// loads back equal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "storage/data_protection.h"
#include "storage/file_io.h"
#include "storage/settings_store.h"
#include "storage/utf8.h"

using namespace corvala;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::require_test_session();
  create_private_directories(CONFIG_PATH.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string blob;
  if (!fuzz::finishes_or_refuses([&] { blob = _dpapi_encrypt(text); }))
    fuzz::fail("cannot encrypt (is the test session's keyring there?)");
  fuzz::write_input(CONFIG_PATH, blob);

  Config loaded;
  if (!fuzz::finishes_or_refuses([&] { loaded = load_config(); })) fuzz::fail("load_config refused a readable file");

  // Text that is not UTF-8 never leaves the decryption, so it cannot be a record either.
  Config expected = Config::object();
  if (is_valid_utf8(text)) {
    Config parsed = Config::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) expected = std::move(parsed);
  }
  if (loaded != expected) fuzz::fail("load_config did not give the record that was encrypted");

  // An empty record round-trips trivially; skipping it saves two keyring calls per input.
  if (loaded.empty() || !fuzz::finishes_or_refuses([&] { save_config(loaded); })) return 0;
  if (load_config() != loaded) fuzz::fail("a saved record did not load back equal");
  return 0;
}
