// libcurl's failures in German from real transfers on loopback: refused, connect timeout per
// address family, no answer. Linux only: the listeners rely on how Linux treats a full listen queue
// (it drops further handshakes, where Windows refuses them).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "icloud/web/curl_reason.h"
#include "tests/icloud/english_words.h"

namespace corvala::web {
namespace {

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

TEST(CurlReasonOnLoopback, ARefusedConnectionIsNamedInGerman) {
  // A port that was free a moment ago.
  int port = 0;
  {
    Listener closed(AF_INET, 1);
    ASSERT_TRUE(closed.ok());
    port = closed.port();
  }
  Endpoints refused;
  refused.resolve = {"example.test:" + std::to_string(port) + ":127.0.0.1"};
  const std::string url = "https://example.test:" + std::to_string(port) + "/";
  const auto jar = std::filesystem::temp_directory_path() / ("corvala-curl-reason-" + std::to_string(::getpid()));
  const std::string message = failure_message(refused, url, jar);
  std::filesystem::remove(jar);
  EXPECT_EQ(message,
            "Keine Verbindung zu Apple: Die Verbindung über IPv4 wurde abgelehnt (Code 7). "
            "Bitte die Internetverbindung prüfen und erneut versuchen.");
  std::string resolve_entry = refused.resolve.front();
  expect_no_english(message, english_words({transfer(url, resolve_entry).libcurl_text}));
}

}  // namespace
}  // namespace corvala::web
