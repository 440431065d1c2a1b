/*
 * Computes the client's side of an SRP-6a sign-in with OpenSSL big numbers. A Client fixes its
 * secret a and public A when it is built; prove() then runs the password through PBKDF2 to get x,
 * joins x, a and the server's B into the key K, and hashes both proofs from K. The A sent to the
 * server must be the one in the proofs, so one Client has to serve an attempt from start to end.
 */
#include "icloud/web/srp.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "icloud/web/failure.h"

namespace corvala::web::srp {

namespace {

constexpr const char* kModulusHex =
    "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050"
    "A37329CBB4A099ED8193E0757767A13DD52312AB4B03310DCD7F48A9DA04FD50"
    "E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B8"
    "55F97993EC975EEAA80D740ADBF4FF747359D041D5C33EA71D281E446B14773B"
    "CA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F87748"
    "544523B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6"
    "AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C38271AE35F8E9DBFBB6"
    "94B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";

// Wipes the number before freeing it; the same deleter serves public values and secrets such as x,
// the exponent and S.
struct BnFree {
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

[[noreturn]] void crypto_failed() { throw failure(Failure::internal, "OpenSSL"); }

template <typename T>
T check(T value) {
  if (!value) crypto_failed();
  return value;
}
void check_ok(int result) {
  if (result != 1) crypto_failed();
}

Bn new_bn() { return Bn(check(BN_new())); }
Ctx new_ctx() { return Ctx(check(BN_CTX_new())); }

Bn from_bytes(const unsigned char* data, std::size_t size) {
  return Bn(check(BN_bin2bn(data, static_cast<int>(size), nullptr)));
}
Bn from_bytes(const Bytes& bytes) { return from_bytes(bytes.data(), bytes.size()); }
// The flag makes BN_mod_exp take its constant-time path when this number is the exponent, so
// timing tells less about a or x.
Bn from_secret(const SecretBytes& bytes) {
  Bn n = from_bytes(bytes.data(), bytes.size());
  BN_set_flags(n.get(), BN_FLG_CONSTTIME);
  return n;
}

// Fills with zeros on the left: 2 becomes 255 zero bytes and then 02. A number wider than
// kGroupBytes makes BN_bn2binpad return -1, which throws.
Bytes padded(const BIGNUM* n) {
  Bytes out(kGroupBytes);
  if (BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) < 0) crypto_failed();
  return out;
}
SecretBytes padded_secret(const BIGNUM* n) {
  SecretBytes out(kGroupBytes);
  if (BN_bn2binpad(n, out.data(), static_cast<int>(out.size())) < 0) crypto_failed();
  return out;
}

std::string_view view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
std::string_view view(const SecretBytes& b) { return b.text(); }

// Parsed on first use and kept until the process ends, so callers borrow the pointer and must not
// put it in a Bn.
const BIGNUM* N() {
  static const BIGNUM* n = [] {
    BIGNUM* value = nullptr;
    if (!BN_hex2bn(&value, kModulusHex)) crypto_failed();
    return value;
  }();
  return n;
}

// The parts run together without separators or lengths, so {"ab", "c"} and {"a", "bc"} hash alike;
// fixed-width padding is what keeps the borders of group values clear.
SecretBytes sha256_secret(std::initializer_list<std::string_view> parts) {
  SecretBytes out(32);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(check(EVP_MD_CTX_new()), EVP_MD_CTX_free);
  check_ok(EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr));
  for (auto part : parts) check_ok(EVP_DigestUpdate(ctx.get(), part.data(), part.size()));
  unsigned int length = 0;
  check_ok(EVP_DigestFinal_ex(ctx.get(), out.data(), &length));
  return out;
}

}  // namespace

std::optional<Protocol> protocol_from_name(std::string_view name) {
  if (name == "s2k") return Protocol::s2k;
  if (name == "s2k_fo") return Protocol::s2k_fo;
  return std::nullopt;
}

const Bytes& padded_N() {
  static const Bytes bytes = padded(N());
  return bytes;
}

const Bytes& padded_g() {
  static const Bytes bytes = [] {
    Bytes out(kGroupBytes, 0);
    out.back() = 2;
    return out;
  }();
  return bytes;
}

Bytes sha256(std::initializer_list<std::string_view> parts) {
  SecretBytes digest = sha256_secret(parts);
  return digest.view();
}

Bytes multiplier_k() { return sha256({view(padded_N()), view(padded_g())}); }

// PBKDF2 is fed the SHA-256 of the password, not the password itself: as 32 raw bytes for s2k, as
// 64 lower-case hex characters for s2k_fo. There a digest byte 0x3f becomes '3' and then 'f'.
SecretBytes password_key(std::string_view password, const Bytes& salt, int iterations, Protocol protocol) {
  SecretBytes digest = sha256_secret({password});
  SecretBytes input;
  if (protocol == Protocol::s2k) {
    input = std::move(digest);
  } else {
    static const char hex[] = "0123456789abcdef";
    input = SecretBytes(digest.size() * 2);
    for (std::size_t i = 0; i < digest.size(); ++i) {
      input.data()[2 * i] = static_cast<unsigned char>(hex[digest.data()[i] >> 4]);
      input.data()[2 * i + 1] = static_cast<unsigned char>(hex[digest.data()[i] & 0x0f]);
    }
  }
  SecretBytes key(32);
  check_ok(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(input.data()), static_cast<int>(input.size()), salt.data(),
                             static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(key.size()),
                             key.data()));
  return key;
}

