/*
 * Serves a scripted imitation of Apple's sign-in, iCloud setup and Find My web APIs over TLS on
 * 127.0.0.1. One listener answers for several host names, and the Host header decides which
 * service a request belongs to. A request goes through Impl::handle, which logs it and picks a
 * queued fault, waits out any delay with the lock released, then answers under the lock from a
 * refusal, the fault or the service's handler. Accounts, sessions, switches and logs live in one
 * State behind one mutex, shared by the server's worker threads and the test that calls the public
 * methods. Stopping and starting again keeps both the port and the State.
 */
#include "fake_apple/fake_icloud.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "fake_apple/connection_tracker.h"
#include "fake_apple/fake_state.h"
#include "fake_apple/sockets.h"
#include "fake_apple/srp_server.h"
#include "fake_apple/test_ca.h"

namespace corvala::testing {

using namespace detail;

namespace {

struct HostName {
  const char* name;
  Service service;
  bool china;
};

// The certificate names and the resolve list are built by looping over this table, so a host added
// here is covered by both. The first row must stay the global idmsa host, because
// endpoints_without_global_idmsa takes its name from kHosts[0].
constexpr HostName kHosts[] = {
    {"idmsa.apple.test", Service::idmsa, false},         {"www.icloud.test", Service::home, false},
    {"setup.icloud.test", Service::setup, false},        {"p01-fmipweb.icloud.test", Service::fmip, false},
    {"idmsa.apple.test.cn", Service::idmsa, true},       {"www.icloud.test.cn", Service::home, true},
    {"setup.icloud.test.cn", Service::setup, true},      {"p01-fmipweb.icloud.test.cn", Service::fmip, true},
    {"p61-fmipweb.icloud.test", Service::fmip, false},
};

struct Route {
  Service service;
  const char* method;
  const char* path;
  Endpoint endpoint;
};

// Paths are compared whole, which is why the auth options route is listed with and without its
// trailing slash. The method is part of the match, so one path can lead to two endpoints: PUT on
// the trusted device path requests a code, POST submits one.
constexpr Route kRoutes[] = {
    {Service::idmsa, "GET", "/appleauth/auth/authorize/signin", Endpoint::authorize_signin},
    {Service::idmsa, "POST", "/appleauth/auth/federate", Endpoint::federate},
    {Service::idmsa, "POST", "/appleauth/auth/signin/init", Endpoint::signin_init},
    {Service::idmsa, "POST", "/appleauth/auth/signin/complete", Endpoint::signin_complete},
    {Service::idmsa, "POST", "/appleauth/auth/repair/complete", Endpoint::repair_complete},
    {Service::idmsa, "GET", "/appleauth/auth", Endpoint::auth_options},
    {Service::idmsa, "GET", "/appleauth/auth/", Endpoint::auth_options},
    {Service::idmsa, "PUT", "/appleauth/auth/verify/trusteddevice/securitycode", Endpoint::device_code_request},
    {Service::idmsa, "POST", "/appleauth/auth/verify/trusteddevice/securitycode", Endpoint::device_code_submit},
    {Service::idmsa, "PUT", "/appleauth/auth/verify/phone", Endpoint::phone_code_request},
    {Service::idmsa, "POST", "/appleauth/auth/verify/phone/securitycode", Endpoint::phone_code_submit},
    {Service::idmsa, "GET", "/appleauth/auth/2sv/trust", Endpoint::trust},
    {Service::setup, "POST", "/setup/ws/1/accountLogin", Endpoint::account_login},
    {Service::setup, "POST", "/setup/ws/1/validate", Endpoint::validate},
    {Service::fmip, "POST", "/fmipservice/client/web/initClient", Endpoint::init_client},
    {Service::fmip, "POST", "/fmipservice/client/web/refreshClient", Endpoint::refresh_client},
    {Service::fmip, "POST", "/fmipservice/client/web/playSound", Endpoint::play_sound},
};

// Reduces the Host header to the form kHosts uses: "IDMSA.apple.test:8443" becomes
// "idmsa.apple.test". A missing header gives an empty string, which matches no known host.
std::string host_without_port(const httplib::Request& request) {
  std::string host = to_lower(request.get_header_value("Host"));
  if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host;
}

// Expects a lower-case name without a port, as host_without_port returns it. The pointer leads
// into the static table, so it stays valid; null means the host is unknown.
const HostName* find_host(const std::string& host) {
  for (const HostName& known : kHosts)
    if (host == known.name) return &known;
  return nullptr;
}

// Endpoints a client must never call, matched on any method.
struct ForbiddenRoute {
  Service service;
  const char* path;
  // When true, path matches everything that begins with it; when false, only the exact path
  // matches.
  bool prefix;
  Endpoint endpoint;
};

constexpr ForbiddenRoute kForbiddenRoutes[] = {
    {Service::idmsa, "/appleauth/auth/bridge/", true, Endpoint::bridge},
    {Service::setup, "/setup/ws/1/getTerms", false, Endpoint::get_terms},
    {Service::setup, "/setup/ws/1/repairDone", false, Endpoint::repair_done},
};

// The endpoint and whether the method fits the path.
std::pair<Endpoint, bool> find_endpoint(Service service, const httplib::Request& request) {
  // Forbidden routes are tried first and ignore the method, so a GET to getTerms still counts as
  // get_terms and not as a wrong method.
  for (const ForbiddenRoute& route : kForbiddenRoutes) {
    if (route.service != service) continue;
    if (route.prefix ? request.path.rfind(route.path, 0) == 0 : request.path == route.path)
      return {route.endpoint, true};
  }
  bool path_known = false;
  for (const Route& route : kRoutes) {
    if (route.service != service || request.path != route.path) continue;
    path_known = true;
    if (request.method == route.method) return {route.endpoint, true};
  }
  // The second value lets handle choose between 404 and 405. GET on /setup/ws/1/validate finds the
  // path but not the method and gives {unknown, false}, so 405; a path in no row gives {unknown,
  // true}, so 404.
  return {Endpoint::unknown, !path_known};
}

const char* reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 421: return "Misdirected Request";
    case 429: return "Too Many Requests";
    case 450: return "Find My requires a new sign-in";
    case 500: return "Internal Server Error";
    case 503: return "Service Temporarily Unavailable";
    default: return "Scripted answer";
  }
}

