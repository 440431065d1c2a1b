#include "icloud/web/system_trust.h"

namespace corvala::web {

// libcurl was built with the system's CA bundle (ca-certificates): nothing to add.
void use_system_trust_store(CURL*) {}

}  // namespace corvala::web
