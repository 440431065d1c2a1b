#include "storage/credential_store.h"

#include <cstring>
#include <string>

#include "storage/error.h"
#include "storage/secret.h"
#include "storage/secret_service_linux.h"
#include "storage/utf8.h"

namespace corvala {
namespace {

using secret_service::Attributes;
using secret_service::Connection;
using secret_service::Failure;

// New entries carry the generic schema other password tools use; look-ups leave the schema out, so
// passwords that earlier tools stored under the same service and user name are found.
constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr const char* kGenericSchema = "org.freedesktop.Secret.Generic";
constexpr const char* kTextType = "text/plain";

const char* const kUnreachable = "Der Schlüsselbund des Systems ist nicht erreichbar.";
const char* const kNotStored = "Das Passwort konnte nicht im Schlüsselbund des Systems gespeichert werden.";
const char* const kNotDeleted = "Das Passwort konnte nicht aus dem Schlüsselbund des Systems gelöscht werden.";

Attributes attributes_of(std::string_view service, std::string_view user) {
  return {{"service", std::string(service)}, {"username", std::string(user)}};
}

// A secret counts as a password when it is marked as text, or, from older keyrings, is unmarked
// UTF-8; anything else under these names is not one.
bool is_password(const secret_service::Secret& secret) {
  if (secret.content_type == kTextType) return true;
  return (secret.content_type.empty() || secret.content_type == "application/octet-stream") &&
         is_valid_utf8(secret.bytes.text());
}

}  // namespace

std::optional<std::string> get_password(std::string_view service, std::string_view user) {
  try {
    Connection keyring;
    std::optional<std::string> item;
    try {
      item = keyring.readable_item(attributes_of(service, user));
    } catch (const secret_service::StillLocked&) {
      return std::nullopt;  // as with no stored password: the program asks for it
    }
    if (!item) return std::nullopt;
    const secret_service::Secret secret = keyring.secret_of(*item);
    if (!is_password(secret)) return std::nullopt;
    return std::string(secret.bytes.text());
  } catch (const Failure&) {
    throw Error(kUnreachable);
  }
}

void set_password(std::string_view service, std::string_view user, std::string_view secret) {
  const Attributes attributes = attributes_of(service, user);
  std::optional<Connection> keyring;
  std::vector<std::string> items;
  try {
    keyring.emplace();
    items = keyring->all_items(attributes);
  } catch (const Failure&) {
    throw Error(kUnreachable);
  }
  try {
    // Every match gets the new secret, so no older duplicate shadows it on the next read.
    for (const auto& item : items) keyring->set_secret(item, secret, kTextType);
    if (items.empty()) {
      Attributes stored = attributes;
      stored[kSchemaAttribute] = kGenericSchema;
      keyring->create_item(std::string(service) + ": " + std::string(user), stored, secret, kTextType);
    }
  } catch (const Failure&) {
    throw Error(kNotStored);
  }
}

void delete_password(std::string_view service, std::string_view user) {
  std::optional<Connection> keyring;
  std::vector<std::string> items;
  try {
    keyring.emplace();
    items = keyring->all_items(attributes_of(service, user));
  } catch (const Failure&) {
    throw Error(kUnreachable);
  }
  try {
    for (const auto& item : items) keyring->delete_item(item);
  } catch (const Failure&) {
    throw Error(kNotDeleted);
  }
}

}  // namespace corvala
