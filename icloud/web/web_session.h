#pragma once
// A signed-in (or signing-in) session and its Find My devices. All requests of a session run one
// at a time under its lock, so devices may be used from several threads at once.
#include <memory>
#include <mutex>

#include "icloud/client.h"
#include "icloud/web/auth.h"
#include "icloud/web/cancel.h"
#include "icloud/web/connection.h"
#include "icloud/web/find_my.h"

namespace corvala::web {

class WebSession : public ICloudSession, public std::enable_shared_from_this<WebSession> {
 public:
  WebSession(const Endpoints& endpoints, const std::filesystem::path& dir, std::string_view apple_id,
             std::string_view password, std::shared_ptr<CancelState> cancel,
             std::shared_ptr<std::atomic<std::uint64_t>> request_counter, SignIn how);

  // Signs in; afterwards requires_2fa() tells whether a code is due.
  void open();

  void allow_password_sign_in() override;
  bool requires_2fa() override;
  bool validate_2fa_code(const std::string& code) override;
  bool is_trusted_session() override;
  void trust_session() override;
  std::vector<std::shared_ptr<ICloudDevice>> devices() override;
  // One refreshClient with the server context of the last list, unless family devices were still
  // loading there (that list is then all there is).
  std::vector<std::shared_ptr<ICloudDevice>> devices_again() override;
  std::optional<std::chrono::system_clock::time_point> trust_ends() override;
  bool went_through_password_only() override;

  void play_sound(const nlohmann::json& record);

 private:
  void ensure_ready();
  // One Find My call; after 421 or 450 one new sign-in and one more try, never more.
  HttpResponse find_my_call(const char* path, const std::string& body);
  std::vector<std::shared_ptr<ICloudDevice>> handles(const DeviceList& list);

  std::mutex mutex_;
  SignIn how_;
  std::shared_ptr<CancelState> cancel_;
  Connection connection_;
  Authenticator auth_;
  std::optional<DeviceList> last_list_;
};

class WebDevice : public ICloudDevice {
 public:
  WebDevice(std::shared_ptr<WebSession> session, nlohmann::json record)
      : session_(std::move(session)), record_(std::move(record)) {}

  nlohmann::json content() const override { return record_; }
  // Answered from the list the device came from: one list request serves every device.
  nlohmann::json status() override;
  void play_sound() override { session_->play_sound(record_); }

 private:
  std::shared_ptr<WebSession> session_;
  nlohmann::json record_;
};

}  // namespace corvala::web
