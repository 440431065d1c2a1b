#include "icloud/web/curl_reason.h"

#include <array>
#include <cerrno>
#include <string_view>

#include <openssl/x509_vfy.h>

namespace corvala::web {

namespace {

struct Cause {
  CURLcode code;
  std::string_view text;  // empty: the details tell the cause (see cause() below)
  bool tls = false;       // a failure of the encrypted connection, not of the network
};
constexpr bool kTls = true;

// Codes whose cause depends on the details (connect, timeout, certificate) are handled below.
constexpr std::string_view kInternal = "Interner Fehler der Netzwerkbibliothek";
constexpr std::string_view kUnknown = "Unbekannter Fehler der Netzwerkverbindung";
constexpr Cause kCauses[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, "Die Adresse verlangt ein nicht unterstütztes Protokoll"},
    {CURLE_FAILED_INIT, kInternal},
    {CURLE_URL_MALFORMAT, "Die Adresse ist ungültig"},
    {CURLE_NOT_BUILT_IN, kInternal},
    {CURLE_COULDNT_RESOLVE_PROXY, "Der Name des Proxy-Servers konnte nicht aufgelöst werden"},
    {CURLE_COULDNT_RESOLVE_HOST, "Der Name des Servers konnte nicht aufgelöst werden"},
    {CURLE_WEIRD_SERVER_REPLY, "Der Server hat unverständlich geantwortet"},
    {CURLE_HTTP2, "Die HTTP/2-Verbindung ist gestört"},
    {CURLE_PARTIAL_FILE, "Die Antwort kam nur unvollständig an"},
    {CURLE_WRITE_ERROR, kInternal},
    {CURLE_READ_ERROR, kInternal},
    {CURLE_OUT_OF_MEMORY, "Nicht genug Arbeitsspeicher"},
    {CURLE_PEER_FAILED_VERIFICATION, {}, kTls},
    {CURLE_SSL_CONNECT_ERROR, "Der Aufbau der verschlüsselten Verbindung ist gescheitert", kTls},
    {CURLE_ABORTED_BY_CALLBACK, "Die Anfrage wurde abgebrochen"},
    {CURLE_BAD_FUNCTION_ARGUMENT, kInternal},
    {CURLE_INTERFACE_FAILED, "Die Netzwerkschnittstelle lässt sich nicht benutzen"},
    {CURLE_TOO_MANY_REDIRECTS, "Zu viele Weiterleitungen"},
    {CURLE_GOT_NOTHING, "Der Server hat die Verbindung ohne Antwort geschlossen"},
    {CURLE_SSL_ENGINE_NOTFOUND, "Die Verschlüsselungsbibliothek ist unvollständig eingerichtet", kTls},
    {CURLE_SSL_ENGINE_SETFAILED, "Die Verschlüsselungsbibliothek ist unvollständig eingerichtet", kTls},
    {CURLE_SSL_ENGINE_INITFAILED, kUnknown, kTls},
    {CURLE_SEND_ERROR, "Die Daten konnten nicht gesendet werden"},
    {CURLE_RECV_ERROR, "Die Verbindung wurde unterbrochen"},
    {CURLE_SSL_CERTPROBLEM, "Das eigene Zertifikat des Computers ist fehlerhaft", kTls},
    {CURLE_SSL_CIPHER, "Computer und Server haben kein gemeinsames Verschlüsselungsverfahren", kTls},
    {CURLE_BAD_CONTENT_ENCODING, "Die Antwort ist falsch komprimiert"},
    {CURLE_SSL_CACERT_BADFILE, "Die Liste der vertrauenswürdigen Zertifikate lässt sich nicht lesen", kTls},
    {CURLE_SSL_SHUTDOWN_FAILED, "Die verschlüsselte Verbindung wurde nicht ordnungsgemäß beendet", kTls},
    {CURLE_SSL_CRL_BADFILE, "Die Sperrliste für Zertifikate lässt sich nicht lesen", kTls},
    {CURLE_SSL_ISSUER_ERROR, "Das Zertifikat des Servers stammt nicht vom erwarteten Aussteller", kTls},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, "Der Schlüssel des Servers ist nicht der erwartete", kTls},
    {CURLE_SSL_INVALIDCERTSTATUS, "Der Sperrstatus des Zertifikats ist ungültig", kTls},
    {CURLE_HTTP2_STREAM, "Die HTTP/2-Verbindung ist gestört"},
    {CURLE_PROXY, "Der Proxy-Server hat die Verbindung verweigert"},
    {CURLE_SSL_CLIENTCERT, "Der Server verlangt ein Zertifikat des Computers", kTls},
    {CURLE_UNRECOVERABLE_POLL, kInternal},
};

