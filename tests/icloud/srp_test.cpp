/*
 * Runs the SRP functions on fixed inputs and compares every intermediate value with known answers,
 * once per Protocol value. The steps go in the order password key, x, A, B, u, K, M1, M2, because
 * each later value is built from earlier ones; a Client then has to reach the same M1 and M2 in a
 * single call. server_B plays the server's part with OpenSSL numbers. A second test breaks one
 * rule of the proof at a time and expects another M1. The remaining tests cover a client with a
 * random secret, server values that must be refused, and the protocol names.
 */
#include "icloud/web/srp.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <functional>
#include <memory>

#include "storage/error.h"

namespace corvala::web::srp {
namespace {

// Known answers computed by an independent script: account typed "Alice.Example@Example.com",
// password "correct horse battery staple", salt 5a1e7c3b9d2f4a6e8c0b1d3f5a7c9e2b, 1000 iterations,
// a = 32 × 0xa1, b = 32 × 0xb2. Group values are checked by their first 16 bytes and the SHA-256 of
// all 256 bytes.
struct Vector {
  Protocol protocol;
  const char* name;
  // P, x, u and K are hex and M1 and M2 base64, since the test compares the encoded text rather
  // than bytes.
  const char* P;
  const char* x;
  const char* B_head;
  const char* B_fingerprint;
  const char* u;
  const char* K;
  const char* M1;
  const char* M2;
};

// The order counts: the fault test takes kVectors[1] as the s2k_fo row. B differs between the rows
// although b is the same, because B contains g^x and x depends on the protocol.
const Vector kVectors[] = {
    {Protocol::s2k, "s2k", "231cd017f31a7a0c072b5a22c45abbff049c5022c2374a14b33806cb4a69cf5e",
     "dea9bb6b20f8e962d6be7280402acf455586cd8d50d1872ab89bb5b46faffb1e", "104825d6c7d8d104952591e7b58c6e76",
     "cdd57df9eb91b603a94f6e09a5dbd4e9a45f8751bc97cfccd6e3475cde630967",
     "4a30382bafd5ab54bd18f15afd4ddd9eb9bc22a6ac4e084542342a93f0513f05",
     "ee6a89ad6a9add55c375513bb7aad0044b98938897446d245c49aca41491855d", "XcY+THekRZ7c97EDY81fSCwIwmwGzsVl2ZxUck986zQ=",
     "8Xy6aJXHswOttG3z3I8x7/9SaJVTtWZen7CqW7FdMsI="},
    {Protocol::s2k_fo, "s2k_fo", "ce223ab653ba2a57ce51e97966d208b5000c41122ec2436d1d0b3923d6a0193b",
     "51ad74310ab02c34978467b520b63a5a7f6ba3ce6338848c50cb2b10a2021df7", "9c6291071b70d24aa141ebd39a048a39",
     "40e761c1ca4c9f4deb8550fd463a1ceee99d74cd2da13838cc61c64402da90e8",
     "e0960be7102dfd747469d2a507899a34b5606829bd911212fac0e96d33355736",
     "ef223067cab83cdeca669eeb4ddb15f3c466f0e25705f356c5f2719d39305254", "OwHhVpM47661IwTVWblvVUPLUqVNT9IatLRGyZQKg/4=",
     "xWnMvRdG+1Z5yXGCzk7wmTX9xcEOdR+WSEvT25IAz38="},
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// the struct's raw bytes.
void PrintTo(const Vector& vector, std::ostream* out) { *out << vector.name; }

// Has capitals, so that normalize_account_name has something to change and the fault row that
// skips it gives another M1.
constexpr const char* kTypedAccount = "Alice.Example@Example.com";
constexpr const char* kPassword = "correct horse battery staple";
// A = g^a mod N depends on neither salt nor protocol, so one expected value serves both vectors.
// The same goes for k, which is derived from the group alone.
constexpr const char* kA_head = "58342dd6f4559d8d09d262d63dbbc076";
constexpr const char* kA_fingerprint = "a6b2f994111cde5febe329f39b5d40790aaba01b9dc7b283cdb250c20f5fa36d";
constexpr const char* kK = "05b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";

const Bytes kSalt = {0x5a, 0x1e, 0x7c, 0x3b, 0x9d, 0x2f, 0x4a, 0x6e, 0x8c, 0x0b, 0x1d, 0x3f, 0x5a, 0x7c, 0x9e, 0x2b};
const Bytes kA_secret(32, 0xa1);
const Bytes kB_secret(32, 0xb2);

// Returns a copy, not a string_view. The length comes from the iterators, so zero bytes inside
// hashes and group values survive.
std::string view(const Bytes& b) { return {b.begin(), b.end()}; }
std::string hex(const SecretBytes& s) { return to_hex(s.view()); }
std::string head(const Bytes& b) { return to_hex(Bytes(b.begin(), b.begin() + 16)); }
std::string fingerprint(const Bytes& b) { return to_hex(sha256({view(b)})); }
SecretBytes secret(const Bytes& b) { return SecretBytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

// The server's B = (k·v + g^b) mod N with v = g^x: the test's own arithmetic, checked against
// the vector's fingerprint before anything depends on it.
Bytes server_B(const SecretBytes& x) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  auto bn = [](const unsigned char* data, size_t size) { return Bn(BN_bin2bn(data, static_cast<int>(size), nullptr), BN_free); };
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn N = bn(padded_N().data(), padded_N().size()), g = bn(padded_g().data(), padded_g().size());
  const Bytes k_bytes = multiplier_k();
  Bn k = bn(k_bytes.data(), k_bytes.size()), xv = bn(x.data(), x.size()), b = bn(kB_secret.data(), kB_secret.size());
  Bn v(BN_new(), BN_free), gb(BN_new(), BN_free), B(BN_new(), BN_free);
  BN_mod_exp(v.get(), g.get(), xv.get(), N.get(), ctx.get());
  // BN_mod_mul may write into one of its operands: v held g^x before this line and holds k·v after
  // it.
  BN_mod_mul(v.get(), k.get(), v.get(), N.get(), ctx.get());
  BN_mod_exp(gb.get(), g.get(), b.get(), N.get(), ctx.get());
  BN_mod_add(B.get(), v.get(), gb.get(), N.get(), ctx.get());
  Bytes out(kGroupBytes);
  // Pads with zeros on the left to the full group length. BN_bn2bin would drop leading zero bytes,
  // and the hashes over B would then get a shorter input.
  BN_bn2binpad(B.get(), out.data(), static_cast<int>(out.size()));
  return out;
}

class KnownAnswers : public ::testing::TestWithParam<Vector> {};

TEST_P(KnownAnswers, EveryStepMatchesTheVector) {
  const Vector& v = GetParam();
  const std::string I = normalize_account_name(kTypedAccount);
  ASSERT_EQ(I, "alice.example@example.com");
  EXPECT_EQ(to_hex(multiplier_k()), kK);

  const SecretBytes P = password_key(kPassword, kSalt, 1000, v.protocol);
  EXPECT_EQ(hex(P), v.P);
  const SecretBytes x = private_key_x(kSalt, P);
  EXPECT_EQ(hex(x), v.x);

  const SecretBytes a = secret(kA_secret);
  const Bytes A = public_key(a);
  EXPECT_EQ(head(A), kA_head);
  EXPECT_EQ(fingerprint(A), kA_fingerprint);

  const Bytes B = server_B(x);
  // A wrong x ends the test here too, because B contains g^x; the EXPECT on x above then names the
  // real cause.
  ASSERT_EQ(head(B), v.B_head);
  ASSERT_EQ(fingerprint(B), v.B_fingerprint);

  EXPECT_EQ(to_hex(scrambler_u(A, B)), v.u);
  // u is not passed on: A and B determine it, so the check above shows a value that otherwise
  // appears only through K.
  const SecretBytes K = session_key(a, A, B, x);
  EXPECT_EQ(hex(K), v.K);
  const Bytes m1 = client_proof(I, kSalt, A, B, K);
  EXPECT_EQ(base64_encode(m1), v.M1);
  EXPECT_EQ(base64_encode(confirmation(A, m1, K)), v.M2);

  // The client object does the same from the wire values.
  const Client client(kA_secret);
  EXPECT_EQ(client.A(), A);
  const Proof proof = client.prove(I, kPassword, kSalt, 1000, v.protocol, B);
  EXPECT_EQ(base64_encode(proof.m1), v.M1);
  EXPECT_EQ(base64_encode(proof.m2), v.M2);
}

INSTANTIATE_TEST_SUITE_P(Protocols, KnownAnswers, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Each row breaks one rule of the proof; the vector must notice (M1 changes).
TEST(KnownAnswerFaults, EachBrokenRuleChangesM1) {
  const Vector& fo = kVectors[1];
  const std::string I = normalize_account_name(kTypedAccount);
  const SecretBytes a = secret(kA_secret);
  const Bytes A = public_key(a);
  const SecretBytes P = password_key(kPassword, kSalt, 1000, fo.protocol);
  const SecretBytes x = private_key_x(kSalt, P);
  const Bytes B = server_B(x);

  // Varies only x and the account name. B stays the one computed from the right x, as an honest
  // server would send it.
  auto m1_with_x = [&](const SecretBytes& any_x, std::string_view account) {
    return base64_encode(client_proof(account, kSalt, A, B, session_key(a, A, B, any_x)));
  };

  struct Fault {
    const char* rule;
    std::function<std::string()> m1;
  };
  const Fault faults[] = {
      {"account name not lowercased", [&] { return m1_with_x(x, kTypedAccount); }},
      {"s2k key for an s2k_fo answer",
       [&] { return m1_with_x(private_key_x(kSalt, password_key(kPassword, kSalt, 1000, Protocol::s2k)), I); }},
      {"H(0x02) instead of H(PAD(g))",
       [&] {
         // M1 by hand: H(H(N) xor H(g) | H(I) | salt | A | B | K). The one difference is that g is
         // hashed as the single byte 0x02 instead of padded to the group length.
         Bytes hn = sha256({view(padded_N())});
         const Bytes hg = sha256({std::string(1, '\x02')});
         for (size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
         const SecretBytes K = session_key(a, A, B, x);
         return base64_encode(sha256({view(hn), view(sha256({I})), view(kSalt), view(A), view(B), std::string(K.text())}));
       }},
      {"account name inside x",
       [&] {
         const Bytes inner = sha256({I, ":", std::string(P.text())});
         return m1_with_x(secret(sha256({view(kSalt), view(inner)})), I);
       }},
  };
  // Has to come before the loop: if fo.M1 itself were wrong, every EXPECT_NE below would pass and
  // show nothing.
  ASSERT_EQ(m1_with_x(x, I), fo.M1);  // the unbroken rules reproduce the vector
  for (const auto& fault : faults) EXPECT_NE(fault.m1(), fo.M1) << fault.rule;
}

TEST(SrpClient, RandomSecretGivesAFullLengthPublicValue) {
  const Client first, second;
  ASSERT_EQ(first.A().size(), kGroupBytes);
  // The size alone would also be met by a shorter number padded on the left, so the leading byte
  // is checked as well.
  EXPECT_NE(first.A()[0], 0);
  EXPECT_NE(first.A(), second.A());
}

TEST(SrpClient, RefusesServerValuesThatWouldLeakOrCannotBeRight) {
  const Client client(kA_secret);
  // Zero and N are both 0 modulo N, which SRP forbids for B; too_long has one byte more than the
  // group.
  const Bytes zero(kGroupBytes, 0);
  const Bytes too_long(kGroupBytes + 1, 0x01);
  for (const Bytes* bad : {&zero, &padded_N(), &too_long})
    EXPECT_THROW(client.prove("alice.example@example.com", kPassword, kSalt, 1000, Protocol::s2k, *bad), Error);
}

// Names match exactly: another case or an unknown name gives nullopt, not a default protocol.
TEST(SrpClient, ProtocolNames) {
  EXPECT_EQ(protocol_from_name("s2k"), Protocol::s2k);
  EXPECT_EQ(protocol_from_name("s2k_fo"), Protocol::s2k_fo);
  EXPECT_EQ(protocol_from_name("S2K"), std::nullopt);
  EXPECT_EQ(protocol_from_name("sha1"), std::nullopt);
}

}  // namespace
}  // namespace corvala::web::srp
