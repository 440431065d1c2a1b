#include "sandbox/demo_keyring.h"

#include "sandbox/demo_account.h"
#include "storage/credential_store.h"
#include "storage/error.h"
#include "storage/settings_store.h"

namespace corvala::sandbox {

void forget_demo_password() {
  try {
    delete_password(KEYRING_SERVICE, kDemoAppleId);
  } catch (const Error&) {
    // No keyring to clean: then the sandbox stored nothing in one either.
  }
}

}  // namespace corvala::sandbox
