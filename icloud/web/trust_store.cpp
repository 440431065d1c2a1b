#include "icloud/web/trust_store.h"

#include <openssl/ssl.h>

namespace corvala::web {
namespace {

// libcurl calls this for each new connection, after its own (here empty) store set-up.
CURLcode hand_over_store(CURL*, void* ssl_context, void* store) {
  // Takes a reference of its own and drops the store libcurl made.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

TrustStore new_trust_store() {
  TrustStore store(X509_STORE_new());
  if (store) X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

TrustStore load_trust_store(const char* bundle, const char* folder) {
  TrustStore store = new_trust_store();
  if (!store) return nullptr;
  if (bundle && X509_STORE_load_file(store.get(), bundle) != 1) return nullptr;
  // The folder is read lazily, one hashed file name per issuer asked for, as libcurl reads it.
  if (folder && X509_STORE_load_path(store.get(), folder) != 1) return nullptr;
  return store;
}

void verify_against(CURL* easy, X509_STORE* store) {
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, hand_over_store);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, store);
}

}  // namespace corvala::web
