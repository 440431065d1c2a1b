#include "storage/data_protection.h"

#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include <gcrypt.h>

#include "storage/crypto_linux.h"
#include "storage/error.h"
#include "storage/secret.h"
#include "storage/secret_service/shared_connections.h"
#include "storage/storage_name.h"
#include "storage/utf8.h"

// Stands in for the Windows Data Protection API: AES-256-GCM under one random key per user, kept in
// the user's Secret Service keyring. Like DPAPI, a blob opens only for the keyring it was made under.
// The cipher is libgcrypt's, which Qt maps anyway, so the start loads no other crypto library.
//
// Blob: "CVDP" | version 1 | 12-byte nonce | ciphertext | 16-byte tag. Magic and version are
// authenticated as associated data.

namespace corvala {
namespace {

const char* const kEncryptFailed = "DPAPI-Verschlüsselung fehlgeschlagen.";
const char* const kDecryptFailed = "DPAPI-Entschlüsselung fehlgeschlagen.";

constexpr std::array<unsigned char, 5> kHeader = {'C', 'V', 'D', 'P', 1};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kKeySize = 32;
constexpr size_t kOverhead = kHeader.size() + kNonceSize + kTagSize;

// Its own schema name and the "kind" attribute keep the key apart from stored passwords, which
// share the service name. The schema name is part of the look-up, as earlier versions stored it.
const secret_service::Attributes kKeyAttributes = {
    {"service", STORAGE_NAME}, {"kind", "data-protection-key"}, {"xdg:schema", "org.corvala.DataProtectionKey"}};
const std::string kKeyLabel = std::string(STORAGE_NAME) + ": Schlüssel für geschützte Dateien";

struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { wipe(bytes); }
};

enum class Lookup { found, missing, damaged };

// Throws secret_service::Failure when the keyring cannot be asked. A key that stays locked
// (StillLocked) is such a failure: taken as missing, it would be replaced, and every blob made under
// it orphaned.
Lookup lookup_key(secret_service::Connection& keyring, Key& key) {
  const auto item = keyring.readable_item(kKeyAttributes);
  if (!item) return Lookup::missing;
  const secret_service::Secret secret = keyring.secret_of(*item);
  // A damaged entry is left alone: replacing it would orphan every blob made under it.
  if (secret.bytes.size() != key.bytes.size()) return Lookup::damaged;
  std::memcpy(key.bytes.data(), secret.bytes.data(), key.bytes.size());
  return Lookup::found;
}

// False when the keyring has no usable key. A keyring that cannot be asked, or whose user leaves
// the key locked, is another matter: the blob may well open later, and the caller must not take it
// for damaged.
bool key_for_decryption(Key& key) {
  bool found = false;
  try {
    secret_service::with_connection(
        [&](secret_service::Connection& keyring) { found = lookup_key(keyring, key) == Lookup::found; });
  } catch (const secret_service::Failure& failure) {
    secret_service::report(failure);
    throw KeyringUnavailable(kDecryptFailed);
  }
  return found;
}

// Only an encryption may create the key, and only when the store positively has none. Threads that
// encrypt first at the same moment must agree on one key, so the second look-up and the creation run
// under one lock; the usual case, a key that is there, takes no lock and waits for no other thread.
std::mutex key_creation;

// Unavailable when the keyring could not be asked; missing also when a new key could not be made.
enum class KeyRead { ready, missing, unavailable };

KeyRead key_for_encryption(Key& key) {
  KeyRead read = KeyRead::missing;
  try {
    secret_service::with_connection([&](secret_service::Connection& keyring) {
      Lookup found = lookup_key(keyring, key);
      if (found != Lookup::missing) {
        read = found == Lookup::found ? KeyRead::ready : KeyRead::missing;
        return;
      }
      const std::lock_guard lock(key_creation);
      found = lookup_key(keyring, key);
      if (found == Lookup::missing) {
        Key fresh;
        if (!random_bytes(fresh.bytes.data(), fresh.bytes.size())) return;
        const std::string_view bytes(reinterpret_cast<const char*>(fresh.bytes.data()), fresh.bytes.size());
        keyring.create_item(kKeyLabel, kKeyAttributes, bytes, "application/octet-stream");
        // Encrypt only under a key that the store really gives back.
        found = lookup_key(keyring, key);
      }
      read = found == Lookup::found ? KeyRead::ready : KeyRead::missing;
    });
  } catch (const secret_service::Failure& failure) {
    secret_service::report(failure);
    return KeyRead::unavailable;
  }
  return read;
}

// The key a DataProtectionKeyScope keeps for its thread's action: read at the first blob, wiped when
// the outermost scope ends.
struct ActionKey {
  int scopes = 0;
  KeyRead read = KeyRead::missing;  // missing: not read yet, or not there (asked again)
  Key key;
};
thread_local ActionKey action_key;

// The key to open a blob with: the action's, or read now. Null when the keyring has no usable key;
// throws KeyringUnavailable when it cannot be asked.
const Key* decryption_key(Key& own) {
  ActionKey& action = action_key;
  if (action.scopes == 0) return key_for_decryption(own) ? &own : nullptr;
  if (action.read == KeyRead::unavailable) throw KeyringUnavailable(kDecryptFailed);
  if (action.read == KeyRead::ready) return &action.key;
  try {
    if (!key_for_decryption(action.key)) return nullptr;
  } catch (const KeyringUnavailable&) {
    action.read = KeyRead::unavailable;
    throw;
  }
  action.read = KeyRead::ready;
  return &action.key;
}

// The key to protect a text with, the action's or read (or made) now; null when there is none.
const Key* encryption_key(Key& own) {
  ActionKey& action = action_key;
  if (action.scopes == 0) return key_for_encryption(own) == KeyRead::ready ? &own : nullptr;
  if (action.read == KeyRead::missing) action.read = key_for_encryption(action.key);
  return action.read == KeyRead::ready ? &action.key : nullptr;
}

// An AES-256-GCM handle keyed and given its nonce, with magic and version as associated data.
class Gcm {
 public:
  Gcm(const Key& key, const unsigned char* nonce) {
    ok_ = gcrypt_ready() && gcry_cipher_open(&handle_, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 0) == 0 &&
          gcry_cipher_setkey(handle_, key.bytes.data(), key.bytes.size()) == 0 &&
          gcry_cipher_setiv(handle_, nonce, kNonceSize) == 0 &&
          gcry_cipher_authenticate(handle_, kHeader.data(), kHeader.size()) == 0;
  }
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;
  ~Gcm() {
    if (handle_) gcry_cipher_close(handle_);  // wipes the key schedule
  }

