// idmsa: the sign-in (SRP), two-factor and trust endpoints under /appleauth/auth.
#include <algorithm>
#include <array>
#include <utility>

#include "fake_apple/fake_state.h"
#include "fake_apple/srp_server.h"

namespace corvala::testing::detail {
namespace {

// Plays the server side of a sign-in. A request enters handle_idmsa, which checks the client
// headers, finds or opens an IdmsaSession, runs one endpoint handler and then renews the session's
// scnt. Progress is kept in session flags: signin_init parks an SRP exchange, signin_complete
// consumes it and sets proof_ok, a delivery sets code_delivered, check_code sets code_validated,
// and trust requires that last flag. The second-factor handlers find their account through
// session.apple_id, so they work only after an accepted proof. Results leave through
// state.session_tokens and state.trust_tokens, which accountLogin reads.
constexpr std::array<std::pair<const char*, const char*>, 6> kOAuthHeaders = {{
    {"X-Apple-Widget-Key", kWidgetKey},
    {"X-Apple-OAuth-Client-Id", kWidgetKey},
    {"X-Apple-OAuth-Client-Type", "firstPartyAuth"},
    {"X-Apple-OAuth-Require-Grant-Code", "true"},
    {"X-Apple-OAuth-Response-Mode", "web_message"},
    {"X-Apple-OAuth-Response-Type", "code"},
}};

// These endpoints may open a session; for the others resolve_session demands an existing one.
// signin_init is among them, so a client can start there without loading the authorize page.
bool is_entry(Endpoint endpoint) {
  return endpoint == Endpoint::authorize_signin || endpoint == Endpoint::federate ||
         endpoint == Endpoint::signin_init;
}

// Either home URL is taken as redirect URI on either idmsa host: for China accounts, clients
// disagree on which idmsa host signs in.
bool is_home(const State& state, const std::string& url) {
  // The match is exact: a URL that differs by as much as a trailing slash is refused.
  return url == state.urls.home || url == state.urls.home_cn;
}

// On false the answer has already been written through reject, so the caller must stop. This runs
// before any session lookup, so a refusal here neither opens a session nor renews an scnt.
bool check_client_headers(State& state, Call& call) {
  const httplib::Request& request = call.request;
  if (request.get_header_value("User-Agent").empty()) {
    reject(state, call, 400, "no User-Agent");
    return false;
  }
  if (call.endpoint == Endpoint::authorize_signin) {
    // The bootstrap page takes the OAuth values as query parameters.
    const std::array<std::pair<const char*, const char*>, 3> params = {{
        {"client_id", kWidgetKey}, {"response_type", "code"}, {"response_mode", "web_message"}}};
    for (const auto& [name, value] : params) {
      // An absent parameter reads as an empty string, so one comparison covers both missing and
      // wrong.
      if (request.get_param_value(name) != value) {
        reject(state, call, 400, std::string("query parameter ") + name + " missing or wrong");
        return false;
      }
    }
    if (!is_home(state, request.get_param_value("redirect_uri"))) {
      reject(state, call, 400, "query parameter redirect_uri is not the home URL");
      return false;
    }
    // Leaves before the header checks: apart from User-Agent, the page load is judged by its query
    // alone.
    return true;
  }
  for (const auto& [name, value] : kOAuthHeaders) {
    if (request.get_header_value(name) != value) {
      reject(state, call, 400, std::string("header ") + name + " missing or wrong");
      return false;
    }
  }
  if (!is_home(state, request.get_header_value("X-Apple-OAuth-Redirect-URI"))) {
    reject(state, call, 400, "header X-Apple-OAuth-Redirect-URI is not the home URL");
    return false;
  }
  return true;
}

// Holds only for a cookie that is known and whose entry is true. authorize_signin records new
// cookies as false, so having been issued is not enough to count as stored.
bool carries_stored_aasp(const State& state, const httplib::Request& request) {
  const auto aasp = cookie(request, "aasp");
  if (!aasp) return false;
  const auto known = state.aasp_cookies.find(*aasp);
  return known != state.aasp_cookies.end() && known->second;
}

std::string new_scnt() { return "AAAA-" + random_token(64); }

// Finds the request's idmsa session, or opens one for the entry points; nullptr after a refusal.
IdmsaSession* resolve_session(State& state, Call& call, std::string& id) {
  // id is an output too: for a new session it ends up holding the generated id, which handle_idmsa
  // needs for the answer's headers.
  id = call.request.get_header_value("X-Apple-ID-Session-Id");
  if (!id.empty()) {
    if (auto it = state.sessions.find(id); it != state.sessions.end()) {
      const std::string scnt = call.request.get_header_value("scnt");
      // Only the scnt of the latest answer passes. If an answer carried X, a request with X is
      // accepted and answered with Y, and a second request with X is then refused. An entry point
      // that names a known session is held to this as well.
      if (scnt != it->second.scnt) {
        reject(state, call, 400, scnt.empty() ? "no scnt header" : "stale scnt (not the one of the last answer)");
        return nullptr;
      }
      return &it->second;
    }
    // An entry point with an unknown id goes on and gets a session under a new id; the id it sent
    // is not adopted.
    if (!is_entry(call.endpoint)) {
      reject(state, call, 400, "unknown X-Apple-ID-Session-Id");
      return nullptr;
    }
  } else if (!is_entry(call.endpoint)) {
    reject(state, call, 400, "no X-Apple-ID-Session-Id header");
    return nullptr;
  }
  id = random_token(48);
  IdmsaSession& session = state.sessions[id];
  // send_session_headers replaces this first scnt before the answer leaves, so the client does not
  // see it. auth_attributes is not renewed there.
  session.scnt = new_scnt();
  session.auth_attributes = random_token(64);
  return &session;
}

// Stores the new scnt before sending it, so that resolve_session compares the next request with
// exactly what the client was given.
void send_session_headers(Call& call, const std::string& id, IdmsaSession& session) {
  session.scnt = new_scnt();
  call.response.set_header("X-Apple-ID-Session-Id", id);
  call.response.set_header("scnt", session.scnt);
  call.response.set_header("X-Apple-Auth-Attributes", session.auth_attributes);
}

// The client gets the same 401 body for every credential failure; the actual cause is kept only in
// state.last_rejection.
void wrong_credentials(State& state, Call& call, const std::string& reason) {
  state.last_rejection = reason;
  send_json(call, 401, {{"serviceErrors",
                         {{{"code", "-20101"},
                           {"message", "Your Apple ID or password was incorrect."},
                           {"suppressDismissal", false}}}}});
}

// A missing path and a value that is not a string both become an empty string, so callers have one
// case to test. contains has to come first because at throws on a missing path.
std::string text_at(const json& body, const json::json_pointer& at) {
  return body.contains(at) && body.at(at).is_string() ? body.at(at).get<std::string>() : std::string();
}

// The flags are constants: repeated deliveries or wrong codes do not lead to a lock or cooldown.
// check_code adds "valid" to its own copy.
json security_code_info() {
  return {{"length", 6},
          {"tooManyCodesSent", false},
          {"tooManyCodesValidated", false},
          {"securityCodeLocked", false},
          {"securityCodeCooldown", false}};
}

json phone_info(const FakeAccount& account) {
  json phone = {{"id", account.phone_id},
                {"numberWithDialCode", "+1 (•••) •••-••42"},
                {"obfuscatedNumber", "(•••) •••-••42"},
                {"lastTwoDigits", "42"},
                {"pushMode", account.phone_push_mode}};
  // Without a value the field is left out, not sent as null. When it is there, phone_request
  // expects the client to echo it on a code request.
  if (account.phone_non_fteu) phone["nonFTEU"] = *account.phone_non_fteu;
  return phone;
}

// Sets the error header at once but only returns the body, so the caller still has to send it and
// picks the status: 400 for a wrong code, 412 for an SMS that cannot be sent.
json code_error(Call& call, const std::string& code, const std::string& title, const std::string& message) {
  call.response.set_header("X-Apple-I-Ercd", code);
  return {{"service_errors", {{{"code", code}, {"title", title}, {"message", message}, {"suppressDismissal", false}}}},
          {"hasError", true}};
}

json wrong_code(Call& call) {
  return code_error(call, "-21669", "Incorrect Verification Code", "Incorrect verification code.");
}

std::string six_digits() {
  unsigned value = 0;
  // Folds four bytes, highest first, into 32 bits. Bytes 0, 0, 1, 2 give 1 * 256 + 2 = 258, which
  // is padded below to "000258".
  for (const std::uint8_t byte : random_bytes(4)) value = value << 8 | byte;
  std::string code = std::to_string(value % 1000000);
  // The modulo leaves at most six digits, so 6 - size cannot wrap below zero.
  return std::string(6 - code.size(), '0') + code;
}

// ---- sign-in ----

void authorize_signin(State& state, Call& call) {
  const std::string domain = cookie_domain(Service::idmsa, call.host.china);
  const std::string aasp = random_token(40);
  // false means not stored; carries_stored_aasp reads this entry when the cookie comes back.
  state.aasp_cookies[aasp] = false;
  set_cookie(call, "aasp", aasp, domain, 0, true);
  set_cookie(call, "dslang", "US-EN", domain, 30, false);
  set_cookie(call, "site", "USA", domain, 30, false);
  call.response.status = 200;
  call.response.set_content("<!DOCTYPE html><html><head><title>Sign in</title></head><body></body></html>",
                            "text/html;charset=UTF-8");
}

void federate(State& state, Call& call) {
  const auto body = object_body(state, call);
  if (!body) return;
  // The name is only required to be present. Known and unknown accounts get the same answer, and
  // nothing is noted in the session.
  if (text_at(*body, "/accountName"_json_pointer).empty()) return reject(state, call, 400, "federate without accountName");
  send_json(call, 200, {{"showFederatedIdpConfirmation", false}, {"federated", false}});
}

// Apple's answer for a locked account; disguised as a 200 with X-Apple-I-Rscd 403 when asked.
void account_locked(Call& call, bool as_200) {
  // Both forms share this body, so a client that looks at the status alone takes the 200 for a
  // success; the header and serviceErrors tell otherwise.
  const json body = {{"serviceErrors",
                      {{{"code", "-20209"},
                        {"message",
                         "This Apple Account has been locked for security reasons. Visit iForgot to reset your account."},
                        {"suppressDismissal", false}}}}};
  if (as_200) call.response.set_header("X-Apple-I-Rscd", "403");
  send_json(call, as_200 ? 200 : 403, body);
}

// First half of SRP: takes the client's public value A, chooses the secret b and parks both with
// salt and verifier under a new c. signin_complete finds the exchange again by that c.
void signin_init(State& state, Call& call, IdmsaSession& session) {
  const auto body = object_body(state, call);
  if (!body) return;
  // Accounts are looked up by lowercased name, so "Alice" and "alice" reach the same one.
  const std::string name = to_lower(text_at(*body, "/accountName"_json_pointer));
  const auto client_public = base64_decode(text_at(*body, "/a"_json_pointer));
  if (name.empty()) return reject(state, call, 400, "init without accountName");
  // The lock shows only for accounts in State; an unknown name goes on to the ordinary answer even
  // with the switch set.
  if (state.switches.account_lock == AccountLock::init_403 && state.accounts.count(name))
    return account_locked(call, false);
  // An A that cannot be decoded, or is absent, is a malformed request and gets 400; one that
  // decodes but is unacceptable gets the 401 of wrong credentials.
  if (!client_public || client_public->empty()) return reject(state, call, 400, "init: \"a\" is not base64");
  // In SRP an A that is a multiple of the modulus makes the shared secret independent of the
  // password, which is why A is judged before an exchange is created.
  if (!srp::acceptable_client_public(*client_public)) return wrong_credentials(state, call, "init: unacceptable A");

  PendingExchange exchange;
  exchange.A = *client_public;
  int iterations = 1000;
  SrpProtocol protocol = SrpProtocol::s2k;
  if (auto it = state.accounts.find(name); it != state.accounts.end()) {
    // Set for known accounts alone. An exchange whose apple_id stays empty is refused by
    // signin_complete, whatever proof arrives.
    exchange.apple_id = name;
    exchange.salt = it->second.spec.salt;
    exchange.verifier = it->second.verifier;
    iterations = it->second.spec.iterations;
    protocol = it->second.spec.protocol;
  } else {
    // Unknown accounts get a well-formed answer; the failure shows at complete.
    exchange.salt = random_bytes(16);
    // Random input stands in for a password hash, so B can be computed in the same way as for a
    // real account.
    exchange.verifier = srp::verifier(random_bytes(32));
  }
  // A non-empty fixed_b makes B repeatable for a given verifier; otherwise each init draws 32 new
  // bytes.
  exchange.b = state.fixed_b.empty() ? random_bytes(32) : state.fixed_b;
  // Needs both verifier and b, so it comes after the account branch. The padded bytes are kept
  // because the proofs are computed over them as well.
  exchange.padded_B = srp::server_public(exchange.verifier, exchange.b);

  const std::string c = "d-" + random_token(8) + "-" + random_token(24) + ":MSA";
  json answer = {{"iteration", iterations},
                 {"salt", base64_encode(exchange.salt)},
                 {"protocol", protocol == SrpProtocol::s2k ? "s2k" : "s2k_fo"},
                 {"version", 1},
                 {"b", base64_encode(exchange.padded_B)},
                 {"c", c}};
  // Changes what the client is told, not the exchange. With spec.iterations at 1000 and an
  // iteration_answer of 5, the client reads 5 while the verifier stays as it was; null drops the
  // field.
  if (auto it = state.accounts.find(name); it != state.accounts.end() && it->second.spec.iteration_answer) {
    if (it->second.spec.iteration_answer->is_null())
      answer.erase("iteration");
    else
      answer["iteration"] = *it->second.spec.iteration_answer;
  }
  // Keyed by c, so several inits in one session can be pending side by side. The answer has taken
  // its copies by now, and exchange must not be read after the move.
  session.exchanges[c] = std::move(exchange);
  // A new init discards an earlier accepted proof and code, so the second-factor endpoints refuse
  // until a complete succeeds again.
  session.proof_ok = false;
  session.code_delivered = session.code_validated = false;
  // Apple labels this JSON as HTML.
  send_json(call, 200, answer, "text/html;charset=UTF-8");
}

// Second half of SRP. The proof is settled before host, lock and trust are looked at, so those
// answers appear only for a correct password. The session fields are written after all refusals.
void signin_complete(State& state, Call& call, IdmsaSession& session) {
  const auto body = object_body(state, call);
  if (!body) return;
  const auto c_field = body->find("c");
  if (c_field == body->end() || !c_field->is_string()) return reject(state, call, 400, "complete without \"c\"");
  auto pending = session.exchanges.find(c_field->get<std::string>());
  if (pending == session.exchanges.end()) return wrong_credentials(state, call, "complete: unknown c");
  // Moved out first, since erase destroys the element. Erasing before the proof check gives each c
  // one attempt: after a wrong m1 the client has to start again at init.
  const PendingExchange exchange = std::move(pending->second);
  session.exchanges.erase(pending);

  // The proof is checked with the lowercased name, whatever case was sent.
  const std::string name = to_lower(text_at(*body, "/accountName"_json_pointer));
  auto account = state.accounts.find(name);
  // The empty apple_id marks an exchange made for an unknown name. The account test also guards
  // the use of account->second further down.
  if (exchange.apple_id.empty() || name != exchange.apple_id || account == state.accounts.end())
    return wrong_credentials(state, call, "complete: unknown account or not the one of init");
  const auto m1 = base64_decode(text_at(*body, "/m1"_json_pointer));
  const auto m2 = base64_decode(text_at(*body, "/m2"_json_pointer));
  // Computed from the values parked at init, not from anything resent, so a proof made for another
  // A or B does not match.
  const auto expected = srp::expected_proofs(exchange.verifier, exchange.b, exchange.A, exchange.padded_B, name,
                                             exchange.salt);
  // expected can be empty as well and is tested here, before it is dereferenced.
  if (!m1 || !m2 || !expected) return wrong_credentials(state, call, "complete: m1/m2 missing or not base64");
  // m1 goes first, so last_rejection names m1 when both proofs are wrong.
  if (!srp::same_proof(expected->m1, *m1)) return wrong_credentials(state, call, "complete: m1 does not match");
  if (!srp::same_proof(expected->m2, *m2)) return wrong_credentials(state, call, "complete: m2 does not match");

  const FakeAccount& spec = account->second.spec;
  // The client sees the same 401 as for a wrong password; only last_rejection names the host as
  // the cause.
  if (spec.global_idmsa_only && call.host.china)
    return wrong_credentials(state, call, "complete: this account signs in on the global idmsa host only");
  // Both lock answers return before the session is written, so a locked sign-in leaves its fields
  // as they were.
  if (state.switches.account_lock == AccountLock::complete_403) return account_locked(call, false);
  if (state.switches.account_lock == AccountLock::complete_200_rscd_403) return account_locked(call, true);
  // An account without a second factor starts out trusted; any other needs one of its own trust
  // tokens in the loop below.
  bool trusted = !needs_second_factor(spec);
  if (const auto tokens = body->find("trustTokens"); tokens != body->end() && tokens->is_array()) {
    for (const json& token : *tokens) {
      if (!token.is_string()) continue;
      const auto known = state.trust_tokens.find(token.get<std::string>());
      if (known == state.trust_tokens.end()) continue;
      // A stored token marks the session as replayed even if it no longer holds or belongs to
      // another account. Trust needs both of those tests; refuse_delivery looks at replayed alone.
      if (known->second.stored) session.replayed = true;
      if (trust_holds(known->second, call.now) && known->second.apple_id == name) trusted = true;
    }
  }
  // The trust token is then honoured only by accountLogin.
  if (state.switches.conflict_despite_trust && needs_second_factor(spec)) trusted = false;
  const auto pause_field = body->find("pause2FA");
  // A password-only sign-in takes a switch that allows it, an untrusted session and a literal true
  // from the client; the string "true" does not count.
  const bool pause = !trusted && state.switches.pause2fa != Pause2fa::off && pause_field != body->end() &&
                     pause_field->is_boolean() && pause_field->get<bool>();
  session.apple_id = name;
  session.proof_ok = true;
  session.trusted_at_signin = trusted;
  // init has cleared these already, but with two exchanges pending a second complete can follow a
  // code delivery without a new init. A code from the earlier sign-in must not carry over.
  session.code_delivered = session.code_validated = false;
  call.response.set_header("X-Apple-ID-Account-Country", spec.china ? "CHN" : "USA");
  const char* auth_type = needs_second_factor(spec) ? "hsa2" : "sa";

  // Ahead of the token on purpose: the client gets none with the 412, and repair_complete issues
  // it later with the trust noted in trusted_at_signin.
  if (spec.repair_pending) {
    session.repair_required = true;
    return send_json(call, 412, {{"authType", auth_type}});
  }
  // An untrusted sign-in that ends in 409 gets a token too. It is withheld only when a pause was
  // granted and the switch is no_session_token.
  if (!pause || state.switches.pause2fa != Pause2fa::no_session_token) {
    const std::string token = issue_session_token(state, call, name, false, trusted);
    // account_login reads this flag to let a password-only session in.
    state.session_tokens[token].one_factor = pause;
  }
  if (trusted) return send_json(call, 200, {{"authType", auth_type}});

  call.response.set_header("X-Apple-TwoSV-Trust-Eligible", "true");
  json answer = {{"authType", "hsa2"}};
  if (spec.second_factor == SecondFactor::security_key) {
    // Challenge and key handle are new random text for each answer and are not kept in the
    // session.
    answer["fsaChallenge"] = {{"challenge", random_token(43)},
                              {"keyHandles", {random_token(86)}},
                              {"rpId", "apple.test"},
                              {"allowedCredentials", ""}};
    answer["keyNames"] = {"Alice's security key"};
  } else {
    answer["securityCode"] = {{"length", 6}};
  }
  send_json(call, 409, answer);
}

void repair_complete(State& state, Call& call, IdmsaSession& session) {
  // An empty body is accepted, but one that is sent has to be a JSON object.
  if (!call.request.body.empty() && !object_body(state, call)) return;
  auto account = state.accounts.find(session.apple_id);
  if (!session.proof_ok || !session.repair_required || account == state.accounts.end())
    return reject(state, call, 400, "repair/complete without a sign-in that asked for it (412)");
  // Clearing both flags makes the repair count once: a second call is refused, and the account's
  // next sign-in no longer gets the 412, in whichever session it happens.
  session.repair_required = false;
  account->second.spec.repair_pending = false;
  issue_session_token(state, call, session.apple_id, false, session.trusted_at_signin);
  send_json(call, 200, json::object());
}

// ---- two-factor ----

// The account of a session whose password proof was accepted and which has a second factor.
Account* second_factor_account(State& state, Call& call, IdmsaSession& session) {
  auto account = state.accounts.find(session.apple_id);
  // apple_id alone proves nothing, because init clears proof_ok but leaves the name in place.
  // Accounts without a second factor are refused here even after a good password.
  if (!session.proof_ok || account == state.accounts.end() || !needs_second_factor(account->second.spec)) {
    reject(state, call, 401, "no sign-in in this session awaiting a second factor");
    return nullptr;
  }
  return &account->second;
}

// A delivery request the fake refuses with 403 (CodeDeliveryRefusal); nothing is delivered.
bool refuse_delivery(const State& state, Call& call, const IdmsaSession& session) {
  // Callers ask this before deliver_code, so a refused request leaves the counters, the session
  // and the current code untouched.
  const CodeDeliveryRefusal refusal = state.switches.code_delivery_refusal;
  if (refusal == CodeDeliveryRefusal::none) return false;
  // replayed comes from handle_idmsa (stored session or aasp cookie) or from a stored trust token
  // seen in signin_complete.
  if (refusal == CodeDeliveryRefusal::push_403_on_replayed_state && !session.replayed) return false;
  send_json(call, 403, {{"statusCode", "403"}, {"error", "Forbidden"}});
  return true;
}

// Every delivery issues a new code when codes rotate, voiding the one before.
void deliver_code(State& state, IdmsaSession& session, Account& account, Delivery kind) {
  // The counters span all sessions, whereas code_delivered belongs to this one.
  ++state.codes_pushed;
  ++state.deliveries[kind];
  session.code_delivered = true;
  if (!state.switches.rotating_codes) return;
  // Pushed before the redraw, so that the loop can compare with it: a new code equal to the one
  // just voided would be valid and void at once. Earlier voided codes may come up again, and
  // check_code then accepts them because it tests the current code first.
  account.voided_codes.push_back(account.current_code);
  do account.current_code = six_digits();
  while (account.current_code == account.voided_codes.back());
}

// Describes the second factor as a boot page or as JSON, depending on Accept. For an sms_only
// account asking is not neutral: each call counts as a delivery and, with rotating codes, voids
// the code before it.
void auth_options(State& state, Call& call, IdmsaSession& session) {
  Account* account = second_factor_account(state, call, session);
  if (!account) return;
  const FakeAccount& spec = account->spec;
  const bool sms_only = spec.second_factor == SecondFactor::sms_only;
  // Accounts without trusted devices get an SMS just for asking.
  if (sms_only) deliver_code(state, session, *account, Delivery::sms);
  json options = {{"trustedPhoneNumbers", {phone_info(spec)}},
                  {"trustedPhoneNumber", phone_info(spec)},
                  {"securityCode", security_code_info()},
                  {"authenticationType", "hsa2"},
                  {"hsa2Account", true},
                  {"noTrustedDevices", sms_only},
                  {"trustedDeviceCount", sms_only ? 0 : 1}};
  const bool nested = state.switches.options_layout == OptionsLayout::nested;
  const bool bridge = spec.bridge_route;
  const int status = state.switches.options_conflict ? 409 : 200;
  // The bridge wins over the second factor: a bridge account gets the bridge route and counts as
  // having trusted devices even if it is sms_only.
  const char* route = bridge ? "auth/bridge/step" : sms_only ? "auth/verify/phone" : "auth/verify/trusteddevice";
  const bool has_trusted_devices = bridge || !sms_only;
  const json bridge_data = {{"phoneNumberVerification", options},
                            {"trustedPhoneNumber", phone_info(spec)},
                            {"sessionUUID", random_token(32)},
                            {"apnsTopic", "com.apple.idmsauth"},
                            {"apnsChannelId", random_token(24)},
                            {"txnid", random_token(16)}};

  if (call.request.get_header_value("Accept").find("text/html") != std::string::npos) {
    // Bridge data takes precedence over the nested layout, which uses the same bridgeInitiateData
    // key but puts only the options under it.
    json two_sv = {{"supportedPushModes", {"voice", "sms"}}};
    if (bridge)
      two_sv["bridgeInitiateData"] = bridge_data;
    else if (nested)
      two_sv["bridgeInitiateData"] = {{"phoneNumberVerification", options}};
    else
      two_sv["phoneNumberVerification"] = options;
    const json boot = {{"direct",
                        {{"hasTrustedDevices", has_trusted_devices},
                         {"authInitialRoute", route},
                         {"twoSV", two_sv}}}};
    // The third argument keeps non-ASCII text as UTF-8, so the bullets in the masked phone numbers
    // are not written as escapes; the charset below has to match.
    std::string data = boot.dump(-1, ' ', false);
    // A "</script>" inside the data would end the script element early, so it becomes
    // "<\/script>", which JSON reads as the same text. Resuming at + 2 lands on the slash, past
    // the inserted backslash, so the same spot is not found twice.
    for (std::size_t at = data.find("</"); at != std::string::npos; at = data.find("</", at + 2)) data.insert(at + 1, "\\");
    call.response.status = status;
    call.response.set_content("<!DOCTYPE html><html><head><title>Verify</title></head><body>\n"
                              "<script type=\"application/json\" class=\"boot_args\">\n" +
                                  data + "\n</script>\n</body></html>",
                              "text/html;charset=UTF-8");
    return;
  }
  json answer = nested ? json{{"phoneNumberVerification", options}, {"authType", "hsa2"}} : options;
  // Adds to the answer instead of replacing it, so the options appear twice: in the answer itself
  // and inside bridgeInitiateData.
  if (bridge) {
    answer["authInitialRoute"] = route;
    answer["hasTrustedDevices"] = true;
    answer["bridgeInitiateData"] = bridge_data;
  }
  send_json(call, status, answer);
}

void device_code_request(State& state, Call& call, IdmsaSession& session) {
  Account* account = second_factor_account(state, call, session);
  if (!account) return;
  // The kind of account is judged before the refusal switch, so an sms_only account gets 412 here
  // and not 403.
  if (account->spec.second_factor != SecondFactor::trusted_device)
    return reject(state, call, 412, "this account has no trusted devices to push a code to");
  if (refuse_delivery(state, call, session)) return;
  deliver_code(state, session, *account, Delivery::device_push);
  send_json(call, 202, {{"trustedDeviceCount", 1}, {"securityCode", security_code_info()}});
}

// Shared by both submit paths; phone selects the shape of the answer. The session does not record
// how a code was delivered, so an account that may use both paths can submit an SMS code on the
// device path.
void check_code(State& state, Call& call, IdmsaSession& session, const Account& account, const std::string& code,
                bool phone) {
  // Counts wrong and undelivered codes as well.
  ++state.codes_submitted;
  // A device code read off the iPhone while offline needs no delivery in this session.
  const bool delivered = session.code_delivered || (state.switches.offline_code && !phone);
  if (!delivered || code != current_code(state, account)) {
    // The right code fails too if nothing was delivered, and that cause is named first. The client
    // sees the same 400 in each case; a code that is simply wrong sets no reason here.
    if (!delivered) {
      state.last_rejection = "code submitted before any code was delivered in this session";
    } else if (std::find(account.voided_codes.begin(), account.voided_codes.end(), code) != account.voided_codes.end()) {
      state.last_rejection = "code submitted that a later code request voided";
    }
    return send_json(call, 400, wrong_code(call));
  }
  // Set before the answer variants part, so trust finds the code accepted even when this request
  // ends in 412 or 409.
  session.code_validated = true;
  const CodeAnswer answer = state.switches.code_answer;
  if (answer == CodeAnswer::code_412_accepted || answer == CodeAnswer::code_412_no_trust) {
    // A right code on an account with a repair step pending: a repair session instead of a session token.
    call.response.set_header("X-Apple-Repair-Session-Token", random_token(80));
    return send_json(call, 412, {{"securityCode", {{"code", code}, {"valid", true}}}});
  }
  // With conflict_valid_no_token the code counts but no session token is issued here; the client
  // gets one from trust.
  if (answer != CodeAnswer::conflict_valid_no_token) issue_session_token(state, call, session.apple_id, true, false);
  if (state.switches.code_answer == CodeAnswer::no_content) {
    if (!phone) {
      call.response.status = 204;
      return;
    }
    return send_json(call, 200, {{"trustedPhoneNumber", phone_info(account.spec)}, {"mode", account.spec.phone_push_mode}});
  }
  // The remaining variants answer 409 for a right code, so "valid": true in the body is what tells
  // it from a failure.
  json security_code = security_code_info();
  security_code["valid"] = true;
  send_json(call, 409, {{"securityCode", security_code}, {phone ? "authenticationType" : "authType", "hsa2"}});
}

void device_code_submit(State& state, Call& call, IdmsaSession& session) {
  const auto body = object_body(state, call);
  if (!body) return;
  const auto code = body->find("securityCode");
  // The tests rely on their order: indexing a const json with an absent key is undefined, so
  // contains comes first. A numeric code is refused, as a number could not keep the leading zero
  // of 012345. A malformed body gets 400 even without a sign-in.
  if (code == body->end() || !code->is_object() || !code->contains("code") || !(*code)["code"].is_string())
    return reject(state, call, 400, "securityCode.code missing or not a string");
  Account* account = second_factor_account(state, call, session);
  if (!account) return;
  if (account->spec.second_factor != SecondFactor::trusted_device)
    return reject(state, call, 412, "this account has no trusted devices");
  if (account->spec.bridge_route) {
    // Bridge-route codes only pass the bridge's own validation, which the fake does not offer.
    ++state.codes_submitted;
    return send_json(call, 400, wrong_code(call));
  }
  check_code(state, call, session, *account, (*code)["code"].get<std::string>(), false);
}

// The phone id of a verify/phone body, after the account checks; nullopt after a refusal.
std::optional<int> phone_request(State& state, Call& call, const json& body, const Account& account) {
  const auto id = body.find("phoneNumber");
  // The id has to be a JSON integer; the string "1" is refused.
  if (id == body.end() || !id->is_object() || !id->contains("id") || !(*id)["id"].is_number_integer()) {
    reject(state, call, 400, "phoneNumber.id missing or not a number");
    return std::nullopt;
  }
  const std::string mode = text_at(body, "/mode"_json_pointer);
  if (mode != account.spec.phone_push_mode) {
    reject(state, call, 400, "mode is not the phone's pushMode (" + account.spec.phone_push_mode + ")");
    return std::nullopt;
  }
  // An account can have a second factor, such as a security key, and still no way to receive a
  // code by phone.
  const SecondFactor factor = account.spec.second_factor;
  if (factor != SecondFactor::trusted_device && factor != SecondFactor::sms_only) {
    reject(state, call, 412, "this account has no phone code path");
    return std::nullopt;
  }
  const int phone_id = (*id)["id"].get<int>();
  if (phone_id != account.spec.phone_id) {
    reject(state, call, 412, "phone id " + std::to_string(phone_id) + " is not the account's phone");
    return std::nullopt;
  }
  const auto non_fteu = id->find("nonFTEU");
  // Only the code request needs the echo; a submit without nonFTEU passes.
  if (call.endpoint == Endpoint::phone_code_request && account.spec.phone_non_fteu &&
      (non_fteu == id->end() || *non_fteu != *account.spec.phone_non_fteu)) {
    reject(state, call, 400, "phoneNumber does not echo the phone record's nonFTEU");
    return std::nullopt;
  }
  // Callers test the optional and not the number, so a phone id of 0 is still a success.
  return phone_id;
}

void phone_code_request(State& state, Call& call, IdmsaSession& session) {
  const auto body = object_body(state, call);
  if (!body) return;
  Account* account = second_factor_account(state, call, session);
  if (!account || !phone_request(state, call, *body, *account)) return;
  if (refuse_delivery(state, call, session)) return;
  // Both refused answers return before deliver_code, so no code is marked delivered and the
  // current one is not voided.
  switch (state.switches.phone_request_answer) {
    case PhoneRequestAnswer::refused:
      return send_json(call, 412, {{"hasError", true}});
    case PhoneRequestAnswer::refused_cannot_send:
      return send_json(call, 412, code_error(call, "-28248", "Verification Codes Not Sent",
                                             "Verification codes can't be sent to this phone number at this time."));
    case PhoneRequestAnswer::sent:
    case PhoneRequestAnswer::sent_as_conflict: break;
  }
  deliver_code(state, session, *account, Delivery::sms);
  // With sent_as_conflict the SMS counts as sent although the status is 409; the body is the same
  // as for 200.
  send_json(call, state.switches.phone_request_answer == PhoneRequestAnswer::sent_as_conflict ? 409 : 200,
            {{"trustedPhoneNumber", phone_info(account->spec)},
             {"mode", text_at(*body, "/mode"_json_pointer)},
             {"securityCode", security_code_info()}});
}

void phone_code_submit(State& state, Call& call, IdmsaSession& session) {
  const auto body = object_body(state, call);
  if (!body) return;
  const auto code = body->find("securityCode");
  if (code == body->end() || !code->is_object() || !code->contains("code") || !(*code)["code"].is_string())
    return reject(state, call, 400, "securityCode.code missing or not a string");
  Account* account = second_factor_account(state, call, session);
  // The submit runs the phone checks again, so its body has to repeat phoneNumber and mode next to
  // the code.
  if (!account || !phone_request(state, call, *body, *account)) return;
  check_code(state, call, session, *account, (*code)["code"].get<std::string>(), true);
}

void trust(State& state, Call& call, IdmsaSession& session) {
  if (!second_factor_account(state, call, session)) return;
  // A password proof is not enough, and a new init or complete resets the flag, so the code must
  // belong to the current sign-in.
  if (!session.code_validated) return reject(state, call, 400, "2sv/trust before a code was accepted");
  if (state.switches.code_answer == CodeAnswer::code_412_no_trust)
    return send_json(call, 400, {{"hasError", true}, {"error", "Bad Request"}});
  const std::string token = random_token(100);
  // Bound to the account's name, because signin_complete and account_login accept it for that
  // account alone.
  state.trust_tokens[token] = TrustToken{session.apple_id, true, false, call.now + kTrustLifetime};
  call.response.set_header("X-Apple-TwoSV-Trust-Token", token);
  // The token from check_code was issued without trust, so the client needs this one to log in as
  // trusted.
  issue_session_token(state, call, session.apple_id, true, true);
  call.response.status = 204;
  state.newest_trust_token = token;
}

}  // namespace

// A refusal in the first two steps returns without session headers, so the scnt of an existing
// session stays as it was.
void handle_idmsa(State& state, Call& call) {
  if (!check_client_headers(state, call)) return;
  std::string id;
  IdmsaSession* session = resolve_session(state, call, id);
  if (!session) return;
  // Set before the handler runs, so that refuse_delivery sees it within the same request. It is
  // not cleared here, so later requests in the session count as replayed too.
  if (session->stored || carries_stored_aasp(state, call.request)) session->replayed = true;
  switch (call.endpoint) {
    case Endpoint::authorize_signin: authorize_signin(state, call); break;
    case Endpoint::federate: federate(state, call); break;
    case Endpoint::signin_init: signin_init(state, call, *session); break;
    case Endpoint::signin_complete: signin_complete(state, call, *session); break;
    case Endpoint::repair_complete: repair_complete(state, call, *session); break;
    case Endpoint::auth_options: auth_options(state, call, *session); break;
    case Endpoint::device_code_request: device_code_request(state, call, *session); break;
    case Endpoint::device_code_submit: device_code_submit(state, call, *session); break;
    case Endpoint::phone_code_request: phone_code_request(state, call, *session); break;
    case Endpoint::phone_code_submit: phone_code_submit(state, call, *session); break;
    case Endpoint::trust: trust(state, call, *session); break;
    default: reject(state, call, 404, "no such idmsa endpoint"); break;
  }
  // Runs after handler refusals as well, so the client has to take over the new scnt from error
  // answers too.
  send_session_headers(call, id, *session);
}

// Renews the scnt when id and scnt both match. Unlike resolve_session it refuses nothing: with a
// missing id or a stale scnt the answer is left alone.
void touch_idmsa_session(State& state, Call& call) {
  const std::string id = call.request.get_header_value("X-Apple-ID-Session-Id");
  auto it = state.sessions.find(id);
  if (id.empty() || it == state.sessions.end() || call.request.get_header_value("scnt") != it->second.scnt) return;
  send_session_headers(call, id, it->second);
}

}  // namespace corvala::testing::detail
