#pragma once
// HTTPS over libcurl: one easy handle (and so one cookie engine and connection cache) per session.
// Not thread-safe; the session serialises its requests.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "icloud/web/cancel.h"
#include "icloud/web/endpoints.h"

namespace corvala::web {

class CookieJar;

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  std::string body;

  // The last value of a header, by its lower-case name.
  std::optional<std::string> header(std::string_view name) const;
};

// A 2xx status.
bool is_success(long status);

struct HttpRequest {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // PUT and POST: none sends an empty body
  bool fresh_connection = false;     // a new connection for this request, closed afterwards
};

class HttpClient {
 public:
  // The cookie jar lives at cookie_jar; it is read first only when load_jar is set. Without
  // jar_writes it is left alone until set_jar_writes(true).
  HttpClient(const Endpoints& endpoints, const std::filesystem::path& cookie_jar, bool load_jar,
             std::shared_ptr<CancelState> cancel, std::shared_ptr<std::atomic<std::uint64_t>> request_counter,
             bool jar_writes = true);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and writes the cookie jar afterwards. Throws corvala::Error on a transport
  // failure (no network, TLS, timeout, cancel); any HTTP status is a response.
  HttpResponse send(const HttpRequest& request);

  // True when the last request failed before it reached the host (name not resolved, connection
  // refused, or timed out before it was made).
  bool last_failure_unreachable() const { return unreachable_; }

  CookieJar& cookies() { return *jar_; }

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::unique_ptr<CookieJar> jar_;
  std::shared_ptr<CancelState> cancel_;
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  bool unreachable_ = false;
};

}  // namespace corvala::web
