// The fake's SRP server half against the published known-answer vectors, one row per protocol.
#include <gtest/gtest.h>

#include "fake_apple/srp_server.h"
#include "fake_apple/tests/test_vectors.h"
#include "fake_apple/wire.h"

namespace corvala::testing {
namespace {

using namespace vectors;

// The multiplier takes no argument: it depends on the SRP group alone, so one value serves both
// protocols.
TEST(FakeSrpServer, MultiplierMatches) { EXPECT_EQ(hex(srp::multiplier()), kMultiplierHex); }

// Checks the tests' own client value first, so that a proof mismatch further down points at the
// server half.
TEST(FakeSrpServer, TestClientPublicValueMatches) {
  const Bytes a = padded_A();
  EXPECT_EQ(hex(Bytes(a.begin(), a.begin() + 16)), kAPrefixHex);
  EXPECT_EQ(hex(sha256(a)), kAFingerprintHex);
}

class FakeSrpVectors : public ::testing::TestWithParam<Vector> {};

// The quantities are checked in the order they are derived, so the first failure shows where the
// computation departs. The protocol enters only through password_key; every later difference
// between the rows follows from that key.
TEST_P(FakeSrpVectors, EveryQuantityMatches) {
  const Vector& v = GetParam();
  const Bytes key = srp::password_key(kPassword, salt(), kIterations, v.protocol);
  EXPECT_EQ(hex(key), v.p);
  const Bytes x = srp::private_key(key, salt());
  EXPECT_EQ(hex(x), v.x);

  const Bytes verifier = srp::verifier(x);
  const Bytes big_b = srp::server_public(verifier, fixed_b());
  EXPECT_EQ(hex(Bytes(big_b.begin(), big_b.begin() + 16)), v.b_prefix);
  EXPECT_EQ(hex(sha256(big_b)), v.b_fingerprint);

  const auto proofs = srp::expected_proofs(verifier, fixed_b(), padded_A(), big_b, kName, salt());
  // Asserted because the result is optional and is dereferenced below.
  ASSERT_TRUE(proofs.has_value());
  EXPECT_EQ(hex(proofs->u), v.u);
  EXPECT_EQ(hex(proofs->session_key), v.k);
  EXPECT_EQ(detail::base64_encode(proofs->m1), v.m1);
  EXPECT_EQ(detail::base64_encode(proofs->m2), v.m2);

  // The server hashes I exactly as given: the mixed-case name must give another proof.
  const auto mixed = srp::expected_proofs(verifier, fixed_b(), padded_A(), big_b, kTypedName, salt());
  ASSERT_TRUE(mixed.has_value());
  EXPECT_NE(detail::base64_encode(mixed->m1), v.m1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FakeSrpVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FakeSrpServer, RefusesZeroAndOversizedA) {
  // An A of zero would make the shared secret independent of the password. The second value is one
  // byte longer than the 256-byte modulus.
  EXPECT_FALSE(srp::acceptable_client_public(Bytes(256, 0)));
  EXPECT_FALSE(srp::acceptable_client_public(Bytes(257, 1)));
  EXPECT_TRUE(srp::acceptable_client_public(padded_A()));
}

}  // namespace
}  // namespace corvala::testing
