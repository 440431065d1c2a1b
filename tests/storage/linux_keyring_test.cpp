// Linux only: what the Secret Service holds, blob layout, and file modes.
#include <sys/stat.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
// The D-Bus level calls below (session path, encoded secrets) are libsecret's unstable part.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include "storage/credential_store.h"
#include "storage/data_protection.h"
#include "storage/session_vault.h"
#include "storage/settings_store.h"
#include "storage/user_paths.h"
#include "storage_test_support.h"

namespace corvala {
namespace {

using test::error_message_of;
using test::read_bytes;
using test::write_bytes;

// Compared word for word with the text of the thrown error. Decryption gives this same message for
// a missing key, a locked key and a damaged blob.
constexpr const char* kDecryptFailed = "DPAPI-Entschlüsselung fehlgeschlagen.";
constexpr const char* kEncryptFailed = "DPAPI-Verschlüsselung fehlgeschlagen.";
constexpr const char* kNotStored = "Das Passwort konnte nicht im Schlüsselbund des Systems gespeichert werden.";
constexpr const char* kNotDeleted = "Das Passwort konnte nicht aus dem Schlüsselbund des Systems gelöscht werden.";
// D-Bus path of the collection that LockedKeyring locks and opens again.
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// The schema keeps the pointers it is given, so name and attributes must outlive it; the callers
// pass literals.
SecretSchema schema_of(const char* name, SecretSchemaFlags flags, std::vector<const char*> attributes) {
  // Zeroed, so the slot after the last attribute has a null name, which is where libsecret stops
  // reading the list.
  SecretSchema schema{};
  schema.name = name;
  schema.flags = flags;
  for (size_t i = 0; i < attributes.size(); ++i) schema.attributes[i] = {attributes[i], SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

// Looked up without a schema name, so entries of any schema with these attributes are seen.
const SecretSchema kAnySchema = schema_of("any", SECRET_SCHEMA_DONT_MATCH_NAME, {"service", "kind", "username"});

// Plain copies, so a test can look at an entry after the libsecret objects are released.
struct ItemInfo {
  std::map<std::string, std::string> attributes;
  std::string secret;
};

// Returns every entry whose attributes include the wanted ones, with its secret. An entry may
// carry more attributes than were asked for. A failed search is reported as a test failure and
// gives an empty list.
std::vector<ItemInfo> items_with(std::map<std::string, std::string> wanted) {
  // Made without destroy functions: the table only borrows the strings of wanted, which live until
  // this function returns.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [name, value] : wanted) g_hash_table_insert(attributes, (gpointer)name.c_str(), (gpointer)value.c_str());
  GError* error = nullptr;
  // SECRET_SEARCH_ALL matters for the tests that count entries: without it the search stops at one
  // match and a duplicate would go unnoticed.
  GList* found = secret_service_search_sync(
      nullptr, &kAnySchema, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  // EXPECT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error) g_error_free(error);
  std::vector<ItemInfo> items;
  for (GList* node = found; node; node = node->next) {
    ItemInfo info;
    GHashTable* item_attributes = secret_item_get_attributes(SECRET_ITEM(node->data));
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, item_attributes);
    while (g_hash_table_iter_next(&it, &key, &value)) info.attributes[(const char*)key] = (const char*)value;
    g_hash_table_unref(item_attributes);
    // Null when the secret was not loaded, as for an item that stayed locked; info.secret is then
    // empty.
    if (SecretValue* secret = secret_item_get_secret(SECRET_ITEM(node->data))) {
      gsize size = 0;
      const gchar* data = secret_value_get(secret, &size);
      // Taken with its length, because the data protection key is binary and may contain zero
      // bytes.
      info.secret.assign(data, size);
      secret_value_unref(secret);
    }
    items.push_back(info);
  }
  // Releases the list and the reference it holds on each item.
  g_list_free_full(found, g_object_unref);
  return items;
}

// Finds the key in any collection and under any schema name, so a second key made anywhere would
// be counted.
std::vector<ItemInfo> key_entries() { return items_with({{"service", "Velmora"}, {"kind", "data-protection-key"}}); }

void delete_key_entries() {
  // Deleting the key of a real keyring would make the user's protected files unreadable.
  ASSERT_NE(std::getenv("CORVALA_TEST_SESSION"), nullptr) << "run through scripts/with-test-session";
  GError* error = nullptr;
  secret_password_clear_sync(&kAnySchema, nullptr, &error, "service", "Velmora", "kind", "data-protection-key", nullptr);
  // Clearing when nothing matches is no error but returns false, so the error is checked and not
  // the result. The search that follows shows whether anything is left.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_TRUE(key_entries().empty());
}

TEST(DataProtectionKey, IsOneSeparateEntryMadeOnlyByEncryption) {
  // Sealed under the key that is deleted next, so that no later key can open it.
  const std::string old_blob = _dpapi_encrypt("unter dem alten Schlüssel");
  delete_key_entries();

  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(old_blob); }), kDecryptFailed);
  // Had the failed decryption made a key, the old blob would still be unreadable, and the keyring
  // would hold a key nobody asked for.
  EXPECT_TRUE(key_entries().empty()) << "a decryption created a key";

