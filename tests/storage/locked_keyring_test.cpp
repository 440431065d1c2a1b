// Linux, GNOME Keyring only: collections locked and a daemon restarted under the program's feet,
// through GNOME Keyring's own interface.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gnome_keyring_control.h"
#include "keyring_test_support.h"
#include "storage/credential_store.h"
#include "storage/data_protection.h"
#include "storage/session_vault.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using namespace test;

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// The unlock word scripts/with-test-session gives the login keyring.
constexpr const char* kLoginWord = "test";

TEST(LockedKeyring, EntriesReadAsMissingAndRefuseEveryChange) {
  CORVALA_ONLY_WITH_KEYRING("gnome-keyring");
  set_password("Velmora", "gesperrt@example.com", "alt");
  const std::string blob = _dpapi_encrypt("offen");
  KeyringControl keyring;
  keyring.lock(kLogin);

  EXPECT_EQ(get_password("Velmora", "gesperrt@example.com"), std::nullopt);
  EXPECT_EQ(error_message_of([] { set_password("Velmora", "gesperrt@example.com", "neu"); }), kNotStored);
  EXPECT_EQ(error_message_of([] { set_password("Velmora", "neu-gesperrt@example.com", "neu"); }), kNotStored);
  EXPECT_EQ(error_message_of([] { delete_password("Velmora", "gesperrt@example.com"); }), kNotDeleted);
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(blob); }), kDecryptFailed);
  EXPECT_EQ(error_message_of([] { _dpapi_encrypt("neu"); }), kEncryptFailed);

  keyring.unlock(kLogin, kLoginWord);
  EXPECT_EQ(get_password("Velmora", "gesperrt@example.com"), std::optional<std::string>("alt"));
  EXPECT_EQ(get_password("Velmora", "neu-gesperrt@example.com"), std::nullopt);
  EXPECT_EQ(_dpapi_decrypt(blob), "offen");
  delete_password("Velmora", "gesperrt@example.com");
}

TEST(LockedKeyring, AKeyThatStaysLockedIsNotReplaced) {
  CORVALA_ONLY_WITH_KEYRING("gnome-keyring");
  delete_key_entries();
  KeyringControl keyring;
  const std::string other = keyring.create("Zweiter Schlüsselbund", "zweit");
  ASSERT_FALSE(other.empty());
  // The key, as an earlier version or another machine's sync left it, in a collection of its own.
  const SecretSchema key_schema = schema_of("org.corvala.DataProtectionKey", SECRET_SCHEMA_NONE, {"service", "kind"});
  SecretValue* value = secret_value_new(std::string(32, 'k').c_str(), 32, "application/octet-stream");
  GError* error = nullptr;
  EXPECT_TRUE(secret_password_store_binary_sync(&key_schema, other.c_str(), "Schlüssel", value, nullptr, &error,
                                                "service", "Velmora", "kind", "data-protection-key", nullptr));
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
  const std::string blob = _dpapi_encrypt("unter dem Schlüssel dort");

  keyring.lock(other);
  // Declined, the locked key must not look missing: a new key would orphan every blob made under it.
  EXPECT_EQ(error_message_of([] { _dpapi_encrypt("neu"); }), kEncryptFailed);
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(blob); }), kDecryptFailed);

  keyring.unlock(other, "zweit");
  EXPECT_EQ(key_entries().size(), 1u);
  EXPECT_EQ(_dpapi_decrypt(blob), "unter dem Schlüssel dort");
  keyring.remove(other);
  EXPECT_TRUE(key_entries().empty());
}

TEST(KeyringConnection, CarriesOnAfterTheKeyringRestarts) {
  CORVALA_ONLY_WITH_KEYRING("gnome-keyring");
  set_password("Velmora", "neustart@example.com", "vorher");
  ASSERT_EQ(get_password("Velmora", "neustart@example.com"), std::optional<std::string>("vorher"));
  const std::string before = keyring_owner();
  ASSERT_FALSE(before.empty());

  // A new daemon on the same files takes the name over; the kept connection's session dies with the old one.
  // Started as the session started the first, so the session watches it in the first one's place.
  const char* restart = std::getenv("CORVALA_KEYRING_RESTART");
  ASSERT_NE(restart, nullptr) << "run through scripts/with-test-session";
  ASSERT_EQ(std::system(restart), 0);
  ASSERT_NE(keyring_owner(), before);

  EXPECT_EQ(get_password("Velmora", "neustart@example.com"), std::optional<std::string>("vorher"));
  const std::string blob = _dpapi_encrypt("danach");
  EXPECT_EQ(_dpapi_decrypt(blob), "danach");
  delete_password("Velmora", "neustart@example.com");
}

// Stops the keyring daemon for the object's life: the bus still takes calls for it, but none is
// answered, as when a daemon hangs.
class Silenced {
 public:
  explicit Silenced(unsigned pid) : pid_(static_cast<pid_t>(pid)) { stopped_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }
  ~Silenced() {
    if (stopped_) kill(pid_, SIGCONT);
  }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

TEST(SilentKeyring, ASealGivesUpInTimeRemovesThePlainFilesAndKeepsTheEarlierCopies) {
  CORVALA_ONLY_WITH_KEYRING("gnome-keyring");
  const std::string apple_id = "stumm@example.com";
  const auto plain = _session_file_paths(apple_id);
  const std::filesystem::path copies[] = {plain[0].string() + ".enc", plain[1].string() + ".enc"};
  write_bytes(plain[0], "Keks 1\n");
  write_bytes(plain[1], "Sitzung 1\n");
  _encrypt_session_files(apple_id);
  const std::string earlier[] = {read_bytes(copies[0]), read_bytes(copies[1])};
  ASSERT_FALSE(earlier[0].empty());
  write_bytes(plain[0], "Keks 2\n");
  write_bytes(plain[1], "Sitzung 2\n");

  std::string message, cause;
  std::chrono::steady_clock::duration took{};
  {
    const Silenced silenced(keyring_owner_pid());
    ASSERT_TRUE(silenced.stopped());
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    message = error_message_of([&] { _encrypt_session_files(apple_id); });
    took = std::chrono::steady_clock::now() - start;
    cause = ::testing::internal::GetCapturedStderr();
  }

  EXPECT_EQ(message, kEncryptFailed);
  // 30 s for the seal as a whole, and room for a busy machine; without the bound it waited 25 s per call.
  EXPECT_LT(took, std::chrono::seconds(40)) << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  EXPECT_NE(cause.find("keyring: no answer in time"), std::string::npos) << cause;
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(std::filesystem::exists(plain[i])) << plain[i];
    EXPECT_EQ(read_bytes(copies[i]), earlier[i]) << copies[i];
  }
  _decrypt_session_files(apple_id);
  EXPECT_EQ(read_bytes(plain[1]), "Sitzung 1\n");
  std::filesystem::remove(plain[0]);
  std::filesystem::remove(plain[1]);
  std::filesystem::remove(copies[0]);
  std::filesystem::remove(copies[1]);
}

}  // namespace
}  // namespace corvala
