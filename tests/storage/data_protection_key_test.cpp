// Linux only: the data protection key in the Secret Service, and the blob made under it.
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keyring_test_support.h"
#include "storage/data_protection.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using namespace test;

TEST(DataProtectionKey, IsOneSeparateEntryMadeOnlyByEncryption) {
  const std::string old_blob = _dpapi_encrypt("unter dem alten Schlüssel");
  delete_key_entries();

  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(old_blob); }), kDecryptFailed);
  EXPECT_TRUE(key_entries().empty()) << "a decryption created a key";

  const std::string blob = _dpapi_encrypt("neu");
  _dpapi_encrypt("noch einer");
  const auto keys = key_entries();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].secret.size(), 32u);
  EXPECT_EQ(keys[0].attributes.count("username"), 0u) << "a password look-up could find the key";
  EXPECT_EQ(_dpapi_decrypt(blob), "neu");
  // A blob under another key (another user's keyring) does not open.
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(old_blob); }), kDecryptFailed);
}

TEST(DataProtectionKey, ThreadsEncryptingFirstTogetherShareOneKey) {
  delete_key_entries();
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      blobs[i] = _dpapi_encrypt("Thread " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(key_entries().size(), 1u);
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(_dpapi_decrypt(blobs[i]), "Thread " + std::to_string(i));
}

TEST(DataProtectionBlob, HasItsLayoutAndEveryRegionIsChecked) {
  const std::string text = "Grüße";
  const std::string blob = _dpapi_encrypt(text);
  ASSERT_EQ(blob.size(), 5 + 12 + text.size() + 16);
  EXPECT_EQ(blob.substr(0, 5), std::string("CVDP\x01", 5));

  const struct {
    const char* region;
    size_t at;
  } flips[] = {{"magic", 0}, {"version", 4}, {"nonce", 5}, {"nonce end", 16}, {"ciphertext", 17},
               {"ciphertext end", 17 + text.size() - 1}, {"tag", blob.size() - 16}, {"tag end", blob.size() - 1}};
  for (const auto& [region, at] : flips) {
    SCOPED_TRACE(region);
    std::string flipped = blob;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
    EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(flipped); }), kDecryptFailed);
  }
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(blob + "x"); }), kDecryptFailed);
}

// One action on two files asks the keyring once: taken away after the first file, the key still
// opens the second. It is gone with the action: afterwards the keyring is asked again.
TEST(DataProtectionKey, IsReadOncePerActionAndNotKeptAfterIt) {
  const std::string first = _dpapi_encrypt("erste Datei");
  const std::string second = _dpapi_encrypt("zweite Datei");
  {
    const DataProtectionKeyScope action;
    EXPECT_EQ(_dpapi_decrypt(first), "erste Datei");
    delete_key_entries();
    EXPECT_EQ(_dpapi_decrypt(second), "zweite Datei");
    // A seal in the same action protects under the key it read, and makes no second one.
    const std::string sealed = _dpapi_encrypt("dritte Datei");
    EXPECT_EQ(_dpapi_decrypt(sealed), "dritte Datei");
    EXPECT_TRUE(key_entries().empty());
  }
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(second); }), kDecryptFailed) << "the key outlived its action";
}

}  // namespace
}  // namespace corvala
