/*
 * Guards an account's session files by tying their plain form to a held lock. Opening takes the
 * lock, then unseals the files unless the sealed copies still equal those the caller kept; closing
 * seals, records the new copies and releases the lock. The destructor closes an open door and only
 * logs a failure, since it must not throw.
 */
#include "storage/session_door.h"

#include <iostream>
#include <system_error>

#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/session_vault.h"

namespace corvala {
namespace {

std::optional<std::string> bytes_if_there(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  try {
    return read_file(path);
  } catch (const std::exception&) {
    return std::string("\0unreadable", 11);  // never equal to a real copy
  }
}

}  // namespace

SealedCopies read_sealed_copies(std::string_view apple_id) {
  SealedCopies copies;
  const auto paths = _sealed_copy_paths(apple_id);
  for (std::size_t i = 0; i < paths.size(); ++i) copies.bytes[i] = bytes_if_there(paths[i]);
  return copies;
}

SessionDoor::SessionDoor(std::string_view apple_id) : apple_id_(apple_id) {}

SessionDoor::~SessionDoor() {
  try {
    close();
  } catch (const std::exception& e) {
    std::cerr << "corvala: sealing the session files failed: " << e.what() << '\n';
  }
}

const std::filesystem::path& SessionDoor::dir() const { return SESSION_DIR; }

bool SessionDoor::open(const std::function<bool()>& give_up, const SealedCopies* kept) {
  if (open_) return true;
  SessionFilesLock lock = SessionFilesLock::wait(apple_id_, give_up ? give_up : [] { return false; });
  return enter(std::move(lock), kept);
}

bool SessionDoor::try_open(const SealedCopies* kept) {
  if (open_) return true;
  return enter(SessionFilesLock::try_take(apple_id_), kept);
}

bool SessionDoor::enter(SessionFilesLock lock, const SealedCopies* kept) {
  if (!lock.holds(apple_id_)) return false;
  lock_ = std::move(lock);
  // Set before unsealing: if that throws halfway, the destructor still sees an open door, seals
  // the files and frees the lock.
  open_ = true;
  // Another run may have signed in and sealed since: then its files win and the kept session is stale.
  kept_current_ = kept && read_sealed_copies(apple_id_) == *kept;
  if (!kept_current_) _decrypt_session_files(apple_id_);
  return true;
}

void SessionDoor::close() {
  if (!open_) return;
  // Cleared first, so that after a failed close the destructor does not try again.
  open_ = false;
  kept_current_ = false;
  sealed_.reset();
  try {
    _encrypt_session_files(apple_id_);
    // Read while the lock is still held, before another process can seal different copies.
    sealed_ = read_sealed_copies(apple_id_);
  } catch (...) {
    lock_ = SessionFilesLock();
    throw;
  }
  lock_ = SessionFilesLock();
}

void SessionDoor::seal_leftovers(std::string_view apple_id, bool even_if_held_here) {
  if (apple_id.empty()) return;
  // Taken even when even_if_held_here is set, so a free lock is held while sealing; it goes when
  // the function returns.
  const SessionFilesLock own = SessionFilesLock::try_take(apple_id);
  if (!own.holds(apple_id) && !(even_if_held_here && SessionFilesLock::held_in_this_process(apple_id))) return;
  try {
    _encrypt_session_files(apple_id);
  } catch (const std::exception& e) {
    std::cerr << "corvala: sealing the session files failed: " << e.what() << '\n';
  }
}

}  // namespace corvala
