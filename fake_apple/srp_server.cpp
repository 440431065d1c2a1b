/*
 * Computes the server's side of an SRP-6a exchange with OpenSSL big numbers and SHA-256. A
 * password goes through password_key and private_key to a verifier; server_public joins that
 * verifier with the secret b into B; expected_proofs then takes the same verifier, b and B
 * together with the client's A. Nothing is kept between calls, so the caller has to hold these
 * values for the length of an exchange. Numbers travel as big-endian bytes, and OpenSSL failures
 * come out as exceptions.
 */
#include "fake_apple/srp_server.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace corvala::testing::srp {
namespace {

// The modulus N in 512 hex digits, thus 256 bytes, the same as kPadLength. Any number reduced mod
// N therefore fits pad().
constexpr const char* kModulusHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// Wipes the number before freeing it, since some of them are secret exponents or the shared
// secret.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

void check(bool ok) {
  if (!ok) throw std::runtime_error("fake iCloud: big-number arithmetic failed");
}

Bn new_bn() {
  Bn n(BN_new());
  check(n != nullptr);
  return n;
}

// Reads big-endian bytes; an empty input gives zero.
Bn from_bytes(const Bytes& bytes) {
  Bn n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  check(n != nullptr);
  return n;
}

// Fills with zero bytes on the left, so 2 becomes 255 zero bytes and then 02. A number too long
// for 256 bytes makes BN_bn2binpad return -1, and check throws.
Bytes pad(const BIGNUM* n) {
  Bytes out(kPadLength);
  check(BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) == static_cast<int>(kPadLength));
  return out;
}

Bn modulus() {
  // BN_hex2bn allocates the number itself when handed a null pointer; the returned Bn then owns
  // it.
  BIGNUM* n = nullptr;
  check(BN_hex2bn(&n, kModulusHex) != 0);
  return Bn(n);
}

Bn generator() {
  Bn g = new_bn();
  check(BN_set_word(g.get(), 2) == 1);
  return g;
}

// Hashes the parts one after another as if joined, without building the joined buffer. The parts
// are borrowed pointers and must outlive the call.
Bytes sha256(std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  check(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1);
  for (const auto& [data, size] : parts) check(EVP_DigestUpdate(ctx.get(), data, size) == 1);
  Bytes out(SHA256_DIGEST_LENGTH);
  check(EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1);
  return out;
}

std::pair<const std::uint8_t*, std::size_t> part(const Bytes& b) { return {b.data(), b.size()}; }
std::pair<const std::uint8_t*, std::size_t> part(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Bn multiplier_bn() {
  return from_bytes(multiplier());
}

}  // namespace

Bytes multiplier() {
  const Bytes padded_n = pad(modulus().get());
  const Bytes padded_g = pad(generator().get());
  return sha256({part(padded_n), part(padded_g)});
}

Bytes password_key(std::string_view password, const Bytes& salt, int iterations, SrpProtocol protocol) {
  Bytes digest = sha256({part(password)});
  std::string input;
  if (protocol == SrpProtocol::s2k) {
    input.assign(digest.begin(), digest.end());
  } else {
    static constexpr char hex[] = "0123456789abcdef";
    // Two characters for each byte, high half first: 0x3f adds "3f", so PBKDF2 gets 64 characters
    // instead of 32 raw bytes.
    for (std::uint8_t byte : digest) {
      input += hex[byte >> 4];
      input += hex[byte & 0x0f];
    }
  }
  Bytes key(32);
  const int ok = PKCS5_PBKDF2_HMAC(input.data(), static_cast<int>(input.size()), salt.data(),
                                   static_cast<int>(salt.size()), iterations, EVP_sha256(),
                                   static_cast<int>(key.size()), key.data());
  // The wipes come before the check so that a failed derivation leaves no copies behind either.
  OPENSSL_cleanse(digest.data(), digest.size());
  OPENSSL_cleanse(input.data(), input.size());
  check(ok == 1);
  return key;
}

Bytes private_key(const Bytes& password_key, const Bytes& salt) {
  Bytes inner = sha256({part(std::string_view(":")), part(password_key)});
  Bytes x = sha256({part(salt), part(inner)});
  OPENSSL_cleanse(inner.data(), inner.size());
  return x;
}

