#pragma once
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvala {

using Config = nlohmann::ordered_json;

extern const std::filesystem::path CONFIG_PATH;  // computed once, at start
inline constexpr std::string_view KEYRING_SERVICE = "Velmora";

// The configuration record; an empty record when the file is missing, cannot be opened, or holds no
// JSON object.
// Throws Error when an existing file cannot be read.
Config load_config();

// Writes the record protected to CONFIG_PATH (temporary file, then rename). Throws Error on failure.
void save_config(const Config& config);

}  // namespace corvala