  bool ok() const { return ok_; }
  gcry_cipher_hd_t handle() const { return handle_; }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
  bool ok_ = false;
};

unsigned char* bytes_of(std::string& text, size_t offset = 0) {
  return reinterpret_cast<unsigned char*>(text.data()) + offset;
}
const unsigned char* bytes_of(std::string_view text, size_t offset = 0) {
  return reinterpret_cast<const unsigned char*>(text.data()) + offset;
}

}  // namespace

DataProtectionKeyScope::DataProtectionKeyScope() { ++action_key.scopes; }

DataProtectionKeyScope::~DataProtectionKeyScope() {
  ActionKey& action = action_key;
  if (--action.scopes > 0) return;
  wipe(action.key.bytes);
  action.read = KeyRead::missing;
}

std::string _dpapi_encrypt(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX) - kOverhead) throw Error(kEncryptFailed);
  Key own;
  const Key* key = encryption_key(own);
  if (!key) throw Error(kEncryptFailed);

  std::string blob(kOverhead + text.size(), '\0');
  std::memcpy(blob.data(), kHeader.data(), kHeader.size());
  unsigned char* nonce = bytes_of(blob, kHeader.size());
  unsigned char* ciphertext = nonce + kNonceSize;
  unsigned char* tag = ciphertext + text.size();

  if (!random_bytes(nonce, kNonceSize)) throw Error(kEncryptFailed);
  Gcm gcm(*key, nonce);
  const bool sealed =
      gcm.ok() &&
      (text.empty() || gcry_cipher_encrypt(gcm.handle(), ciphertext, text.size(), bytes_of(text), text.size()) == 0) &&
      gcry_cipher_gettag(gcm.handle(), tag, kTagSize) == 0;
  if (!sealed) throw Error(kEncryptFailed);
  return blob;
}

std::string _dpapi_decrypt(std::string_view blob) {
  if (blob.size() < kOverhead || blob.size() > static_cast<size_t>(INT_MAX) ||
      std::memcmp(blob.data(), kHeader.data(), kHeader.size()) != 0) {
    throw Error(kDecryptFailed);
  }
  const unsigned char* nonce = bytes_of(blob, kHeader.size());
  const unsigned char* ciphertext = nonce + kNonceSize;
  const size_t text_size = blob.size() - kOverhead;
  const unsigned char* tag = ciphertext + text_size;

  Key own;
  const Key* key = decryption_key(own);
  if (!key) throw Error(kDecryptFailed);

  std::string text(text_size, '\0');
  Gcm gcm(*key, nonce);
  const bool opened =
      gcm.ok() &&
      (text_size == 0 || gcry_cipher_decrypt(gcm.handle(), bytes_of(text), text_size, ciphertext, text_size) == 0) &&
      gcry_cipher_checktag(gcm.handle(), tag, kTagSize) == 0;
  if (!opened || !is_valid_utf8(text)) {
    wipe(text);
    throw Error(kDecryptFailed);
  }
  return text;
}

}  // namespace corvala
