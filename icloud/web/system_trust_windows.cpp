#include "icloud/web/system_trust.h"

namespace corvala::web {

// The OpenSSL back-end has no CA bundle on Windows: it reads the Windows certificate store instead.
void use_system_trust_store(CURL* easy) { curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA}); }

}  // namespace corvala::web
