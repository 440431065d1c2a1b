#include "storage/leftover_temporaries.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "storage/file_io.h"
#include "storage/session_file_names.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

using Matcher = std::function<bool(const std::filesystem::path& file_name)>;

// Deletes the regular files of folder whose names match and adds those that stay to failed.
// Links and folders are never touched, whatever their names.
void remove_matching_files(const std::filesystem::path& folder, const Matcher& matches,
                           std::vector<std::filesystem::path>& failed) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;  // no folder, nothing left over
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::filesystem::path& path = entries->path();
    std::error_code status_error;
    if (entries->symlink_status(status_error).type() != std::filesystem::file_type::regular) continue;
    if (!matches(path.filename())) continue;
    std::error_code remove_error;
    std::filesystem::remove(path, remove_error);
    if (remove_error) failed.push_back(path);
  }
}

// A session file or its encrypted copy (".enc").
bool is_vault_file_name(const std::filesystem::path& file_name) {
  std::string name = path_to_utf8(file_name);
  if (name.ends_with(".enc")) name.resize(name.size() - 4);
  return is_session_file_name(path_from_utf8(name));
}

// libcurl replaces the cookie jar through "<40 random letters or digits>.tmp" in the jar's folder;
// the name does not say which jar, but the session folder holds no other jars.
bool is_cookie_jar_temporary(const std::filesystem::path& file_name) {
  const std::string name = path_to_utf8(file_name);
  constexpr size_t kRandomLength = 40;
  return name.size() == kRandomLength + 4 && name.ends_with(".tmp") &&
         std::all_of(name.begin(), name.begin() + kRandomLength, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

std::vector<std::filesystem::path> remove_temporaries_of(std::span<const std::filesystem::path> files) {
  std::set<std::filesystem::path> folders;
  for (const auto& file : files) folders.insert(file.parent_path());
  std::vector<std::filesystem::path> failed;
  for (const auto& folder : folders) {
    remove_matching_files(
        folder,
        [&](const std::filesystem::path& file_name) {
          const auto target = temporary_target(file_name);
          return target && std::any_of(files.begin(), files.end(), [&](const std::filesystem::path& file) {
                   return file.parent_path() == folder && file.filename() == *target;
                 });
        },
        failed);
  }
  return failed;
}

void remove_stale_temporaries() noexcept {
  std::vector<std::filesystem::path> failed;
  try {
    remove_matching_files(
        CONFIG_PATH.parent_path(),
        [](const std::filesystem::path& file_name) {
          const auto target = temporary_target(file_name);
          return target && *target == CONFIG_PATH.filename();
        },
        failed);
    remove_matching_files(
        SESSION_DIR,
        [](const std::filesystem::path& file_name) {
          if (is_cookie_jar_temporary(file_name)) return true;
          const auto target = temporary_target(file_name);
          return target && is_vault_file_name(*target);
        },
        failed);
  } catch (const std::exception&) {
    // Start-up goes on; the files are tried again at the next start.
  }
}

}  // namespace corvala
