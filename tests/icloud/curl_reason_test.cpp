// libcurl's failures in German: the table for every code the client can meet, and a real transfer
// to the fake Apple checked against the system's trust store.
#include "icloud/web/curl_reason.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <filesystem>
#include <string>

#include "fake_apple/fake_icloud.h"
#include "icloud/web/failure.h"
#include "tests/icloud/english_words.h"

namespace corvala::web {
namespace {

// Each code here must have a cause of its own in curl_reason, because the loop in the next test
// fails for one that gets the fallback text. CURLE_OBSOLETE20 has to stay out of the list, since
// that test takes its text as the sample of the unknown cause.
const CURLcode kCodesTheClientMeets[] = {
    CURLE_UNSUPPORTED_PROTOCOL,     CURLE_FAILED_INIT,           CURLE_URL_MALFORMAT,
    CURLE_NOT_BUILT_IN,             CURLE_COULDNT_RESOLVE_PROXY, CURLE_COULDNT_RESOLVE_HOST,
    CURLE_COULDNT_CONNECT,          CURLE_WEIRD_SERVER_REPLY,    CURLE_HTTP2,
    CURLE_PARTIAL_FILE,             CURLE_WRITE_ERROR,           CURLE_READ_ERROR,
    CURLE_OUT_OF_MEMORY,            CURLE_OPERATION_TIMEDOUT,    CURLE_SSL_CONNECT_ERROR,
    CURLE_ABORTED_BY_CALLBACK,      CURLE_BAD_FUNCTION_ARGUMENT, CURLE_INTERFACE_FAILED,
    CURLE_TOO_MANY_REDIRECTS,       CURLE_GOT_NOTHING,           CURLE_SSL_ENGINE_NOTFOUND,
    CURLE_SSL_ENGINE_SETFAILED,     CURLE_SEND_ERROR,            CURLE_RECV_ERROR,
    CURLE_SSL_CERTPROBLEM,          CURLE_SSL_CIPHER,            CURLE_PEER_FAILED_VERIFICATION,
    CURLE_BAD_CONTENT_ENCODING,     CURLE_SSL_CACERT_BADFILE,    CURLE_SSL_SHUTDOWN_FAILED,
    CURLE_SSL_CRL_BADFILE,          CURLE_SSL_ISSUER_ERROR,      CURLE_SSL_PINNEDPUBKEYNOTMATCH,
    CURLE_SSL_INVALIDCERTSTATUS,    CURLE_HTTP2_STREAM,          CURLE_PROXY,
    CURLE_SSL_CLIENTCERT,           CURLE_UNRECOVERABLE_POLL,
};

// The details are left at their defaults, so this checks the wording a code gets when libcurl
// reports nothing beyond the code itself. Causes that vary with the details have their own table
// further down.
TEST(CurlReason, EveryCodeTheClientMeetsHasAGermanCause) {
  const auto english = english_words();
  const std::string unknown = curl_reason(CURLE_OBSOLETE20, TransferDetails{});
  for (const CURLcode code : kCodesTheClientMeets) {
    const std::string reason = curl_reason(code, TransferDetails{});
    SCOPED_TRACE(reason);
    // The texts are cut at " (" because the code number differs in each. For code 20 this leaves
    // "Unbekannter Fehler der Netzwerkverbindung". Without the cut, the numbers alone would make
    // the strings unequal and a missing cause would go unnoticed.
    EXPECT_NE(reason.substr(0, reason.find(" (")), unknown.substr(0, unknown.find(" (")))
        << "code " << code << " falls through to the unknown cause";
    // The cast prints the enum as its number, so CURLE_COULDNT_CONNECT must end in " (Code 7)".
    EXPECT_TRUE(reason.ends_with(" (Code " + std::to_string(int(code)) + ")"));
    expect_no_english(reason, english);
    // Both sentences the cause stands in.
    for (const Failure kind : {Failure::no_network, Failure::tls_failed})
      expect_no_english(failure(kind, reason).what(), english);
  }
  // Pins the fallback text itself, so that the comparison in the loop is known to run against the
  // unknown cause and not against some other wording.
  EXPECT_EQ(unknown, "Unbekannter Fehler der Netzwerkverbindung (Code 20)");
}

// The three flags stand side by side and swap without a compile error: connected, then IPv4, then
// IPv6. The verify result defaults to 0, which is X509_V_OK, so only the certificate rows pass
// one.
TransferDetails details(long os_errno, bool connected, bool ipv4, bool ipv6, long tls_verify_result = 0) {
  TransferDetails d;
  d.os_errno = os_errno;
  d.connected = connected;
  d.tried_ipv4 = ipv4;
  d.tried_ipv6 = ipv6;
  d.tls_verify_result = tls_verify_result;
  return d;
}

// One code can have several causes. A timeout (28) is blamed on connecting if a family was tried
// and no connection stood, on waiting for the answer once connected is true, and on name
// resolution if nothing was tried and nothing connected.
TEST(CurlReason, CausesThatDependOnWhatLibcurlReports) {
  struct Row {
    CURLcode code;
    TransferDetails details;
    const char* reason;
  };
  // The refused cause is expected for ECONNREFUSED and also for the raw value 10061. With both
  // families tried, the text joins them as "IPv4 und IPv6".
  const Row rows[] = {
      {CURLE_COULDNT_RESOLVE_HOST, {}, "Der Name des Servers konnte nicht aufgelöst werden (Code 6)"},
      {CURLE_COULDNT_CONNECT, details(ECONNREFUSED, false, true, false), "Die Verbindung über IPv4 wurde abgelehnt (Code 7)"},
      {CURLE_COULDNT_CONNECT, details(10061, false, false, true), "Die Verbindung über IPv6 wurde abgelehnt (Code 7)"},
      {CURLE_COULDNT_CONNECT, details(ENETUNREACH, false, false, true), "Der Server ist über IPv6 nicht erreichbar (Code 7)"},
      {CURLE_COULDNT_CONNECT, details(EHOSTUNREACH, false, true, true),
       "Der Server ist über IPv4 und IPv6 nicht erreichbar (Code 7)"},
      {CURLE_COULDNT_CONNECT, details(ETIMEDOUT, false, true, false),
       "Zeitüberschreitung beim Verbindungsaufbau über IPv4 (Code 7)"},
      {CURLE_COULDNT_CONNECT, details(0, false, false, false), "Die Verbindung zum Server kam nicht zustande (Code 7)"},
      {CURLE_OPERATION_TIMEDOUT, details(ETIMEDOUT, false, true, false),
       "Zeitüberschreitung beim Verbindungsaufbau über IPv4 (Code 28)"},
      {CURLE_OPERATION_TIMEDOUT, details(ETIMEDOUT, false, true, true),
       "Zeitüberschreitung beim Verbindungsaufbau über IPv4 und IPv6 (Code 28)"},
      {CURLE_OPERATION_TIMEDOUT, details(0, false, false, false), "Zeitüberschreitung bei der Namensauflösung (Code 28)"},
      {CURLE_OPERATION_TIMEDOUT, details(0, true, false, false),
       "Zeitüberschreitung beim Warten auf die Antwort (Code 28)"},
      {CURLE_OPERATION_TIMEDOUT, details(0, true, true, false),
       "Zeitüberschreitung beim Warten auf die Antwort (Code 28)"},
      {CURLE_PEER_FAILED_VERIFICATION, details(0, true, true, false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
       "Das Zertifikat des Servers ist nicht vertrauenswürdig (Code 60)"},
      {CURLE_PEER_FAILED_VERIFICATION, details(0, true, true, false, X509_V_ERR_CERT_HAS_EXPIRED),
       "Das Zertifikat des Servers ist abgelaufen (Code 60)"},
      {CURLE_PEER_FAILED_VERIFICATION, details(0, true, true, false, X509_V_ERR_CERT_NOT_YET_VALID),
       "Das Zertifikat des Servers ist noch nicht gültig (Code 60)"},
  };
  for (const Row& row : rows) EXPECT_EQ(curl_reason(row.code, row.details), row.reason);
}

TEST(CurlReasonAgainstTheFake, AnUntrustedCertificateIsNamedInGerman) {
  // The fake Apple's certificate checked against the system store (on Windows, Windows' own).
  corvala::testing::FakeICloud fake;
  Endpoints untrusted = fake.endpoints();
  // With no CA file named, the check falls to the system store, which does not know the fake's
  // issuer. The fake's own endpoints keep their CA file, as this is a copy.
  untrusted.ca_file.clear();
  const auto jar = std::filesystem::path(::testing::TempDir()) / "corvala-curl-reason-untrusted.jar";
  // If the request went through, this would be "no failure", and the comparison below would show
  // that text.
  const std::string message = failure_message(untrusted, untrusted.auth_root + "/", jar);
  std::filesystem::remove(jar);
  // The cause from curl_reason, with its code, stands in the middle of the sentence for a failed
  // TLS connection, so this pins how the two are joined.
  EXPECT_EQ(message,
            "Die sichere Verbindung zu Apple ist fehlgeschlagen: Das Zertifikat des Servers ist nicht "
            "vertrauenswürdig (Code 60). Bitte Datum und Uhrzeit des Computers sowie Proxy- und "
            "Firewall-Einstellungen prüfen.");
  // The English text adds words such as "certificate" and "issuer" to the forbidden set. Whole
  // words are compared, so the German "Zertifikat" does not clash, and "ssl" is exempt as a shared
  // word.
  expect_no_english(message, english_words({"SSL certificate problem: unable to get local issuer certificate"}));
}

}  // namespace
}  // namespace corvala::web
