#pragma once
#include <string>

namespace corvala {

// What a start tells the user when the keyring that keeps the configuration's key could not be
// asked (load_config threw KeyringUnavailable): which store that is on this platform, that the file
// is kept as it is, and what brings the store back. German; quoted_config is the file's name,
// already quoted.
std::string keyring_unavailable_message(const std::string& quoted_config);

}  // namespace corvala
