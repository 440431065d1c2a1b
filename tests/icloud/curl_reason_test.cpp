// libcurl's failures in German: the table for every code the client can meet, and real transfers on
// loopback (refused, connect timeout per address family, no answer, untrusted certificate) whose
// messages must carry none of libcurl's English words.
#include "icloud/web/curl_reason.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_apple/fake_icloud.h"
#include "icloud/web/failure.h"
#include "icloud/web/http.h"
#include "storage/error.h"

namespace corvala::web {
namespace {

// Lower-case words of three letters or more.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  for (const char c : text + ' ') {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      if (word.size() >= 3) words.insert(word);
      word.clear();
    }
  }
  return words;
}

// Every English word of libcurl's result texts, plus those of the given error-buffer texts, less
// the technical words German uses as they are.
std::set<std::string> english_words(const std::vector<std::string>& more = {}) {
  std::set<std::string> english;
  for (int code = 0; code < CURL_LAST; ++code)
    for (const auto& word : words_of(curl_easy_strerror(static_cast<CURLcode>(code)))) english.insert(word);
  for (const auto& text : more)
    for (const auto& word : words_of(text)) english.insert(word);
  for (const char* shared : {"http", "https", "ssl", "tls", "proxy", "server", "url", "ipv", "port", "code", "name"})
    english.erase(shared);
  return english;
}

void expect_no_english(const std::string& message, const std::set<std::string>& english) {
  for (const auto& word : words_of(message)) EXPECT_EQ(english.count(word), 0u) << word << " in: " << message;
}

// What the client can meet with an HTTPS-only handle, its own CA file or the system store, timeouts,
// a size limit in the write callback, a cancel in the progress callback, and the proxy the
// environment may name.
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

TEST(CurlReason, EveryCodeTheClientMeetsHasAGermanCause) {
  const auto english = english_words();
  const std::string unknown = curl_reason(CURLE_OBSOLETE20, TransferDetails{});
  for (const CURLcode code : kCodesTheClientMeets) {
    const std::string reason = curl_reason(code, TransferDetails{});
    SCOPED_TRACE(reason);
    EXPECT_NE(reason.substr(0, reason.find(" (")), unknown.substr(0, unknown.find(" (")))
        << "code " << code << " falls through to the unknown cause";
    EXPECT_TRUE(reason.ends_with(" (Code " + std::to_string(int(code)) + ")"));
    expect_no_english(reason, english);
    // Both sentences the cause stands in.
    for (const Failure kind : {Failure::no_network, Failure::tls_failed})
      expect_no_english(failure(kind, reason).what(), english);
  }
  EXPECT_EQ(unknown, "Unbekannter Fehler der Netzwerkverbindung (Code 20)");
}

TransferDetails details(long os_errno, bool connected, bool ipv4, bool ipv6, long tls_verify_result = 0) {
  TransferDetails d;
  d.os_errno = os_errno;
  d.connected = connected;
  d.tried_ipv4 = ipv4;
  d.tried_ipv6 = ipv6;
  d.tls_verify_result = tls_verify_result;
  return d;
}

