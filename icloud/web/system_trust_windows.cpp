#include "icloud/web/system_trust.h"

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "icloud/web/trust_store.h"

namespace corvala::web {
namespace {

// A root from the Windows store that may anchor a server's chain: valid today, allowed to sign
// certificates, and good for server authentication (libcurl's own import of the store keeps the same
// ones).
bool anchors_servers(PCCERT_CONTEXT certificate) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const CERT_INFO* info = certificate->pCertInfo;
  if (CompareFileTime(&now, &info->NotBefore) < 0 || CompareFileTime(&now, &info->NotAfter) > 0) return false;
  BYTE key_usage[2] = {};
  if (CertGetIntendedKeyUsage(X509_ASN_ENCODING, const_cast<CERT_INFO*>(info), key_usage, sizeof key_usage)) {
    if (!(key_usage[0] & CERT_KEY_CERT_SIGN_KEY_USAGE)) return false;
  } else if (GetLastError() != 0) {
    return false;
  }
  DWORD size = 0;
  if (!CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size)) return false;
  std::string buffer(size, '\0');
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
  if (!CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) return false;
  // No purpose listed: good for all when the reason is CRYPT_E_NOT_FOUND, else for none.
  if (usage->cUsageIdentifier == 0) return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
    if (std::string_view(usage->rgpszUsageIdentifier[i]) == szOID_PKIX_KP_SERVER_AUTH) return true;
  return false;
}

// The Windows root store, converted once for the whole process.
TrustStore load_windows_roots() {
  const HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return nullptr;
  TrustStore store = new_trust_store();
  int added = 0;
  for (PCCERT_CONTEXT certificate = nullptr; store && (certificate = CertEnumCertificatesInStore(roots, certificate));) {
    if (!anchors_servers(certificate)) continue;
    const unsigned char* der = certificate->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
    if (!x509) continue;
    if (X509_STORE_add_cert(store.get(), x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(roots, 0);
  return added > 0 ? std::move(store) : nullptr;
}

X509_STORE* system_store() {
  static const TrustStore store = load_windows_roots();
  return store.get();
}

}  // namespace

void prepare_system_trust_store() { system_store(); }

void use_system_trust_store(CURL* easy) {
  if (X509_STORE* store = system_store()) return verify_against(easy, store);
  // The OpenSSL back-end has no CA bundle on Windows: without a store of our own, libcurl reads
  // the Windows certificate store itself.
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, long{CURLSSLOPT_NATIVE_CA});
}

}  // namespace corvala::web
