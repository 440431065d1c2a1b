#include "storage/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "storage/error.h"
#include "storage/utf8.h"

namespace corvala {

// flock locks belong to the open file, not to the process: a second open in this process is
// refused like another process, and the lock goes with the last descriptor, at the latest at exit.
std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error("Die Sperrdatei " + quoted(path) + " konnte nicht geöffnet werden.");
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::nullopt;
    throw Error("Die Sperrdatei " + quoted(path) + " konnte nicht gesperrt werden.");
  }
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));  // closing drops the lock
  handle_ = kNone;
}

}  // namespace corvala
