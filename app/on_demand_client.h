#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "icloud/client.h"

namespace corvala {

// The program's iCloud client: makes the real one (load_web_client) on first need, so the start
// leaves the network stack alone. prefetch() makes it ahead on a thread of its own, once nobody waits;
// a sign-in or ring that comes meanwhile waits for that same load. A failed load fails the operation
// that waited for it with its German message (a prefetch alone shows nothing); the next one tries again.
class OnDemandClient : public ICloudClient {
 public:
  using Loader = std::function<std::unique_ptr<ICloudClient>()>;
  OnDemandClient();  // the web client against Apple
  explicit OnDemandClient(Loader load);
  // Waits for a prefetch still loading.
  ~OnDemandClient() override;
  OnDemandClient(const OnDemandClient&) = delete;
  OnDemandClient& operator=(const OnDemandClient&) = delete;

  // Starts loading on a background thread, unless the client is there or on its way. Returns at once.
  void prefetch();

  std::shared_ptr<ICloudSession> open_session(std::string_view apple_id, std::string_view password,
                                              const std::filesystem::path& state_dir, SignIn how) override;
  // Never loads: without a client there is nothing to stop; a client made later starts cancelled.
  void cancel() override;

 private:
  ICloudClient& client();
  // Runs load_ with the lock released and keeps the outcome; the caller holds `guard` and has set loading_.
  void load(std::unique_lock<std::mutex>& guard);

  std::mutex mutex_;
  std::condition_variable loaded_;
  Loader load_;
  std::unique_ptr<ICloudClient> client_;
  bool loading_ = false;
  std::exception_ptr failure_;  // of the last load
  bool cancelled_ = false;
  std::thread prefetch_;
};

}  // namespace corvala
