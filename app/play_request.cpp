// The play request: _play_sound on the UI thread, then a worker that signs in when needed, lists the
// devices, rings the chosen one and finally seals the session files again.
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QWidget>

#include "app/app.h"
#include "app/ring_outcome.h"
#include "dialogs/message_box.h"
#include "dialogs/two_fa_dialog.h"
#include "icloud/sign_in.h"
#include "storage/credential_store.h"
#include "storage/error.h"
#include "storage/secret.h"
#include "storage/session_door.h"
#include "storage/settings_store.h"

namespace corvala {
namespace {

enum BoxKind { kInformation, kError };

QString failure_text(const std::exception& e) { return QString::fromStdString(failure_message(e)); }

}  // namespace

void App::_play_sound() {
  std::string device_id;
  {
    std::lock_guard guard(lock);
    device_id = config_text(config, "device_id");
  }
  if (device_id.empty()) {
    const QString text = QStringLiteral("Bitte zuerst ein Gerät in den Einstellungen auswählen.");
    show_message_box(root, QMessageBox::Information, QStringLiteral("Kein Gerät"), text);
    _request_ended(RequestEnd::not_set_up, text);
    return;
  }
  workers_.start([this, device_id] { _run(device_id); });
}

void App::_run(const std::string& device_id) {
  std::unique_ptr<SessionDoor> door;  // opened by _get_api, closed (sealed) below
  try {
    try {
      // When the saved trust is gone, a ring goes on the password alone: the code would go to the
      // very device that is lost.
      _ring(device_id, SignIn::ring_without_code, door);
    } catch (const PasswordOnlyRefused&) {
      // Apple does not let this account ring on the password alone right now: once more the normal
      // way, with the code dialog.
      _drop_cached_session();
      _ring(device_id, SignIn::reuse_saved, door);
    }
  } catch (const std::exception& e) {
    _drop_cached_session();
    if (door) _close_door(*door);
    _post_box(kError, QStringLiteral("Fehler"), failure_text(e));
  }
  if (door) _close_door(*door);
  // The settings may have switched accounts while this request ran; files an interrupted run left
  // for the account now configured must not stay in plain text either.
  std::string apple_id;
  {
    std::lock_guard guard(lock);
    apple_id = config_text(config, "apple_id");
  }
  if (!door || door->apple_id() != apple_id) SessionDoor::seal_leftovers(apple_id);
}

void App::_ring(const std::string& device_id, SignIn how, std::unique_ptr<SessionDoor>& door) {
  // Every handle on the session lives in this scope only: a session may write its state files when
  // the last handle goes, and that has to happen before the seal.
  const auto session = _get_api(door, how);
  if (!session) return;
  std::optional<DeviceEntry> target;
  {
    std::lock_guard guard(lock);
    // Found by the warm-up in this very session's list: no second list before the ring.
    if (api == session && api_target_ && api_target_->id == device_id) target = api_target_;
  }
  if (!target) target = find_saved_device(*session, device_id);
  if (!target) {
    _post_box(kError, QStringLiteral("Gerät nicht gefunden"),
              QStringLiteral("Das gespeicherte Gerät ist nicht mehr verfügbar."));
    return;
  }
  target->_device->play_sound();
  const QString text = success_text(QString::fromStdString(target->name),
                                    RingNotes{session->trust_ends(), session->went_through_password_only()});
  ui_.post([this, text] { _show_and_quit(text); });
}

void App::_close_door(SessionDoor& door) {
  if (!door.is_open()) return;
  try {
    door.close();
  } catch (const std::exception& e) {
    std::cerr << "corvala: sealing the session files failed: " << e.what() << '\n';
  }
  std::shared_ptr<ICloudSession> dropped;  // released outside the lock
  std::lock_guard guard(lock);
  // Kept only with what it sealed: without that, the next press could not tell its state from a
  // newer one another run sealed meanwhile.
  if (api && door.sealed()) {
    api_sealed_ = door.sealed();
  } else {
    dropped.swap(api);
    api_sealed_.reset();
    api_target_.reset();
  }
}

void App::_drop_cached_session() {
  // Released outside the lock: a session may write its state files when it goes.
  std::shared_ptr<ICloudSession> dropped;
  {
    std::lock_guard guard(lock);
    dropped.swap(api);
    api_sealed_.reset();
    api_target_.reset();
  }
}

std::shared_ptr<ICloudSession> App::_get_api(std::unique_ptr<SessionDoor>& door, SignIn how) {
  // What the warm-up is doing is not done twice: wait for it, then go on from what it left.
  if (auto handed_over = _wait_for_warm_up()) door = std::move(handed_over);
  std::string apple_id;
  std::optional<SealedCopies> kept_sealed;
  bool kept = false, warmed = false;
  {
    std::lock_guard guard(lock);
    apple_id = config_text(config, "apple_id");
    kept = api != nullptr;
    warmed = kept && api_target_;
    kept_sealed = api_sealed_;
  }
  const auto ask_to_sign_in = [this, &door] {
    if (door) _close_door(*door);  // the box may wait long; nobody waits for the lock meanwhile
    ui_.show_and_wait<bool>([this] {
      const QString text = QStringLiteral("Bitte zuerst in den Einstellungen anmelden.");
      show_message_box(root, QMessageBox::Information, QStringLiteral("Anmeldung erforderlich"), text);
      _request_ended(RequestEnd::not_set_up, text);
      return true;
    });
    return nullptr;
  };
  if (apple_id.empty()) return ask_to_sign_in();
  // The warm-up read the password moments ago, and its session holds it: no keyring round trip
  // before the ring. (Opening the settings drops the warm-up's session.)
  std::optional<std::string> password;
  WipeOnExit wipe_password(password);
  if (!warmed) {
    password = get_password(KEYRING_SERVICE, apple_id);
    if (!password || password->empty()) return ask_to_sign_in();
  }

  if (door && door->apple_id() != apple_id) door.reset();
  if (!door) door = std::make_unique<SessionDoor>(apple_id);
  // Another request for this account, in this program or another run of it, may be using the
  // session files: wait for it on this worker, as for a slow answer from Apple, until it has sealed
  // them. A kept session writes them too, so the wait comes before it is used.
  if (!door->open([this] { return ui_.is_closed(); }, kept_sealed ? &*kept_sealed : nullptr)) return nullptr;
  if (kept) {
    std::shared_ptr<ICloudSession> current;
    {
      std::lock_guard guard(lock);
      // Stale when another run sealed newer files since: they win.
      if (api && (door->kept_session_current() || !api_sealed_)) current = api;
    }
    if (current) {
      // The user asked for this request: if Apple refuses the saved session now, a new sign-in may follow.
      current->allow_password_sign_in();
      return current;
    }
    _drop_cached_session();
    if (warmed) {
      password = get_password(KEYRING_SERVICE, apple_id);
      if (!password || password->empty()) return ask_to_sign_in();
    }
  }
  const TwoFaCallback two_fa = [this]() -> std::optional<std::string> {
    auto code = ui_.show_and_wait<std::optional<std::string>>([this] {
      TwoFADialog dialog(root);
      return dialog.result;
    });
    return code ? *code : std::nullopt;
  };
  auto session = get_api(client_, *door, *password, two_fa, how);
  std::lock_guard guard(lock);
  // If the settings switched to another Apple ID meanwhile, this session serves this request only:
  // cached, it would answer the next press for the wrong account.
  if (config_text(config, "apple_id") == apple_id) {
    api = session;
    api_sealed_.reset();
  }
  return session;
}

void App::_show_and_quit(const QString& text) {
  if (!announce_ || !announce_(success_title(), text))
    show_message_box(root, QMessageBox::Information, success_title(), text);
  _request_ended(RequestEnd::rang, text);
}

void App::_post_box(int kind, const QString& title, const QString& text) {
  ui_.post([this, kind, title, text] {
    show_message_box(root, kind == kError ? QMessageBox::Critical : QMessageBox::Information, title, text);
    if (kind == kError) _request_ended(RequestEnd::failed, text);
  });
}

}  // namespace corvala