// Writes a scripted answer without running the service's own handler. A body given in the fault is
// sent as it is; an empty one is replaced by a default that depends on the status, the service and
// the endpoint.
void answer_fault(State& state, Call& call, const Fault& fault) {
  if (call.host.service == Service::idmsa) touch_idmsa_session(state, call);
  for (const auto& [name, value] : fault.headers) call.response.set_header(name, value);
  std::string body = fault.body;
  if (body.empty()) {
    json standard = {{"statusCode", std::to_string(fault.status)}, {"error", reason_phrase(fault.status)}};
    // The order of these checks matters, as each may overwrite the default before it. A scripted
    // 200 gets an empty object, a 401 from idmsa gets a wrong-password error, and a 400 to a
    // submitted code gets a wrong-code error along with its header.
    if (fault.status >= 200 && fault.status < 300) standard = json::object();
    if (call.host.service == Service::idmsa && fault.status == 401)
      standard = {{"serviceErrors", {{{"code", "-20101"}, {"message", "Your Apple ID or password was incorrect."}}}}};
    const bool code_submit =
        call.endpoint == Endpoint::device_code_submit || call.endpoint == Endpoint::phone_code_submit;
    if (code_submit && fault.status == 400) {
      standard = {{"service_errors", {{{"code", "-21669"}, {"message", "Incorrect verification code."}}}},
                  {"hasError", true}};
      call.response.set_header("X-Apple-I-Ercd", "-21669");
    }
    body = standard.dump();
  }
  call.response.status = fault.status;
  // The body can't be empty here, since an empty one was just replaced by dumped JSON, so front()
  // is valid. The content type is guessed from the first character alone: a body starting with "<"
  // goes out as plain text.
  const bool is_json = body.front() == '{' || body.front() == '[';
  call.response.set_content(body, is_json ? "application/json;charset=UTF-8" : "text/plain;charset=UTF-8");
}

// Includes bridge although route refuses it, so a client that tries the bridge still shows up as
// having touched the second factor.
bool is_second_factor(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::auth_options:
    case Endpoint::device_code_request:
    case Endpoint::device_code_submit:
    case Endpoint::phone_code_request:
    case Endpoint::phone_code_submit:
    case Endpoint::trust:
    case Endpoint::bridge: return true;
    default: return false;
  }
}

template <typename T>
void add_distinct(std::vector<T>& seen, const T& value) {
  // Keeps the values in order of first appearance. The linear search needs only equality on T and
  // suits the few different values a test produces.
  if (std::find(seen.begin(), seen.end(), value) == seen.end()) seen.push_back(value);
}

// Why the request does not come from the required client; empty when it does (or nothing is required).
std::string identity_fault(const State& state, const HostName* host, const httplib::Request& request) {
  if (!state.switches.required_client) return {};
  const ClientIdentity& required = *state.switches.required_client;
  // The User-Agent is checked on every host, even an unknown one; the build labels below matter
  // only on the setup and Find My hosts.
  if (request.get_header_value("User-Agent") != required.user_agent) return "User-Agent is not the required one";
  if (!host || (host->service != Service::setup && host->service != Service::fmip)) return {};
  // Find My requests must carry both labels, while setup requests may leave them out but must not
  // send wrong ones. A missing label on Find My reads as an empty string and so fails the
  // comparison.
  const bool must_send = host->service == Service::fmip;
  const std::pair<const char*, const std::string*> labels[] = {{"clientBuildNumber", &required.build_number},
                                                                {"clientMasteringNumber", &required.mastering_number}};
  for (const auto& [name, value] : labels) {
    if (!request.has_param(name) && !must_send) continue;
    if (request.get_param_value(name) != *value) return std::string(name) + " is not the required one";
  }
  return {};
}

