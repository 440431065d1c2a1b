#pragma once
// A throw-away certificate authority and one server certificate, made in memory at start-up so
// that no key ships with the sources and nothing expires.
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace corvala::testing::detail {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestCertificates {
  std::unique_ptr<EVP_PKEY, PkeyFree> server_key;
  std::unique_ptr<X509, X509Free> server_certificate;  // signed by the CA, SANs for every name + 127.0.0.1
  std::string ca_pem;                                   // what clients trust (CURLOPT_CAINFO)
};

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names);

}  // namespace corvala::testing::detail
