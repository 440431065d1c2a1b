// setup: accountLogin and validate under /setup/ws/1.
#include "fake_apple/fake_state.h"

namespace corvala::testing::detail {
namespace {

// Turns the session token earned at sign-in into web cookies and an account document, and later
// confirms a web session. handle_setup checks the web headers before it picks a route.
// account_login looks the token up in state.session_tokens, weighs trust, second factor and
// switches, and records the outcome in State under the cookie values it sends. validate turns
// password-only sessions away and answers for the web session it finds.
std::string cookie_value() { return "\"v=1:t=" + random_token(40) + "\""; }

// The global setup host's answer to a China account: where to go, by status and body.
void send_to_region(State& state, Call& call) {
  if (state.switches.region_answer == RegionAnswer::domain_200) return send_json(call, 200, {{"domainToUse", "iCloud.com.cn"}});
  if (state.switches.region_answer == RegionAnswer::unknown_region_302)
    return send_json(call, 302, {{"domainToUse", "iCloud.example"}});
  if (state.switches.region_answer == RegionAnswer::domain_302_with_location)
    call.response.set_header("Location", state.urls.home_cn + "/");
  // Location is present only for domain_302_with_location; otherwise the body alone says where to
  // go.
  send_json(call, 302, {{"domainToUse", "iCloud.com.cn"}});
}

// token is null for an unknown token, so the stale case tests it before reading.
// refuse_all_tokens_400 refuses unknown tokens as well.
bool refuses_token(const State& state, const SessionToken* token) {
  switch (state.switches.session_token_refusal) {
    case SessionTokenRefusal::none: return false;
    case SessionTokenRefusal::stale_session_token_400: return token && token->stored;
    case SessionTokenRefusal::refuse_all_tokens_400: return true;
  }
  return false;
}

void account_login(State& state, Call& call) {
  const auto body = object_body(state, call);
  if (!body) return;
  const auto token_field = body->find("dsWebAuthToken");
  if (token_field == body->end() || !token_field->is_string() || token_field->get<std::string>().empty())
    return reject(state, call, 400, "accountLogin without dsWebAuthToken");
  const auto token = state.session_tokens.find(token_field->get<std::string>());
  // Comes before the validity test, so a switched-on refusal wins over the 421 for an unknown or
  // invalid token.
  if (refuses_token(state, token == state.session_tokens.end() ? nullptr : &token->second))
    return refuse_session_token(call);
  if (token == state.session_tokens.end() || !token->second.valid || !state.accounts.count(token->second.apple_id))
    return send_json(call, 421, {{"error", "Invalid Session Token"}});
  const Account& account = state.accounts.at(token->second.apple_id);
  const FakeAccount& spec = account.spec;
  // Returns before any cookie is set and before untrusted_logins is counted down.
  if (spec.china && !call.host.china) return send_to_region(state, call);

  bool trusted = !needs_second_factor(spec) || token->second.trusted;
  // The trust's end dates the HSA-TRUST cookie; a session trusted otherwise gets the full 30 days.
  auto trust_ends = call.now + kTrustLifetime;
  if (const auto trust_field = body->find("trustToken"); trust_field != body->end() && trust_field->is_string()) {
    const auto known = state.trust_tokens.find(trust_field->get<std::string>());
    // A trust token that fails a test is ignored, not refused. One that passes keeps its own end:
    // granted 10 days ago, it dates the cookie 20 days ahead, not 30.
    if (known != state.trust_tokens.end() && trust_holds(known->second, call.now) &&
        known->second.apple_id == spec.apple_id) {
      trusted = true;
      trust_ends = known->second.lapses_at;
    }
  }
  // A verified token avoids the challenge but is not trusted by that, so it gets no
  // X-APPLE-WEBAUTH-TOKEN below.
  bool challenge = needs_second_factor(spec) && !trusted && !token->second.verified;
  // A countdown: at 2, the next two logins to get here are challenged whatever their trust, and
  // the third is judged normally. It has to precede one_factor, which reads trusted.
  if (state.untrusted_logins > 0) {
    --state.untrusted_logins;
    trusted = false;
    challenge = true;
  }
  // A password-only sign-in: Find My lets this one session in on one factor, when Apple allows it.
  const bool one_factor = !trusted && token->second.one_factor && state.switches.pause2fa != Pause2fa::off &&
                          state.switches.pause2fa != Pause2fa::no_one_factor_launch;

  const WebSessionGrant grant = state.switches.web_session_grant;
  const bool terms_partial = grant == WebSessionGrant::terms_partial;
  const std::string domain = cookie_domain(Service::setup, call.host.china);
  const std::string login = cookie_value();
  set_cookie(call, "X-APPLE-WEBAUTH-USER", "\"v=1:s=0:d=" + spec.dsid + "\"", domain, 30, true);
  set_cookie(call, "X-APPLE-WEBAUTH-LOGIN", login, domain, 0, true);
  if (!terms_partial) set_cookie(call, "X-APPLE-WEBAUTH-VALIDATE", cookie_value(), domain, 0, false);
  set_cookie(call, "X-APPLE-WEBAUTH-HSA-LOGIN", cookie_value(), domain, 0, true);
  set_cookie(call, "X-APPLE-UNIQUE-CLIENT-ID", "\"" + random_token(32) + "\"", domain, 0, false);
  set_cookie(call, "X_APPLE_WEB_KB-" + spec.dsid, cookie_value(), domain, 60, true);
  if (!terms_partial)
    set_cookie(call, "X-APPLE-DS-WEB-SESSION-TOKEN", "\"" + random_token(60) + "\"", domain, 30, true);
  // terms_partial marks the login cookie as partial even without trust; the other grants short of
  // full do so only for a trusted login.
  if (terms_partial || (trusted && grant != WebSessionGrant::full)) state.partial_session_cookies.insert(login);
  if (trusted) {
    const std::string webauth = "\"v=2:t=" + random_token(80) + "\"";
    // token_refused still hands out the cookie but marks it partial. With the remaining grants a
    // trusted login gets the trust cookie below and no web session.
    if (grant == WebSessionGrant::full || grant == WebSessionGrant::token_refused) {
      state.web_sessions[webauth] = WebSession{spec.apple_id, login, true, grant == WebSessionGrant::token_refused};
      set_cookie(call, "X-APPLE-WEBAUTH-TOKEN", webauth, domain, 30, true);
      if (grant == WebSessionGrant::token_refused) state.partial_session_cookies.insert(webauth);
    }
    set_cookie_until(call, "X-APPLE-WEBAUTH-HSA-TRUST-" + spec.dsid, cookie_value(), domain, trust_ends, true);
  } else if (one_factor) {
    // Keyed by the login cookie, because this path sends no X-APPLE-WEBAUTH-TOKEN.
    state.one_factor_sessions[login] = WebSession{spec.apple_id, login, true};
  }
  send_json(call, 200, account_document(state, account, call.host.china, challenge, trusted, one_factor));
}

void validate(State& state, Call& call) {
  // A password-only session cannot be carried on.
  if (one_factor_session_for(state, call.request)) return send_json(call, 421, {{"success", false}, {"error", 1}});
  WebSession* session = web_session_for(state, call);
  if (!session) return;
  // account_login creates web sessions for trusted logins only, hence the fixed values: no
  // challenge, trusted.
  send_json(call, 200, account_document(state, state.accounts.at(session->apple_id), call.host.china, false, true));
}

}  // namespace

void handle_setup(State& state, Call& call) {
  if (!check_web_headers(state, call)) return;
  switch (call.endpoint) {
    case Endpoint::account_login: account_login(state, call); break;
    case Endpoint::validate: validate(state, call); break;
    default: reject(state, call, 404, "no such setup endpoint"); break;
  }
}

}  // namespace corvala::testing::detail