  const std::string blob = _dpapi_encrypt("neu");
  _dpapi_encrypt("noch einer");
  const auto keys = key_entries();
  // Two encryptions, one entry: the second one used the key the first had stored.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].secret.size(), 32u);
  EXPECT_EQ(keys[0].attributes.count("username"), 0u) << "a password look-up could find the key";
  EXPECT_EQ(_dpapi_decrypt(blob), "neu");
  // A blob under another key (another user's keyring) does not open.
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(old_blob); }), kDecryptFailed);
}

TEST(DataProtectionKey, ThreadsEncryptingFirstTogetherShareOneKey) {
  // Without a key, each thread's encryption finds that one has to be made.
  delete_key_entries();
  constexpr int kThreads = 8;
  // Holds all eight threads until the last has arrived, so that their first encryptions overlap.
  std::barrier start(kThreads);
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // The vector has its full size before the threads start and each writes its own element, so
      // no lock is needed.
      blobs[i] = _dpapi_encrypt("Thread " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(key_entries().size(), 1u);
  // One entry alone would not be enough: a thread might have sealed with a key that another then
  // replaced. Its blob would fail to open here.
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(_dpapi_decrypt(blobs[i]), "Thread " + std::to_string(i));
}

// Makes, locks, unlocks and removes collections without a prompt, through gnome-keyring's own
// interface for that, so a test can hold a collection locked while the program's calls meet it.
// Those calls then get a real prompt, which gnome-keyring's prompter, without a display, declines.
class KeyringControl {
 public:
  KeyringControl() {
    GError* error = nullptr;
    // The session is needed because master() encodes passwords for it. The reference obtained here
    // is given back in the destructor.
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
  }
  ~KeyringControl() { g_object_unref(service_); }
  KeyringControl(const KeyringControl&) = delete;
  KeyringControl& operator=(const KeyringControl&) = delete;

  // A new collection, unlocked.
  std::string create(const char* label, const char* password) {
    // The builder is filled here and used up by g_variant_new below, which needs no separate
    // clean-up for it.
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label));
    GVariant* reply = call("/org/freedesktop/secrets", "CreateWithMasterPassword",
                           g_variant_new("(a{sv}@(oayays))", &properties, master(password)), "(o)");
    const char* path = nullptr;
    // "&o" only points into the reply, so the path is copied to result before the reply is
    // released.
    if (reply) g_variant_get(reply, "(&o)", &path);
    std::string result = path ? path : "";
    if (reply) g_variant_unref(reply);
    // Empty when the call failed, so a test must check it before using it as a path.
    return result;
  }
  void lock(const std::string& collection) {
    const gchar* paths[] = {collection.c_str(), nullptr};
    gchar** locked = nullptr;
    GError* error = nullptr;
    // Returns how many objects were locked. Anything but 1 means the collection is still open, and
    // the test's later refusals would have no basis.
    EXPECT_EQ(secret_service_lock_dbus_paths_sync(service_, paths, nullptr, &locked, &error), 1)
        << collection << ": " << (error ? error->message : "");
    g_strfreev(locked);
    if (error) g_error_free(error);
  }
  void unlock(const std::string& collection, const char* password) {
    GVariant* reply = call("/org/freedesktop/secrets", "UnlockWithMasterPassword",
                           g_variant_new("(o@(oayays))", collection.c_str(), master(password)), "()");
    if (reply) g_variant_unref(reply);
  }
  void remove(const std::string& collection) {
    GError* error = nullptr;
    // Delete belongs to the Secret Service's public interface and is called on the collection's
    // own path, not on the service's as the calls above are.
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), "org.freedesktop.secrets", collection.c_str(),
        "org.freedesktop.Secret.Collection", "Delete", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (reply) g_variant_unref(reply);
  }

 private:
  // Packs a password as the (oayays) structure the private methods take. It is encoded for the
  // session of service_, so it is of use only together with that session.
  GVariant* master(const char* password) {
    // A length of -1 means the password ends at its zero byte.
    SecretValue* value = secret_value_new(password, -1, "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(service_, value);
    secret_value_unref(value);
    return encoded;
  }
  GVariant* call(const char* path, const char* method, GVariant* arguments, const char* reply_type) {
    GError* error = nullptr;
    // Goes over the connection of service_ because the session that encoded the password belongs
    // to that bus client; a different connection would not own it.
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), "org.freedesktop.secrets", path,
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", method, arguments, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    // A failure is reported with the method's name and gives null, which create and unlock test
    // for before they release the reply. On success the caller owns the reply.
    EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return reply;
  }

  SecretService* service_ = nullptr;
};

