#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>

namespace corvala {

// An advisory lock on a whole file, exclusive between open files: two holders in one process exclude
// each other as two processes do. The system drops it when the holder goes, however the process ends.
class FileLock {
 public:
  // Creates the file when missing and locks it without waiting; none when someone else holds it.
  // Throws Error naming the file when it cannot be opened or locked.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

 private:
  static constexpr std::intptr_t kNone = -1;
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;

  std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows
};

inline FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

}  // namespace corvala
