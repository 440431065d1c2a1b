// Linux only: runs with a session bus address that leads nowhere, as when no keyring is running.
#include <string>

#include <gtest/gtest.h>

#include "storage/credential_store.h"
#include "storage/data_protection.h"
#include "storage/settings_store.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using test::error_message_of;
using test::read_bytes;
using test::write_bytes;

constexpr const char* kUnreachable = "Der Schlüsselbund des Systems ist nicht erreichbar.";
constexpr const char* kEncryptFailed = "DPAPI-Verschlüsselung fehlgeschlagen.";
constexpr const char* kDecryptFailed = "DPAPI-Entschlüsselung fehlgeschlagen.";

class WithoutKeyring : public test::FreshAppData {};

TEST_F(WithoutKeyring, PasswordCallsFailWithAClearMessage) {
  EXPECT_EQ(error_message_of([] { get_password(KEYRING_SERVICE, "a@b.de"); }), kUnreachable);
  EXPECT_EQ(error_message_of([] { set_password(KEYRING_SERVICE, "a@b.de", "x"); }), kUnreachable);
  EXPECT_EQ(error_message_of([] { delete_password(KEYRING_SERVICE, "a@b.de"); }), kUnreachable);
}

TEST_F(WithoutKeyring, ProtectionFailsAndTheConfigurationStaysAsItWas) {
  EXPECT_EQ(error_message_of([] { _dpapi_encrypt("text"); }), kEncryptFailed);
  EXPECT_EQ(error_message_of([] { _dpapi_decrypt(std::string("CVDP\x01", 5) + std::string(40, 'x')); }),
            kDecryptFailed);

  const std::string earlier = std::string("CVDP\x01", 5) + std::string(60, 'y');
  write_bytes(CONFIG_PATH, earlier);
  // Not taken for a damaged file: read as empty, it would be replaced by the next save.
  EXPECT_EQ(error_message_of([] { load_config(); }), kUnreachable);
  EXPECT_EQ(error_message_of([] { save_config(Config{{"apple_id", "a@b.de"}}); }), kEncryptFailed);
  EXPECT_EQ(read_bytes(CONFIG_PATH), earlier);
}

}  // namespace
}  // namespace corvala
