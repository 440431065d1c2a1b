/*
 * Carries one account's web session: it builds requests from the saved state, sends them through
 * one HttpClient and keeps the state and cookie files in step. For the idmsa host the cycle is
 * build, send, stop if the account is locked, absorb the returned headers, persist; setup and
 * find_my just send and persist. While persisting_ is false the session state stays in memory,
 * until resume_persistence or forget_credentials turns writing on. The constructor keeps a copy of
 * both files so that discard_run can put them back.
 */
#include "icloud/web/connection.h"

#include <curl/curl.h>

#include "icloud/web/auth_answers.h"
#include "icloud/web/client_identity.h"
#include "icloud/web/cookie_jar.h"
#include "icloud/web/encoding.h"
#include "icloud/web/failure.h"
#include "storage/file_io.h"
#include "storage/secret.h"

namespace corvala::web {

namespace {

constexpr const char* kWidgetKey = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d";

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// None stands for nothing to restore: put_back answers it by removing whatever the run has written
// under that name.
std::optional<std::string> bytes_of(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  try {
    return read_file(file);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void put_back(const std::filesystem::path& file, const std::optional<std::string>& bytes) {
  if (bytes) return write_working_file(file, *bytes);
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// For a query value: everything but letters, digits and "-._~" percent-encoded.
std::string url_encode(std::string_view text) {
  if (text.empty()) return {};  // a length of 0 would make libcurl take strlen of text
  const std::unique_ptr<char, CurlFree> escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) throw failure(Failure::internal, "libcurl");
  // The text is copied into the returned string before the unique_ptr releases libcurl's buffer,
  // which has to go back through curl_free.
  return escaped.get();
}

}  // namespace

Connection::Connection(const Endpoints& endpoints, const std::filesystem::path& dir, std::string_view apple_id,
                       std::shared_ptr<CancelState> cancel, std::shared_ptr<std::atomic<std::uint64_t>> request_counter,
                       Persistence persistence)
    : endpoints_(endpoints), files_(state_files(dir, apple_id)), persisting_(persistence == Persistence::immediate) {
  create_private_directories(dir);
  // Both copies must be taken before anything below can touch the files: the line-end change, the
  // cookie jar's clearing and the first persist would otherwise end up in what discard_run
  // restores.
  at_start_.cookie_jar = bytes_of(files_.cookie_jar);
  at_start_.session = bytes_of(files_.session);
  const std::string account = normalize_account_name(apple_id);
  auto saved = load_session_state(files_.session);
  // Another Apple ID can share the file names (they differ only in dropped characters); its
  // cookies must not sign this one in.
  const bool usable = saved && saved->account == account;
  if (usable) {
    state_ = std::move(*saved);
    // True as soon as one saved token, id or cookie would go out again with the coming requests; a
    // saved state holding nothing but account and client id does not count.
    replays_saved_state_ = !state_.scnt.empty() || !state_.session_id.empty() || !state_.session_token.empty() ||
                           !state_.trust_token.empty() || (at_start_.cookie_jar && holds_cookies(*at_start_.cookie_jar));
    // Deferred, the jar is left as it is and read by hand, which takes either line end.
    if (persisting_) normalize_line_ends(files_.cookie_jar);
  } else {
    state_.account = account;
    state_.client_id = new_client_id();
  }
  http_ = std::make_unique<HttpClient>(endpoints_, files_.cookie_jar, usable, std::move(cancel), std::move(request_counter),
                                       persisting_);
  if (!usable) http_->cookies().clear();
  persist();
}

Hosts Connection::hosts() const {
  // China accounts sign in at the global idmsa host too (the China one can refuse a right password);
  // only their home and setup hosts differ.
  if (state_.region == "cn")
    return {china_idmsa_ ? endpoints_.auth_root_cn : endpoints_.auth_root, endpoints_.home_cn, endpoints_.setup_cn};
  return {endpoints_.auth_root, endpoints_.home, endpoints_.setup};
}

bool Connection::has_web_session_cookie() { return http_->cookies().has("X-APPLE-WEBAUTH-TOKEN"); }

void Connection::drop_web_session_cookie() { http_->cookies().forget("X-APPLE-WEBAUTH-TOKEN"); }

std::vector<std::string> Connection::idmsa_headers(Caller caller, std::string_view accept) const {
  const Hosts h = hosts();
  const std::string& origin = caller == Caller::sign_in ? h.auth_root : h.home;
  std::vector<std::string> headers = {
      "Accept: " + std::string(accept),
      "Content-Type: application/json",
      std::string("X-Apple-Widget-Key: ") + kWidgetKey,
      std::string("X-Apple-OAuth-Client-Id: ") + kWidgetKey,
      "X-Apple-OAuth-Client-Type: firstPartyAuth",
      "X-Apple-OAuth-Redirect-URI: " + h.home,
      "X-Apple-OAuth-Require-Grant-Code: true",
      "X-Apple-OAuth-Response-Mode: web_message",
      "X-Apple-OAuth-Response-Type: code",
      "X-Apple-OAuth-State: " + state_.client_id,
      "X-Apple-Frame-Id: " + state_.client_id,
      "Origin: " + origin,
      "Referer: " + origin + "/",
  };
  // These two echo what absorb_idmsa_headers took from earlier answers; they are left out until a
  // first answer has supplied them.
  if (!state_.scnt.empty()) headers.push_back("scnt: " + state_.scnt);
  if (!state_.session_id.empty()) headers.push_back("X-Apple-ID-Session-Id: " + state_.session_id);
  if (caller == Caller::sign_in && !state_.auth_attributes.empty())
    headers.push_back("X-Apple-Auth-Attributes: " + state_.auth_attributes);
  return headers;
}

std::vector<std::string> Connection::icloud_headers() const {
  const std::string home = hosts().home;
  return {"Accept: application/json", "Content-Type: application/json", "Origin: " + home, "Referer: " + home + "/"};
}

// Begins with the question mark itself, so the paths given to setup and find_my must not bring a
// query of their own. The dsid joins in once it is known.
std::string Connection::web_query() const {
  std::string query = std::string("?clientBuildNumber=") + kClientBuildNumber +
                      "&clientMasteringNumber=" + kClientMasteringNumber +
                      "&clientId=" + url_encode(state_.client_id);
  if (!state_.dsid.empty()) query += "&dsid=" + url_encode(state_.dsid);
  return query;
}

void Connection::absorb_idmsa_headers(const HttpResponse& response) {
  // An absent or empty header leaves the last known value in place, so an answer that repeats only
  // some of them does not erase the rest.
  auto take = [&](const char* header, std::string& field) {
    if (auto value = response.header(header); value && !value->empty()) field = *value;
  };
  // A new trust lasts from now; its end is known again once Apple dates its cookie.
  if (auto trust = response.header("x-apple-twosv-trust-token"); trust && !trust->empty() && *trust != state_.trust_token)
    state_.trusted_until.clear();
  take("scnt", state_.scnt);
  take("x-apple-id-session-id", state_.session_id);
  take("x-apple-session-token", state_.session_token);
  // Must stay after the comparison above, which needs the old token to notice a new one.
  take("x-apple-twosv-trust-token", state_.trust_token);
  take("x-apple-id-account-country", state_.account_country);
  take("x-apple-auth-attributes", state_.auth_attributes);
}

// Takes a builder instead of a finished request because a second attempt needs a new one: the
// first body has been wiped, and hosts() may name another host by then. The builder must therefore
// be fit to run twice.
HttpResponse Connection::send_to_idmsa(const std::function<HttpRequest()>& build) {
  // The body may hold a code or a proof: wiped once sent, whatever happened.
  auto send_once = [this](HttpRequest request) {
    WipeOnExit wipe_body(request.body);
    return http_->send(request);
  };
  try {
    return send_once(build());
  } catch (const Error&) {
    // A second host is tried just for a China account that has not switched yet and whose failure
    // was an unreachable host; other errors go to the caller unchanged.
    if (state_.region != "cn" || china_idmsa_ || !http_->last_failure_unreachable()) throw;
  }
  // Set before building again, since hosts() reads it. It stays set after the retry, so later
  // idmsa requests go straight to the China host.
  china_idmsa_ = true;
  return send_once(build());
}

void Connection::stop_if_account_locked(const HttpResponse& response) {
  if (!account_locked(response)) return;
  // Every further sign-in could lock the account again; what the run saved so far is of no use.
  discard_run();
  throw failure(Failure::account_locked);
}

HttpResponse Connection::idmsa(std::string_view method, std::string_view path, const std::string* body, Caller caller,
                               std::string_view accept) {
  HttpResponse response = send_to_idmsa([&] {
    HttpRequest request;
    request.method = std::string(method);
    request.url = hosts().auth_root + "/appleauth/auth" + std::string(path);
    request.headers = idmsa_headers(caller, accept);
    // A copy is sent, and that copy is what gets wiped; the caller's own body is left for the
    // caller to wipe.
    if (body) request.body = *body;
    return request;
  });
  // Comes before the headers are absorbed, so the values in a locked account's answer do not enter
  // the state.
  stop_if_account_locked(response);
  absorb_idmsa_headers(response);
  persist();
  return response;
}

// Opens the sign-in frame. The client id serves as frame id and as state, matching what
// idmsa_headers sends later, and the scnt and session id taken from this answer go out with the
// next idmsa requests.
HttpResponse Connection::bootstrap_sign_in() {
  HttpResponse response = send_to_idmsa([&] {
    const Hosts h = hosts();
    HttpRequest request;
    request.url = h.auth_root + "/appleauth/auth/authorize/signin?frame_id=" + url_encode(state_.client_id) +
                  "&skVersion=7&iframeId=" + url_encode(state_.client_id) + "&client_id=" + kWidgetKey +
                  "&redirect_uri=" + url_encode(h.home) +
                  "&response_type=code&response_mode=web_message&state=" + url_encode(state_.client_id) +
                  "&authVersion=latest";
    request.headers = {"Accept: */*"};
    return request;
  });
  stop_if_account_locked(response);
  absorb_idmsa_headers(response);
  persist();
  return response;
}

HttpResponse Connection::setup(std::string_view path, const std::string& body) {
  HttpRequest request;
  request.method = "POST";
  request.url = hosts().setup + std::string(path) + web_query();
  request.headers = icloud_headers();
  request.body = body;
  HttpResponse response = http_->send(request);
  persist();
  return response;
}

// Needs findme_url in the state and throws before sending anything without it. The path is given
// without a leading slash, since the prefix already ends in one.
HttpResponse Connection::find_my(std::string_view path, const std::string& body, bool fresh_connection) {
  if (state_.findme_url.empty()) throw failure(Failure::find_my_disabled);
  HttpRequest request;
  request.method = "POST";
  request.url = state_.findme_url + "/fmipservice/client/web/" + std::string(path) + web_query();
  request.headers = icloud_headers();
  request.body = body;
  request.fresh_connection = fresh_connection;
  HttpResponse response = http_->send(request);
  persist();
  return response;
}

// Writing is switched on first, even in a deferred run, so that the clearing reaches the files
// too. Otherwise the old credentials would survive on disk and be loaded next time.
void Connection::forget_credentials() {
  if (!persisting_) resume_persistence();
  state_.forget_credentials();
  http_->cookies().clear();
  persist();
}

void Connection::start_clean() {
  forget_credentials();
  replays_saved_state_ = false;
}

// Undoes the run on disk and in memory, then puts back the new tokens that keep asks for:
// new_sign_in keeps trust and session token, other values except nothing keep the trust token
// alone. Writing stays off afterwards.
void Connection::discard_run(Keep keep, std::string_view trusted_until) {
  // Copied out first, because state_ is replaced below.
  std::string trust_token = state_.trust_token;
  std::string session_token = state_.session_token;
  const std::string client_id = state_.client_id;
  // Both kinds of writing stop before the files are put back, or a later write would cover the
  // restored contents again.
  persisting_ = false;
  http_->cookies().set_writes(false);
  put_back(files_.cookie_jar, at_start_.cookie_jar);
  put_back(files_.session, at_start_.session);
  // Only after the jar file is restored, so that the cookies in memory match it.
  http_->cookies().reload();
  auto saved = load_session_state(files_.session);
  if (saved && saved->account == state_.account) {
    state_ = std::move(*saved);
  } else {
    SessionState fresh;
    fresh.account = state_.account;
    fresh.client_id = state_.client_id;
    state_ = std::move(fresh);
  }
  bool kept = false;
  // A token equal to the restored one is nothing new and causes no save. With a new one the old
  // end date is cleared, as it belonged to the former trust.
  if (keep != Keep::nothing && !trust_token.empty() && trust_token != state_.trust_token) {
    state_.trust_token = trust_token;
    state_.trusted_until.clear();
    kept = true;
  }
  if (keep == Keep::new_sign_in && !session_token.empty() && session_token != state_.session_token) {
    state_.session_token = session_token;
    kept = true;
  }
  if (kept) {
    // The kept tokens were obtained under the run's client id, so that id replaces the restored
    // one along with them.
    state_.client_id = client_id;
    if (!trusted_until.empty()) state_.trusted_until = std::string(trusted_until);
    // Saved directly, since persist() does nothing while persisting_ is false.
    save_session_state(files_.session, state_);
  }
  wipe(trust_token);
  wipe(session_token);
}

// The copies hold cookies and session tokens, so they are wiped and not merely freed.
Connection::FilesAtStart::~FilesAtStart() {
  wipe(cookie_jar);
  wipe(session);
}

void Connection::persist() {
  if (!persisting_) return;
  // Written after every response, changed or not: another session of the same Apple ID (a second
  // request, or the settings) may have put an older copy in its place meanwhile.
  save_session_state(files_.session, state_);
}

// The flag has to be set before persist, which would otherwise return at once; what a deferred run
// gathered in the state is then saved immediately.
void Connection::resume_persistence() {
  persisting_ = true;
  http_->cookies().set_writes(true);
  persist();
}

}  // namespace corvala::web
