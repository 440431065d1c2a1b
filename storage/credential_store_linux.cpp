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

  HashTablePtr attributes(secret_attributes_build(&kPasswordSchema, "service", service_text.c_str(), "username",
                                                  user_text.c_str(), nullptr));
  GError* raw_error = nullptr;
  ObjectListPtr items(secret_service_search_sync(nullptr, &kPasswordSchema, attributes.get(),
                                                 static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                                 nullptr, &raw_error));
  ErrorPtr search_error(raw_error);
  if (search_error) throw Error(kUnreachable);

  bool stored = false;
  if (items) {
    stored = replace_existing(items.get(), secret_text);
  } else {
    const std::string label = "Velmora: " + user_text;
    raw_error = nullptr;
    stored = secret_password_store_sync(&kPasswordSchema, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        secret_text.c_str(), nullptr, &raw_error, "service", service_text.c_str(),
                                        "username", user_text.c_str(), nullptr);
    ErrorPtr store_error(raw_error);
    stored = stored && !store_error;
  }
  if (!stored) throw Error(kNotStored);
}

}  // namespace corvala
