#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "icloud/client.h"
#include "icloud/web/endpoints.h"

namespace corvala::web {

class CancelState;

// Our own client of Apple's iCloud web services (sign-in, two-factor, Find My).
class WebClient : public ICloudClient {
 public:
  explicit WebClient(Endpoints endpoints = {});

  std::shared_ptr<ICloudSession> open_session(std::string_view apple_id, std::string_view password,
                                              const std::filesystem::path& state_dir, SignIn how) override;
  void cancel() override;

  // HTTP requests sent by every session of this client so far (for benchmarks and tests).
  std::uint64_t requests_sent() const { return requests_->load(); }

 private:
  Endpoints endpoints_;
  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<std::atomic<std::uint64_t>> requests_;
};

}  // namespace corvala::web
