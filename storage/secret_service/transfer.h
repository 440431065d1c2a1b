#pragma once
// The Secret Service's encrypted transfer, "dh-ietf1024-sha256-aes128-cbc-pkcs7": a Diffie-Hellman
// exchange over RFC 2409's second Oakley group gives, through HKDF-SHA256, one AES-128 key; each
// secret then travels AES-128-CBC encrypted with PKCS#7 padding under an IV of its own.
#include <string>
#include <string_view>

#include "storage/secret.h"

namespace corvala::secret_service {

inline constexpr const char* kTransferAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

class Transfer {
 public:
  Transfer();  // draws this side's secret exponent; throws Failure
  // With this side's secret exponent given (big-endian), as a known-answer test gives it.
  explicit Transfer(SecretBytes exponent);
  Transfer(Transfer&&) noexcept = default;
  Transfer& operator=(Transfer&&) noexcept = default;

  // This side's public key as OpenSession takes it: big-endian, after one zero byte. KWallet reads
  // the bytes as a signed number, and a key whose top bit is set would turn negative there;
  // GNOME Keyring, KeePassXC and libsecret read the longer form alike.
  std::string public_key() const;
  // Derives the AES key from the service's public key and wipes this side's exponent; throws
  // Failure for a key outside the group. False when the shared secret starts with a zero byte:
  // KWallet hashes it without that byte and so derives another key, and the caller opens a new
  // session rather than find out through a garbled secret.
  bool agree(const SecretBytes& service_public_key);

  struct Sealed {
    SecretBytes iv;
    SecretBytes value;
  };
  Sealed seal(std::string_view bytes) const;
  SecretBytes open(const SecretBytes& iv, const SecretBytes& value) const;  // throws Failure

 private:
  SecretBytes exponent_;
  SecretBytes aes_key_;
};

}  // namespace corvala::secret_service