// The unlock word scripts/with-test-session gives the login keyring.
constexpr const char* kLoginWord = "test";

TEST(LockedKeyring, EntriesReadAsMissingAndRefuseEveryChange) {
  // Both the password and the blob are made while the keyring is open, so that only the lock can
  // explain the results below.
  set_password("Velmora", "gesperrt@example.com", "alt");
  const std::string blob = _dpapi_encrypt("offen");
  KeyringControl keyring;
  keyring.lock(kLogin);

  // Reading treats a locked entry like a missing one, while each change and each use of the key
  // throws. These are EXPECTs, so that a failed check still reaches the unlock below, which later
  // tests in this process depend on.
  EXPECT_EQ(get_password("Velmora", "gesperrt@example.com"), std::nullopt);
  EXPECT_EQ(error_message_of([] { set_password("Velmora", "gesperrt@example.com", "neu"); }), kNotStored);
  // The line before replaces an existing entry; this one would add a new entry to the locked
  // collection.
  EXPECT_EQ(error_message_of([] { set_password("Velmora", "neu-gesperrt@example.com", "neu"); }), kNotStored);
  EXPECT_EQ(error_message_of([] { delete_password("Velmora", "gesperrt@example.com"); }), kNotDeleted);
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(blob); }), kDecryptFailed);
  EXPECT_EQ(error_message_of([] { _dpapi_encrypt("neu"); }), kEncryptFailed);

  keyring.unlock(kLogin, kLoginWord);
  // The refused change and the refused deletion left the old value, and the refused new entry was
  // not stored later.
  EXPECT_EQ(get_password("Velmora", "gesperrt@example.com"), std::optional<std::string>("alt"));
  EXPECT_EQ(get_password("Velmora", "neu-gesperrt@example.com"), std::nullopt);
  EXPECT_EQ(_dpapi_decrypt(blob), "offen");
  delete_password("Velmora", "gesperrt@example.com");
}

TEST(LockedKeyring, AKeyThatStaysLockedIsNotReplaced) {
  // With no key elsewhere, the one stored below is the only one the program can find.
  delete_key_entries();
  KeyringControl keyring;
  const std::string other = keyring.create("Zweiter Schlüsselbund", "zweit");
  ASSERT_FALSE(other.empty());
  // The key, as an earlier version or another machine's sync left it, in a collection of its own.
  const SecretSchema key_schema = schema_of("org.corvala.DataProtectionKey", SECRET_SCHEMA_NONE, {"service", "kind"});
  // Printable filler with the 32 bytes of the program's own key.
  SecretValue* value = secret_value_new(std::string(32, 'k').c_str(), 32, "application/octet-stream");
  GError* error = nullptr;
  EXPECT_TRUE(secret_password_store_binary_sync(&key_schema, other.c_str(), "Schlüssel", value, nullptr, &error,
                                                "service", "Velmora", "kind", "data-protection-key", nullptr));
  secret_value_unref(value);
  ASSERT_EQ(error, nullptr) << error->message;
  // Has to find the key in the second collection. If it made its own in the login collection
  // instead, the blob would still open below while the other is locked.
  const std::string blob = _dpapi_encrypt("unter dem Schlüssel dort");

  keyring.lock(other);
  // Declined, the locked key must not look missing: a new key would orphan every blob made under it.
  EXPECT_EQ(error_message_of([] { _dpapi_encrypt("neu"); }), kEncryptFailed);
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(blob); }), kDecryptFailed);

  keyring.unlock(other, "zweit");
  // Still one entry: the refused encryption did not store a second key.
  EXPECT_EQ(key_entries().size(), 1u);
  EXPECT_EQ(_dpapi_decrypt(blob), "unter dem Schlüssel dort");
  // Takes the key away with its collection, so the next encryption starts with a new one.
  keyring.remove(other);
  EXPECT_TRUE(key_entries().empty());
}

