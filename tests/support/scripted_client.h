#pragma once
// An in-process iCloud client with scripted answers, for tests whose subject is not the network.
// Thread-safe: App's workers call it from background threads while the test reads the counters.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "icloud/client.h"
#include "storage/error.h"

namespace corvala::testing {

struct ScriptedDevice : ICloudDevice {
  nlohmann::json record;         // what content() returns
  nlohmann::json device_status;  // what status() returns
  std::string play_error;        // non-empty: play_sound() throws Error(play_error)
  std::atomic<int> plays{0};

  ScriptedDevice(nlohmann::json record_, nlohmann::json status_)
      : record(std::move(record_)), device_status(std::move(status_)) {}
  nlohmann::json content() const override { return record; }
  nlohmann::json status() override { return device_status; }
  void play_sound() override {
    if (!play_error.empty()) throw Error(play_error);
    ++plays;
  }
};

// A device as Find My reports it: id and name in the record, display model and name in the status.
inline std::shared_ptr<ScriptedDevice> make_device(const std::string& id, const std::string& name,
                                                   const std::string& model) {
  return std::make_shared<ScriptedDevice>(nlohmann::json{{"id", id}, {"name", name}},
                                          nlohmann::json{{"name", name}, {"deviceDisplayName", model}});
}

struct ScriptedSession : ICloudSession {
  bool needs_2fa = false;
  std::string accepted_code;  // the one code validate_2fa_code accepts
  bool trusted = false;       // is_trusted_session() answer
  std::string list_error;     // non-empty: devices() throws Error(list_error)
  std::vector<std::shared_ptr<ScriptedDevice>> device_list;
  std::optional<std::chrono::system_clock::time_point> trust_end;  // trust_ends() answer
  bool password_only = false;                                      // went_through_password_only() answer

  std::atomic<int> codes_checked{0}, trust_calls{0}, list_calls{0};
  std::mutex mutex;
  std::vector<std::string> codes_seen;

  bool requires_2fa() override { return needs_2fa; }
  bool validate_2fa_code(const std::string& code) override {
    ++codes_checked;
    std::lock_guard lock(mutex);
    codes_seen.push_back(code);
    return code == accepted_code;
  }
  bool is_trusted_session() override { return trusted; }
  void trust_session() override { ++trust_calls; }
  std::optional<std::chrono::system_clock::time_point> trust_ends() override { return trust_end; }
  bool went_through_password_only() override { return password_only; }
  std::vector<std::shared_ptr<ICloudDevice>> devices() override {
    ++list_calls;
    if (!list_error.empty()) throw Error(list_error);
    return {device_list.begin(), device_list.end()};
  }
};

struct ScriptedClient : ICloudClient {
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  std::string open_error;             // non-empty: open_session throws Error(open_error)
  std::function<void()> before_open;  // runs inside open_session (for example to hold a request)
  bool password_only_closed = false;  // true: a ring_without_code sign-in throws PasswordOnlyRefused
  std::atomic<int> opens{0};
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::string last_apple_id, last_password, last_state_dir;
  std::vector<SignIn> modes;  // how each sign-in was asked for, in order

  std::shared_ptr<ICloudSession> open_session(std::string_view apple_id, std::string_view password,
                                              const std::filesystem::path& state_dir, SignIn how) override {
    ++opens;
    {
      std::lock_guard lock(mutex);
      last_apple_id = apple_id;
      last_password = password;
      last_state_dir = state_dir.string();
      modes.push_back(how);
    }
    if (before_open) before_open();
    if (cancelled) throw Error("Die Anfrage wurde abgebrochen.");
    if (!open_error.empty()) throw Error(open_error);
    if (password_only_closed && how == SignIn::ring_without_code)
      throw PasswordOnlyRefused("Anmeldung nur mit Passwort ist gerade nicht möglich.");
    return session;
  }
  void cancel() override { cancelled = true; }
};

}  // namespace corvala::testing
