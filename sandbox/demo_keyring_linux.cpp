/*
 * Deletes the demo password through libsecret, matching on the service and username attributes
 * rather than the schema's name; an error is collected but not reported to the caller.
 */
#include "sandbox/demo_keyring.h"

#include <string>

#include "sandbox/demo_account.h"
#include "storage/secret_service_linux.h"
#include "storage/settings_store.h"

namespace corvala::sandbox {

void forget_demo_password() {
  // The attributes the credential store files a password under.
  static constexpr SecretSchema kPasswordSchema =
      string_schema("org.freedesktop.Secret.Generic", SECRET_SCHEMA_DONT_MATCH_NAME, "service", "username");
  const std::string service(KEYRING_SERVICE);
  GError* raw_error = nullptr;
  // The last nullptr ends the variable list of attribute pairs.
  secret_password_clear_sync(&kPasswordSchema, nullptr, &raw_error, "service", service.c_str(), "username",
                             kDemoAppleId, nullptr);
  ErrorPtr error(raw_error);
}

}  // namespace corvala::sandbox
