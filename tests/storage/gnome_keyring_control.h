#pragma once
// Linux only, GNOME Keyring only: makes, locks, unlocks and removes collections through its private
// interface, without a prompt.
#include <string>

#include "keyring_test_support.h"

namespace corvala::test {

// Makes, locks, unlocks and removes collections without a prompt, through gnome-keyring's own
// interface for that, so a test can hold a collection locked while the program's calls meet it.
// Those calls then get a real prompt, which gnome-keyring's prompter, without a display, declines.
class KeyringControl {
 public:
  KeyringControl() {
    GError* error = nullptr;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
  }
  ~KeyringControl() { g_object_unref(service_); }
  KeyringControl(const KeyringControl&) = delete;
  KeyringControl& operator=(const KeyringControl&) = delete;

  // A new collection, unlocked.
  std::string create(const char* label, const char* password) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label", g_variant_new_string(label));
    GVariant* reply = call("/org/freedesktop/secrets", "CreateWithMasterPassword",
                           g_variant_new("(a{sv}@(oayays))", &properties, master(password)), "(o)");
    const char* path = nullptr;
    if (reply) g_variant_get(reply, "(&o)", &path);
    std::string result = path ? path : "";
    if (reply) g_variant_unref(reply);
    return result;
  }
  void lock(const std::string& collection) {
    const gchar* paths[] = {collection.c_str(), nullptr};
    gchar** locked = nullptr;
    GError* error = nullptr;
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
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), "org.freedesktop.secrets", collection.c_str(),
        "org.freedesktop.Secret.Collection", "Delete", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (reply) g_variant_unref(reply);
  }

 private:
  GVariant* master(const char* password) {
    SecretValue* value = secret_value_new(password, -1, "text/plain");
    GVariant* encoded = secret_service_encode_dbus_secret(service_, value);
    secret_value_unref(value);
    return encoded;
  }
  GVariant* call(const char* path, const char* method, GVariant* arguments, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service_)), "org.freedesktop.secrets", path,
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", method, arguments, G_VARIANT_TYPE(reply_type),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_EQ(error, nullptr) << method << ": " << (error ? error->message : "");
    if (error) g_error_free(error);
    return reply;
  }

  SecretService* service_ = nullptr;
};

}  // namespace corvala::test