TEST(CurlReason, CausesThatDependOnWhatLibcurlReports) {
  struct Row {
    CURLcode code;
    TransferDetails details;
    const char* reason;
  };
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

// ---- real transfers on loopback ------------------------------------------------------------------

// A TCP listener on the loopback address of one family that never accepts. With its queue filled,
// the kernel drops further handshakes, so a connect to it times out.
class Listener {
 public:
  Listener(int family, int backlog) : family_(family) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage address = loopback(0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length()) != 0 || ::listen(fd_, backlog) != 0) {
      close_all();
      return;
    }
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  ~Listener() { close_all(); }

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  std::string address() const { return family_ == AF_INET ? "127.0.0.1" : "[::1]"; }

  void fill_queue() {
    for (int i = 0; i < 8; ++i) {
      const int client = ::socket(family_, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_storage address = loopback(port_);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), length());
      fillers_.push_back(client);
    }
    ::usleep(100'000);  // lets the handshakes that fit complete
  }

 private:
  sockaddr_storage loopback(int port) const {
    sockaddr_storage storage{};
    if (family_ == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(static_cast<uint16_t>(port));
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<uint16_t>(port));
      v6.sin6_addr = in6addr_loopback;
    }
    return storage;
  }
  socklen_t length() const { return family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  void close_all() {
    for (const int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int family_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

struct Outcome {
  CURLcode code = CURLE_OK;
  std::string libcurl_text;  // the error buffer, for the English words
  std::string reason;
};

// One transfer on a handle set up like the client's, with a short connect timeout.
Outcome transfer(const std::string& url, const std::string& resolve) {
  Outcome outcome;
  CURL* easy = curl_easy_init();
  char error[CURL_ERROR_SIZE] = {};
  curl_slist* resolve_list = curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 300L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 600L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  note_connect_attempts(easy);
  outcome.code = curl_easy_perform(easy);
  outcome.libcurl_text = error;
  outcome.reason = curl_reason(outcome.code, easy);
  curl_easy_cleanup(easy);
  curl_slist_free_all(resolve_list);
  return outcome;
}

std::string url_and_resolve(const Listener& listener, const char* scheme, std::string& resolve) {
  const std::string host = "example.test";
  resolve = host + ":" + std::to_string(listener.port()) + ":" + listener.address();
  return std::string(scheme) + "://" + host + ":" + std::to_string(listener.port()) + "/";
}

TEST(CurlReasonOnLoopback, ConnectTimeoutNamesTheAddressFamily) {
  for (const auto& [family, name] : {std::pair{AF_INET, "IPv4"}, std::pair{AF_INET6, "IPv6"}}) {
    Listener listener(family, 0);
    if (!listener.ok() && family == AF_INET6) GTEST_SKIP() << "this machine has no IPv6 loopback address";
    ASSERT_TRUE(listener.ok());
    listener.fill_queue();
    std::string resolve;
    const Outcome outcome = transfer(url_and_resolve(listener, "https", resolve), resolve);
    EXPECT_EQ(outcome.code, CURLE_OPERATION_TIMEDOUT) << outcome.libcurl_text;
    EXPECT_EQ(outcome.reason, std::string("Zeitüberschreitung beim Verbindungsaufbau über ") + name + " (Code 28)")
        << outcome.libcurl_text;
    expect_no_english(outcome.reason, english_words({outcome.libcurl_text}));
  }
}

TEST(CurlReasonOnLoopback, NoAnswerOnAnOpenConnectionIsNotAConnectTimeout) {
  Listener listener(AF_INET, 8);  // the kernel completes the handshake; nobody ever answers
  ASSERT_TRUE(listener.ok());
  std::string resolve;
  const Outcome outcome = transfer(url_and_resolve(listener, "http", resolve), resolve);
  EXPECT_EQ(outcome.code, CURLE_OPERATION_TIMEDOUT) << outcome.libcurl_text;
  EXPECT_EQ(outcome.reason, "Zeitüberschreitung beim Warten auf die Antwort (Code 28)");
}

TEST(CurlReasonOnLoopback, TheClientsMessagesCarryNoEnglish) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvala-curl-reason-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto send = [&](const Endpoints& endpoints, const std::string& url) -> std::string {
    HttpClient client(endpoints, dir / "jar", false, std::make_shared<CancelState>(),
                      std::make_shared<std::atomic<std::uint64_t>>(0));
    try {
      HttpRequest request;
      request.url = url;
      client.send(request);
    } catch (const Error& error) {
      return error.what();
    }
    return "no failure";
  };

  // Refused: a port that was free a moment ago.
  int port = 0;
  {
    Listener closed(AF_INET, 1);
    ASSERT_TRUE(closed.ok());
    port = closed.port();
  }
  Endpoints refused;
  refused.resolve = {"example.test:" + std::to_string(port) + ":127.0.0.1"};
  const std::string url = "https://example.test:" + std::to_string(port) + "/";
  const std::string refused_message = send(refused, url);
  EXPECT_EQ(refused_message,
            "Keine Verbindung zu Apple: Die Verbindung über IPv4 wurde abgelehnt (Code 7). "
            "Bitte die Internetverbindung prüfen und erneut versuchen.");
  std::string resolve_entry = refused.resolve.front();
  expect_no_english(refused_message, english_words({transfer(url, resolve_entry).libcurl_text}));

  // Untrusted: the fake Apple's certificate checked against the system store.
  corvala::testing::FakeICloud fake;
  Endpoints untrusted = fake.endpoints();
  untrusted.ca_file.clear();
  const std::string untrusted_message = send(untrusted, untrusted.auth_root + "/");
  EXPECT_EQ(untrusted_message,
            "Die sichere Verbindung zu Apple ist fehlgeschlagen: Das Zertifikat des Servers ist nicht "
            "vertrauenswürdig (Code 60). Bitte Datum und Uhrzeit des Computers sowie Proxy- und "
            "Firewall-Einstellungen prüfen.");
  expect_no_english(untrusted_message,
                    english_words({"SSL certificate problem: unable to get local issuer certificate"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvala::web
