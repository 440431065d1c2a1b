#include "icloud/web/web_session.h"

#include "icloud/web/failure.h"
#include "icloud/web/find_my.h"

namespace corvala::web {

namespace {
constexpr int kFamilyRefreshes = 3;
}

WebSession::WebSession(const Endpoints& endpoints, const std::filesystem::path& dir, std::string_view apple_id,
                       std::string_view password, std::shared_ptr<CancelState> cancel,
                       std::shared_ptr<std::atomic<std::uint64_t>> request_counter)
    : cancel_(cancel),
      connection_(endpoints, dir, apple_id, std::move(cancel), std::move(request_counter)),
      auth_(connection_, SecretBytes(password)) {}

void WebSession::open(bool check_password) {
  std::lock_guard lock(mutex_);
  auth_.sign_in(check_password);
}

bool WebSession::requires_2fa() {
  std::lock_guard lock(mutex_);
  return auth_.code_pending();
}

bool WebSession::validate_2fa_code(const std::string& code) {
  std::lock_guard lock(mutex_);
  return auth_.submit_code(code);
}

bool WebSession::is_trusted_session() {
  std::lock_guard lock(mutex_);
  return auth_.trusted();
}

void WebSession::trust_session() {
  std::lock_guard lock(mutex_);
  if (auth_.trusted()) return;
  if (!auth_.code_accepted()) throw failure(Failure::new_code_needed);
  auth_.trust();
}

void WebSession::ensure_ready() {
  if (auth_.trusted()) return;
  if (auth_.code_accepted()) return auth_.trust();
  throw failure(Failure::new_code_needed);
}

HttpResponse WebSession::find_my_call(const char* path, const std::string& body) {
  ensure_ready();
  HttpResponse response = connection_.find_my(path, body);
  if (response.status == 421 || response.status == 450) {
    auth_.reauthenticate(response.status == 450);
    response = connection_.find_my(path, body);
    if (response.status == 421 || response.status == 450)
      throw failure(Failure::session_expired, "HTTP " + std::to_string(response.status));
  }
  if (reports_untrusted_session(response.body)) throw failure(Failure::new_code_needed);
  if (is_success(response.status)) return response;
  if (response.status == 503) throw failure(Failure::service_unavailable, "HTTP 503");
  if (response.status == 401 || response.status == 403)
    throw failure(Failure::session_expired, "HTTP " + std::to_string(response.status));
  throw failure(Failure::unexpected_answer, "HTTP " + std::to_string(response.status));
}

std::vector<std::shared_ptr<ICloudDevice>> WebSession::devices() {
  std::lock_guard lock(mutex_);
  HttpResponse response = find_my_call("initClient", init_client_body());
  auto list = parse_device_list(response.body);
  for (int refresh = 0; list && list->family_loading && refresh < kFamilyRefreshes; ++refresh) {
    if (!cancel_->pause(std::chrono::milliseconds(list->refresh_interval_ms))) throw failure(Failure::cancelled);
    response = find_my_call("refreshClient", refresh_client_body(list->server_context));
    list = parse_device_list(response.body);
  }
  if (!list) throw failure(Failure::unexpected_answer, "keine Geräteliste, HTTP " + std::to_string(response.status));

  std::vector<std::shared_ptr<ICloudDevice>> devices;
  for (auto& record : list->devices) devices.push_back(std::make_shared<WebDevice>(shared_from_this(), std::move(record)));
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
