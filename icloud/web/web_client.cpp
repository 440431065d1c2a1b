#include "icloud/web/web_client.h"

#include "icloud/web/failure.h"
#include "icloud/web/web_session.h"

namespace corvala::web {

WebClient::WebClient(Endpoints endpoints)
    : endpoints_(std::move(endpoints)),
      cancel_(std::make_shared<CancelState>()),
      requests_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

std::shared_ptr<ICloudSession> WebClient::open_session(std::string_view apple_id, std::string_view password,
                                                       const std::filesystem::path& state_dir) {
  return open(apple_id, password, state_dir, Authenticator::Mode::reuse);
}

std::shared_ptr<ICloudSession> WebClient::open_session_checking_password(std::string_view apple_id,
                                                                         std::string_view password,
                                                                         const std::filesystem::path& state_dir) {
  return open(apple_id, password, state_dir, Authenticator::Mode::check_password);
}

std::shared_ptr<ICloudSession> WebClient::open_session_for_ring(std::string_view apple_id, std::string_view password,
                                                                const std::filesystem::path& state_dir) {
  return open(apple_id, password, state_dir, Authenticator::Mode::ring);
}

std::shared_ptr<ICloudSession> WebClient::open(std::string_view apple_id, std::string_view password,
                                               const std::filesystem::path& state_dir, Authenticator::Mode mode) {
  if (cancel_->cancelled()) throw failure(Failure::cancelled);
  auto session = std::make_shared<WebSession>(endpoints_, state_dir, apple_id, password, cancel_, requests_, mode);
  session->open();
  return session;
}

void WebClient::cancel() { cancel_->cancel(); }

}  // namespace corvala::web
