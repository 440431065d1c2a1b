#include "icloud/web/session_state.h"

#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "storage/error.h"
#include "storage/file_io.h"
#include "storage/session_file_names.h"

namespace corvala::web {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int kFormat = 1;

std::string now_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

void SessionState::forget_credentials() {
  scnt.clear();
  session_id.clear();
  session_token.clear();
  trust_token.clear();
  auth_attributes.clear();
}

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
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  try {
    const auto doc = nlohmann::json::parse(read_file(file));
    if (!doc.is_object() || doc.value("format", 0) != kFormat) return std::nullopt;
    SessionState state;
    auto text = [&](const char* key, std::string& field) {
      if (auto it = doc.find(key); it != doc.end()) field = it->get<std::string>();
    };
    text("account", state.account);
    text("region", state.region);
    text("client_id", state.client_id);
    text("scnt", state.scnt);
    text("session_id", state.session_id);
    text("session_token", state.session_token);
    text("trust_token", state.trust_token);
    text("account_country", state.account_country);
    text("auth_attributes", state.auth_attributes);
    text("dsid", state.dsid);
    text("findme_url", state.findme_url);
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
  doc["account"] = state.account;
  doc["region"] = state.region;
  doc["client_id"] = state.client_id;
  doc["scnt"] = state.scnt;
  doc["session_id"] = state.session_id;
  doc["session_token"] = state.session_token;
  doc["trust_token"] = state.trust_token;
  doc["account_country"] = state.account_country;
  doc["auth_attributes"] = state.auth_attributes;
  doc["dsid"] = state.dsid;
  doc["findme_url"] = state.findme_url;
  doc["saved_at"] = now_utc();
  write_file_atomically(file, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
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
  if (text.find('\r') == std::string::npos) return;
  std::string fixed;
  fixed.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) fixed.push_back(text[i]);
  write_file_atomically(file, fixed);
}

}  // namespace corvala::web
