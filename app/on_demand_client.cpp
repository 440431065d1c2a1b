#include "app/on_demand_client.h"

#include "app/web_client_loader.h"

namespace corvala {

OnDemandClient::OnDemandClient() : OnDemandClient([] { return load_web_client(); }) {}

OnDemandClient::OnDemandClient(Loader load) : load_(std::move(load)) {}

ICloudClient& OnDemandClient::client() {
  const std::lock_guard guard(mutex_);
  if (!client_) {
    client_ = load_();
    if (cancelled_) client_->cancel();
  }
  return *client_;
}

std::shared_ptr<ICloudSession> OnDemandClient::open_session(std::string_view apple_id, std::string_view password,
                                                            const std::filesystem::path& state_dir, SignIn how) {
  return client().open_session(apple_id, password, state_dir, how);
}

void OnDemandClient::cancel() {
  const std::lock_guard guard(mutex_);
  cancelled_ = true;
  if (client_) client_->cancel();
}

}  // namespace corvala
