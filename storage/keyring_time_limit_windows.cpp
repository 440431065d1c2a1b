#include "storage/keyring_time_limit.h"

namespace corvala {

// DPAPI and the Credential Manager answer from the local security subsystem, without a dialog.
KeyringTimeLimit::KeyringTimeLimit(std::chrono::milliseconds) {}

KeyringTimeLimit::~KeyringTimeLimit() = default;

}  // namespace corvala
