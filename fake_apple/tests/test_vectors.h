/*
 * Holds one fixed sign-in exchange: a name, password, salt and iteration count, both sides' fixed
 * private values, and the results expected for each protocol. account() turns the inputs into an
 * account for the fake to enrol, and padded_A() computes the client's public value with OpenSSL.
 * Tests then compare what the server half or the HTTPS answers give with a Vector row, using hex()
 * and sha256() to bring bytes into the form the row stores. The values belong together, so
 * changing any input invalidates the expected results.
 */
#pragma once
// The sign-in known-answer vectors and a test-only client side of them (A = g^a mod N for the
// fixed a), shared by the SRP unit test and the HTTPS tests.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fake_apple/fake_icloud.h"

namespace corvala::testing::vectors {

using Bytes = std::vector<std::uint8_t>;

// Differs from kName only in letter case. The proofs are computed over the lowercase form.
inline const std::string kTypedName = "Alice.Example@Example.com";
inline const std::string kName = "alice.example@example.com";
inline const std::string kPassword = "correct horse battery staple";
inline const std::string kSaltHex = "5a1e7c3b9d2f4a6e8c0b1d3f5a7c9e2b";
// The same salt as kSaltHex, in the form signin/init sends it.
inline const std::string kSaltBase64 = "Wh58O50vSm6MCx0/WnyeKw==";
inline constexpr int kIterations = 1000;
inline const std::string kMultiplierHex = "05b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300";
// Long public values are kept as their first 16 bytes and a SHA-256 of the whole, not in full.
inline const std::string kAPrefixHex = "58342dd6f4559d8d09d262d63dbbc076";
inline const std::string kAFingerprintHex = "a6b2f994111cde5febe329f39b5d40790aaba01b9dc7b283cdb250c20f5fa36d";

// p, x, u, k and the two b fields are lowercase hex, as hex() writes it; m1 and m2 are Base64, as
// they travel in the request.
struct Vector {
  SrpProtocol protocol;
  const char* label;
  const char* p;
  const char* x;
  const char* b_prefix;
  const char* b_fingerprint;
  const char* u;
  const char* k;
  const char* m1;
  const char* m2;
};

// Tests pick rows by index, 0 for s2k and 1 for s2k_fo, so the order must stay.
inline const Vector kVectors[] = {
    {SrpProtocol::s2k, "s2k", "231cd017f31a7a0c072b5a22c45abbff049c5022c2374a14b33806cb4a69cf5e",
     "dea9bb6b20f8e962d6be7280402acf455586cd8d50d1872ab89bb5b46faffb1e", "104825d6c7d8d104952591e7b58c6e76",
     "cdd57df9eb91b603a94f6e09a5dbd4e9a45f8751bc97cfccd6e3475cde630967",
     "4a30382bafd5ab54bd18f15afd4ddd9eb9bc22a6ac4e084542342a93f0513f05",
     "ee6a89ad6a9add55c375513bb7aad0044b98938897446d245c49aca41491855d",
     "XcY+THekRZ7c97EDY81fSCwIwmwGzsVl2ZxUck986zQ=", "8Xy6aJXHswOttG3z3I8x7/9SaJVTtWZen7CqW7FdMsI="},
    {SrpProtocol::s2k_fo, "s2k_fo", "ce223ab653ba2a57ce51e97966d208b5000c41122ec2436d1d0b3923d6a0193b",
     "51ad74310ab02c34978467b520b63a5a7f6ba3ce6338848c50cb2b10a2021df7", "9c6291071b70d24aa141ebd39a048a39",
     "40e761c1ca4c9f4deb8550fd463a1ceee99d74cd2da13838cc61c64402da90e8",
     "e0960be7102dfd747469d2a507899a34b5606829bd911212fac0e96d33355736",
     "ef223067cab83cdeca669eeb4ddb15f3c466f0e25705f356c5f2719d39305254",
     "OwHhVpM47661IwTVWblvVUPLUqVNT9IatLRGyZQKg/4=", "xWnMvRdG+1Z5yXGCzk7wmTX9xcEOdR+WSEvT25IAz38="},
};

// Test names and failure output show the protocol, not the bytes of the row.
inline void PrintTo(const Vector& vector, std::ostream* out) { *out << vector.label; }

inline std::string hex(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : bytes) {
    // High half first: 0xb2 gives 'b' from 11 and then '2'.
    out += digits[byte >> 4];
    out += digits[byte & 0x0f];
  }
  return out;
}

inline Bytes from_hex(const std::string& text) {
  Bytes out;
  // Two digits make one byte, so "5a1e" gives 0x5a and 0x1e. The bound i + 1 drops an unpaired
  // last digit.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

inline Bytes sha256(const Bytes& data) {
  Bytes out(32);
  EVP_Digest(data.data(), data.size(), out.data(), nullptr, EVP_sha256(), nullptr);
  return out;
}

inline Bytes salt() { return from_hex(kSaltHex); }
inline Bytes fixed_b() { return Bytes(32, 0xb2); }

// PAD(A) for a = 32 × 0xa1: the only client computation the fake's tests need.
inline Bytes padded_A() {
  static constexpr const char* modulus =
      "AC6BDB41324A9A9BF166DE5E1389582FAF72B6651987EE07FC3192943DB56050A37329CBB4A099ED8193E0757767A13DD52312AB4B03"
      "310DCD7F48A9DA04FD50E8083969EDB767B0CF6095179A163AB3661A05FBD5FAAAE82918A9962F0B93B855F97993EC975EEAA80D740A"
      "DBF4FF747359D041D5C33EA71D281E446B14773BCA97B43A23FB801676BD207A436C6481F1D2B9078717461A5B9D32E688F877485445"
      "23B524B0D57D5EA77A2775D2ECFA032CFBDBF52FB3786160279004E57AE6AF874E7303CE53299CCC041C7BC308D82A5698F3A8D0C382"
      "71AE35F8E9DBFBB694B5C803D89F7AE435DE236D525F54759B65E372FCD68EF20FA7111F9E4AFF73";
  const Bytes a(32, 0xa1);
  BIGNUM* n = nullptr;
  // BN_hex2bn allocates the number itself because n is null, so n is freed below like the others.
  BN_hex2bn(&n, modulus);
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  BIGNUM* exponent = BN_bin2bn(a.data(), static_cast<int>(a.size()), nullptr);
  BIGNUM* result = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(result, g, exponent, n, ctx);
  Bytes out(256);
  // Pads with leading zeros to the full 256 bytes. Plain BN_bn2bin would drop them, and a shorter
  // A would hash differently.
  BN_bn2binpad(result, out.data(), static_cast<int>(out.size()));
  BN_CTX_free(ctx);
  BN_free(result);
  BN_free(exponent);
  BN_free(g);
  BN_free(n);
  return out;
}

// The account of the vectors, as the fake should hold it.
inline FakeAccount account(SrpProtocol protocol, SecondFactor second_factor) {
  FakeAccount out;
  out.apple_id = kName;
  out.password = kPassword;
  // Must be set, because an empty salt makes the fake choose a random one and no vector would
  // match.
  out.salt = salt();
  out.iterations = kIterations;
  out.protocol = protocol;
  out.second_factor = second_factor;
  return out;
}

}  // namespace corvala::testing::vectors