// An Apple-style locale tag: "de", "de-DE" or "de_DE".
bool is_locale_tag(std::string_view tag) {
  // Checks exactly two characters starting at from, without a bounds check of its own, so the
  // tag's length has to be tested before each call.
  auto letters = [&](std::size_t from, bool upper) {
    for (std::size_t i = from; i < from + 2; ++i)
      if (!(upper ? (tag[i] >= 'A' && tag[i] <= 'Z') : (tag[i] >= 'a' && tag[i] <= 'z'))) return false;
    return true;
  };
  if (tag.size() == 2) return letters(0, false);
  // The length test comes first so that the reads at positions 2 to 4 stay inside the tag. "de-DE"
  // passes, while "de-de", "DE" and "deu" do not.
  return tag.size() == 5 && letters(0, false) && (tag[2] == '-' || tag[2] == '_') && letters(3, true);
}

// Why a locale value of the request is no fixed tag (Switches::strict_locale); empty when every one is.
std::string locale_fault(const State& state, const httplib::Request& request) {
  if (!state.switches.strict_locale) return {};
  if (request.has_header("Accept-Language")) {
    const std::string list = request.get_header_value("Accept-Language");
    std::size_t start = 0;
    // Checks the header item by item. "de-DE,de;q=0.9" yields "de-DE" and then "de;q=0.9", whose
    // weight is cut off to leave "de"; both pass. An empty header or a trailing comma leaves an
    // empty item, which counts as a fault.
    for (;;) {
      const std::size_t comma = list.find(',', start);
      std::string_view item = std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      item = item.substr(0, item.find(';'));
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      if (!is_locale_tag(item)) return "Accept-Language is no locale tag";
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (request.has_param("language") && !is_locale_tag(request.get_param_value("language")))
    return "language is no locale tag";
  if (request.has_header("X-Apple-I-FD-Client-Info")) {
    // Parsing with exceptions switched off turns bad JSON into a value that is not an object. Such
    // a header, or one without an L field, is accepted; only an L that is present and not a locale
    // tag is a fault.
    const json info = json::parse(request.get_header_value("X-Apple-I-FD-Client-Info"), nullptr, false);
    const auto field = info.is_object() ? info.find("L") : info.end();
    if (info.is_object() && field != info.end() && !(field->is_string() && is_locale_tag(field->get<std::string>())))
      return "X-Apple-I-FD-Client-Info L is no locale tag";
  }
  return {};
}

// The request carries a cookie of a web session accountLogin handed out incomplete.
bool carries_partial_session(const State& state, const httplib::Request& request) {
  for (const char* name : {"X-APPLE-WEBAUTH-LOGIN", "X-APPLE-WEBAUTH-TOKEN"}) {
    const auto value = cookie(request, name);
    if (value && state.partial_session_cookies.count(*value)) return true;
  }
  return false;
}

// On malformed JSON this returns nlohmann's discarded value instead of throwing. Callers must test
// is_object() before looking up fields, and the describe functions do so.
json body_or_null(const httplib::Request& request) { return json::parse(request.body, nullptr, false); }

// Builds a log record from the raw request without relying on its shape. Fields that are missing
// or of the wrong type keep their defaults, so an odd request is still recorded. The caller fills
// in the status and the replay flag.
CompleteCall describe_complete(const std::string& host, const httplib::Request& request) {
  CompleteCall call;
  call.host = host;
  const json body = body_or_null(request);
  if (!body.is_object()) return call;
  if (const auto tokens = body.find("trustTokens"); tokens != body.end() && tokens->is_array()) {
    // One non-empty string is enough. A trustTokens array that is empty or holds only "" does not
    // count as a token sent.
    for (const json& token : *tokens)
      if (token.is_string() && !token.get<std::string>().empty()) call.trust_token_sent = true;
  }
  const auto pause = body.find("pause2FA");
  call.pause2fa = pause != body.end() && pause->is_boolean() && pause->get<bool>();
  return call;
}

// Covers both the request for a phone code and its submission, so each field is optional: a value
// of the wrong JSON type is treated as absent, and the record keeps the default.
PhoneCodeCall describe_phone_call(Endpoint endpoint, const httplib::Request& request) {
  PhoneCodeCall call;
  call.endpoint = endpoint;
  const json body = body_or_null(request);
  if (!body.is_object()) return call;
  if (const auto phone = body.find("phoneNumber"); phone != body.end() && phone->is_object()) {
    if (const auto id = phone->find("id"); id != phone->end() && id->is_number_integer()) call.phone_id = id->get<int>();
    call.non_fteu_sent = phone->contains("nonFTEU");
  }
  if (const auto mode = body.find("mode"); mode != body.end() && mode->is_string()) call.mode = mode->get<std::string>();
  if (const auto code = body.find("securityCode"); code != body.end() && code->is_object()) {
    const auto value = code->find("code");
    // Records the JSON type of the code and not its value: "012345" sent as a string sets the
    // flag, a number does not.
    call.code_is_string = value != code->end() && value->is_string();
  }
  return call;
}

// A new folder of this user's own under the temporary folder, like mkdtemp, which Windows lacks.
std::filesystem::path make_private_temp_dir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto dir = std::filesystem::temp_directory_path() / ("corvala-fake-icloud-" + std::to_string(random()));
    std::error_code error;
    // create_directory returns false when the folder already exists, so only a folder made by this
    // call is ever returned. A clash or an error leads to another random name, up to 100 times.
    if (std::filesystem::create_directory(dir, error)) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, error);
      return dir;
    }
  }
  throw std::runtime_error("fake iCloud: cannot create a temporary folder");
}

}  // namespace

