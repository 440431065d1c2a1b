#pragma once
// What a folder holds, by name, sorted: empty when the folder is missing or unreadable.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace corvala::testing {

inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvala::testing