// errno on POSIX systems, the WSA codes on Windows (libcurl reports those there).
bool is_one_of(long os_errno, long posix, long windows) { return os_errno == posix || os_errno == windows; }
bool refused(long os_errno) { return is_one_of(os_errno, ECONNREFUSED, 10061); }
bool timed_out(long os_errno) { return is_one_of(os_errno, ETIMEDOUT, 10060); }
bool unreachable(long os_errno) {
  return is_one_of(os_errno, ENETUNREACH, 10051) || is_one_of(os_errno, EHOSTUNREACH, 10065);
}

// " über IPv4", " über IPv6", " über IPv4 und IPv6", or nothing when no socket was opened.
std::string over_families(const TransferDetails& details) {
  if (details.tried_ipv4 && details.tried_ipv6) return " über IPv4 und IPv6";
  if (details.tried_ipv4) return " über IPv4";
  if (details.tried_ipv6) return " über IPv6";
  return {};
}

std::string connect_failure(const TransferDetails& details) {
  const std::string over = over_families(details);
  if (refused(details.os_errno)) return "Die Verbindung" + over + " wurde abgelehnt";
  if (unreachable(details.os_errno)) return "Der Server ist" + over + " nicht erreichbar";
  if (timed_out(details.os_errno)) return "Zeitüberschreitung beim Verbindungsaufbau" + over;
  return "Die Verbindung zum Server kam" + over + " nicht zustande";
}

std::string timeout(const TransferDetails& details) {
  const bool tried = details.tried_ipv4 || details.tried_ipv6;
  if (!details.connected && tried) return "Zeitüberschreitung beim Verbindungsaufbau" + over_families(details);
  // Neither a connection nor a socket: the name was still being looked up.
  if (!details.connected) return "Zeitüberschreitung bei der Namensauflösung";
  return "Zeitüberschreitung beim Warten auf die Antwort";
}

std::string untrusted_certificate(const TransferDetails& details) {
  switch (details.tls_verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "Das Zertifikat des Servers ist abgelaufen";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "Das Zertifikat des Servers ist noch nicht gültig";
    default:
      return "Das Zertifikat des Servers ist nicht vertrauenswürdig";
  }
}

const Cause* find_cause(CURLcode code) {
  for (const Cause& entry : kCauses)
    if (entry.code == code) return &entry;
  return nullptr;
}

std::string cause(CURLcode code, const TransferDetails& details) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return connect_failure(details);
    case CURLE_OPERATION_TIMEDOUT:
      return timeout(details);
    case CURLE_PEER_FAILED_VERIFICATION:
      return untrusted_certificate(details);
    default:
      break;
  }
  const Cause* entry = find_cause(code);
  return std::string(entry ? entry->text : kUnknown);
}

// The address families of the sockets opened on this thread since its last transfer got a
// connection or its last failure was explained. libcurl runs a transfer on the thread that drives
// it, so on a failed connect these are the attempts of that transfer.
struct Attempts {
  bool ipv4 = false;
  bool ipv6 = false;
};
thread_local Attempts attempts;

curl_socket_t open_noting_family(void*, curlsocktype, curl_sockaddr* address) {
  if (address->family == AF_INET) attempts.ipv4 = true;
  if (address->family == AF_INET6) attempts.ipv6 = true;
  return socket(address->family, address->socktype, address->protocol);
}

// Called once a transfer has its connection, new or reused, before the request goes out.
int forget_attempts(void*, char*, char*, int, int) {
  attempts = {};
  return CURL_PREREQFUNC_OK;
}

}  // namespace

bool is_tls_error(CURLcode code) {
  const Cause* entry = find_cause(code);
  return entry && entry->tls;
}

std::string curl_reason(CURLcode code, const TransferDetails& details) {
  return cause(code, details) + " (Code " + std::to_string(static_cast<int>(code)) + ")";
}

std::string curl_reason(CURLcode code, CURL* easy) {
  TransferDetails details;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &details.os_errno);
  curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &details.tls_verify_result);
  curl_off_t connect_us = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_us);
  const char* primary_ip = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &primary_ip);

  details.tried_ipv4 = attempts.ipv4;
  details.tried_ipv6 = attempts.ipv6;
  attempts = {};
  // libcurl names no address for a connect that never finished, and counts no connect time for a
  // reused connection; such a one opened no socket in this transfer but has its address.
  const bool opened_socket = details.tried_ipv4 || details.tried_ipv6;
  details.connected = connect_us > 0 || (!opened_socket && primary_ip && *primary_ip);
  return curl_reason(code, details);
}

void note_connect_attempts(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_noting_family);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, forget_attempts);
}

}  // namespace corvala::web
