#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/file_lock.h"

namespace corvala {

// One sign-in at a time per account, in this process and every other one: whoever unseals an
// account's session files holds this until they are sealed again. Apple IDs that share session files
// share the lock. Its file lies beside SESSION_DIR, not in it: that folder holds only encrypted copies.
class SessionFilesLock {
 public:
  SessionFilesLock() = default;  // holds nothing

  // Waits for the account's lock, asking give_up every few milliseconds; holds nothing when
  // give_up said yes first.
  static SessionFilesLock wait(std::string_view apple_id, const std::function<bool()>& give_up);
  // Takes the lock when it is free; holds nothing when another holder has it.
  static SessionFilesLock try_take(std::string_view apple_id);
  // True while a SessionFilesLock of this process holds the account's lock.
  static bool held_in_this_process(std::string_view apple_id);

  // When the lock file cannot be used at all (a read-only or full folder), the lock counts as held
  // without the file: the files are used as they were before there was a lock.
  bool holds(std::string_view apple_id) const;

  SessionFilesLock(SessionFilesLock&& other) noexcept;
  SessionFilesLock& operator=(SessionFilesLock&& other) noexcept;
  ~SessionFilesLock();

 private:
  void release() noexcept;

  std::string stem_;  // of the account held; empty with held_ false
  bool held_ = false;
  std::optional<FileLock> file_;
};

// The lock file of an Apple ID (for tests).
std::filesystem::path session_lock_path(std::string_view apple_id);

}  // namespace corvala
