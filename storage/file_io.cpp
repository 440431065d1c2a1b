// The parts of storage/file_io.h that are the same on every platform (file_io_posix.cpp and
// file_io_windows.cpp hold the rest).
#include "storage/file_io.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace corvala {

// Looks at the folder's direct entries only and carries on after a failed removal, adding that
// path to failed, which keeps what it already held.
void remove_matching_files(const std::filesystem::path& folder, const FileNameMatcher& matches,
                           std::vector<std::filesystem::path>& failed) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(folder, ec);
  if (ec) return;  // no folder, nothing left over
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::filesystem::path& path = entries->path();
    std::error_code status_error;
    // symlink_status does not follow links, so a link to a regular file is skipped, as are
    // subfolders.
    if (entries->symlink_status(status_error).type() != std::filesystem::file_type::regular) continue;
    if (!matches(path.filename())) continue;
    std::error_code remove_error;
    std::filesystem::remove(path, remove_error);
    if (remove_error) failed.push_back(path);
  }
}

std::vector<std::filesystem::path> remove_temporaries_of(std::span<const std::filesystem::path> files) {
  // A set, so a folder shared by several files is scanned once.
  std::set<std::filesystem::path> folders;
  for (const auto& file : files) folders.insert(file.parent_path());
  std::vector<std::filesystem::path> failed;
  for (const auto& folder : folders) {
    remove_matching_files(
        folder,
        [&](const std::filesystem::path& file_name) {
          // Folder and name must both match: for a/x and b/y, a temporary of y found in a stays. A
          // name that yields no target is left alone.
          const auto target = temporary_target(file_name);
          return target && std::any_of(files.begin(), files.end(), [&](const std::filesystem::path& file) {
                   return file.parent_path() == folder && file.filename() == *target;
                 });
        },
        failed);
  }
  return failed;
}

}  // namespace corvala
