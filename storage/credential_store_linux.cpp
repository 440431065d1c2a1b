#include "storage/credential_store.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "storage/error.h"
#include "storage/secret.h"
#include "storage/secret_service/shared_connections.h"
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
const char* const kNoAnswer =
    "Der Schlüsselbund des Systems hat keine Bestätigung erhalten. Bitte seine Rückfrage beantworten und es erneut "
    "versuchen.";

Attributes attributes_of(std::string_view service, std::string_view user) {
  return {{"service", std::string(service)}, {"username", std::string(user)}};
}

// The media type alone, in lower case: "text/plain; charset=utf8" (as KWallet keeps what it was
// given) is "text/plain".
std::string media_type_of(std::string_view content_type) {
  std::string type(content_type.substr(0, content_type.find(';')));
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  type.erase(std::find_if_not(type.rbegin(), type.rend(), blank).base(), type.end());
  type.erase(type.begin(), std::find_if_not(type.begin(), type.end(), blank));
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  return type;
}

// A secret counts as a password when it is marked as text, or, from older keyrings, is unmarked
// UTF-8; anything else under these names is not one.
bool is_password(const secret_service::Secret& secret) {
  const std::string type = media_type_of(secret.content_type);
  if (type == kTextType) return true;
  return (type.empty() || type == "application/octet-stream") && is_valid_utf8(secret.bytes.text());
}

// The German message for a failure, after its English cause has gone to standard error.
Error error_for(const Failure& failure, const char* message) {
  secret_service::report(failure);
  if (dynamic_cast<const secret_service::NoAnswer*>(&failure)) return Error(kNoAnswer);
  return Error(message);
}

}  // namespace

std::optional<std::string> get_password(std::string_view service, std::string_view user) {
  std::optional<std::string> password;
  try {
    secret_service::with_connection([&](Connection& keyring) {
      std::optional<std::string> item;
      try {
        item = keyring.readable_item(attributes_of(service, user));
      } catch (const secret_service::StillLocked&) {
        return;  // as with no stored password: the program asks for it
      }
      if (!item) return;
      const secret_service::Secret secret = keyring.secret_of(*item);
      if (is_password(secret)) password = std::string(secret.bytes.text());
    });
  } catch (const Failure& failure) {
    throw error_for(failure, kUnreachable);
  }
  return password;
}

void set_password(std::string_view service, std::string_view user, std::string_view secret) {
  bool reached = false;
  try {
    secret_service::with_connection([&](Connection& keyring) {
      const Attributes attributes = attributes_of(service, user);
      const std::vector<std::string> items = keyring.all_items(attributes);
      reached = true;
      // Every match gets the new secret, so no older duplicate shadows it on the next read.
      for (const auto& item : items) keyring.set_secret(item, secret, kTextType);
      if (items.empty()) {
        Attributes stored = attributes;
        stored[kSchemaAttribute] = kGenericSchema;
        keyring.create_item(std::string(service) + ": " + std::string(user), stored, secret, kTextType);
      }
    });
  } catch (const secret_service::StillLocked& declined) {
    throw error_for(declined, kNotStored);
  } catch (const Failure& failure) {
    throw error_for(failure, reached ? kNotStored : kUnreachable);
  }
}

void delete_password(std::string_view service, std::string_view user) {
  bool reached = false;
  try {
    secret_service::with_connection([&](Connection& keyring) {
      const std::vector<std::string> items = keyring.all_items(attributes_of(service, user));
      reached = true;
      for (const auto& item : items) keyring.delete_item(item);
    });
  } catch (const secret_service::StillLocked& declined) {
    throw error_for(declined, kNotDeleted);
  } catch (const Failure& failure) {
    throw error_for(failure, reached ? kNotDeleted : kUnreachable);
  }
}

void set_keyring_dialog_parent(std::uint64_t native_window) {
  secret_service::set_prompt_window(native_window ? std::to_string(native_window) : std::string());
}

}  // namespace corvala
