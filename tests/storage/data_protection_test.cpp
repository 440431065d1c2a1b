/*
 * Encrypts texts into blobs, decrypts them again and checks that the text returns unchanged, that
 * equal texts give different blobs and that damaged input is refused. The refusal test first
 * collects its bad inputs in one list and then runs them through a single loop, where each must
 * fail with the same message. Some of those inputs are intact blobs around invalid UTF-8, so
 * decryption has to check the text as well as the blob.
 */
#include "storage/data_protection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage_test_support.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace corvala {
namespace {

using test::error_message_of;

constexpr const char* kDecryptFailed = "DPAPI-Entschlüsselung fehlgeschlagen.";

// Wine's ntdll exports wine_get_version and that of Windows does not, so finding the export tells
// the two apart.
bool under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// Used in both directions: bytes is the text to encrypt in the round trip and the blob to decrypt
// in the refusals. A std::string also carries zero bytes.
struct Case {
  std::string name;
  std::string bytes;
};

TEST(DataProtection, RoundTripsAnyText) {
  // The text with the zero byte gives its length, 3 + 1 + 4 = 8, because a plain literal would end
  // at "vor".
  const std::vector<Case> texts = {
      {"empty", ""},
      {"ascii", "hallo"},
      {"umlauts", "Grüße aus Köln, Jörg"},
      {"emoji", "🔔 📱 läuten"},
      {"line ends", "eins\r\nzwei\ndrei\r"},
      {"nul byte", std::string("vor\0nach", 8)},
      {"large", std::string(200000, 'x')},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    const std::string blob = _dpapi_encrypt(text);
    EXPECT_EQ(_dpapi_decrypt(blob), text);
    // The empty text is found at position 0 of any blob, and a very short one could turn up in the
    // encrypted bytes by chance.
    if (text.size() > 3) {
      EXPECT_EQ(blob.find(text), std::string::npos) << "text visible in the blob";
    }
  }
}

TEST(DataProtection, SameTextGivesDifferentBlobs) {
  EXPECT_NE(_dpapi_encrypt("gleich"), _dpapi_encrypt("gleich"));
}

TEST(DataProtection, RejectsEverythingButIntactBlobsOfValidText) {
  const std::string blob = _dpapi_encrypt("{\"apple_id\": \"jörg@example.com\"}");
  std::vector<Case> cases = {
      {"plain JSON", "{\"apple_id\": \"jörg@example.com\"}"},
      {"empty", ""},
      {"zero bytes", std::string(64, '\0')},
      {"invalid UTF-8 inside", _dpapi_encrypt("\xff\xfe")},
      {"truncated UTF-8 inside", _dpapi_encrypt("Gr\xc3")},
      {"overlong UTF-8 inside", _dpapi_encrypt("\xc0\xaf")},
      {"surrogate inside", _dpapi_encrypt("\xed\xa0\x80")},
  };
  // Takes every proper prefix, from 0 bytes to one less than the whole; the full length is left
  // out because that blob opens.
  for (size_t length = 0; length < blob.size(); ++length) {
    cases.push_back({"truncated to " + std::to_string(length), blob.substr(0, length)});
  }
  for (const size_t at : {size_t{0}, blob.size() / 2, blob.size() - 1}) {
    // Wine's CryptUnprotectData leaves the header fields in the middle of its blobs unchecked (the
    // text still comes back unchanged); Windows authenticates the whole blob.
    if (at == blob.size() / 2 && under_wine()) continue;
    std::string flipped = blob;
    // XOR with 1 changes the byte whatever its value, so the copy surely differs from the intact
    // blob.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    cases.push_back({"bit flipped at " + std::to_string(at), flipped});
  }
  // No structured binding: clang 14 (the sanitizer build) cannot capture one in a lambda.
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(test_case.bytes); }), kDecryptFailed);
  }
}

}  // namespace
}  // namespace corvala
