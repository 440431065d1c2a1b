#pragma once
// A small client of the desktop's Secret Service (the org.freedesktop.secrets interface of GNOME
// Keyring, KeePassXC and KWallet). It speaks D-Bus through libdbus and moves secrets in an encrypted
// session (Diffie-Hellman over RFC 2409's 1024-bit group, HKDF-SHA256, AES-128-CBC) through
// libgcrypt. Qt maps both libraries anyway, so the keyring look-up at start loads nothing more.
//
// Items are stored and found the way libsecret does it, so entries of earlier versions and of other
// password tools are read and replaced alike.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "storage/secret.h"

namespace corvala::secret_service {

using Attributes = std::map<std::string, std::string>;

// The service is not there, refused a call or answered in a form this client does not know.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Items match, but stay locked: the service could not unlock them, or the user declined.
class StillLocked : public Failure {
 public:
  StillLocked() : Failure("still locked") {}
};

struct Secret {
  SecretBytes bytes;
  std::string content_type;
};

// A private connection to the service with its own transfer session. One thread at a time.
class Connection {
 public:
  Connection();  // throws Failure
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The item a look-up reads: the first unlocked match, else the first locked one once the service
  // has unlocked it (it may ask the user). None when nothing matches; StillLocked when the user
  // declines.
  std::optional<std::string> readable_item(const Attributes& attributes);
  // Every match, unlocked ones first. Locked ones are unlocked where the service agrees and listed
  // either way, so that changing them fails instead of passing them over.
  std::vector<std::string> all_items(const Attributes& attributes);

  Secret secret_of(const std::string& item);
  void set_secret(const std::string& item, std::string_view bytes, const char* content_type);
  // Files the secret in the default collection, replacing an item with the same attributes there.
  // The collection is unlocked first, or made when there is none, as the service allows.
  void create_item(const std::string& label, const Attributes& attributes, std::string_view bytes,
                   const char* content_type);
  void delete_item(const std::string& item);

 private:
  friend void with_connection(const std::function<void(Connection&)>& use);
  bool still_serves();  // connected, and the service that opened the session still runs

  struct State;
  std::unique_ptr<State> state_;
};

// Runs use on the process's one connection, made on first use and kept: opening one costs a key
// exchange with the service, and a ring makes several keyring calls. Threads take turns. A connection
// whose service has gone or been restarted since is replaced first; one that failed is not kept.
void with_connection(const std::function<void(Connection&)>& use);

}  // namespace corvala::secret_service
