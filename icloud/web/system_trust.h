#pragma once
#include <curl/curl.h>

namespace corvala::web {

// Makes a transfer check Apple's certificates against the system's own trust store, the one the
// user's other programs trust.
void use_system_trust_store(CURL* easy);

}  // namespace corvala::web
