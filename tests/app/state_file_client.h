#pragma once
// A scripted client that, like a real one, writes the two plain state files of the Apple ID when it
// opens a session, and that can hold a sign-in until the test lets it go or the client is cancelled.
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "storage/session_vault.h"
#include "tests/support/scripted_client.h"

namespace corvala::testing {

inline void write_plain_state_files(std::string_view apple_id) {
  std::filesystem::create_directories(SESSION_DIR);
  for (const auto& path : _session_file_paths(apple_id)) std::ofstream(path) << "state of " << apple_id << '\n';
}

inline bool any_plain_state_file(std::string_view apple_id) {
  for (const auto& path : _session_file_paths(apple_id))
    if (std::filesystem::exists(path)) return true;
  return false;
}

inline bool both_sealed_copies(std::string_view apple_id) {
  for (auto path : _session_file_paths(apple_id)) {
    path += ".enc";
    if (!std::filesystem::exists(path)) return false;
  }
  return true;
}

struct StateFileClient : ScriptedClient {
  std::atomic<bool> hold{false};            // the next sign-ins wait inside open_session
  std::atomic<bool> honour_cancel{true};    // false: a held sign-in ignores cancel() (a stuck call)
  std::atomic<int> inside{0};               // sign-ins currently held

  void release() {
    std::lock_guard guard(hold_mutex_);
    hold = false;
    hold_changed_.notify_all();
  }

  std::shared_ptr<ICloudSession> open_session(std::string_view apple_id, std::string_view password,
                                              const std::filesystem::path& state_dir, SignIn how) override {
    write_plain_state_files(apple_id);
    {
      std::unique_lock guard(hold_mutex_);
      ++inside;
      hold_changed_.wait(guard, [this] { return !hold || (honour_cancel && cancelled); });
      --inside;
    }
    return ScriptedClient::open_session(apple_id, password, state_dir, how);
  }

  void cancel() override {
    ScriptedClient::cancel();
    std::lock_guard guard(hold_mutex_);
    hold_changed_.notify_all();
  }

 private:
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
};

}  // namespace corvala::testing
