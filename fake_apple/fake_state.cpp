/*
 * Writes answers, checks requests and looks up sessions on behalf of the idmsa, setup and Find My
 * handlers. The helpers work on one Call and the State, and those that can refuse write the
 * refusal into call.response themselves, so a false, nullopt or nullptr from them means the
 * handler must return without answering again. one_factor_session_for differs: its nullptr leaves
 * the response untouched. Web sessions sit in maps keyed by cookie value, and one counts only
 * while its valid flag is set and its account still exists.
 */
#include "fake_apple/fake_state.h"

#include <iostream>

namespace corvala::testing::detail {

void send_json(Call& call, int status, const json& body, const char* content_type) {
  call.response.status = status;
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw in the
  // middle of answering.
  call.response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), content_type);
}

void reject(State& state, Call& call, int status, const std::string& reason) {
  state.last_rejection = reason;
  std::cerr << "fake iCloud: refused " << call.request.method << ' ' << call.request.path << " ("
            << endpoint_name(call.endpoint) << ", " << status << "): " << reason << std::endl;
  send_json(call, status, {{"error", reason}});
}

std::optional<json> object_body(State& state, Call& call) {
  const std::string type = call.request.get_header_value("Content-Type");
  // rfind at position 0 is a prefix test: "application/json; charset=UTF-8" passes, and a missing
  // header reads as an empty string and is refused.
  if (type.rfind("application/json", 0) != 0) {
    reject(state, call, 400, "body without Content-Type: application/json");
    return std::nullopt;
  }
  // With exceptions off, bad JSON comes back as a discarded value instead of a throw.
  json body = json::parse(call.request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    reject(state, call, 400, "body is not a JSON object");
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> cookie(const httplib::Request& request, const std::string& name) {
  for (auto [it, end] = request.headers.equal_range("Cookie"); it != end; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      const std::size_t cut = rest.find(';');
      std::string_view pair = rest.substr(0, cut);
      // npos + 1 wraps to 0, so without this case the last pair would be read again for ever.
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // Only the first '=' splits, so b=x=y gives "x=y" for b. Quotes stay in the value, and the
      // Find My cookie relies on both.
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

namespace {

void add_cookie(Call& call, const std::string& name, const std::string& value, const std::string& domain,
                const std::optional<std::chrono::system_clock::time_point>& expires, bool http_only) {
  std::string line = name + "=" + value + "; Domain=" + domain + "; Path=/; Secure";
  if (expires) line += "; Expires=" + http_date(*expires);
  if (http_only) line += "; HttpOnly";
  // set_header adds a header line and does not replace one, so an answer can carry several
  // cookies.
  call.response.set_header("Set-Cookie", line);
}

}  // namespace

void set_cookie(Call& call, const std::string& name, const std::string& value, const std::string& domain, int days,
                bool http_only) {
  std::optional<std::chrono::system_clock::time_point> expires;
  if (days > 0) expires = call.now + std::chrono::days(days);
  add_cookie(call, name, value, domain, expires, http_only);
}

void set_cookie_until(Call& call, const std::string& name, const std::string& value, const std::string& domain,
                      std::chrono::system_clock::time_point expires, bool http_only) {
  add_cookie(call, name, value, domain, expires, http_only);
}

bool trust_holds(const TrustToken& token, std::chrono::system_clock::time_point now) {
  // The moment of lapses_at itself no longer holds. A token left at the default,
  // time_point::max(), does not lapse.
  return token.valid && now < token.lapses_at;
}

std::string cookie_domain(Service service, bool china) {
  // Setup and Find My share one domain, so the web session cookies set by the first reach the
  // second.
  std::string domain = service == Service::idmsa ? ".apple.test" : ".icloud.test";
  return china ? domain + ".cn" : domain;
}

std::string issue_session_token(State& state, Call& call, const std::string& apple_id, bool verified, bool trusted) {
  std::string token = random_token(120);
  // The values fill apple_id, verified, trusted and valid by position, so reordering SessionToken
  // would swap flags silently; one_factor and stored stay false.
  state.session_tokens[token] = SessionToken{apple_id, verified, trusted, true};
  call.response.set_header("X-Apple-Session-Token", token);
  return token;
}

bool needs_second_factor(const FakeAccount& account) {
  return account.second_factor != SecondFactor::none;
}

bool check_web_headers(State& state, Call& call) {
  if (call.request.get_header_value("User-Agent").empty()) {
    reject(state, call, 400, "no User-Agent");
    return false;
  }
  const std::string& home = state.urls.home_for(call.host.china);
  if (call.request.get_header_value("Origin") != home) {
    reject(state, call, 400, "Origin is not " + home);
    return false;
  }
  return true;
}

WebSession* web_session_for(State& state, Call& call) {
  const auto token = cookie(call.request, "X-APPLE-WEBAUTH-TOKEN");
  if (!token) {
    send_json(call, 421, {{"error", "Missing X-APPLE-WEBAUTH-TOKEN cookie"}});
    return nullptr;
  }
  auto it = state.web_sessions.find(*token);
  // The account check lets Find My call accounts.at() on the session's Apple ID without a throw.
  // Expiry is a normal answer, so it goes through send_json and leaves last_rejection alone.
  if (it == state.web_sessions.end() || !it->second.valid || !state.accounts.count(it->second.apple_id)) {
    send_json(call, 421, {{"error", "Web session expired"}});
    return nullptr;
  }
  // The login cookie is a session cookie: a client that drops those loses the web session.
  if (cookie(call.request, "X-APPLE-WEBAUTH-LOGIN") != it->second.login_cookie) {
    reject(state, call, 421, "X-APPLE-WEBAUTH-LOGIN (a session cookie) missing or not from this web session");
    return nullptr;
  }
  return &it->second;
}

WebSession* one_factor_session_for(State& state, const httplib::Request& request) {
  // A web token, even an expired one, rules out the password-only path; web_session_for then
  // judges the request.
  if (cookie(request, "X-APPLE-WEBAUTH-TOKEN")) return nullptr;
  const auto login = cookie(request, "X-APPLE-WEBAUTH-LOGIN");
  if (!login) return nullptr;
  const auto it = state.one_factor_sessions.find(*login);
  if (it == state.one_factor_sessions.end() || !it->second.valid || !state.accounts.count(it->second.apple_id))
    return nullptr;
  return &it->second;
}

void refuse_session_token(Call& call) {
  send_json(call, 400, {{"success", false}, {"error", "Invalid Session Token"}});
}

const std::string& current_code(const State& state, const Account& account) {
  // Both branches are strings inside account, so the reference lives as long as the account entry
  // does.
  return state.switches.rotating_codes ? account.current_code : account.spec.code;
}

json account_document(const State& state, const Account& account, bool china_host, bool challenge, bool trusted,
                      bool one_factor_launch) {
  const FakeAccount& a = account.spec;
  json webservices = {{"ckdatabasews",
                       {{"url", china_host ? "https://p01-ckdatabasews.icloud.test.cn:443"
                                           : "https://p01-ckdatabasews.icloud.test:443"},
                        {"pcsRequired", true},
                        {"status", "active"}}}};
  const bool reduced_map = state.switches.reduced_map_pre_trust;
  // Under the reduced map, findme needs a trusted answer with no challenge and no pending terms:
  // trusted=true, challenge=false, terms_pending=true still leaves it out. Without that switch,
  // find_my alone decides.
  if (a.find_my && !(reduced_map && (!trusted || challenge || a.terms_pending))) {
    const std::string& url = reduced_map && !china_host ? state.urls.fmip_after_trust : state.urls.fmip_for(china_host);
    webservices["findme"] = {{"url", url}, {"status", "active"}};
  }
  json find_app = json::object();
  if (trusted || one_factor_launch) find_app["canLaunchWithOneFactor"] = true;
  json document = {{"dsInfo",
           {{"dsid", a.dsid},
            {"hsaVersion", needs_second_factor(a) ? 2 : 0},
            {"hasICloudQualifyingDevice", true},
            {"appleId", a.apple_id},
            {"firstName", a.first_name},
            {"countryCode", a.china ? "CHN" : "USA"},
            {"isWebAccessAllowed", true}}},
          {"webservices", webservices},
          {"hsaChallengeRequired", challenge},
          {"hsaTrustedBrowser", trusted},
          {"isExtendedLogin", true},
          {"iCDPEnabled", false},
          {"pcsEnabled", true},
          {"apps", {{"find", find_app}}}};
  if (a.terms_pending) document["termsUpdateNeeded"] = true;
  return document;
}

}  // namespace corvala::testing::detail
