#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "storage/session_lock.h"

namespace corvala {

// What an account's encrypted session copies held when a door closed: a session kept in memory since
// then still agrees with the files as long as they hold exactly this.
struct SealedCopies {
  std::array<std::optional<std::string>, 2> bytes;  // none where a copy was missing
  bool operator==(const SealedCopies&) const = default;
};

// The only way to an account's session files. Open, it holds the account's inter-process lock and the
// plain files lie unsealed in dir(); closing seals them and lets the lock go. A door that goes while open
// closes itself, so the files are sealed on failure too.
class SessionDoor {
 public:
  explicit SessionDoor(std::string_view apple_id);
  ~SessionDoor();
  SessionDoor(const SessionDoor&) = delete;
  SessionDoor& operator=(const SessionDoor&) = delete;

  // Waits for the account's lock, asking give_up every few milliseconds, then unseals. False when
  // give_up said yes first (the door stays closed). With `kept`, the copies a session in memory last
  // sealed: when the copies still hold exactly that, nothing is unsealed (no keyring, no write) and
  // the session writes the files anew itself; kept_session_current() then says so.
  bool open(const std::function<bool()>& give_up = {}, const SealedCopies* kept = nullptr);
  // Takes the lock only when it is free right now; otherwise false and the door stays closed.
  bool try_open(const SealedCopies* kept = nullptr);

  // Seals the plain files and lets the lock go. Throws Error when sealing failed; the plain files are
  // gone and the lock is free all the same. Closing a closed door does nothing.
  void close();
  // What the copies held when the door last closed (none before that, or when sealing failed).
  const std::optional<SealedCopies>& sealed() const { return sealed_; }

  bool is_open() const { return open_; }
  bool kept_session_current() const { return kept_current_; }
  const std::string& apple_id() const { return apple_id_; }
  // Where the client keeps the account's plain state files while the door is open.
  const std::filesystem::path& dir() const;

  // Seals whatever plain files of the account lie about (left by an interrupted run) when no one else
  // holds its lock; a holder seals them itself. With even_if_held_here (at exit), a door of this process
  // that is still open (a request that overran the shutdown) does not stop it. Errors go to stderr.
  static void seal_leftovers(std::string_view apple_id, bool even_if_held_here = false);

 private:
  bool enter(SessionFilesLock lock, const SealedCopies* kept);

  std::string apple_id_;
  SessionFilesLock lock_;
  bool open_ = false;
  bool kept_current_ = false;
  std::optional<SealedCopies> sealed_;
};

// The account's encrypted copies as they are now.
SealedCopies read_sealed_copies(std::string_view apple_id);

}  // namespace corvala
