#pragma once
// One store of trusted certificates for every TLS connection of the process. libcurl builds its
// own store for each connection whenever a CA folder is set (Debian's libcurl always names one) or
// the Windows store is asked: a fresh parse of the whole bundle, some tens of milliseconds of CPU
// per connection. Handed a ready store instead, libcurl loads nothing; its own checks (the peer's
// chain, the host name) stay exactly as they are.
#include <memory>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace corvala::web {

struct TrustStoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, TrustStoreFree>;

// An empty store with the verification flags libcurl gives the stores it builds (trusted issuers
// first; an intermediate in the store counts as an anchor).
TrustStore new_trust_store();

// A store from a PEM bundle and a hashed CA folder (either may be null). None when the bundle cannot be
// read or names no certificate, or the folder cannot be added, as libcurl would refuse them too.
TrustStore load_trust_store(const char* bundle, const char* folder);

// Makes the transfer's connections verify against store, which must outlive them (each TLS context
// takes a reference of its own); libcurl then loads no certificates itself.
void verify_against(CURL* easy, X509_STORE* store);

}  // namespace corvala::web
