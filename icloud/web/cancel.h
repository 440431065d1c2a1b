#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include <curl/curl.h>

namespace corvala::web {

// Shared by a client and all its sessions. Once cancelled, running transfers stop at once
// (their multi handles are woken up) and every later request fails.
class CancelState {
 public:
  bool cancelled() const { return cancelled_.load(); }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (CURLM* multi : running_) curl_multi_wakeup(multi);
    wake_.notify_all();
  }

  void enter(CURLM* multi) {
    std::lock_guard lock(mutex_);
    running_.insert(multi);
  }
  void leave(CURLM* multi) {
    std::lock_guard lock(mutex_);
    running_.erase(multi);
  }

  // Waits for the given time unless cancelled first; returns false when cancelled.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return cancelled_.load(); });
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<CURLM*> running_;
};

}  // namespace corvala::web
