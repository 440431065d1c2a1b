#pragma once
// A small client of the desktop's Secret Service (the org.freedesktop.secrets interface of GNOME
// Keyring, KeePassXC and KWallet). It speaks D-Bus through libdbus and moves secrets in an encrypted
// session (Diffie-Hellman over RFC 2409's 1024-bit group, HKDF-SHA256, AES-128-CBC) through
// libgcrypt. Qt maps both libraries anyway, so the keyring look-up at start loads nothing more.
//
// Items are stored and found the way libsecret does it, so entries of earlier versions and of other
// password tools are read and replaced alike.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/secret_service/transfer.h"
#include "storage/secret_service/vocabulary.h"

namespace corvala::secret_service {

// How long a call that may wait on a person is given: an unlock or access dialog, a master password
// typed. Minutes by default, since a person is slow; tests shorten it.
std::chrono::milliseconds person_timeout();
void set_person_timeout(std::chrono::milliseconds timeout);

// A time by which this thread's calls give up, as calls the service left unanswered; none by default.
std::optional<std::chrono::steady_clock::time_point> thread_deadline();
void set_thread_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

// The platform's handle of the window the service's dialogs belong to (an X11 window id in decimal),
// or empty while there is none.
void set_prompt_window(std::string window_id);

// A private connection to the service with its own transfer session. One thread at a time.
class Connection {
 public:
  Connection();  // throws Failure
  // With these keys for the first exchange, as a test that needs particular keys gives them.
  explicit Connection(Transfer keys);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the transfer session and opens a new one on this connection, with these keys: a new key
  // exchange without the cost of a new connection. Throws Failure.
  void renew_session(Transfer keys);

  // Still connected, and no word from the bus that the service which opened the session has left.
  // Costs no round trip: the bus tells every change of the service's owner.
  bool still_serves();

  // The item a look-up reads: the first unlocked match, else the first locked one once the service
  // has unlocked it (it may ask the user). None when nothing matches; StillLocked when the user
  // declines, NoAnswer when nobody answers in time.
  std::optional<std::string> readable_item(const Attributes& attributes);
  // Every match, unlocked ones first, once the service has unlocked the locked ones (it may ask the
  // user). StillLocked when one stays locked, so that none is passed over; NoAnswer as above.
  std::vector<std::string> all_items(const Attributes& attributes);

  Secret secret_of(const std::string& item);
  void set_secret(const std::string& item, std::string_view bytes, const char* content_type);
  // Files the secret in the default collection, replacing an item with the same attributes there.
  // The collection is unlocked first, or made when there is none, as the service allows.
  void create_item(const std::string& label, const Attributes& attributes, std::string_view bytes,
                   const char* content_type);
  void delete_item(const std::string& item);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvala::secret_service
