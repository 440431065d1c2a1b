/*
 * Makes a small certificate chain in memory with OpenSSL: a self-signed CA, and a server
 * certificate that the CA signs. Both start in new_certificate, receive their extensions, and are
 * signed last, because the signature covers what is in the certificate at that moment. The CA's
 * private key is dropped on return, so no further certificate can be issued under it. What leaves
 * is the server's key and certificate plus the CA certificate as PEM text; a failing step throws.
 */
#include "fake_apple/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace corvala::testing::detail {
namespace {

using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake iCloud test CA: ") + what);
}

Key new_key() {
  // P-256: generated in microseconds, unlike RSA, so every fake can have its own CA.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies both
// certificates, since "hash" is worked out from the subject's public key and "keyid" from the
// issuer's key identifier. X509_add_ext stores a copy, so ext is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()), X509_EXTENSION_free);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Cert new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  // A random serial of at most 63 bits stays positive and makes certificates of different runs
  // distinct.
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "serial");
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  // Valid from an hour ago (clock skew) for a week: far longer than any test run.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvala tests"),
                                   -1, -1, 0) == 1, "subject");
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject");
  // Without an issuer the certificate names itself as issuer, as a root must.
  check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  return cert;
}

}  // namespace

TestCertificates make_test_certificates(const std::vector<std::string>& dns_names) {
  Key ca_key = new_key();
  Cert ca = new_certificate(ca_key.get(), "Corvala fake iCloud test CA", nullptr);
  // pathlen:0 lets this CA sign server certificates but no further CA beneath it.
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be present before the server certificate is built, whose authority key identifier is
  // copied from it.
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, hence the test for more than 0.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

  TestCertificates out;
  out.server_key = new_key();
  out.server_certificate = new_certificate(out.server_key.get(), dns_names.empty() ? "localhost" : dns_names.front(),
                                           ca.get());
  X509* server = out.server_certificate.get();
  std::string alt_names;
  for (const std::string& name : dns_names) alt_names += "DNS:" + name + ",";
  alt_names += "IP:127.0.0.1";
  add_extension(server, ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server, ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server, ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server, ca.get(), NID_subject_alt_name, alt_names);
  add_extension(server, ca.get(), NID_subject_key_identifier, "hash");
  add_extension(server, ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server, ca_key.get(), EVP_sha256()) > 0, "sign server certificate");

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(bio && PEM_write_bio_X509(bio.get(), ca.get()) == 1, "CA PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer without a terminating zero, so the text is copied by
  // length while the BIO is still alive.
  const long size = BIO_get_mem_data(bio.get(), &data);
  out.ca_pem.assign(data, static_cast<std::size_t>(size));
  return out;
}

}  // namespace corvala::testing::detail
