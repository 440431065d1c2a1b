#include "storage/settings_store.h"

#include <system_error>

#include "storage/data_protection.h"
#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/user_paths.h"

namespace corvala {

const std::filesystem::path CONFIG_PATH = app_data_dir() / "config.json";

Config load_config() {
  std::error_code ec;
  if (!std::filesystem::exists(CONFIG_PATH, ec)) return Config::object();
  const std::string blob = read_file(CONFIG_PATH);
  try {
    Config config = Config::parse(_dpapi_decrypt(blob), nullptr, /*allow_exceptions=*/false);
    // Only objects are ever written; anything else is as unusable as a damaged file.
    if (!config.is_object()) return Config::object();
    return config;
  } catch (const KeyringUnavailable&) {
    // Read as empty, the record would be replaced by the next save: the keyring is asked again at
    // the next start instead. The type goes on, so that the start tells the user about the keyring
    // rather than about a damaged file.
    throw KeyringUnavailable("Der Schlüsselbund des Systems ist nicht erreichbar.");
  } catch (const std::exception&) {
    return Config::object();
  }
}

void save_config(const Config& config) {
  create_private_directories(CONFIG_PATH.parent_path());
  std::string text;
  try {
    text = config.dump(2, ' ', /*ensure_ascii=*/false);
  } catch (const nlohmann::json::exception&) {
    throw Error("Die Einstellungen enthalten ungültigen Text und konnten nicht gespeichert werden.");
  }
  write_file_atomically(CONFIG_PATH, _dpapi_encrypt(text));
}

std::string config_text(const Config& config, std::string_view key) {
  if (!config.is_object()) return {};
  const auto it = config.find(std::string(key));
  if (it == config.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace corvala
