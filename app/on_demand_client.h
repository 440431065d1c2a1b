#pragma once
#include <functional>
#include <memory>
#include <mutex>

#include "icloud/client.h"

namespace corvala {

// The program's iCloud client: makes the real one (load_web_client) only when the first sign-in or
// ring needs it, so the start leaves the network stack alone. A failed load fails that one operation
// with its German message; the next one tries again.
class OnDemandClient : public ICloudClient {
 public:
  using Loader = std::function<std::unique_ptr<ICloudClient>()>;
  OnDemandClient();
  explicit OnDemandClient(Loader load);

  std::shared_ptr<ICloudSession> open_session(std::string_view apple_id, std::string_view password,
                                              const std::filesystem::path& state_dir, SignIn how) override;
  // Never loads: without a client there is nothing to stop; a client made later starts cancelled.
  void cancel() override;

 private:
  ICloudClient& client();

  std::mutex mutex_;
  Loader load_;
  std::unique_ptr<ICloudClient> client_;
  bool cancelled_ = false;
};

}  // namespace corvala
