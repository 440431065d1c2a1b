#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvala {

using Config = nlohmann::ordered_json;

extern const std::filesystem::path CONFIG_PATH;  // computed once, at start

// The configuration record; an empty record when the file is missing, cannot be opened, or holds no
// JSON object.
// Throws Error when an existing file cannot be read, KeyringUnavailable when the keyring that keeps
// its key could not be asked (the file may well open later, and is not touched).
Config load_config();

// Writes the record protected to CONFIG_PATH (temporary file, then rename). Throws Error on failure.
void save_config(const Config& config);

// A text value of the record; the empty text when the key is absent or holds no text.
std::string config_text(const Config& config, std::string_view key);

}  // namespace corvala
