#include "icloud/web/web_client.h"

#include "icloud/web/failure.h"
#include "icloud/web/system_trust.h"
#include "icloud/web/web_session.h"

namespace corvala::web {

WebClient::WebClient(Endpoints endpoints)
    : endpoints_(std::move(endpoints)),
      cancel_(std::make_shared<CancelState>()),
      requests_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
  // Made ahead of the first ring (the program loads the client after its first paint): the first
  // connection then does not wait for the system's certificates.
  if (endpoints_.ca_file.empty()) prepare_system_trust_store();
}

std::shared_ptr<ICloudSession> WebClient::open_session(std::string_view apple_id, std::string_view password,
                                                       const std::filesystem::path& state_dir, SignIn how) {
  if (cancel_->cancelled()) throw failure(Failure::cancelled);
  auto session = std::make_shared<WebSession>(endpoints_, state_dir, apple_id, password, cancel_, requests_, how);
  session->open();
  return session;
}

void WebClient::cancel() { cancel_->cancel(); }

}  // namespace corvala::web
