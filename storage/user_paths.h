#pragma once
#include <filesystem>

namespace corvala {

// The per-user base folder: APPDATA when set; otherwise the platform's place for such data.
std::filesystem::path user_data_base();

// The program's own folder below the base (STORAGE_NAME).
std::filesystem::path app_data_dir();

}  // namespace corvala
