#include "storage/credential_store.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "storage/settings_store.h"

namespace corvala {
namespace {

// Dummy secrets only; real ones would never be printed.
TEST(CredentialStore, KeepsThePasswordExactlyAndReplacesIt) {
  const std::string user = "ringer@example.com";
  for (const std::string secret : {"  geheim mit Leerzeichen  ", "Pässwörd 🔑", ""}) {
    SCOPED_TRACE(secret);
    set_password(KEYRING_SERVICE, user, secret);
    EXPECT_EQ(get_password(KEYRING_SERVICE, user), std::optional<std::string>(secret));
  }
}

TEST(CredentialStore, MissingEntryIsNone) {
  // A store that cannot answer would also say "nothing found": prove it answers first.
  set_password(KEYRING_SERVICE, "vorhanden@example.com", "eins");
  set_password(KEYRING_SERVICE, "nachbar@example.com", "zwei");
  ASSERT_EQ(get_password(KEYRING_SERVICE, "vorhanden@example.com"), std::optional<std::string>("eins"));

  EXPECT_EQ(get_password(KEYRING_SERVICE, "niemand@example.com"), std::nullopt);
  EXPECT_EQ(get_password("Anderer Dienst", "vorhanden@example.com"), std::nullopt);
  EXPECT_EQ(get_password(KEYRING_SERVICE, "nachbar@example.com"), std::optional<std::string>("zwei"));
}

}  // namespace
}  // namespace corvala
