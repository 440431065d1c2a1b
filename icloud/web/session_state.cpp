/*
 * Keeps a web session's state in a JSON file and tells whether its trust has ended. One table of
 * fields drives both saving and loading, so the two use the same keys. Loading yields nothing for
 * a file that is missing, unreadable, malformed or of another format.
 */
#include "icloud/web/session_state.h"

#include <ctime>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "icloud/trust_end.h"
#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/line_ends.h"
#include "storage/session_file_names.h"

namespace corvala::web {

namespace {

using ordered_json = nlohmann::ordered_json;

// Loading accepts exactly this number, so changing it makes existing files count as absent.
constexpr int kFormat = 1;

// Every saved field with its key in the file, in the file's order.
struct SavedField {
  const char* key;
  std::string SessionState::*member;
};
// A new string member makes SessionState larger than the table accounts for, and the assertion
// below stops the build until it has a row here.
constexpr SavedField kSavedFields[] = {
    {"account", &SessionState::account},
    {"region", &SessionState::region},
    {"client_id", &SessionState::client_id},
    {"scnt", &SessionState::scnt},
    {"session_id", &SessionState::session_id},
    {"session_token", &SessionState::session_token},
    {"trust_token", &SessionState::trust_token},
    {"account_country", &SessionState::account_country},
    {"auth_attributes", &SessionState::auth_attributes},
    {"dsid", &SessionState::dsid},
    {"findme_url", &SessionState::findme_url},
    {"trusted_until", &SessionState::trusted_until},
};
// A field missing above would be lost at every restart (and cost the user a new code).
static_assert(sizeof(SessionState) == std::size(kSavedFields) * sizeof(std::string),
              "every member of SessionState must be listed in kSavedFields");

std::string now_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  // The two platforms take the arguments in opposite order; both fill the caller's struct instead
  // of a shared one.
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// The account, region, client_id, account_country, dsid and findme_url stay.
void SessionState::forget_credentials() {
  scnt.clear();
  session_id.clear();
  session_token.clear();
  trust_token.clear();
  trusted_until.clear();
  auth_attributes.clear();
}

std::optional<long long> SessionState::trust_end() const { return trust_end_seconds(trusted_until); }

// An end that cannot be determined counts as not ended. The end second itself counts as ended:
// with an end of 1000, 999 gives false and 1000 gives true.
bool SessionState::trust_has_ended() const {
  const auto end = trust_end();
  return end && *end <= static_cast<long long>(std::time(nullptr));
}

// Narrower than forget_credentials: session_token and trust_token survive.
void SessionState::drop_sign_in_session() {
  scnt.clear();
  session_id.clear();
}

StateFiles state_files(const std::filesystem::path& dir, std::string_view apple_id) {
  const SessionFileNames names = session_file_names(apple_id);
  return {dir / names.cookie_jar, dir / names.session};
}

std::optional<SessionState> load_session_state(const std::filesystem::path& file) {
  std::error_code error;
  // With the error_code, a path that cannot be examined counts as no file instead of throwing.
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(read_file(file));
    // Compared as JSON: converting the value to int first is undefined for a float like 1e300.
    if (!doc.is_object() || doc.value("format", nlohmann::json()) != kFormat) return std::nullopt;
    SessionState state;
    for (const auto& [key, member] : kSavedFields) {
      // A missing key leaves the member empty, while a value that is not text throws and the whole
      // file is rejected.
      if (auto it = doc.find(key); it != doc.end()) state.*member = it->get<std::string>();
    }
    if (state.account.empty() || state.client_id.empty()) return std::nullopt;
    if (state.region != "global" && state.region != "cn") return std::nullopt;
    return state;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
}

void save_session_state(const std::filesystem::path& file, const SessionState& state) {
  ordered_json doc;
  doc["format"] = kFormat;
  for (const auto& [key, member] : kSavedFields) doc[key] = state.*member;
  // Not in kSavedFields, so loading ignores it.
  doc["saved_at"] = now_utc();
  // Invalid UTF-8 in a field is written as a replacement character; the default handler would
  // throw and nothing would be saved.
  write_working_file(file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void normalize_line_ends(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return;
  std::string text;
  try {
    text = read_file(file);
  } catch (const Error&) {
    return;
  }
  // A file without carriage returns is not rewritten.
  if (text.find('\r') == std::string::npos) return;
  write_working_file(file, with_lf_line_ends(text));
}

}  // namespace corvala::web
