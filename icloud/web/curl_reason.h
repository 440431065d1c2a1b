#pragma once
// German causes for libcurl's result codes. libcurl's own texts are English and name hosts and
// internals; the user reads this cause instead, with the numeric code in parentheses for support.
#include <string>

#include <curl/curl.h>

namespace corvala::web {

// What libcurl tells about a failed transfer beyond its result code.
struct TransferDetails {
  long os_errno = 0;           // CURLINFO_OS_ERRNO: errno (WSA code on Windows) of a failed connect
  long tls_verify_result = 0;  // CURLINFO_SSL_VERIFYRESULT: OpenSSL's X509_V_* code
  bool connected = false;      // the transfer had a connection: a new one or a reused one
  bool tried_ipv4 = false;     // sockets this transfer opened, by address family
  bool tried_ipv6 = false;
};

// True for a failure of the encrypted connection (certificate, TLS handshake, crypto library).
bool is_tls_error(CURLcode code);

// The cause of a failure as a German phrase without a final full stop, ending in "(Code N)".
std::string curl_reason(CURLcode code, const TransferDetails& details);

// The same for a transfer that just failed on easy, with the details read from the handle.
// Call on the thread that ran the transfer.
std::string curl_reason(CURLcode code, CURL* easy);

// Has easy note the address family of each socket it opens until it has a connection, so that a
// failed connect can say whether IPv4 or IPv6 was tried: libcurl reports no address for a connect
// that never finished. Sets CURLOPT_OPENSOCKETFUNCTION and CURLOPT_PREREQFUNCTION.
void note_connect_attempts(CURL* easy);

}  // namespace corvala::web
