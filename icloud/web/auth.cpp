#include "icloud/web/auth.h"

#include <ctime>

#include "icloud/client.h"
#include "icloud/trust_end.h"
#include "icloud/web/failure.h"
#include "icloud/web/throttle.h"
#include "storage/secret.h"

namespace corvala::web {

namespace {

using json = nlohmann::json;
using Caller = Connection::Caller;

}  // namespace

Authenticator::Authenticator(Connection& connection, SecretBytes password)
    : connection_(connection), password_(std::move(password)), second_factor_(connection) {}

Authenticator::Outcome Authenticator::signed_in() {
  if (!connection_.persisting()) connection_.resume_persistence();
  stage_ = Stage::trusted;
  return Outcome::signed_in;
}

Authenticator::Outcome Authenticator::sign_in(SignIn how) {
  stage_ = Stage::signing_in;
  if (how == SignIn::saved_state_only) {
    // Every password sign-in e-mails the account owner: never one nobody asked for.
    password_allowed_ = false;
    if (reuse_saved_session()) return signed_in();
    throw failure(Failure::session_expired, "gespeicherte Sitzung");
  }
  if (how != SignIn::check_password && reuse_saved_session()) return signed_in();
  if (how == SignIn::ring_without_code) return srp_sign_in(Srp::password_only);
  // A sign-in in the settings shortly before the trust ends is how the user renews it: with the trust
  // still offered Apple would let it through without a code, and the trust would lapse days later anyway.
  const auto end = connection_.state().trust_end();
  const long long renewal_from = static_cast<long long>(std::time(nullptr)) + trust_warning_window().count();
  if (how == SignIn::check_password && end && *end <= renewal_from) return srp_sign_in(Srp::renew_trust);
  return srp_sign_in(Srp::may_ask_for_code);
}

bool Authenticator::reuse_saved_session() {
  if (connection_.has_web_session_cookie()) {
    const Login login = validate().login;
    if (login == Login::trusted) return true;
    if (login == Login::moved_to_china) {
      move_to_china();
      return false;
    }
  }
  // Past the trust's end Apple answers the stored session token untrusted: not worth a request.
  if (!connection_.state().session_token.empty() && !connection_.state().trust_has_ended()) {
    const Login login = account_login().login;
    if (login == Login::trusted) return true;
    if (login == Login::moved_to_china) move_to_china();
    if (login == Login::session_refused) {
      // Apple no longer takes this stored token; the trust token and the cookies may still count.
      connection_.state().session_token.clear();
      connection_.persist();
    }
  }
  return false;
}

void Authenticator::reauthenticate(Refusal refusal) {
  // A password-only session cannot be renewed without another SRP attempt, and one is enough.
  if (stage_ == Stage::one_factor) throw password_only_refused();
  stage_ = Stage::signing_in;
  if (refusal == Refusal::misdirected && connection_.has_web_session_cookie() &&
      validate().login == Login::trusted) {
    stage_ = Stage::trusted;
    return;
  }
  if (!connection_.state().session_token.empty() && account_login().login == Login::trusted) {
    stage_ = Stage::trusted;
    return;
  }
  if (!password_allowed_) throw failure(Failure::session_expired, "gespeicherte Sitzung");
  // A new idmsa conversation; the trust token and the client id stay, so no code is needed while
  // the trust lasts.
  SessionState& state = connection_.state();
  state.session_token.clear();
  state.drop_sign_in_session();
  connection_.persist();
  srp_sign_in(Srp::never_ask);
}

Authenticator::Outcome Authenticator::srp_sign_in(Srp srp) {
  const bool password_only = srp == Srp::password_only;
  const bool renewing = srp == Srp::renew_trust;
  // The saved web session did not pass; a password-only session must not be mistaken for it.
  if (password_only) connection_.drop_web_session_cookie();
  for (;;) {
    const Proof proof = SrpExchange(connection_, password_).run(password_only, /*send_trust_token=*/!renewing);
    // A 409 with a fresh session token may still be trusted (the trust token we sent), and in the
    // password-only route it is the one-factor session itself: accountLogin decides, before any code.
    const bool worth_a_login =
        proof == Proof::accepted ||
        (proof == Proof::pending_with_session_token &&
         (password_only || (!renewing && !connection_.state().trust_token.empty())));
    if (worth_a_login) {
      const Account account = account_login();
      const Login login = account.login;
      if (login == Login::trusted) return signed_in();
      if (login == Login::moved_to_china) {
        if (moved_) throw failure(Failure::unexpected_answer, "wiederholter Regionswechsel");
        move_to_china();
        continue;
      }
      // Refused although minted moments ago: Apple refuses this program, not a stale token.
      if (login == Login::session_refused) throw failure(Failure::session_refused);
      if (password_only) {
        if (login == Login::untrusted && account.one_factor) {
          stage_ = Stage::one_factor;
          return Outcome::one_factor;
        }
        throw password_only_refused();
      }
      if (login == Login::refused && proof == Proof::accepted)
        throw failure(Failure::unexpected_answer, "HTTP " + std::to_string(account.status));
    } else if (password_only) {
      throw password_only_refused();
    }
    if (srp == Srp::never_ask) throw failure(Failure::new_code_needed);
    if (!second_factor_.request_code()) {
      // Apple may refuse to send a code to a sign-in that replayed saved state; a clean one may pass.
      // Once.
      if (!connection_.replays_saved_state()) throw failure(Failure::code_delivery_refused);
      connection_.start_clean();
      continue;
    }
    stage_ = Stage::code_pending;
    return Outcome::code_needed;
  }
}

Authenticator::Account Authenticator::validate() { return read_account(connection_.setup("/validate", "null")); }

Authenticator::Account Authenticator::account_login() {
  const SessionState& state = connection_.state();
  const std::string body = json{{"accountCountryCode", state.account_country},
                                {"dsWebAuthToken", state.session_token},
                                {"extended_login", true},
                                {"trustToken", state.trust_token}}
                               .dump(-1, ' ', false, json::error_handler_t::replace);
  const HttpResponse response = connection_.setup("/accountLogin", body);
  // A web token from an earlier session does not belong to the one this answer makes.
  if (is_success(response.status) && !sets_cookie(response, "X-APPLE-WEBAUTH-TOKEN"))
    connection_.drop_web_session_cookie();
  const Account account = read_account(response);
  trusted_by_account_login_ = account.login == Login::trusted;
  return account;
}

Authenticator::Account Authenticator::read_account(const HttpResponse& response) {
  const AccountAnswer answer = read_account_answer(response);
  switch (answer.kind) {
    case AccountAnswer::Kind::throttled:
      throw failure(Failure::signin_throttled);
    case AccountAnswer::Kind::rate_limited:
      throw_rate_limited(response);
    case AccountAnswer::Kind::terms_pending: {
      // The answer came with part of a web session only; none of it may be kept. The trust a code just
      // bought and the session token of this sign-in still count once the terms are accepted: the next
      // run then needs neither a code nor a password sign-in.
      const auto end = cookie_expiry(response, "X-APPLE-WEBAUTH-HSA-TRUST-");
      connection_.discard_run(Connection::Keep::new_sign_in, end ? std::to_string(*end) : std::string());
      throw failure(Failure::terms_pending);
    }
    case AccountAnswer::Kind::action_on_icloud:
      throw failure(Failure::action_on_icloud);
    case AccountAnswer::Kind::moved_to_china:
      return {Login::moved_to_china, answer.status};
    case AccountAnswer::Kind::other_region:
      throw failure(Failure::unsupported_region, answer.region);
    case AccountAnswer::Kind::session_refused:
      return {Login::session_refused, answer.status};
    case AccountAnswer::Kind::not_signed_in:
      return {Login::refused, answer.status};
    case AccountAnswer::Kind::signed_in:
      break;
  }
  SessionState& state = connection_.state();
  // An untrusted answer carries Apple's reduced pre-code service map, where Find My may be missing: its
  // host and the dsid come from the trusted answer that follows the code. A password-only session has no
  // other answer to go by (and is never saved).
  if (!answer.needs_code || answer.one_factor_find_my) {
    if (!answer.dsid.empty()) state.dsid = answer.dsid;
    state.findme_url = answer.findme_url;
  }
  if (const auto end = cookie_expiry(response, "X-APPLE-WEBAUTH-HSA-TRUST-")) state.trusted_until = std::to_string(*end);
  connection_.persist();
  return {answer.needs_code ? Login::untrusted : Login::trusted, answer.status, answer.one_factor_find_my};
}

void Authenticator::move_to_china() {
  moved_ = true;
  SessionState& state = connection_.state();
  state.region = "cn";
  // A new idmsa conversation for the China home; the trust token may still be honoured.
  state.drop_sign_in_session();
  state.auth_attributes.clear();
  state.session_token.clear();
  connection_.persist();
}

bool Authenticator::submit_code(const std::string& code) {
  if (stage_ != Stage::code_pending) return false;
  if (!second_factor_.submit_code(code)) return false;
  stage_ = Stage::code_accepted;
  return true;
}

void Authenticator::trust() {
  const HttpResponse response = connection_.idmsa("GET", "/2sv/trust", nullptr, Caller::verify);
  check_throttled(response);
  stage_ = Stage::signing_in;
  // A code Apple took with a pending repair step: without trust the account needs that step on
  // icloud.com, and this sign-in leaves nothing behind.
  const bool repair_pending = second_factor_.accepted_for_repair();
  if (!is_success(effective_status(response))) {
    if (repair_pending) {
      connection_.discard_run();
      throw failure(Failure::action_on_icloud);
    }
    connection_.forget_credentials();
    throw failure(Failure::not_trusted);
  }
  const Account account = account_login();
  switch (account.login) {
    case Login::trusted:
      stage_ = Stage::trusted;
      return;
    case Login::untrusted:
      if (repair_pending) {
        connection_.discard_run();
        throw failure(Failure::action_on_icloud);
      }
      throw failure(Failure::not_trusted);
    case Login::moved_to_china:
      if (moved_) throw failure(Failure::unexpected_answer, "wiederholter Regionswechsel");
      move_to_china();
      srp_sign_in(Srp::never_ask);
      return;
    case Login::refused:
      throw failure(Failure::unexpected_answer, "HTTP " + std::to_string(account.status));
    case Login::session_refused:
      throw failure(Failure::session_refused);
  }
}

void Authenticator::refuse_web_session_without_token() {
  if (stage_ == Stage::one_factor) throw password_only_refused();
  if (!trusted_by_account_login_) throw failure(Failure::new_code_needed);
  connection_.discard_run(Connection::Keep::new_trust);
  throw failure(Failure::web_session_incomplete);
}

}  // namespace corvala::web
