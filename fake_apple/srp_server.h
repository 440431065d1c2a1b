#pragma once
// The server half of the iCloud web sign-in's SRP-6a (2048-bit group, SHA-256, padded values,
// no user name in x). Written for the fake only, apart from the client's code, so that one
// misreading cannot pass both sides.
#include <optional>
#include <string>
#include <string_view>

#include "fake_apple/vocabulary.h"
#include "fake_apple/wire.h"

namespace corvala::testing::srp {

using detail::Bytes;

constexpr std::size_t kPadLength = 256;

// k = H(PAD(N) | PAD(g)), for the known-answer test.
Bytes multiplier();

// P: PBKDF2-HMAC-SHA256 over SHA256(password) (s2k) or over its lowercase hex (s2k_fo).
Bytes password_key(std::string_view password, const Bytes& salt, int iterations, SrpProtocol protocol);
// x = H(salt | H(":" | P)), as a 32-byte digest.
Bytes private_key(const Bytes& password_key, const Bytes& salt);
// PAD(v), v = g^x mod N.
Bytes verifier(const Bytes& x);
// PAD(B), B = (k·v + g^b) mod N.
Bytes server_public(const Bytes& padded_verifier, const Bytes& b);

// False for an A the server must refuse: longer than N, or A ≡ 0 (mod N).
bool acceptable_client_public(const Bytes& A);

struct Proofs {
  Bytes u, session_key, m1, m2;  // session_key = K = H(PAD(S))
};

// What a client holding the password must send for this exchange. I is used exactly as given
// (the caller lowercases it). nullopt when A ≡ 0 (mod N), A is longer than N, or u = 0.
std::optional<Proofs> expected_proofs(const Bytes& padded_verifier, const Bytes& b, const Bytes& A,
                                      const Bytes& padded_B, std::string_view I, const Bytes& salt);

// Constant-time comparison of a received proof with the expected one.
bool same_proof(const Bytes& expected, const Bytes& received);

}  // namespace corvala::testing::srp
