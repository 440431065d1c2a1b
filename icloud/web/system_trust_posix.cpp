#include "icloud/web/system_trust.h"

#include "icloud/web/trust_store.h"

namespace corvala::web {
namespace {

// The bundle and folder libcurl was built with (Debian: ca-certificates' bundle and /etc/ssl/certs),
// read once for the whole process.
X509_STORE* system_store(CURL* easy) {
  static const TrustStore store = [easy] {
    char* bundle = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
    return bundle || folder ? load_trust_store(bundle, folder) : nullptr;
  }();
  return store.get();
}

}  // namespace

void use_system_trust_store(CURL* easy) {
  // Without a store of its own the transfer keeps libcurl's defaults, which then report the fault.
  if (X509_STORE* store = system_store(easy)) verify_against(easy, store);
}

}  // namespace corvala::web
