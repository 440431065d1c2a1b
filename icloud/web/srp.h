#pragma once
// SRP-6a as Apple's web sign-in uses it: RFC 5054 2048-bit group, g = 2, SHA-256, every group
// value padded to 256 bytes in the hashes, and no user name in x.
#include <optional>
#include <string_view>

#include "icloud/web/encoding.h"
#include "storage/secret.h"

namespace corvala::web::srp {

enum class Protocol { s2k, s2k_fo };

// "s2k" or "s2k_fo"; none for anything else (we do not guess at unknown schemes).
std::optional<Protocol> protocol_from_name(std::string_view name);

constexpr std::size_t kGroupBytes = 256;

// The building blocks, each a step of the proof. Byte strings are big-endian; group elements are
// always kGroupBytes long.
const Bytes& padded_N();
const Bytes& padded_g();
Bytes sha256(std::initializer_list<std::string_view> parts);
Bytes multiplier_k();                                                         // H(PAD(N) | PAD(g))
SecretBytes password_key(std::string_view password, const Bytes& salt, int iterations, Protocol protocol);  // P
SecretBytes private_key_x(const Bytes& salt, const SecretBytes& password_key);  // H(salt | H(":" | P))
Bytes public_key(const SecretBytes& a);                                         // PAD(g^a mod N)
Bytes scrambler_u(const Bytes& A, const Bytes& B);                              // H(PAD(A) | PAD(B))
// K = H(PAD((B - k·g^x)^(a + u·x) mod N)). Throws Error when B mod N or u is zero.
SecretBytes session_key(const SecretBytes& a, const Bytes& A, const Bytes& B, const SecretBytes& x);
// M1 = H((H(PAD(N)) xor H(PAD(g))) | H(I) | salt | PAD(A) | PAD(B) | K)
Bytes client_proof(std::string_view account_name, const Bytes& salt, const Bytes& A, const Bytes& B, const SecretBytes& K);
// M2 = H(PAD(A) | M1 | K)
Bytes confirmation(const Bytes& A, const Bytes& m1, const SecretBytes& K);

struct Proof {
  Bytes m1;
  Bytes m2;
};

// One sign-in attempt. The secret a is drawn at random (again until PAD(A) has no leading zero
// byte, which keeps padded and minimal encodings of A the same); tests may pass a fixed one.
class Client {
 public:
  explicit Client(std::optional<Bytes> fixed_a = std::nullopt);
  const Bytes& A() const { return A_; }
  // account_name must already be normalised: it is hashed as given.
  Proof prove(std::string_view account_name, std::string_view password, const Bytes& salt, int iterations,
              Protocol protocol, const Bytes& B) const;

 private:
  SecretBytes a_;
  Bytes A_;
};

}  // namespace corvala::web::srp
