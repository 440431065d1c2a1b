/*
 * Carries out one side of a key exchange and then encrypts and decrypts secrets under the key it
 * yields. A Transfer begins with a secret exponent; public_key derives from it the number to send,
 * and agree combines it with the service's number into a 16-byte AES key. That key is what seal
 * and open work with, so they need an agree that returned true. Since agree drops the exponent,
 * public_key has to come before it, and another exchange takes another Transfer. Failures of the
 * library and malformed input surface as Failure.
 */
#include "storage/secret_service/transfer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

#include <gcrypt.h>

#include "storage/crypto_linux.h"
#include "storage/secret_service/vocabulary.h"

namespace corvala::secret_service {
namespace {

constexpr const char* kPrimeHex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";
constexpr unsigned long kGenerator = 2;
// Results modulo the prime fit in this many bytes, so bytes_of has room for them.
constexpr size_t kPrimeBytes = 128;
// Far beyond the strength of a 1024-bit group, at a quarter of a full-length exponent's work.
constexpr size_t kExponentBytes = 32;
constexpr size_t kAesKeySize = 16;
constexpr size_t kAesBlock = 16;
constexpr size_t kSha256Size = 32;

struct MpiRelease {
  void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }  // wipes the limbs
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiRelease>;

Mpi prime() {
  gcry_mpi_t mpi = nullptr;
  if (gcry_mpi_scan(&mpi, GCRYMPI_FMT_HEX, kPrimeHex, 0, nullptr) != 0) throw Failure("bad prime");
  return Mpi(mpi);
}

Mpi mpi_from_bytes(const unsigned char* data, size_t size) {
  gcry_mpi_t mpi = nullptr;
  if (gcry_mpi_scan(&mpi, GCRYMPI_FMT_USG, data, size, nullptr) != 0) throw Failure("bad number");
  return Mpi(mpi);
}

// Big-endian, left-padded to the prime's length, as the other side writes it.
SecretBytes bytes_of(gcry_mpi_t mpi) {
  // The library writes the number from the front without leading zeros. With 126 bytes written,
  // they move up by 2 and the first 2 bytes are cleared. The ranges overlap, hence memmove, and
  // the clearing has to follow the move.
  SecretBytes bytes(kPrimeBytes);
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, bytes.data(), bytes.size(), &written, mpi) != 0) throw Failure("bad number");
  std::memmove(bytes.data() + (kPrimeBytes - written), bytes.data(), written);
  std::memset(bytes.data(), 0, kPrimeBytes - written);
  return bytes;
}

SecretBytes hmac_sha256(const SecretBytes& key, const unsigned char* data, size_t size) {
  gcry_md_hd_t hmac = nullptr;
  if (gcry_md_open(&hmac, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) throw Failure("no HMAC");
  SecretBytes out(kSha256Size);
  // A failed key is remembered rather than thrown at once, so that the handle is closed first. The
  // digest belongs to the handle too and is copied out before the close.
  const bool ok = gcry_md_setkey(hmac, key.data(), key.size()) == 0;
  if (ok) {
    gcry_md_write(hmac, data, size);
    std::memcpy(out.data(), gcry_md_read(hmac, GCRY_MD_SHA256), out.size());
  }
  gcry_md_close(hmac);  // wipes its state
  if (!ok) throw Failure("no HMAC");
  return out;
}

// HKDF-SHA256 (RFC 5869) without salt or info, for the one block the AES key needs.
SecretBytes aes_key_from(const SecretBytes& shared) {
  const SecretBytes pseudo_random_key = hmac_sha256(SecretBytes(kSha256Size), shared.data(), shared.size());
  const unsigned char counter = 1;
  // With no info, the input of the first block is the counter byte alone. It gives 32 bytes, of
  // which the key takes the first 16.
  const SecretBytes block = hmac_sha256(pseudo_random_key, &counter, 1);
  SecretBytes key(kAesKeySize);
  std::memcpy(key.data(), block.data(), key.size());
  return key;
}

// Owns a libgcrypt cipher handle, so that it is closed (and its key schedule wiped) however the
// code holding it ends, a throw from the middle of its set-up included.
class CipherHandle {
 public:
  CipherHandle(int algorithm, int mode) {
    if (gcry_cipher_open(&handle_, algorithm, mode, 0) != 0) throw Failure("no cipher");
  }
  CipherHandle(const CipherHandle&) = delete;
  CipherHandle& operator=(const CipherHandle&) = delete;
  ~CipherHandle() { gcry_cipher_close(handle_); }
  gcry_cipher_hd_t get() const { return handle_; }

 private:
  gcry_cipher_hd_t handle_ = nullptr;
};

// AES-128-CBC with PKCS#7 padding under the session key.
class Cbc {
 public:
  Cbc(const SecretBytes& key, const unsigned char* iv) : cipher_(GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CBC) {
    if (gcry_cipher_setkey(cipher_.get(), key.data(), key.size()) != 0 ||
        gcry_cipher_setiv(cipher_.get(), iv, kAesBlock) != 0) {
      throw Failure("no cipher");
    }
  }

  SecretBytes encrypt(std::string_view text) {
    // Between 1 and 16, never 0, so that decrypt can tell padding from text: 20 bytes get 12 more,
    // while 32 bytes get a whole block of 16 and become 48.
    const size_t pad = kAesBlock - text.size() % kAesBlock;
    SecretBytes buffer(text.size() + pad);
    std::memcpy(buffer.data(), text.data(), text.size());
    std::memset(buffer.data() + text.size(), static_cast<int>(pad), pad);
    if (gcry_cipher_encrypt(cipher_.get(), buffer.data(), buffer.size(), nullptr, 0) != 0) throw Failure("not encrypted");
    return buffer;
  }
  SecretBytes decrypt(const SecretBytes& sealed) {
    // Ruling out empty input also keeps the look at the last byte below within the buffer.
    if (sealed.empty() || sealed.size() % kAesBlock != 0) throw Failure("bad secret");
    SecretBytes buffer(sealed.size());
    if (gcry_cipher_decrypt(cipher_.get(), buffer.data(), buffer.size(), sealed.data(), sealed.size()) != 0) {
      throw Failure("not decrypted");
    }
    // The last byte tells the padding's length. The limit of 16 is checked before the range is
    // formed, so it can't begin ahead of the buffer. Of 32 bytes ending in twelve bytes of value
    // 12, the first 20 are the secret.
    const size_t pad = buffer.data()[buffer.size() - 1];
    const bool padded = pad >= 1 && pad <= kAesBlock &&
                        std::all_of(buffer.data() + buffer.size() - pad, buffer.data() + buffer.size(),
                                    [pad](unsigned char byte) { return byte == pad; });
    if (!padded) throw Failure("bad padding");
    return SecretBytes(buffer.text().substr(0, buffer.size() - pad));
  }

 private:
  CipherHandle cipher_;
};

}  // namespace

