/*
 * Puts off making the iCloud client until an operation needs it, and lets a background prefetch
 * and a foreground caller share one load. The state is guarded by mutex_: the thread that sets
 * loading_ runs load(), while others in client() wait on loaded_. A finished load leaves either
 * client_ or failure_ set, so client() can return or rethrow.
 */
#include "app/on_demand_client.h"

#include <iostream>
#include <stdexcept>

#include "app/web_client_loader.h"

namespace corvala {

OnDemandClient::OnDemandClient() : OnDemandClient([] { return load_web_client(); }) {}

OnDemandClient::OnDemandClient(Loader load) : load_(std::move(load)) {}

OnDemandClient::~OnDemandClient() {
  if (prefetch_.joinable()) prefetch_.join();
}

void OnDemandClient::prefetch() {
  std::unique_lock guard(mutex_);
  if (client_ || loading_ || prefetch_.joinable()) return;  // one prefetch per client at most
  loading_ = true;
  // The new thread blocks on mutex_ until prefetch() returns, so loading_ and prefetch_ are set
  // before it loads.
  prefetch_ = std::thread([this] {
    std::unique_lock guard(mutex_);
    load(guard);
  });
}

void OnDemandClient::load(std::unique_lock<std::mutex>& guard) {
  std::unique_ptr<ICloudClient> made;
  std::exception_ptr failure;
  guard.unlock();  // cancel() must not wait for a load
  try {
    made = load_();
  } catch (const std::exception& e) {
    std::cerr << "corvala: loading the web client: " << e.what() << '\n';
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // Without this, a null result would leave client() rethrowing an empty exception_ptr.
  if (!made && !failure) failure = std::make_exception_ptr(std::runtime_error("the loader made no web client"));
  guard.lock();
  client_ = std::move(made);
  failure_ = failure;
  // A cancel() during the load found no client and only set the flag; it is passed on here.
  if (client_ && cancelled_) client_->cancel();
  loading_ = false;
  loaded_.notify_all();
}

ICloudClient& OnDemandClient::client() {
  std::unique_lock guard(mutex_);
  if (loading_) {
    // The prefetch is under way: its outcome is this operation's too.
    loaded_.wait(guard, [this] { return !loading_; });
    if (!client_) std::rethrow_exception(failure_);
  }
  if (!client_) {
    loading_ = true;
    load(guard);
    if (!client_) std::rethrow_exception(failure_);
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
