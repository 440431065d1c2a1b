#pragma once
// What a later run needs to sign in without a new code, kept next to the cookie jar as a small
// JSON file. Never holds the password.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvala::web {

struct SessionState {
  std::string account;          // normalised Apple ID
  std::string region = "global";  // "global" or "cn"
  std::string client_id;
  std::string scnt;
  std::string session_id;
  std::string session_token;
  std::string trust_token;
  std::string account_country;
  std::string auth_attributes;
  std::string dsid;
  std::string findme_url;
  // When the trust a code bought ends, in seconds since 1970, as Apple dated its HSA-TRUST cookie;
  // empty while unknown. Kept here because the cookie jar drops the cookie once that date has passed.
  std::string trusted_until;

  bool operator==(const SessionState&) const = default;

  // Drops everything that could sign in again; keeps account, region and client_id.
  void forget_credentials();
  // Drops the idmsa conversation (scnt, session id) so the next sign-in starts a new one; the
  // trust token, the client id and the cookies stay.
  void drop_sign_in_session();
  // The saved end of the trust has passed (false while it is unknown).
  bool trust_has_ended() const;
  // The saved end of the trust, in seconds since 1970; none while unknown.
  std::optional<long long> trust_end() const;
};

// The two state files of an Apple ID in dir (storage/session_file_names.h names them).
struct StateFiles {
  std::filesystem::path cookie_jar;
  std::filesystem::path session;
};
StateFiles state_files(const std::filesystem::path& dir, std::string_view apple_id);

// None when the file is missing, empty, unreadable or not a session of ours; LF or CRLF alike.
std::optional<SessionState> load_session_state(const std::filesystem::path& file);

// Replaces the file whole, without waiting for the disk: the plain state is a working file, sealed
// (durably) when the work is done. Throws corvala::Error when the file cannot be written.
void save_session_state(const std::filesystem::path& file, const SessionState& state);

// A jar written with CRLF line ends (a copy restored on Windows) is rewritten with LF ones
// (storage/line_ends.h), which is what libcurl reads. Missing or unreadable files are left alone.
void normalize_line_ends(const std::filesystem::path& file);

}  // namespace corvala::web
