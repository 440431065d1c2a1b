#pragma once
#include <curl/curl.h>

namespace corvala::web {

// Makes a transfer check Apple's certificates against the system's own trust store, the one the
// user's other programs trust.
// The store is read once per process, at the first use or when prepared.
void use_system_trust_store(CURL* easy);

// Reads the system's store now (some tens of milliseconds of CPU), so that no connection waits for it.
void prepare_system_trust_store();

}  // namespace corvala::web
