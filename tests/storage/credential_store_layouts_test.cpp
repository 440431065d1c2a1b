// Linux only: entries of other password tools in the Secret Service, found, replaced and read back.
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "keyring_test_support.h"
#include "storage/credential_store.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using namespace test;

// Layouts earlier password tools leave in the Secret Service for the same service and user.
TEST(CredentialStoreLayouts, FindsAndReplacesEntriesOfEarlierTools) {
  // Each row holds the schema that one earlier tool files its entry under. Both carry an
  // application attribute that the program's own entries lack, so a look-up by service and
  // username has to match entries that hold more than it asks for.
  const struct {
    const char* name;
    SecretSchema schema;
  } layouts[] = {
      {"generic schema with application",
       schema_of("org.freedesktop.Secret.Generic", SECRET_SCHEMA_NONE, {"application", "service", "username"})},
      {"no schema name", schema_of("unused", SECRET_SCHEMA_DONT_MATCH_NAME, {"application", "service", "username"})},
  };
  // Gives each layout a user of its own, frueher0 and then frueher1, so an entry left by one pass
  // cannot be counted in the next.
  int n = 0;
  for (const auto& [name, schema] : layouts) {
    SCOPED_TRACE(name);
    const std::string user = "frueher" + std::to_string(n++) + "@example.com";
    GError* error = nullptr;
    const SecretSchema* layout = &schema;  // a lambda of clang 14 cannot capture a structured binding
    ASSERT_TRUE(with_libsecret([&] {
      // GLib wants the error pointer null on entry, so an error from an earlier run of this lambda
      // is cleared before the call is made again.
      if (error) g_clear_error(&error);
      // The attributes follow as name and value pairs, and the closing nullptr ends the list;
      // without it libsecret would read on past the arguments.
      return secret_password_store_sync(layout, SECRET_COLLECTION_DEFAULT, "earlier tool", "alt", nullptr, &error,
                                        "application", "Python keyring library", "service", "Velmora", "username",
                                        user.c_str(), nullptr) != FALSE;
    }));
    EXPECT_EQ(get_password("Velmora", user), std::optional<std::string>("alt"));

    set_password("Velmora", user, "neu");
    EXPECT_EQ(get_password("Velmora", user), std::optional<std::string>("neu"));
    // Searches by the two shared attributes alone, so an old entry with its application attribute
    // would be counted beside a newly made one. The size is asserted because entries[0] is read
    // next.
    const auto entries = items_with({{"service", "Velmora"}, {"username", user}});
    ASSERT_EQ(entries.size(), 1u) << "a second entry would shadow or be shadowed";
    EXPECT_EQ(entries[0].secret, "neu");

    delete_password("Velmora", user);
    EXPECT_TRUE(items_with({{"service", "Velmora"}, {"username", user}}).empty());
  }
}

TEST(CredentialStoreLayouts, NewEntryUsesTheGenericSchema) {
  set_password("Velmora", "neu@example.com", "x");
  const auto entries = items_with({{"service", "Velmora"}, {"username", "neu@example.com"}});
  ASSERT_EQ(entries.size(), 1u);
  // Compares the whole map, so an additional attribute fails the test just as a missing or
  // different one does.
  EXPECT_EQ(entries[0].attributes, (std::map<std::string, std::string>{{"xdg:schema", "org.freedesktop.Secret.Generic"},
                                                                        {"service", "Velmora"},
                                                                        {"username", "neu@example.com"}}));
  delete_password("Velmora", "neu@example.com");
}

}  // namespace
}  // namespace corvala