// The unique bus name that owns the Secret Service's name now, or "" for none.
std::string keyring_owner() {
  // Gives the process's shared connection with a reference of its own, which is released at the
  // end.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return "";
  // No error is asked for: between two daemons nobody owns the name, and the empty answer is what
  // the waiting loop expects.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  std::string owner;
  if (reply) {
    const char* name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    // Copied before the reply goes, because "&s" only points into it.
    owner = name;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owner;
}

TEST(KeyringConnection, CarriesOnAfterTheKeyringRestarts) {
  set_password("Velmora", "neustart@example.com", "vorher");
  // Makes sure the program's connection was in use before the daemon is replaced.
  ASSERT_EQ(get_password("Velmora", "neustart@example.com"), std::optional<std::string>("vorher"));
  const std::string before = keyring_owner();
  ASSERT_FALSE(before.empty());

  // A new daemon on the same files takes the name over; the kept connection's session dies with the old one.
  ASSERT_EQ(std::system("printf %s test | env -u DISPLAY gnome-keyring-daemon --replace --unlock "
                        "--components=secrets >/dev/null 2>&1"),
            0);
  // Waits up to 200 times 50 ms, ten seconds in all. An empty owner means the old daemon has gone
  // and the new one is not there yet; the old name means it has not given way. Every bus
  // connection has its own unique name, so a changed one shows the new daemon.
  for (int i = 0; i < 200 && (keyring_owner().empty() || keyring_owner() == before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(keyring_owner(), before);

  // Read through the new daemon, from the files both share. The program has to notice that its
  // session is gone and open another without an error reaching the caller.
  EXPECT_EQ(get_password("Velmora", "neustart@example.com"), std::optional<std::string>("vorher"));
  const std::string blob = _dpapi_encrypt("danach");
  // The data protection key takes the same way as passwords, so it is tried after the restart too.
  EXPECT_EQ(_dpapi_decrypt(blob), "danach");
  delete_password("Velmora", "neustart@example.com");
}

TEST(DataProtectionBlob, HasItsLayoutAndEveryRegionIsChecked) {
  const std::string text = "Grüße";
  const std::string blob = _dpapi_encrypt(text);
  // The text has 7 bytes, as ü and ß take two each in UTF-8, so the blob has 5 + 12 + 7 + 16 = 40.
  // The ciphertext is as long as the text.
  ASSERT_EQ(blob.size(), 5 + 12 + text.size() + 16);
  EXPECT_EQ(blob.substr(0, 5), std::string("CVDP\x01", 5));

  // The first and last byte of the longer regions. With 7 bytes of text the header is at 0 to 4,
  // the nonce at 5 to 16, the ciphertext at 17 to 23 and the tag at 24 to 39.
  const struct {
    const char* region;
    size_t at;
  } flips[] = {{"magic", 0}, {"version", 4}, {"nonce", 5}, {"nonce end", 16}, {"ciphertext", 17},
               {"ciphertext end", 17 + text.size() - 1}, {"tag", blob.size() - 16}, {"tag end", blob.size() - 1}};
  for (const auto& [region, at] : flips) {
    SCOPED_TRACE(region);
    std::string flipped = blob;
    // Flipping one bit always changes the byte, whatever random value the nonce or the tag has
    // there.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x80);
    EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(flipped); }), kDecryptFailed);
  }
  // Data after the end is refused as well, not ignored.
  EXPECT_EQ(error_message_of([&] { _dpapi_decrypt(blob + "x"); }), kDecryptFailed);
}

// Layouts earlier password tools leave in the Secret Service for the same service and user.
TEST(CredentialStoreLayouts, FindsAndReplacesEntriesOfEarlierTools) {
  const struct {
    const char* name;
    SecretSchema schema;
  } layouts[] = {
      {"generic schema with application",
       schema_of("org.freedesktop.Secret.Generic", SECRET_SCHEMA_NONE, {"application", "service", "username"})},
      {"no schema name", schema_of("unused", SECRET_SCHEMA_DONT_MATCH_NAME, {"application", "service", "username"})},
  };
  int n = 0;
  for (const auto& [name, schema] : layouts) {
    SCOPED_TRACE(name);
    // A user for each layout, frueher0 and frueher1, so that entries of one pass cannot be found
    // in the next.
    const std::string user = "frueher" + std::to_string(n++) + "@example.com";
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "earlier tool", "alt", nullptr, &error,
                                           "application", "Python keyring library", "service", "Velmora", "username",
                                           user.c_str(), nullptr));
    // The entry carries an extra "application" attribute, which must not keep the look-up by
    // service and user from finding it.
    EXPECT_EQ(get_password("Velmora", user), std::optional<std::string>("alt"));

    set_password("Velmora", user, "neu");
    EXPECT_EQ(get_password("Velmora", user), std::optional<std::string>("neu"));
    // Searches without schema or application, so it would see the old entry next to a new one.
    const auto entries = items_with({{"service", "Velmora"}, {"username", user}});
    ASSERT_EQ(entries.size(), 1u) << "a second entry would shadow or be shadowed";
    EXPECT_EQ(entries[0].secret, "neu");

    delete_password("Velmora", user);
    // Deletion must work on the replaced entry too, or the password would remain in the keyring.
    EXPECT_TRUE(items_with({{"service", "Velmora"}, {"username", user}}).empty());
  }
}

