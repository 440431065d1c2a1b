// The warm-up: the press's work except the ring, done on a worker while the user looks at the window.
// What it learns stays in memory (api, api_target_); the session files are sealed again when it ends,
// and the press's door then finds them unchanged and opens without unsealing.
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "app/app.h"
#include "icloud/sign_in.h"
#include "storage/credential_store.h"
#include "storage/error.h"
#include "storage/secret.h"
#include "storage/settings_store.h"

namespace corvala {

void App::start_warm_up() {
  std::string apple_id, device_id;
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(lock);
    if (warm_up_.running || api) return;
    apple_id = config_text(config, "apple_id");
    device_id = config_text(config, "device_id");
    if (apple_id.empty() || device_id.empty()) return;
    warm_up_.running = true;
    generation = warm_up_.generation;
  }
  workers_.start([this, apple_id, device_id, generation] { _warm_up(apple_id, device_id, generation); });
}

bool App::warm_up_running() const {
  std::lock_guard guard(lock);
  return warm_up_.running;
}

bool App::warmed_up() const {
  std::lock_guard guard(lock);
  return !warm_up_.running && api && api_target_;
}

void App::_warm_up(const std::string& apple_id, const std::string& device_id, std::uint64_t generation) {
  const auto still_wanted = [&] {
    std::lock_guard guard(lock);
    return warm_up_.generation == generation && !ui_.is_closed();
  };
  std::unique_ptr<SessionDoor> door;
  std::shared_ptr<ICloudSession> session;
  std::optional<DeviceEntry> target;
  try {
    std::optional<std::string> password;
    WipeOnExit wipe_password(password);
    password = get_password(KEYRING_SERVICE, apple_id);
    if (!password || password->empty()) throw Error("kein Passwort gespeichert");
    door = std::make_unique<SessionDoor>(apple_id);
    // Another run or request is at the files: the press will wait for it, the warm-up does not.
    if (!door->try_open()) throw Error("die Sitzungsdateien sind in Gebrauch");
    if (!still_wanted()) throw Error("abgebrochen");
    session = get_api(client_, *door, *password, {}, SignIn::saved_state_only);
    if (!still_wanted()) throw Error("abgebrochen");
    target = find_saved_device(*session, device_id);
    if (!target) throw Error("das gespeicherte Gerät ist nicht in der Liste");
  } catch (const std::exception& e) {
    std::cerr << "corvala: warm-up ended early: " << e.what() << '\n';
  }

  bool kept = false;
  {
    std::lock_guard guard(lock);
    kept = target && warm_up_.generation == generation && !api && config_text(config, "apple_id") == apple_id &&
           config_text(config, "device_id") == device_id;
    if (kept) {
      api = session;
      api_sealed_.reset();
      api_target_ = target;
      // Return was pressed meanwhile: its request goes on through this very door, not yet sealed.
      if (warm_up_.press_waiting) {
        warm_up_.handed_over = std::move(door);
        warm_up_.running = false;
        warm_up_ended_.notify_all();
        return;
      }
    }
  }
  if (!kept) {
    target.reset();
    session.reset();  // before the seal: a session may write its state files when it goes
  }
  std::optional<SealedCopies> sealed;
  if (door && door->is_open()) {
    try {
      door->close();
      sealed = door->sealed();
    } catch (const std::exception& e) {
      std::cerr << "corvala: sealing the session files failed: " << e.what() << '\n';
    }
  }
  std::shared_ptr<ICloudSession> dropped;  // released outside the lock
  std::lock_guard guard(lock);
  if (kept && api == session) {
    if (sealed) {
      api_sealed_ = sealed;
    } else {
      dropped.swap(api);
      api_target_.reset();
    }
  }
  warm_up_.running = false;
  warm_up_ended_.notify_all();
}

std::unique_ptr<SessionDoor> App::_wait_for_warm_up() {
  std::unique_lock guard(lock);
  if (!warm_up_.running) return nullptr;
  warm_up_.press_waiting = true;
  warm_up_ended_.wait(guard, [this] { return !warm_up_.running; });
  warm_up_.press_waiting = false;
  return std::move(warm_up_.handed_over);
}

}  // namespace corvala
