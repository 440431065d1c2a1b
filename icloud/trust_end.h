#pragma once
// When the trust a two-factor code bought ends: after that Apple asks for a new code (or the ring
// goes on the password alone). Apple dates it in its HSA-TRUST cookie; the web client keeps that date
// in the account's session file as "trusted_until".
#include <chrono>
#include <optional>
#include <string_view>

namespace corvala {

using TrustEnd = std::chrono::system_clock::time_point;

// How long before the trust ends the user is told so, and a sign-in in the settings renews it.
constexpr std::chrono::seconds trust_warning_window() { return std::chrono::hours(5 * 24); }

// The saved trust's end for apple_id, read under the account's session lock from its session file (the
// sealed copy is opened in memory; no plain file is written). None when it is unknown: no saved
// session, no date in it, a copy that does not open, or the lock busy for longer than a moment.
std::optional<TrustEnd> saved_trust_end(std::string_view apple_id);

// The trust's end a session file's text names; none when it names none.
std::optional<TrustEnd> trust_end_in_session_text(std::string_view text);

// The seconds since 1970 a saved "trusted_until" value names; none when it is no whole number.
std::optional<long long> trust_end_seconds(std::string_view trusted_until);

}  // namespace corvala