struct FakeICloud::Impl {
  mutable std::mutex mutex;  // guards state, hook, stopping
  // Wakes requests that are waiting out a fault's delay, so stop() does not have to sit through
  // it.
  std::condition_variable wake;
  // Set by stop() and cleared by start(). A delayed request that sees it gives up with 503 and
  // never reaches its handler.
  bool stopping = false;
  State state;
  std::function<void(const PlaySoundCall&)> hook;
  std::uint64_t generation = 0;  // bumped by reset_counters, so late answers skip cleared logs

  TestCertificates certificates;
  std::filesystem::path temp_dir;
  std::filesystem::path ca_path;

  // Taken before mutex where both are needed, as in start() and stop(). Request handlers never
  // take it, so stop() can hold it while it joins the server thread.
  std::mutex lifecycle;  // start/stop
  // Stays 0 until the first start picks a free port. Later starts bind the same port again, so
  // URLs already handed out keep working.
  int port = 0;
  ConnectionTracker tracker;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;

  void handle(const httplib::Request& request, httplib::Response& response);
  void route(Call& call);

  // A copy of what `look` reads from the state, taken under the lock.
  template <typename Look>
  auto read(Look look) const {
    // The return type auto drops references, so callers get their own copy and can use it after
    // the lock is gone. Returning a reference here would let it escape the lock.
    std::lock_guard lock(mutex);
    return look(state);
  }
};

// Runs with mutex held, so neither it nor the handlers it calls may lock it again. Forbidden
// endpoints are refused before the service is looked at, which keeps the service handlers from
// ever seeing them.
void FakeICloud::Impl::route(Call& call) {
  switch (call.endpoint) {
    case Endpoint::bridge:
      return reject(state, call, 400, "the client called the bridge route; it must use the code or SMS routes");
    case Endpoint::get_terms:
    case Endpoint::repair_done:
      return reject(state, call, 400, "the client tried to accept Apple's terms for the user");
    default: break;
  }
  switch (call.host.service) {
    case Service::idmsa: return handle_idmsa(state, call);
    case Service::setup: return handle_setup(state, call);
    case Service::fmip: return handle_fmip(state, call);
    case Service::home: return reject(state, call, 404, "the home host serves no API");
  }
}