TEST(CredentialStoreLayouts, NewEntryUsesTheGenericSchema) {
  set_password("Velmora", "neu@example.com", "x");
  const auto entries = items_with({{"service", "Velmora"}, {"username", "neu@example.com"}});
  ASSERT_EQ(entries.size(), 1u);
  // Compares the complete map, so an additional attribute fails as well as a missing one.
  // libsecret records the schema's name under xdg:schema.
  EXPECT_EQ(entries[0].attributes, (std::map<std::string, std::string>{{"xdg:schema", "org.freedesktop.Secret.Generic"},
                                                                        {"service", "Velmora"},
                                                                        {"username", "neu@example.com"}}));
  delete_password("Velmora", "neu@example.com");
}

// Keeps permissions, setuid, setgid and sticky and drops the file type. A failed stat is reported
// and gives 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class FileModes : public test::FreshAppData {};

TEST_F(FileModes, FoldersArePrivateAndFilesOwnerOnly) {
  // The umask holds for the whole process, so the old one is put back as soon as the files exist.
  const mode_t old_umask = ::umask(0);  // modes must not depend on a lax umask
  save_config(Config{{"apple_id", "a@b.de"}});
  const auto [cookies, session] = _session_file_paths("a@b.de");
  _decrypt_session_files("a@b.de");
  write_bytes(cookies, "c\n");
  _encrypt_session_files("a@b.de");
  // Writes the plain cookie file anew after the seal removed it; its mode is therefore the
  // program's and not that of write_bytes.
  _decrypt_session_files("a@b.de");
  ::umask(old_umask);

  EXPECT_EQ(mode_of(CONFIG_PATH.parent_path()), 0700u);
  EXPECT_EQ(mode_of(CONFIG_PATH), 0600u);
  EXPECT_EQ(mode_of(SESSION_DIR), 0700u);
  EXPECT_EQ(mode_of(cookies.string() + ".enc"), 0600u);
  EXPECT_EQ(mode_of(cookies), 0600u);
}

// Remembers the named variables and restores them on leaving the scope, so that changes to HOME do
// not reach later tests.
class Environment {
 public:
  explicit Environment(std::vector<const char*> names) {
    for (const char* name : names) {
      const char* value = std::getenv(name);
      // The value is copied because later changes to the environment may invalidate the pointer.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
  }
  ~Environment() {
    // A variable that was not set before is removed again and not left empty.
    for (const auto& [name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
  }
  static void set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(UserDataBase, FallsBackToTheDesktopDataFolder) {
  const struct {
    const char* appdata;
    const char* xdg_data_home;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/appdata", "/xdg", "/home/u", "/appdata"},
      {nullptr, "/xdg", "/home/u", "/xdg"},
      {"", "/xdg", "/home/u", "/xdg"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, "", "/home/u", "/home/u/.local/share"},
      {nullptr, "relativ/xdg", "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, nullptr, "."},
  };
  // Must list every variable the loop sets; one left out would keep the last row's value.
  const Environment restore({"APPDATA", "XDG_DATA_HOME", "HOME"});
  for (const auto& [appdata, xdg, home, expected] : cases) {
    SCOPED_TRACE(std::string(appdata ? appdata : "-") + " " + (xdg ? xdg : "-") + " " + (home ? home : "-"));
    Environment::set("APPDATA", appdata);
    Environment::set("XDG_DATA_HOME", xdg);
    Environment::set("HOME", home);
    EXPECT_EQ(user_data_base(), std::filesystem::path(expected));
    // The program's folder hangs below whichever base was chosen, for the last row ./Velmora.
    EXPECT_EQ(app_data_dir(), std::filesystem::path(expected) / "Velmora");
  }
}

}  // namespace
}  // namespace corvala