Transfer::Transfer() : exponent_(kExponentBytes) {
  // The library has to be ready before the first number or cipher call, so both constructors check
  // it.
  if (!gcrypt_ready()) throw Failure("no libgcrypt");
  if (!random_bytes(exponent_.data(), exponent_.size())) throw Failure("no random bytes");
}

Transfer::Transfer(SecretBytes exponent) : exponent_(std::move(exponent)) {
  if (!gcrypt_ready()) throw Failure("no libgcrypt");
}

std::string Transfer::public_key() const {
  const Mpi exponent = mpi_from_bytes(exponent_.data(), exponent_.size());
  const Mpi generator(gcry_mpi_set_ui(nullptr, kGenerator));
  const Mpi key(gcry_mpi_new(0));
  // The temporary prime lives until the end of this statement, long enough for the call.
  gcry_mpi_powm(key.get(), generator.get(), exponent.get(), prime().get());
  // The zero byte in front makes 129 bytes and keeps the number positive for a reader that takes
  // the top bit as a sign.
  return '\0' + std::string(bytes_of(key.get()).text());
}

// Returns false, with no key set, when the exchange has to be repeated with another exponent.
bool Transfer::agree(const SecretBytes& service_public_key) {
  const Mpi modulus = prime();
  const Mpi peer = mpi_from_bytes(service_public_key.data(), service_public_key.size());
  const Mpi one(gcry_mpi_set_ui(nullptr, 1));
  const Mpi modulus_less_one(gcry_mpi_new(0));
  gcry_mpi_sub_ui(modulus_less_one.get(), modulus.get(), 1);
  // Accepts 2 up to the prime less 2. With 0, 1 or the prime less 1, the shared number would be 0,
  // 1 or the prime less 1, whatever the exponent.
  if (gcry_mpi_cmp(peer.get(), one.get()) <= 0 || gcry_mpi_cmp(peer.get(), modulus_less_one.get()) >= 0) {
    throw Failure("bad public key");
  }
  const Mpi exponent = mpi_from_bytes(exponent_.data(), exponent_.size());
  const Mpi shared(gcry_mpi_new(0));
  gcry_mpi_powm(shared.get(), peer.get(), exponent.get(), modulus.get());
  exponent_ = SecretBytes();
  const SecretBytes shared_bytes = bytes_of(shared.get());
  // A shared number that starts with a zero byte, about one in 256, could be hashed as 128 bytes
  // or stripped to fewer, and each form gives a different AES key. Such an exchange is given up.
  if (shared_bytes.data()[0] == 0) return false;
  aes_key_ = aes_key_from(shared_bytes);
  return true;
}

Transfer::Sealed Transfer::seal(std::string_view bytes) const {
  Sealed sealed{SecretBytes(kAesBlock), {}};
  // A new IV for each call, so the same secret sealed twice gives different bytes; it travels with
  // the value because open needs it.
  if (!random_bytes(sealed.iv.data(), sealed.iv.size())) throw Failure("no random bytes");
  sealed.value = Cbc(aes_key_, sealed.iv.data()).encrypt(bytes);
  return sealed;
}

SecretBytes Transfer::open(const SecretBytes& iv, const SecretBytes& value) const {
  // Cbc gets a bare pointer and reads 16 bytes from it, so the length is checked here.
  if (iv.size() != kAesBlock) throw Failure("bad secret");
  return Cbc(aes_key_, iv.data()).decrypt(value);
}

}  // namespace corvala::secret_service
