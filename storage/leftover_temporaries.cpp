#include "storage/leftover_temporaries.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/file_io.h"
#include "storage/session_file_names.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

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
