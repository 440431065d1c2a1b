/*
 * Sends HTTPS requests one at a time through a libcurl easy handle driven by a multi handle. The
 * constructor sets the options that hold for the whole session; send adds those of one request,
 * runs the transfer and returns a response or throws a failure. The callbacks fill a Receiving on
 * send's stack, and the shared CancelState can stop a transfer from the loop or from the progress
 * callback. The cookie jar hangs on the same easy handle, so it is created after it and destroyed
 * before it.
 */
#include "icloud/web/http.h"

#include <chrono>
#include <mutex>

#include "icloud/web/client_identity.h"
#include "icloud/web/cookie_jar.h"
#include "icloud/web/curl_reason.h"
#include "icloud/web/failure.h"
#include "icloud/web/system_trust.h"

namespace corvala::web {

namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kRequestTimeoutMs = 30'000;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListFree>;

void append(List& list, const std::string& item) {
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (!grown) throw failure(Failure::internal, "libcurl");
  // libcurl returns the head of the list, which is the old pointer unless the list was empty.
  // Without the release, reset would free the list it is about to own. When the append fails, the
  // old list is still owned and freed.
  list.release();
  list.reset(grown);
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view text) {
  const char* space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

struct Receiving {
  HttpResponse response;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* receiving = static_cast<Receiving*>(user);
  const size_t bytes = size * count;
  // The size is checked before appending, so the stored body never exceeds kMaxBody. Returning 0
  // for a non-empty block makes libcurl abort with a write error; too_large lets send tell that
  // apart from a network failure.
  if (receiving->response.body.size() + bytes > kMaxBody) {
    receiving->too_large = true;
    return 0;
  }
  receiving->response.body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* receiving = static_cast<Receiving*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    receiving->response.headers.clear();  // an interim response (100 Continue) came first
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits the line, so "Age: 1:2" gives "age" and "1:2". Lines without a
    // colon, such as the blank one ending the headers, are skipped.
    receiving->response.headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  return bytes;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which send
// reports as cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<CancelState*>(user)->cancelled() ? 1 : 0;
}

// Must run before the first handle is created; call_once makes clients constructed at the same
// time wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Searches from the back so that the last of several equal headers wins. Names are compared
// exactly, and on_header stored them in lower case.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it)
    if (it->first == name) return it->second;
  return std::nullopt;
}

bool is_success(long status) { return status >= 200 && status < 300; }

struct HttpClient::Handles {
  std::unique_ptr<CURLM, MultiFree> multi;
  std::unique_ptr<CURL, EasyFree> easy;
  List resolve;
};

HttpClient::HttpClient(const Endpoints& endpoints, const std::filesystem::path& cookie_jar, bool load_jar,
                       std::shared_ptr<CancelState> cancel, std::shared_ptr<std::atomic<std::uint64_t>> request_counter,
                       bool jar_writes)
    : handles_(std::make_unique<Handles>()),
      cancel_(std::move(cancel)),
      counter_(std::move(request_counter)) {
  global_init();
  handles_->multi.reset(curl_multi_init());
  handles_->easy.reset(curl_easy_init());
  if (!handles_->multi || !handles_->easy) throw failure(Failure::internal, "libcurl");
  CURL* easy = handles_->easy.get();

  for (const auto& entry : endpoints.resolve) append(handles_->resolve, entry);

  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (endpoints.ca_file.empty())
    use_system_trust_store(easy);
  else
    curl_easy_setopt(easy, CURLOPT_CAINFO, endpoints.ca_file.c_str());
  if (handles_->resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, handles_->resolve.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back to the caller as an ordinary 3xx response.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  note_connect_attempts(easy);
  // libcurl leaves the progress callback off by default, and on_progress would not be called
  // without this.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, cancel_.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  jar_ = std::make_unique<CookieJar>(easy, cookie_jar, load_jar, jar_writes);
}

HttpClient::~HttpClient() {
  jar_.reset();  // before the handle it is attached to
  // libcurl does not copy the resolve list, and member order alone would free that list before the
  // easy handle.
  handles_->easy.reset();
}

HttpResponse HttpClient::send(const HttpRequest& request) {
  if (cancel_->cancelled()) throw failure(Failure::cancelled);
  CURL* easy = handles_->easy.get();
  CURLM* multi = handles_->multi.get();

  List headers;
  for (const auto& header : request.headers) append(headers, header);
  // A header name without a value removes the header: libcurl then does not wait for a 100
  // Continue before sending a larger body.
  append(headers, "Expect:");

  Receiving receiving;
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiving);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &receiving);
  static const std::string empty;
  const std::string& body = request.body ? *request.body : empty;
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // For PUT this replaces only the method name; the transfer is still set up as a POST with a
    // body. The null for POST clears the name a previous PUT left on the handle.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method == "POST" ? nullptr : request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // With the size given, libcurl does not stop at a zero byte. It does not copy the body either,
    // which is why body refers to the request or to a static string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  }
  // A misdirected-request answer can come from a reused connection: the repeat goes on a new one.
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, request.fresh_connection ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, request.fresh_connection ? 1L : 0L);
  unreachable_ = false;

  // Counted before the transfer, so failed requests count too, but one cancelled before this call
  // does not.
  ++*counter_;
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    cancel_->enter(multi);
    // Runs on each way out of the block. The easy handle has to leave the multi handle before it
    // can be added again by the next send.
    struct Leave {
      CancelState& cancel;
      CURLM* multi;
      CURL* easy;
      ~Leave() {
        curl_multi_remove_handle(multi, easy);
        cancel.leave(multi);
      }
    } leave{*cancel_, multi, easy};
    curl_multi_add_handle(multi, easy);
    for (;;) {
      int running = 0;
      CURLMcode step = curl_multi_perform(multi, &running);
      if (step != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // Checked before completion, so a cancel wins even when the transfer has just finished.
      if (cancel_->cancelled()) {
        cancelled = true;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        break;
      }
      // Waits for socket activity for at most a second, so the cancel flag is looked at again even
      // on a silent connection.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  // The header list is freed when send returns, and the easy handle must not keep a pointer to it.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  // A 421 says the connection that answered is the wrong one for this host: it must never carry
  // another request. It now sits in the multi handle's pool, so that pool is closed with it.
  long answered = 0;
  if (result == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &answered) == CURLE_OK &&
      answered == 421) {
    handles_->multi.reset(curl_multi_init());
    if (!handles_->multi) throw failure(Failure::internal, "libcurl");
    // The fixed addresses live in the pool's name cache; libcurl loads them again when set again.
    if (handles_->resolve) curl_easy_setopt(easy, CURLOPT_RESOLVE, handles_->resolve.get());
  }

  if (cancelled || result == CURLE_ABORTED_BY_CALLBACK) throw failure(Failure::cancelled);
  // Tested before the general error, because the aborted write would otherwise be reported as
  // no_network.
  if (receiving.too_large) throw failure(Failure::unexpected_answer, "Antwort zu groß");
  if (result != CURLE_OK) {
    curl_off_t connected_after = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected_after);
    // A timeout counts as unreachable only if libcurl recorded no connect time: 0 does, 80000
    // microseconds does not.
    unreachable_ = result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT ||
                   (result == CURLE_OPERATION_TIMEDOUT && connected_after == 0);
    const std::string reason = curl_reason(result, easy);
    throw failure(is_tls_error(result) ? Failure::tls_failed : Failure::no_network, reason);
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &receiving.response.status);

  // Reached for any completed answer, error statuses included; a failed transfer has thrown by
  // now.
  jar_->after_response();
  return std::move(receiving.response);
}

}  // namespace corvala::web
