#include "storage/credential_store.h"

#include <string>

#include "storage/error.h"
#include "storage/secret.h"
#include "storage/secret_service_linux.h"

namespace corvala {
namespace {

// The generic schema other password tools use, without requiring its name on the item, so passwords
// that earlier tools stored under the same service and user name are found.
constexpr SecretSchema kPasswordSchema =
    string_schema("org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service", "username");

const char* const kUnreachable = "Der Schlüsselbund des Systems ist nicht erreichbar.";
const char* const kNotStored = "Das Passwort konnte nicht im Schlüsselbund des Systems gespeichert werden.";
const char* const kNotDeleted = "Das Passwort konnte nicht aus dem Schlüsselbund des Systems gelöscht werden.";

// Every item filed under service and user, whatever tool stored it; none when there is none.
ObjectListPtr matching_items(const std::string& service, const std::string& user) {
  HashTablePtr attributes(
      secret_attributes_build(&kPasswordSchema, "service", service.c_str(), "username", user.c_str(), nullptr));
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
  GError* raw_error = nullptr;
  ObjectListPtr items(
      secret_service_search_sync(nullptr, &kPasswordSchema, attributes.get(), flags, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (error) throw Error(kUnreachable);
  return items;
}

// Gives every item that matches the new secret, so no older duplicate shadows it on the next read.
bool replace_existing(GList* items, const std::string& secret) {
  for (GList* node = items; node; node = node->next) {
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw_error = nullptr;
    const gboolean replaced =
        secret_item_set_secret_sync(SECRET_ITEM(node->data), value.get(), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!replaced || error) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> get_password(std::string_view service, std::string_view user) {
  const std::string service_text(service), user_text(user);
  GError* raw_error = nullptr;
  SecretPasswordPtr password(secret_password_lookup_sync(&kPasswordSchema, nullptr, &raw_error, "service",
                                                         service_text.c_str(), "username", user_text.c_str(),
                                                         nullptr));
  ErrorPtr error(raw_error);
  if (error) throw Error(kUnreachable);
  if (!password) return std::nullopt;
  return std::string(password.get());
}

void set_password(std::string_view service, std::string_view user, std::string_view secret) {
  const std::string service_text(service), user_text(user);
  std::string secret_text(secret);
  WipeOnExit wipe_secret(secret_text);

  const ObjectListPtr items = matching_items(service_text, user_text);
  bool stored = false;
  if (items) {
    stored = replace_existing(items.get(), secret_text);
  } else {
    const std::string label = service_text + ": " + user_text;
    GError* raw_error = nullptr;
    stored = secret_password_store_sync(&kPasswordSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        secret_text.c_str(), nullptr, &raw_error, "service", service_text.c_str(),
                                        "username", user_text.c_str(), nullptr);
    ErrorPtr store_error(raw_error);
    stored = stored && !store_error;
  }
  if (!stored) throw Error(kNotStored);
}

void delete_password(std::string_view service, std::string_view user) {
  const ObjectListPtr items = matching_items(std::string(service), std::string(user));
  for (GList* node = items.get(); node; node = node->next) {
    GError* raw_error = nullptr;
    const gboolean deleted = secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!deleted || error) throw Error(kNotDeleted);
  }
}

}  // namespace corvala
