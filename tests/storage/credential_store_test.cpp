/*
 * Stores, reads and deletes passwords through the three calls of the credential store and checks
 * what a later read returns. An entry is addressed by service and user together, and a missing one
 * reads as nullopt, which differs from a stored empty password. The entries outlive a single call,
 * so the tests use their own user names and delete what they stored at the end.
 */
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
  // Spaces at both ends would show trimming, the umlaut and emoji a wrong encoding, and the empty
  // string a store that takes empty for missing. From the second pass on, each value also
  // overwrites the one before it, as the user stays the same.
  for (const std::string secret : {"  geheim mit Leerzeichen  ", "Pässwörd 🔑", ""}) {
    SCOPED_TRACE(secret);
    set_password(KEYRING_SERVICE, user, secret);
    EXPECT_EQ(get_password(KEYRING_SERVICE, user), std::optional<std::string>(secret));
  }
  delete_password(KEYRING_SERVICE, user);
}

TEST(CredentialStore, MissingEntryIsNone) {
  // A store that cannot answer would also say "nothing found": prove it answers first.
  set_password(KEYRING_SERVICE, "vorhanden@example.com", "eins");
  set_password(KEYRING_SERVICE, "nachbar@example.com", "zwei");
  ASSERT_EQ(get_password(KEYRING_SERVICE, "vorhanden@example.com"), std::optional<std::string>("eins"));

  EXPECT_EQ(get_password(KEYRING_SERVICE, "niemand@example.com"), std::nullopt);
  // The user exists, but under another service, so a look-up that went by the user name alone
  // would wrongly find "eins".
  EXPECT_EQ(get_password("Anderer Dienst", "vorhanden@example.com"), std::nullopt);
  EXPECT_EQ(get_password(KEYRING_SERVICE, "nachbar@example.com"), std::optional<std::string>("zwei"));
  delete_password(KEYRING_SERVICE, "vorhanden@example.com");
  delete_password(KEYRING_SERVICE, "nachbar@example.com");
}

TEST(CredentialStore, DeleteRemovesThatEntryAlone) {
  set_password(KEYRING_SERVICE, "weg@example.com", "eins");
  set_password(KEYRING_SERVICE, "bleibt@example.com", "zwei");
  // Shares only the user with the entry deleted below, while "bleibt" shares only the service; a
  // delete that matched on one of the two would take a neighbour with it.
  set_password("Anderer Dienst", "weg@example.com", "drei");

  delete_password(KEYRING_SERVICE, "weg@example.com");
  EXPECT_EQ(get_password(KEYRING_SERVICE, "weg@example.com"), std::nullopt);
  EXPECT_EQ(get_password(KEYRING_SERVICE, "bleibt@example.com"), std::optional<std::string>("zwei"));
  EXPECT_EQ(get_password("Anderer Dienst", "weg@example.com"), std::optional<std::string>("drei"));
  EXPECT_NO_THROW(delete_password(KEYRING_SERVICE, "weg@example.com")) << "a missing entry is no failure";

  delete_password(KEYRING_SERVICE, "bleibt@example.com");
  delete_password("Anderer Dienst", "weg@example.com");
  EXPECT_EQ(get_password(KEYRING_SERVICE, "bleibt@example.com"), std::nullopt);
}

}  // namespace
}  // namespace corvala
