/*
 * Locks an account's session files between processes through a lock file, and counts per stem
 * which locks this process holds. try_take makes one attempt, wait repeats it, and release undoes
 * both the count and the file lock. The count is shared by all threads, so held_mutex guards each
 * access.
 */
#include "storage/session_lock.h"

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "storage/file_io.h"
#include "storage/session_file_names.h"
#include "storage/session_vault.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

// Polled rather than blocked on, so a waiting request can give up when the program ends.
constexpr std::chrono::milliseconds kPollInterval{20};

std::string stem_of(std::string_view apple_id) {
  // Cuts the ending off again: "abcde.cookiejar" gives "abcde". Apple IDs that share their files
  // thereby share a lock too.
  std::string name = path_to_utf8(session_file_names(apple_id).cookie_jar);
  return name.substr(0, name.rfind(".cookiejar"));
}

std::mutex held_mutex;
std::map<std::string, int> held_here;  // stem -> locks of this process that hold it

}  // namespace

std::filesystem::path session_lock_path(std::string_view apple_id) {
  return SESSION_DIR.parent_path() / "locks" / path_from_utf8(stem_of(apple_id) + ".lock");
}

SessionFilesLock SessionFilesLock::try_take(std::string_view apple_id) {
  SessionFilesLock lock;
  const std::filesystem::path path = session_lock_path(apple_id);
  try {
    create_private_directories(path.parent_path());
    lock.file_ = FileLock::try_lock(path);
    // Empty when the file is locked elsewhere: the result then has held_ false. An exception
    // instead falls through and counts as held, with file_ empty.
    if (!lock.file_) return lock;
  } catch (const std::exception& e) {
    std::cerr << "corvala: going on without the session lock: " << e.what() << '\n';
  }
  lock.stem_ = stem_of(apple_id);
  lock.held_ = true;
  std::lock_guard guard(held_mutex);
  ++held_here[lock.stem_];
  return lock;
}

SessionFilesLock SessionFilesLock::wait(std::string_view apple_id, const std::function<bool()>& give_up) {
  for (;;) {
    SessionFilesLock lock = try_take(apple_id);
    // give_up is asked only after a failed attempt, so a free lock is taken regardless. After
    // giving up the returned lock holds nothing, and callers must check holds().
    if (lock.held_ || give_up()) return lock;
    std::this_thread::sleep_for(kPollInterval);
  }
}

bool SessionFilesLock::held_in_this_process(std::string_view apple_id) {
  std::lock_guard guard(held_mutex);
  const auto it = held_here.find(stem_of(apple_id));
  return it != held_here.end() && it->second > 0;
}

bool SessionFilesLock::holds(std::string_view apple_id) const { return held_ && stem_ == stem_of(apple_id); }

SessionFilesLock::SessionFilesLock(SessionFilesLock&& other) noexcept
    : stem_(std::move(other.stem_)), held_(other.held_), file_(std::move(other.file_)) {
  // Moving leaves a bool as it was; uncleared, both objects would lower the count in release.
  other.held_ = false;
  other.file_.reset();
}

SessionFilesLock& SessionFilesLock::operator=(SessionFilesLock&& other) noexcept {
  if (this != &other) {
    // Gives up this object's own lock first, or its count would stay raised for good.
    release();
    stem_ = std::move(other.stem_);
    held_ = other.held_;
    file_ = std::move(other.file_);
    other.held_ = false;
    other.file_.reset();
  }
  return *this;
}

SessionFilesLock::~SessionFilesLock() { release(); }

void SessionFilesLock::release() noexcept {
  if (held_) {
    std::lock_guard guard(held_mutex);
    // The entry goes with its last lock, so the map keeps only stems in use.
    if (--held_here[stem_] == 0) held_here.erase(stem_);
  }
  held_ = false;
  file_.reset();
}

}  // namespace corvala
