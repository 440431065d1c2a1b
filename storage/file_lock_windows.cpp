#include "storage/file_lock.h"

#include <windows.h>

#include "storage/error.h"
#include "storage/utf8.h"

namespace corvala {

// LockFileEx locks belong to the handle: a second handle in this process is refused like another
// process, and Windows drops the lock when the handle is closed or the process ends.
std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Error("Die Sperrdatei " + quoted(path) + " konnte nicht geöffnet werden.");
  OVERLAPPED whole_file{};
  if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    return FileLock(reinterpret_cast<std::intptr_t>(file));
  }
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return std::nullopt;
  throw Error("Die Sperrdatei " + quoted(path) + " konnte nicht gesperrt werden.");
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing drops the lock
  handle_ = kNone;
}

}  // namespace corvala
