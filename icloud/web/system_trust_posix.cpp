#include "icloud/web/system_trust.h"

#include "icloud/web/trust_store.h"

namespace corvala::web {
namespace {

// The bundle and folder libcurl was built with (Debian: ca-certificates' bundle and /etc/ssl/certs),
// read once for the whole process.
X509_STORE* system_store() {
  static const TrustStore store = [] {
    CURL* easy = curl_easy_init();
    if (!easy) return TrustStore();
    char* bundle = nullptr;
    char* folder = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &bundle);
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &folder);
    TrustStore loaded = bundle || folder ? load_trust_store(bundle, folder) : nullptr;
    curl_easy_cleanup(easy);
    return loaded;
  }();
  return store.get();
}

}  // namespace

void prepare_system_trust_store() { system_store(); }

void use_system_trust_store(CURL* easy) {
  // Without a store of its own the transfer keeps libcurl's defaults, which then report the fault.
  if (X509_STORE* store = system_store()) verify_against(easy, store);
}

}  // namespace corvala::web