SecretBytes private_key_x(const Bytes& salt, const SecretBytes& password_key) {
  SecretBytes inner = sha256_secret({":", view(password_key)});
  return sha256_secret({view(salt), view(inner)});
}

Bytes public_key(const SecretBytes& a) {
  Ctx ctx = new_ctx();
  Bn exponent = from_secret(a);
  Bn g = new_bn();
  check_ok(BN_set_word(g.get(), 2));
  Bn A = new_bn();
  check_ok(BN_mod_exp(A.get(), g.get(), exponent.get(), N(), ctx.get()));
  return padded(A.get());
}

Bytes scrambler_u(const Bytes& A, const Bytes& B) { return sha256({view(A), view(B)}); }

// B must already be kGroupBytes long, which prove() sees to. A B of zero, or of N and above, is
// refused instead of being reduced.
SecretBytes session_key(const SecretBytes& a, const Bytes& A, const Bytes& B, const SecretBytes& x) {
  Ctx ctx = new_ctx();
  Bn b_mod = from_bytes(B);
  if (B.size() != kGroupBytes || BN_is_zero(b_mod.get()) || BN_cmp(b_mod.get(), N()) >= 0)
    throw failure(Failure::unexpected_answer, "ungültiger Serverwert");
  Bn u = from_bytes(scrambler_u(A, B));
  // With u = 0 the exponent a + u·x would shrink to a, and x would drop out of it.
  if (BN_is_zero(u.get())) throw failure(Failure::unexpected_answer, "ungültiger Serverwert");

  Bn k = from_bytes(multiplier_k());
  Bn x_value = from_secret(x);
  Bn g = new_bn();
  check_ok(BN_set_word(g.get(), 2));

  // base = (B - k·g^x) mod N, kept non-negative
  Bn g_x = new_bn();
  check_ok(BN_mod_exp(g_x.get(), g.get(), x_value.get(), N(), ctx.get()));
  Bn k_g_x = new_bn();
  check_ok(BN_mod_mul(k_g_x.get(), k.get(), g_x.get(), N(), ctx.get()));
  Bn base = new_bn();
  // BN_mod_sub brings a negative difference back into 0..N-1: with N = 23, 3 - 10 = -7 becomes 16.
  check_ok(BN_mod_sub(base.get(), b_mod.get(), k_g_x.get(), N(), ctx.get()));

  // exponent = a + u·x (not reduced: the group order is not N)
  Bn exponent = new_bn();
  BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
  check_ok(BN_mul(exponent.get(), u.get(), x_value.get(), ctx.get()));
  Bn a_value = from_secret(a);
  check_ok(BN_add(exponent.get(), exponent.get(), a_value.get()));

  Bn S = new_bn();
  check_ok(BN_mod_exp(S.get(), base.get(), exponent.get(), N(), ctx.get()));
  SecretBytes S_padded = padded_secret(S.get());
  return sha256_secret({view(S_padded)});
}

Bytes client_proof(std::string_view account_name, const Bytes& salt, const Bytes& A, const Bytes& B, const SecretBytes& K) {
  Bytes hn = sha256({view(padded_N())});
  const Bytes hg = sha256({view(padded_g())});
  for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
  const Bytes hi = sha256({account_name});
  return sha256({view(hn), view(hi), view(salt), view(A), view(B), view(K)});
}

Bytes confirmation(const Bytes& A, const Bytes& m1, const SecretBytes& K) {
  return sha256({view(A), view(m1), view(K)});
}

// A fixed secret is copied into a_ and then wiped from the parameter; it skips the redraw below,
// so its A may begin with a zero byte.
Client::Client(std::optional<Bytes> fixed_a) {
  if (fixed_a) {
    a_ = SecretBytes(std::string_view(reinterpret_cast<const char*>(fixed_a->data()), fixed_a->size()));
    wipe(*fixed_a);
    A_ = public_key(a_);
    return;
  }
  // N begins with the byte AC (172), so about one draw in 172 gives an A with a leading zero byte
  // and a second round is rare.
  do {
    a_ = SecretBytes(32);
    check_ok(RAND_bytes(a_.data(), static_cast<int>(a_.size())));
    A_ = public_key(a_);
  } while (A_[0] == 0);
}

Proof Client::prove(std::string_view account_name, std::string_view password, const Bytes& salt, int iterations,
                    Protocol protocol, const Bytes& B) const {
  const SecretBytes P = password_key(password, salt, iterations, protocol);
  const SecretBytes x = private_key_x(salt, P);
  // The server may send B without its leading zero bytes; it is hashed padded.
  if (B.size() > kGroupBytes) throw failure(Failure::unexpected_answer, "ungültiger Serverwert");
  // The size check above has to come first: the subtraction is unsigned and would wrap for a
  // longer B. If 254 bytes arrive, two zero bytes go in front; an empty B turns into 256 zeros,
  // which session_key() refuses.
  Bytes B_padded(kGroupBytes - B.size(), 0);
  B_padded.insert(B_padded.end(), B.begin(), B.end());
  const SecretBytes K = session_key(a_, A_, B_padded, x);
  Proof proof;
  proof.m1 = client_proof(account_name, salt, A_, B_padded, K);
  proof.m2 = confirmation(A_, proof.m1, K);
  return proof;
}

}  // namespace corvala::web::srp