// Runs on the server's worker threads, several at once. It takes the lock twice, first to log the
// request and choose its fault, then to answer it; in between, other requests and the test may
// change the state. Whatever the second part needs from the first is therefore held in local
// variables.
void FakeICloud::Impl::handle(const httplib::Request& request, httplib::Response& response) {
  const std::string host_name = host_without_port(request);
  const HostName* host = find_host(host_name);
  const auto [endpoint, method_fits] =
      host ? find_endpoint(host->service, request) : std::pair<Endpoint, bool>{Endpoint::unknown, true};

  const ConnectionTracker::Use connection = tracker.note_request(request.ssl);
  std::optional<Fault> fault;
  std::string wrong_client;
  std::string wrong_locale;
  bool wrong_client_as_token = false;  // refused like Apple refuses a session token
  std::size_t exchange_index = 0;
  std::uint64_t exchange_generation = 0;
  {
    std::lock_guard lock(mutex);
    ++state.total;
    ++state.counts[endpoint];
    if (is_second_factor(endpoint)) state.second_factor_touched = true;
    exchange_index = state.exchanges.size();
    // The log entry is made on arrival with status 0 and completed after the answer. The index is
    // only good while the log has not been cleared, which the generation noted here lets the
    // second part check.
    exchange_generation = generation;
    Exchange exchange{endpoint, request.method, host_name, 0, connection.first, connection.connection,
                      request.get_header_value("Origin"), {}};
    exchange.misdirected_again = connection.misdirected;
    exchange.arrived = std::chrono::steady_clock::now();
    exchange.partial_session = carries_partial_session(state, request);
    // The redirect address arrives as a query parameter on the authorize page and as a header on
    // the other idmsa requests. On other hosts the field stays empty.
    if (host && host->service == Service::idmsa)
      exchange.redirect_uri = endpoint == Endpoint::authorize_signin ? request.get_param_value("redirect_uri")
                                                                     : request.get_header_value("X-Apple-OAuth-Redirect-URI");
    state.exchanges.push_back(std::move(exchange));
    add_distinct(state.user_agents, request.get_header_value("User-Agent"));
    if (host && (host->service == Service::setup || host->service == Service::fmip))
      add_distinct(state.build_labels, BuildLabels{request.get_param_value("clientBuildNumber"),
                                                   request.get_param_value("clientMasteringNumber")});
    wrong_client = identity_fault(state, host, request);
    wrong_locale = locale_fault(state, request);
    // With this kind of refusal only accountLogin turns the wrong client away; for other endpoints
    // the message is cleared and the request goes on as normal. A non-empty message implies
    // required_client is set, so the dereference is valid.
    if (!wrong_client.empty() &&
        state.switches.required_client->refusal == IdentityRefusal::account_login_invalid_session_token) {
      if (endpoint == Endpoint::account_login)
        wrong_client_as_token = true;
      else
        wrong_client.clear();
    }
    auto queued = state.faults.find(endpoint);
    // A request that will be refused anyway does not use up a fault; it stays queued for the next
    // request that gets through.
    if (!connection.misdirected && wrong_client.empty() && wrong_locale.empty() && queued != state.faults.end() && !queued->second.empty()) {
      Fault& next = queued->second.front();
      // The fault is copied before its count drops, because pop_front destroys the queued one.
      // With times = 2, the first two requests get the fault and the third gets the next in the
      // queue, or a normal answer.
      fault = next;
      if (--next.times <= 0) queued->second.pop_front();
    }
  }
  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(mutex);
    // Waiting releases the mutex, so other requests are served during the delay. The predicate
    // guards against spurious wake-ups and against a stop() that came before the wait began.
    wake.wait_for(lock, fault->delay, [this] { return stopping; });
    if (stopping) {
      response.status = 503;  // the connection is being cut anyway
      return;
    }
  }

  std::vector<PlaySoundCall> rung;
  std::function<void(const PlaySoundCall&)> hook_copy;
  {
    std::lock_guard lock(mutex);
    // An unknown host is given the home service just to fill the field; the !host branch below
    // answers before any service handler could act on it.
    Call call{request, response, host ? HostInfo{host->service, host->china} : HostInfo{Service::home, false},
              endpoint, {}};
    call.now = std::chrono::system_clock::now() + state.clock_offset;
    // The first branch that applies decides the answer, so a misdirected connection outranks an
    // unknown host, a wrong client, a wrong locale and a scripted fault, in that order. A fault
    // with status 0 reaches route, which makes it a pure delay before the normal answer.
    try {
      if (connection.misdirected) {
        answer_fault(state, call, Fault{.endpoint = endpoint, .status = 421});
      } else if (!host) {
        reject(state, call, 404, "unknown host " + host_name);
      } else if (!wrong_client.empty()) {
        reject(state, call, 400, wrong_client);
        if (wrong_client_as_token) refuse_session_token(call);
      } else if (!wrong_locale.empty()) {
        reject(state, call, 500, wrong_locale);
      } else if (endpoint == Endpoint::unknown) {
        reject(state, call, method_fits ? 404 : 405, "no such endpoint on " + host_name);
      } else if (fault && fault->status != 0) {
        answer_fault(state, call, *fault);
      } else {
        route(call);
      }
    } catch (const std::exception& e) {
      // An exception in a handler becomes a 500 with its message, so the records below are still
      // written for that request.
      reject(state, call, 500, std::string("fake iCloud internal error: ") + e.what());
    }
    // A misdirected 421 from Find My condemns its connection, as RFC 9110 reads it. Setup's 421s
    // stand for an expired session, so they leave the connection alone.
    const bool find_my = host && host->service == Service::fmip;
    if (response.status == 421 && (call.misdirected || (find_my && fault && fault->status == 421)))
      tracker.mark_misdirected(request.ssl);
    if (endpoint == Endpoint::play_sound) {
      // The records are made after the answer so that they can carry the final status, including
      // one from a fault or a refusal.
      PlaySoundCall record = describe_play_sound(state, request);
      record.status = response.status;
      state.play_sound_calls.push_back(record);
    }
    if (endpoint == Endpoint::signin_complete) {
      CompleteCall record = describe_complete(host_name, request);
      record.status = response.status;
      const auto session = state.sessions.find(request.get_header_value("X-Apple-ID-Session-Id"));
      record.replayed_state = session != state.sessions.end() && session->second.replayed;
      state.complete_calls.push_back(record);
    }
    if (endpoint == Endpoint::phone_code_request || endpoint == Endpoint::phone_code_submit) {
      PhoneCodeCall record = describe_phone_call(endpoint, request);
      record.status = response.status;
      state.phone_code_calls.push_back(record);
    }
    // If reset_counters ran during the delay, the index would point past the end of the log or at
    // another request's entry, so the status is dropped.
    if (generation == exchange_generation) state.exchanges[exchange_index].status = response.status;
    rung = std::move(call.rung);
    hook_copy = hook;
  }
  // The hook runs after the lock is released, so it may call FakeICloud's methods without a
  // deadlock. The response goes out only once this function returns, so a slow hook also delays
  // the answer.
  if (hook_copy)
    for (const PlaySoundCall& played : rung) hook_copy(played);
}

