#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/error.h"

namespace corvala {

// A ring that was to go without a code found the password-only route closed for this account now;
// a normal sign-in (which asks for a code) may still work. what() is the German message.
struct PasswordOnlyRefused : Error {
  using Error::Error;
};

// What the program relies on from an iCloud client. The web client (icloud/web/) speaks to Apple;
// tests and the sandbox may hand App any other implementation.
// Every operation may block on the network and throws corvala::Error with a German message.
// Sessions and devices may be used from several threads at once.

class ICloudDevice {
 public:
  virtual ~ICloudDevice() = default;
  // The raw Find My record (at least "id" and "name" when the service reports them).
  virtual nlohmann::json content() const = 0;
  // One status query: a map with "deviceDisplayName" and "name" when the service reports them.
  virtual nlohmann::json status() = 0;
  // Asks Find My to play the alert sound, with the client's default message.
  virtual void play_sound() = 0;
};

class ICloudSession {
 public:
  virtual ~ICloudSession() = default;
  virtual bool requires_2fa() = 0;
  virtual bool validate_2fa_code(const std::string& code) = 0;
  virtual bool is_trusted_session() = 0;
  virtual void trust_session() = 0;
  // For a session opened with SignIn::saved_state_only: from now on, when Apple refuses the saved
  // session during a request the user asked for, it may sign in again with the password, as a session
  // opened for a ring would. Clients without such a mode need nothing.
  virtual void allow_password_sign_in() {}
  // The account's Find My devices; each handle stays valid as long as someone holds it.
  virtual std::vector<std::shared_ptr<ICloudDevice>> devices() = 0;
  // A second look, after devices() left out a device that should be there: Find My's first list can
  // be partial. Clients without such a thing just list again.
  virtual std::vector<std::shared_ptr<ICloudDevice>> devices_again() { return devices(); }
  // When the trust this session's state keeps ends (after that Apple asks for a code again); none while
  // unknown or for clients that keep no such date.
  virtual std::optional<std::chrono::system_clock::time_point> trust_ends() { return std::nullopt; }
  // True when the session was opened on the password alone, without a code: Apple e-mails the account's
  // owner about each such sign-in, and nothing of it is kept for the next one.
  virtual bool went_through_password_only() { return false; }
};

// How a client opens a session.
enum class SignIn {
  reuse_saved,        // saved state first; a code only when Apple wants one
  check_password,     // Apple checks the typed password even while a saved web session is still valid (a
                      // stored trust still spares a new code): a mistyped password is refused at once
  ring_without_code,  // for a ring: when the saved trust is gone, Find My on the password alone instead of
                      // a code, keeping nothing of such a session; throws PasswordOnlyRefused when that
                      // route is closed, after which reuse_saved is the way on. Clients without such a
                      // route just open a session.
  saved_state_only,   // ahead of any request, unasked: only what is saved (the web session, then the session
                      // token); never the password, never a code, nothing written unless it signs in. Throws
                      // when that does not suffice; allow_password_sign_in() lifts the ban later.
};

class ICloudClient {
 public:
  virtual ~ICloudClient() = default;
  // Signs in the way `how` says, with the state files of this Apple ID in state_dir when they are there.
  virtual std::shared_ptr<ICloudSession> open_session(std::string_view apple_id, std::string_view password,
                                                      const std::filesystem::path& state_dir, SignIn how) = 0;
  // Stops every running request of this client at once and makes later ones fail (used at shutdown).
  virtual void cancel() = 0;
};

}  // namespace corvala
