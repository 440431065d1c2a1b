#include "icloud/web/web_session.h"

#include "icloud/client.h"
#include "icloud/web/failure.h"

namespace corvala::web {

namespace {
constexpr int kFamilyRefreshes = 3;
}

WebSession::WebSession(const Endpoints& endpoints, const std::filesystem::path& dir, std::string_view apple_id,
                       std::string_view password, std::shared_ptr<CancelState> cancel,
                       std::shared_ptr<std::atomic<std::uint64_t>> request_counter, SignIn how)
    : how_(how),
      cancel_(cancel),
      // A ring may end up on a password-only session, which must leave the saved state as it was:
      // nothing is written until the sign-in turns out trusted.
      connection_(endpoints, dir, apple_id, std::move(cancel), std::move(request_counter),
                  how == SignIn::ring_without_code || how == SignIn::saved_state_only
                      ? Connection::Persistence::deferred
                      : Connection::Persistence::immediate),
      auth_(connection_, SecretBytes(password)) {}

void WebSession::open() {
  std::lock_guard lock(mutex_);
  auth_.sign_in(how_);
}

void WebSession::allow_password_sign_in() {
  std::lock_guard lock(mutex_);
  auth_.allow_password();
}

bool WebSession::requires_2fa() {
  std::lock_guard lock(mutex_);
  return auth_.stage() == Authenticator::Stage::code_pending;
}

bool WebSession::validate_2fa_code(const std::string& code) {
  std::lock_guard lock(mutex_);
  return auth_.submit_code(code);
}

bool WebSession::is_trusted_session() {
  std::lock_guard lock(mutex_);
  return auth_.stage() == Authenticator::Stage::trusted;
}

void WebSession::trust_session() {
  std::lock_guard lock(mutex_);
  if (auth_.stage() == Authenticator::Stage::trusted) return;
  if (auth_.stage() != Authenticator::Stage::code_accepted) throw failure(Failure::new_code_needed);
  auth_.trust();
}

void WebSession::ensure_ready() {
  switch (auth_.stage()) {
    case Authenticator::Stage::trusted:
    case Authenticator::Stage::one_factor:
      return;
    case Authenticator::Stage::code_accepted:
      return auth_.trust();
    case Authenticator::Stage::signing_in:
    case Authenticator::Stage::code_pending:
      throw failure(Failure::new_code_needed);
  }
}

HttpResponse WebSession::find_my_call(const char* path, const std::string& body) {
  ensure_ready();
  HttpResponse response = connection_.find_my(path, body);
  // A session a trusted accountLogin of this run handed out without its web token stays without it:
  // neither a repeat nor a new sign-in gives it one.
  auto refused = [&] {
    const long status = response.status;
    return (status == 421 || status == 450) &&
           !(reports_untrusted_session(response.body) && auth_.trusted_by_account_login());
  };
  // A 421 can come from a reused connection as well as from an expired session: one repeat on a new
  // connection first, then one renewal of the session and one more try. Never more.
  if (response.status == 421 && refused()) response = connection_.find_my(path, body, /*fresh_connection=*/true);
  if (refused()) {
    auth_.reauthenticate(response.status == 450 ? Authenticator::Refusal::reauthenticate
                                                : Authenticator::Refusal::misdirected);
    response = connection_.find_my(path, body);
    // A 450 after a sign-in Apple accepted is no fault of the account: mostly a slow or unsteady link.
    if (refused())
      throw failure(response.status == 450 ? Failure::find_my_refused : Failure::session_expired,
                    "HTTP " + std::to_string(response.status));
  }
  if (reports_untrusted_session(response.body)) auth_.refuse_web_session_without_token();
  if (is_success(response.status)) return response;
  if (response.status == 503) throw failure(Failure::service_unavailable, "HTTP 503");
  if (response.status == 429) throw failure(Failure::rate_limited, "in einigen Minuten");
  if (response.status == 401 || response.status == 403)
    throw failure(Failure::session_expired, "HTTP " + std::to_string(response.status));
  throw failure(Failure::unexpected_answer, "HTTP " + std::to_string(response.status));
}

std::vector<std::shared_ptr<ICloudDevice>> WebSession::devices() {
  std::lock_guard lock(mutex_);
  HttpResponse response = find_my_call("initClient", init_client_body());
  auto list = parse_device_list(response.body);
  // Family members' devices may still be arriving; some members stay "loading" for ever, so stop
  // as soon as a refresh brings nothing new.
  for (int refresh = 0; list && list->family_loading && refresh < kFamilyRefreshes; ++refresh) {
    if (!cancel_->pause(std::chrono::milliseconds(list->refresh_interval_ms))) throw failure(Failure::cancelled);
    response = find_my_call("refreshClient", refresh_client_body(list->server_context));
    auto refreshed = parse_device_list(response.body);
    const bool unchanged = refreshed && refreshed->devices == list->devices;
    list = std::move(refreshed);
    if (unchanged) break;
  }
  if (!list) throw failure(Failure::unexpected_answer, "keine Geräteliste, HTTP " + std::to_string(response.status));
  // Find My is on but lists nothing at all, not even a Mac or a watch: Apple is holding the list
  // back until new terms are accepted on icloud.com, it is not an empty account.
  if (list->devices.empty()) throw failure(Failure::terms_pending);
  last_list_ = std::move(list);
  return handles(*last_list_);
}

std::vector<std::shared_ptr<ICloudDevice>> WebSession::devices_again() {
  std::lock_guard lock(mutex_);
  if (!last_list_) throw failure(Failure::internal, "keine erste Geräteliste");
  // After its cookie aged, Find My's first list can leave devices out; a refresh lists them all.
  if (last_list_->family_loading) return handles(*last_list_);
  const HttpResponse response = find_my_call("refreshClient", refresh_client_body(last_list_->server_context));
  auto list = parse_device_list(response.body);
  if (!list) throw failure(Failure::unexpected_answer, "keine Geräteliste, HTTP " + std::to_string(response.status));
  last_list_ = std::move(list);
  return handles(*last_list_);
}

std::optional<std::chrono::system_clock::time_point> WebSession::trust_ends() {
  std::lock_guard lock(mutex_);
  const auto end = connection_.state().trust_end();
  if (!end) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(*end));
}

bool WebSession::went_through_password_only() {
  std::lock_guard lock(mutex_);
  return auth_.stage() == Authenticator::Stage::one_factor;
}

std::vector<std::shared_ptr<ICloudDevice>> WebSession::handles(const DeviceList& list) {
  std::vector<std::shared_ptr<ICloudDevice>> devices;
  for (const auto& record : list.devices) devices.push_back(std::make_shared<WebDevice>(shared_from_this(), record));
  return devices;
}

void WebSession::play_sound(const nlohmann::json& record) {
  std::lock_guard lock(mutex_);
  const auto id = record.find("id");
  if (id == record.end() || !id->is_string() || id->get<std::string>().empty())
    throw failure(Failure::unexpected_answer, "Gerät ohne Kennung");
  const nlohmann::json::json_pointer sound("/features/SND");
  if (record.contains(sound) && record.at(sound).is_boolean() && !record.at(sound).get<bool>())
    throw failure(Failure::cannot_play);
  find_my_call("playSound", play_sound_body(id->get<std::string>()));
}

nlohmann::json WebDevice::status() { return device_status(record_); }

}  // namespace corvala::web