FakeICloud::FakeICloud() : impl_(std::make_unique<Impl>()) {
  std::vector<std::string> names;
  for (const HostName& host : kHosts) names.emplace_back(host.name);
  // One certificate set has to cover all the host names, because a single listener serves them
  // all. It is made once and reused on restart, so clients that trust the CA file go on trusting
  // the server.
  impl_->certificates = make_test_certificates(names);

  impl_->temp_dir = make_private_temp_dir();
  impl_->ca_path = impl_->temp_dir / "test-ca.pem";
  std::ofstream(impl_->ca_path, std::ios::binary) << impl_->certificates.ca_pem;
  start();
}

FakeICloud::~FakeICloud() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(impl_->temp_dir, ignored);
}

// Does nothing if the server is already running. The server is stored in impl_ only at the end, so
// when set-up throws, running() still reports false and start() can be tried again.
void FakeICloud::start() {
  std::lock_guard lifecycle(impl_->lifecycle);
  if (impl_->server) return;
  auto server = std::make_unique<httplib::SSLServer>(impl_->certificates.server_certificate.get(),
                                                     impl_->certificates.server_key.get());
  if (!server->is_valid()) throw std::runtime_error("fake iCloud: TLS set-up failed");
  impl_->tracker.attach(server->ssl_context());
  impl_->tracker.open();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
  // Several clients may hold keep-alive connections to three hosts each, plus held requests.
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server->set_socket_options([](socket_t sock) { allow_quick_rebind(static_cast<int>(sock)); });
  // The handlers keep a raw pointer to Impl. That holds because the destructor calls stop(), which
  // joins the server thread before Impl goes away.
  const auto handler = [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
    impl->handle(request, response);
  };
  // Each method gets a catch-all pattern, since the meaning of a path depends on the Host header
  // and handle does the routing itself.
  server->Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler).Patch(".*", handler);

  if (impl_->port == 0) {
    // The service URLs contain the port, so they can be built only after binding. They are set on
    // the first start alone, as the port does not change afterwards.
    impl_->port = server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake iCloud: no free port on 127.0.0.1");
    const std::string suffix = ":" + std::to_string(impl_->port);
    std::lock_guard lock(impl_->mutex);
    impl_->state.urls = Urls{"https://www.icloud.test" + suffix, "https://www.icloud.test.cn" + suffix,
                             "https://p01-fmipweb.icloud.test" + suffix, "https://p01-fmipweb.icloud.test.cn" + suffix,
                             "https://p61-fmipweb.icloud.test" + suffix};
  } else if (!server->bind_to_port("127.0.0.1", impl_->port)) {
    throw std::runtime_error("fake iCloud: port " + std::to_string(impl_->port) + " is taken, cannot restart");
  }
  // The thread uses the raw pointer because ownership moves into impl_->server below. Moving the
  // unique_ptr leaves the server object where it is, so the pointer stays valid until stop()
  // resets it after the join.
  httplib::SSLServer* running = server.get();
  impl_->thread = std::thread([running] { running->listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!running->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server = std::move(server);
}

void FakeICloud::stop() {
  std::lock_guard lifecycle(impl_->lifecycle);
  if (!impl_->server) return;
  impl_->server->stop();
  impl_->tracker.cut_all();
  {
    std::lock_guard lock(impl_->mutex);
    // The flag is set under the mutex so that a request just about to wait can't miss it. The
    // wake-up must come before the join, or a request held by a long delay would keep the server
    // from finishing.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  // Destroyed only after the join, because the server thread runs inside this object. State is
  // left alone, so accounts, sessions and logs survive a restart.
  impl_->server.reset();
}

void FakeICloud::close_idle_connections() { impl_->tracker.close_open(); }

bool FakeICloud::running() const {
  std::lock_guard lifecycle(impl_->lifecycle);
  return impl_->server != nullptr;
}

int FakeICloud::port() const { return impl_->port; }

std::string FakeICloud::ca_file() const { return impl_->ca_path.string(); }

std::string FakeICloud::fmip_url(bool china) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.urls.fmip_for(china);
}

std::string FakeICloud::fmip_url_after_trust() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state.urls.fmip_after_trust;
}

web::Endpoints FakeICloud::endpoints() const {
  const std::string suffix = ":" + std::to_string(impl_->port);
  web::Endpoints endpoints;
  endpoints.auth_root = "https://idmsa.apple.test" + suffix;
  endpoints.home = "https://www.icloud.test" + suffix;
  endpoints.setup = "https://setup.icloud.test" + suffix + "/setup/ws/1";
  endpoints.auth_root_cn = "https://idmsa.apple.test.cn" + suffix;
  endpoints.home_cn = "https://www.icloud.test.cn" + suffix;
  endpoints.setup_cn = "https://setup.icloud.test.cn" + suffix + "/setup/ws/1";
  endpoints.ca_file = ca_file();
  for (const HostName& host : kHosts) endpoints.resolve.push_back(std::string(host.name) + suffix + ":127.0.0.1");
  return endpoints;
}

