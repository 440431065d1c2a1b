#pragma once
// Linux only: what the keyring tests share. libsecret is the second, independent client that looks
// at what the program stored; CORVALA_TEST_KEYRING names the provider scripts/with-test-session
// started.
#include <cstdlib>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
// The D-Bus level calls the tests use (session path, encoded secrets) are libsecret's unstable part.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

namespace corvala::test {

inline constexpr const char* kDecryptFailed = "DPAPI-Entschlüsselung fehlgeschlagen.";
inline constexpr const char* kEncryptFailed = "DPAPI-Verschlüsselung fehlgeschlagen.";
inline constexpr const char* kNotStored = "Das Passwort konnte nicht im Schlüsselbund des Systems gespeichert werden.";
inline constexpr const char* kNotDeleted = "Das Passwort konnte nicht aus dem Schlüsselbund des Systems gelöscht werden.";

// "gnome-keyring", "keepassxc", "keepassxc-confirm" or "kwallet".
inline std::string keyring_provider() {
  const char* name = std::getenv("CORVALA_TEST_KEYRING");
  return name && *name ? name : "gnome-keyring";
}

// KWallet derives a wrong session key for about one key exchange in two hundred. The program works
// round that; libsecret, the tests' second client, does not, and keeps its one session for the
// process. So a libsecret call that failed is tried once more, on a new session.
template <class Call>
bool with_libsecret(Call&& call) {
  if (call()) return true;
  secret_service_disconnect();
  return call();
}

// The bus's answer to one of its own methods that takes the Secret Service's name, or null when the
// bus or the name gives none. The caller unrefs it.
inline GVariant* ask_bus_about_keyring(const char* method, const GVariantType* answer) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method,
                                                g_variant_new("(s)", "org.freedesktop.secrets"), answer,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

// The unique bus name that owns the Secret Service's name now, or "" for none.
inline std::string keyring_owner() {
  GVariant* reply = ask_bus_about_keyring("GetNameOwner", G_VARIANT_TYPE("(s)"));
  std::string owner;
  if (reply) {
    const char* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    owner = name;
    g_variant_unref(reply);
  }
  return owner;
}

// The process id of the Secret Service's owner on the session bus, or 0 when the name has none.
inline unsigned keyring_owner_pid() {
  GVariant* reply = ask_bus_about_keyring("GetConnectionUnixProcessID", G_VARIANT_TYPE("(u)"));
  guint32 pid = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return pid;
}

// For tests that use one provider's private interface or set-up.
#define CORVALA_ONLY_WITH_KEYRING(provider)                                                   \
  do {                                                                                        \
    if (::corvala::test::keyring_provider() != (provider)) GTEST_SKIP() << "needs " << (provider); \
  } while (false)

// KeePassXC shows every item as an entry of its database, with the entry's fields as attributes.
inline bool is_providers_own_attribute(const std::string& name) {
  static const std::vector<std::string> keepassxc = {"Title", "UserName", "URL", "Notes", "Path", "Uuid"};
  return keyring_provider().rfind("keepassxc", 0) == 0 &&
         std::find(keepassxc.begin(), keepassxc.end(), name) != keepassxc.end();
}

inline SecretSchema schema_of(const char* name, SecretSchemaFlags flags, std::vector<const char*> attributes) {
  SecretSchema schema{};
  schema.name = name;
  schema.flags = flags;
  for (size_t i = 0; i < attributes.size(); ++i) schema.attributes[i] = {attributes[i], SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Looked up without a schema name, so entries of any schema with these attributes are seen.
inline const SecretSchema kAnySchema = schema_of("any", SECRET_SCHEMA_DONT_MATCH_NAME, {"service", "kind", "username"});

struct ItemInfo {
  std::map<std::string, std::string> attributes;
  std::string secret;
};

inline std::vector<ItemInfo> items_with(std::map<std::string, std::string> wanted) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [name, value] : wanted) g_hash_table_insert(attributes, (gpointer)name.c_str(), (gpointer)value.c_str());
  GError* error = nullptr;
  GList* found = nullptr;
  with_libsecret([&] {
    if (error) g_clear_error(&error);
    found = secret_service_search_sync(
        nullptr, &kAnySchema, attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    return error == nullptr;
  });
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<ItemInfo> items;
  for (GList* node = found; node; node = node->next) {
    ItemInfo info;
    GHashTable* item_attributes = secret_item_get_attributes(SECRET_ITEM(node->data));
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, item_attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) {
      if (!is_providers_own_attribute((const char*)key)) info.attributes[(const char*)key] = (const char*)value;
    }
    g_hash_table_unref(item_attributes);
    if (SecretValue* secret = secret_item_get_secret(SECRET_ITEM(node->data))) {
      gsize size = 0;
      const gchar* data = secret_value_get(secret, &size);
      info.secret.assign(data, size);
      secret_value_unref(secret);
    }
    items.push_back(info);
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

inline std::vector<ItemInfo> key_entries() { return items_with({{"service", "Velmora"}, {"kind", "data-protection-key"}}); }

inline void delete_key_entries() {
  // Deleting the key of a real keyring would make the user's protected files unreadable.
  ASSERT_NE(std::getenv("CORVALA_TEST_SESSION"), nullptr) << "run through scripts/with-test-session";
  GError* error = nullptr;
  secret_password_clear_sync(&kAnySchema, nullptr, &error, "service", "Velmora", "kind", "data-protection-key", nullptr);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_TRUE(key_entries().empty());
}

}  // namespace corvala::test