Bytes verifier(const Bytes& x) {
  Ctx ctx(BN_CTX_new());
  check(ctx != nullptr);
  Bn v = new_bn();
  // The temporaries behind these raw pointers live until the whole expression ends, so they are
  // still valid during the call.
  check(BN_mod_exp(v.get(), generator().get(), from_bytes(x).get(), modulus().get(), ctx.get()) == 1);
  return pad(v.get());
}

Bytes server_public(const Bytes& padded_verifier, const Bytes& b) {
  Ctx ctx(BN_CTX_new());
  check(ctx != nullptr);
  const Bn n = modulus();
  Bn kv = new_bn(), gb = new_bn(), big_b = new_bn();
  check(BN_mod_mul(kv.get(), multiplier_bn().get(), from_bytes(padded_verifier).get(), n.get(), ctx.get()) == 1);
  check(BN_mod_exp(gb.get(), generator().get(), from_bytes(b).get(), n.get(), ctx.get()) == 1);
  check(BN_mod_add(big_b.get(), kv.get(), gb.get(), n.get(), ctx.get()) == 1);
  return pad(big_b.get());
}

bool acceptable_client_public(const Bytes& A) {
  if (A.size() > kPadLength) return false;
  Ctx ctx(BN_CTX_new());
  check(ctx != nullptr);
  Bn a_mod = new_bn();
  // Zero and N itself both leave remainder 0. Such an A would make the shared secret 0 whatever
  // the password.
  check(BN_nnmod(a_mod.get(), from_bytes(A).get(), modulus().get(), ctx.get()) == 1);
  return !BN_is_zero(a_mod.get());
}

std::optional<Proofs> expected_proofs(const Bytes& padded_verifier, const Bytes& b, const Bytes& A,
                                      const Bytes& padded_B, std::string_view I, const Bytes& salt) {
  if (!acceptable_client_public(A)) return std::nullopt;
  Ctx ctx(BN_CTX_new());
  check(ctx != nullptr);
  const Bn n = modulus();
  const Bn a_num = from_bytes(A);

  // A is encoded anew, so a client that sent it without leading zeros still gets the hashes of the
  // 256-byte form.
  const Bytes padded_A = pad(a_num.get());
  Proofs out;
  out.u = sha256({part(padded_A), part(padded_B)});
  const Bn u = from_bytes(out.u);
  // With u = 0, v^u is 1 and the password would drop out of the shared secret.
  if (BN_is_zero(u.get())) return std::nullopt;

  // S = (A · v^u)^b mod N
  Bn vu = new_bn(), base = new_bn(), s = new_bn();
  check(BN_mod_exp(vu.get(), from_bytes(padded_verifier).get(), u.get(), n.get(), ctx.get()) == 1);
  check(BN_mod_mul(base.get(), a_num.get(), vu.get(), n.get(), ctx.get()) == 1);
  check(BN_mod_exp(s.get(), base.get(), from_bytes(b).get(), n.get(), ctx.get()) == 1);
  Bytes padded_s = pad(s.get());
  out.session_key = sha256({part(padded_s)});
  OPENSSL_cleanse(padded_s.data(), padded_s.size());

  const Bytes hash_n = sha256({part(pad(n.get()))});
  const Bytes hash_g = sha256({part(pad(generator().get()))});
  Bytes n_xor_g(hash_n.size());
  // The first item of m1 is the byte-wise XOR of the hashes of padded N and padded g.
  for (std::size_t i = 0; i < n_xor_g.size(); ++i) n_xor_g[i] = hash_n[i] ^ hash_g[i];
  const Bytes hash_i = sha256({part(I)});
  out.m1 = sha256({part(n_xor_g), part(hash_i), part(salt), part(padded_A), part(padded_B), part(out.session_key)});
  // Covers m1 as well as the session key, so it has to be computed after it.
  out.m2 = sha256({part(padded_A), part(out.m1), part(out.session_key)});
  return out;
}

bool same_proof(const Bytes& expected, const Bytes& received) {
  // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  return expected.size() == received.size() && CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

}  // namespace corvala::testing::srp
