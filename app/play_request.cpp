// The play request: _play_sound on the UI thread, then a worker that signs in when needed, lists the
// devices, rings the chosen one and finally seals the session files again.
#include <exception>
#include <iostream>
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
#include "storage/session_vault.h"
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
    show_message_box(root, QMessageBox::Information, QStringLiteral("Kein Gerät"),
                     QStringLiteral("Bitte zuerst ein Gerät in den Einstellungen auswählen."));
    return;
  }
  workers_.start([this, device_id] { _run(device_id); });
}

void App::_run(const std::string& device_id) {
  std::string used_apple_id;
  SessionFilesLock held;  // taken by _get_api, kept until the files are sealed
  try {
    try {
      // When the saved trust is gone, a ring goes on the password alone: the code would go to the
      // very device that is lost.
      _ring(device_id, SignIn::ring_without_code, &used_apple_id, held);
    } catch (const PasswordOnlyRefused&) {
      // Apple does not let this account ring on the password alone right now: once more the normal
      // way, with the code dialog.
      _drop_cached_session();
      _ring(device_id, SignIn::reuse_saved, &used_apple_id, held);
    }
  } catch (const std::exception& e) {
    _drop_cached_session();
    _post_box(kError, QStringLiteral("Fehler"), failure_text(e));
  }
  // The Apple ID is read anew: the settings may have changed it meanwhile.
  _seal_configured_session_files(used_apple_id, held, /*at_exit=*/false);
}

void App::_ring(const std::string& device_id, SignIn how, std::string* used_apple_id, SessionFilesLock& held) {
  // Every handle on the session lives in this scope only: a session may write its state files when
  // the last handle goes, and that has to happen before the seal.
  const auto session = _get_api(used_apple_id, how, &held);
  if (!session) return;
  const auto target = find_saved_device(*session, device_id);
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

void App::_drop_cached_session() {
  // Released outside the lock: a session may write its state files when it goes.
  std::shared_ptr<ICloudSession> dropped;
  {
    std::lock_guard guard(lock);
    dropped.swap(api);
  }
}

void App::_seal_session_files(const std::string& apple_id, const SessionFilesLock& held, bool at_exit) {
  if (apple_id.empty()) return;
  SessionFilesLock own;
  if (!held.holds(apple_id)) {
    own = SessionFilesLock::try_take(apple_id);
    if (!own.holds(apple_id) && !(at_exit && SessionFilesLock::held_in_this_process(apple_id))) return;
  }
  try {
    _encrypt_session_files(apple_id);
  } catch (const std::exception& e) {
    std::cerr << "corvala: sealing the session files failed: " << e.what() << '\n';
  }
}

void App::_seal_configured_session_files(const std::string& also_apple_id, const SessionFilesLock& held,
                                         bool at_exit) {
  std::string apple_id;
  {
    std::lock_guard guard(lock);
    apple_id = config_text(config, "apple_id");
  }
  _seal_session_files(apple_id, held, at_exit);
  // The settings may have switched accounts while a request ran; the files it made for the
  // account it signed in with must not stay in plain text either.
  if (also_apple_id != apple_id) _seal_session_files(also_apple_id, held, at_exit);
}

std::shared_ptr<ICloudSession> App::_get_api(std::string* used_apple_id, SignIn how, SessionFilesLock* held) {
  std::string apple_id;
  {
    std::lock_guard guard(lock);
    apple_id = config_text(config, "apple_id");
  }
  if (used_apple_id) *used_apple_id = apple_id;
  std::optional<std::string> password;
  WipeOnExit wipe_password(password);
  if (!apple_id.empty()) password = get_password(KEYRING_SERVICE, apple_id);

  if (apple_id.empty() || !password || password->empty()) {
    ui_.show_and_wait<bool>([this] {
      show_message_box(root, QMessageBox::Information, QStringLiteral("Anmeldung erforderlich"),
                       QStringLiteral("Bitte zuerst in den Einstellungen anmelden."));
      return true;
    });
    return nullptr;
  }

  if (held && !held->holds(apple_id)) {
    // Another request for this account, in this program or another run of it, works with the
    // session files: wait for it on this worker, as for a slow answer from Apple, until it has
    // sealed them. A cached session writes them too, so the wait comes before it is used.
    *held = SessionFilesLock::wait(apple_id, [this] { return ui_.is_closed(); });
    if (!held->holds(apple_id)) return nullptr;  // the program ends
  }
  {
    std::lock_guard guard(lock);
    if (api) return api;
  }
  const TwoFaCallback two_fa = [this]() -> std::optional<std::string> {
    auto code = ui_.show_and_wait<std::optional<std::string>>([this] {
      TwoFADialog dialog(root);
      return dialog.result;
    });
    return code ? *code : std::nullopt;
  };
  auto session = get_api(client_, apple_id, *password, two_fa, how);
  std::lock_guard guard(lock);
  // If the settings switched to another Apple ID meanwhile, this session serves this request only:
  // cached, it would answer the next press for the wrong account.
  if (config_text(config, "apple_id") == apple_id) api = session;
  return session;
}

void App::_show_and_quit(const QString& text) {
  show_message_box(root, QMessageBox::Information, success_title(), text);
  QCoreApplication::quit();
}

void App::_post_box(int kind, const QString& title, const QString& text) {
  ui_.post([this, kind, title, text] {
    show_message_box(root, kind == kError ? QMessageBox::Critical : QMessageBox::Information, title, text);
  });
}

}  // namespace corvala