web::Endpoints FakeICloud::endpoints_without_global_idmsa() const {
  web::Endpoints reduced = endpoints();
  const std::string global_idmsa = std::string(kHosts[0].name) + ":";
  std::erase_if(reduced.resolve, [&](const std::string& entry) { return entry.rfind(global_idmsa, 0) == 0; });
  return reduced;
}

void FakeICloud::enrol(FakeAccount account) {
  // Accounts are keyed by the lower-case Apple ID, and the other methods lower their argument the
  // same way, so the spelling a test uses doesn't matter.
  account.apple_id = to_lower(account.apple_id);
  if (account.salt.empty()) account.salt = random_bytes(16);
  // The key derivation runs before the lock is taken, so its iterations don't hold up requests. It
  // has to come before account is moved into enrolled, since it reads the password and salt from
  // it.
  Bytes key = srp::password_key(account.password, account.salt, account.iterations, account.protocol);
  Bytes x = srp::private_key(key, account.salt);
  Account enrolled{std::move(account), srp::verifier(x), false, {}, {}};
  // Wipes the values derived from the password; a plain memset on buffers about to be freed could
  // be optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(x.data(), x.size());
  enrolled.family_loading_pending = enrolled.spec.family_loading_once;
  enrolled.current_code = enrolled.spec.code;
  for (FakeDevice& device : enrolled.spec.devices)
    if (device.id.empty()) device.id = random_token(40) + "==";

  std::lock_guard lock(impl_->mutex);
  if (enrolled.spec.dsid.empty()) enrolled.spec.dsid = std::to_string(impl_->state.next_dsid++);
  // Enrolling the same Apple ID again replaces the whole account. Reading the key from enrolled is
  // fine, because std::move is only a cast and the contents move when the assignment runs.
  impl_->state.accounts[enrolled.spec.apple_id] = std::move(enrolled);
}

void FakeICloud::add_device(const std::string& apple_id, FakeDevice device) {
  if (device.id.empty()) device.id = random_token(40) + "==";
  std::lock_guard lock(impl_->mutex);
  auto account = impl_->state.accounts.find(to_lower(apple_id));
  if (account == impl_->state.accounts.end()) throw std::invalid_argument("fake iCloud: no such account");
  auto& devices = account->second.spec.devices;
  for (FakeDevice& existing : devices) {
    // A device with a known id is replaced in place and keeps its position in the list; any other
    // is added at the end.
    if (existing.id == device.id) {
      existing = std::move(device);
      return;
    }
  }
  devices.push_back(std::move(device));
}

void FakeICloud::remove_device(const std::string& apple_id, const std::string& device_id) {
  std::lock_guard lock(impl_->mutex);
  auto account = impl_->state.accounts.find(to_lower(apple_id));
  if (account == impl_->state.accounts.end()) throw std::invalid_argument("fake iCloud: no such account");
  // An unknown device id is silently ignored, whereas an unknown account throws.
  std::erase_if(account->second.spec.devices, [&](const FakeDevice& d) { return d.id == device_id; });
}

void FakeICloud::add_fault(Fault fault) {
  if (fault.times <= 0) return;
  std::lock_guard lock(impl_->mutex);
  // Faults queue up per endpoint and are used in the order they were added, each one until its
  // times run out.
  impl_->state.faults[fault.endpoint].push_back(std::move(fault));
}

void FakeICloud::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->state.faults.clear();
}

void FakeICloud::change_switches(const std::function<void(Switches&)>& change) {
  std::lock_guard lock(impl_->mutex);
  // The callback runs with the lock held, so requests never see half of a change. It must not call
  // other FakeICloud methods that lock, as std::mutex can't be locked twice by one thread.
  change(impl_->state.switches);
}

void FakeICloud::reset_switches() {
  std::lock_guard lock(impl_->mutex);
  // Goes beyond the switches: queued faults, forced untrusted logins and the fixed b are cleared
  // too. Accounts, sessions, the clock offset and the logs stay.
  State& state = impl_->state;
  state.switches = Switches{};
  state.faults.clear();
  state.untrusted_logins = 0;
  state.fixed_b.clear();
}

void FakeICloud::force_untrusted_account_login(int times) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.untrusted_logins = std::max(0, times);
}

void FakeICloud::set_fixed_b(std::vector<std::uint8_t> b) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.fixed_b = std::move(b);
}

void FakeICloud::expire_web_cookies() {
  std::lock_guard lock(impl_->mutex);
  // Sessions are marked invalid and not erased, so their entries remain in the maps and can still
  // be told apart from values never issued.
  for (auto& [value, session] : impl_->state.web_sessions) session.valid = false;
  for (auto& [value, session] : impl_->state.one_factor_sessions) session.valid = false;
}

