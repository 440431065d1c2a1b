// Linux only, no daemon: the encrypted transfer against values worked out independently (Python's
// pow and hmac, OpenSSL's aes-128-cbc), so a fault in the exchange, the key derivation or the cipher
// shows here rather than as a garbled secret from one provider.
#include <string>

#include <gtest/gtest.h>

#include "storage/secret_service/transfer.h"
#include "storage/secret_service/vocabulary.h"

namespace corvala::secret_service {
namespace {

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string counting(unsigned char first, size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes += static_cast<char>(first + i);
  return bytes;
}

// This side's exponent 01..20, the service's 2^(A0..BF) mod p; shared secret, HKDF-SHA256 key
// 5d53ada2f914d19b401a6dffe3b2b114.
const std::string kExponent = counting(0x01, 32);
const std::string kOurPublicKey = from_hex(
    "457120764f3a1e6fd58103e41a4093a6c8bc1d97cb8759de41c21afdd2d3048a5ef3d88ce24aa6ba4fe30bcfb0b0f75abf1a8aeaff3723f1bf"
    "53740c902005e1199fabad7c538e94a7034fd585339a02f3634893f748929d2a7257643e398130541ae64124c17d4507a97f1cbebeb7b933"
    "642b8df479eb59e36cfeffbf1671dd");
const std::string kServicePublicKey = from_hex(
    "1856d7d75da15c1401b60b018933a8dad2cce6110ac91ead86e91981e823343db3b41dbcaaab910cf8c181c3ead43f70fa0b02e04749d3ca"
    "202114858c9763e12db454cf03ad0b0d57d34b22dab200fea35f920132a4c38d1ead0f6de629c38425e2487ec1767043bc7991d799cac0fc"
    "9787db04bf2cb0043f9e2fe4a803915f");
const std::string kIv = counting(0x10, 16);
const std::string kPlain = "Schlüssel – € 🔔";
const std::string kSealed = from_hex("cc6d060257da3c917acc67faf40a618ad998a17698a520156f638a290807e383");

Transfer agreed() {
  Transfer keys{SecretBytes(kExponent)};
  EXPECT_TRUE(keys.agree(SecretBytes(kServicePublicKey)));
  return keys;
}

TEST(TransferKnownAnswers, PublicKeyIsTheGroupPowerAfterOneZeroByte) {
  const Transfer keys{SecretBytes(kExponent)};
  EXPECT_EQ(keys.public_key(), std::string(1, '\0') + kOurPublicKey);
}

TEST(TransferKnownAnswers, TheAgreedKeyOpensWhatOpenSslSealed) {
  EXPECT_EQ(agreed().open(SecretBytes(kIv), SecretBytes(kSealed)).text(), kPlain);
}

TEST(TransferKnownAnswers, WhatItSealsOpensAgainAndIsPadded) {
  const Transfer keys = agreed();
  for (const std::string& text : {std::string(), std::string(15, 'a'), std::string(16, 'b'), kPlain}) {
    const auto sealed = keys.seal(text);
    EXPECT_EQ(sealed.iv.size(), 16u);
    EXPECT_EQ(sealed.value.size(), (text.size() / 16 + 1) * 16) << text.size();
    EXPECT_EQ(keys.open(sealed.iv, sealed.value).text(), text);
  }
}

TEST(TransferKnownAnswers, RefusesWhatCannotBeRight) {
  const Transfer keys = agreed();
  const struct {
    const char* what;
    std::string iv;
    std::string value;
  } cases[] = {
      {"a block that ends in a zero byte, no padding", kIv, from_hex("3895eb68e2517e8c375454c97e0acd23")},
      {"no whole block", kIv, kSealed.substr(0, 20)},
      {"nothing", kIv, ""},
      {"a short IV", kIv.substr(0, 8), kSealed},
  };
  for (const auto& each : cases) {
    EXPECT_THROW(keys.open(SecretBytes(each.iv), SecretBytes(each.value)), Failure) << each.what;
  }
  // A service key outside the group (0, 1, p - 1 and beyond) would give away the shared secret.
  for (const std::string& bad : {std::string(128, '\0'), std::string(127, '\0') + '\x01', std::string(128, '\xff')}) {
    Transfer fresh{SecretBytes(kExponent)};
    EXPECT_THROW(fresh.agree(SecretBytes(bad)), Failure);
  }
}

}  // namespace
}  // namespace corvala::secret_service