void FakeICloud::expire_session_tokens() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [value, token] : impl_->state.session_tokens) token.valid = false;
}

void FakeICloud::expire_web_session() {
  // Both calls take the mutex themselves, so it must not be held here. The two steps are not
  // atomic: a request may arrive between them and find cookies expired but session tokens still
  // valid.
  expire_web_cookies();
  expire_session_tokens();
}

void FakeICloud::expire_trust_tokens() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [value, token] : impl_->state.trust_tokens) token.valid = false;
}

void FakeICloud::set_clock_offset(std::chrono::seconds offset) {
  std::lock_guard lock(impl_->mutex);
  impl_->state.clock_offset = offset;
}

void FakeICloud::age_find_my_cookies() {
  std::lock_guard lock(impl_->mutex);
  for (auto& [value, aged] : impl_->state.fmip_cookies) aged = true;
}

void FakeICloud::mark_restart() {
  std::lock_guard lock(impl_->mutex);
  State& state = impl_->state;
  // Marks what exists at this moment as stored, so that it can be told apart from what is handed
  // out later. Nothing is expired here, and the server itself is not restarted.
  for (auto& [id, session] : state.sessions) session.stored = true;
  for (auto& [value, stored] : state.aasp_cookies) stored = true;
  for (auto& [value, token] : state.session_tokens) token.stored = true;
  for (auto& [value, token] : state.trust_tokens) token.stored = true;
}

std::vector<PlaySoundCall> FakeICloud::play_sound_calls() const {
  return impl_->read([](const State& state) { return state.play_sound_calls; });
}

std::vector<Exchange> FakeICloud::exchanges() const {
  return impl_->read([](const State& state) { return state.exchanges; });
}

int FakeICloud::requests(Endpoint endpoint) const {
  std::lock_guard lock(impl_->mutex);
  // Uses find because operator[] would add an entry with a zero count for each endpoint a test
  // asks about.
  const auto it = impl_->state.counts.find(endpoint);
  return it == impl_->state.counts.end() ? 0 : it->second;
}

int FakeICloud::total_requests() const {
  return impl_->read([](const State& state) { return state.total; });
}

int FakeICloud::codes_pushed() const {
  return impl_->read([](const State& state) { return state.codes_pushed; });
}

int FakeICloud::codes_submitted() const {
  return impl_->read([](const State& state) { return state.codes_submitted; });
}

std::string FakeICloud::newest_trust_token() const {
  return impl_->read([](const State& state) { return state.newest_trust_token; });
}

std::string FakeICloud::last_rejection() const {
  return impl_->read([](const State& state) { return state.last_rejection; });
}

std::string FakeICloud::current_code(const std::string& apple_id) const {
  std::lock_guard lock(impl_->mutex);
  const auto account = impl_->state.accounts.find(to_lower(apple_id));
  // The detail:: prefix is required, since inside this class the plain name finds the member
  // function and hides the free one. An unknown account gives an empty string and no exception.
  return account == impl_->state.accounts.end() ? std::string() : detail::current_code(impl_->state, account->second);
}

int FakeICloud::code_deliveries(Delivery kind) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->state.deliveries.find(kind);
  return it == impl_->state.deliveries.end() ? 0 : it->second;
}

bool FakeICloud::second_factor_touched() const {
  return impl_->read([](const State& state) { return state.second_factor_touched; });
}

std::vector<PhoneCodeCall> FakeICloud::phone_code_calls() const {
  return impl_->read([](const State& state) { return state.phone_code_calls; });
}

std::vector<CompleteCall> FakeICloud::complete_calls() const {
  return impl_->read([](const State& state) { return state.complete_calls; });
}

std::vector<std::string> FakeICloud::user_agents_seen() const {
  return impl_->read([](const State& state) { return state.user_agents; });
}

std::vector<BuildLabels> FakeICloud::build_labels_seen() const {
  return impl_->read([](const State& state) { return state.build_labels; });
}

void FakeICloud::reset_counters() {
  // Clears only what was recorded about requests. Accounts, sessions, tokens, switches and queued
  // faults stay, and so does newest_trust_token.
  std::lock_guard lock(impl_->mutex);
  State& state = impl_->state;
  state.play_sound_calls.clear();
  state.exchanges.clear();
  state.counts.clear();
  state.total = state.codes_pushed = state.codes_submitted = 0;
  state.deliveries.clear();
  state.second_factor_touched = false;
  state.phone_code_calls.clear();
  state.complete_calls.clear();
  state.user_agents.clear();
  state.build_labels.clear();
  state.last_rejection.clear();
  // Must happen under the same lock as the clearing, so that a request still being answered sees
  // either the old log with the old number or the cleared log with the new one.
  ++impl_->generation;
}

void FakeICloud::on_play_sound(std::function<void(const PlaySoundCall&)> hook) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier hook, and an empty function turns it off. A request already past its copy
  // of the old hook may still call that one after this returns.
  impl_->hook = std::move(hook);
}

}  // namespace corvala::testing
