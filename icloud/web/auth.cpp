#include "icloud/web/auth.h"

#include "icloud/client.h"
#include "icloud/web/encoding.h"
#include "icloud/web/failure.h"
#include "icloud/web/srp.h"
#include "storage/secret.h"

namespace corvala::web {

namespace {

using json = nlohmann::json;
using Caller = Connection::Caller;

bool ok(long status) { return status >= 200 && status < 300; }

// "in etwa 2 Minuten" for the rate-limit message; Apple does not always say.
std::string wait_text(const HttpResponse& response) {
  const auto seconds = retry_after_seconds(response);
  if (!seconds) return "in einigen Minuten";
  if (*seconds < 60) return "in einer Minute";
  const long long minutes = (*seconds + 59) / 60;
  return "in etwa " + std::to_string(minutes) + (minutes == 1 ? " Minute" : " Minuten");
}

[[noreturn]] void password_only_unavailable() {
  throw PasswordOnlyRefused(failure(Failure::password_only_unavailable).what());
}

}  // namespace

Authenticator::Authenticator(Connection& connection, SecretBytes password)
    : connection_(connection), password_(std::move(password)) {}

void Authenticator::throw_rate_limited(const HttpResponse& response) {
  throw failure(Failure::rate_limited, wait_text(response));
}

// 503 and 429 end every step at once: trying on only extends Apple's block.
void Authenticator::check_throttled(const HttpResponse& response) {
  const long status = effective_status(response);
  if (status == 503) throw failure(Failure::signin_throttled);
  if (status == 429) throw_rate_limited(response);
}

Authenticator::Outcome Authenticator::signed_in() {
  if (!connection_.persisting()) connection_.resume_persistence();
  stage_ = Stage::trusted;
  return Outcome::signed_in;
}

Authenticator::Outcome Authenticator::sign_in(SignIn how) {
  stage_ = Stage::signing_in;
  if (how != SignIn::check_password && reuse_saved_session()) return signed_in();
  return srp_sign_in(how == SignIn::ring_without_code ? Srp::password_only : Srp::may_ask_for_code);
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
  if (!connection_.state().session_token.empty()) {
    const Login login = account_login().login;
    if (login == Login::trusted) return true;
    if (login == Login::moved_to_china) move_to_china();
  }
  return false;
}

void Authenticator::reauthenticate(Refusal refusal) {
  // A password-only session cannot be renewed without another SRP attempt, and one is enough.
  if (stage_ == Stage::one_factor) password_only_unavailable();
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
  // The saved web session did not pass; a password-only session must not be mistaken for it.
  if (password_only) connection_.drop_web_session_cookie();
  for (;;) {
    const Proof proof = srp_exchange(password_only);
    // A 409 with a fresh session token may still be trusted (the trust token we sent), and in the
    // password-only route it is the one-factor session itself: accountLogin decides, before any code.
    const bool worth_a_login =
        proof == Proof::accepted ||
        (proof == Proof::pending_with_session_token && (password_only || !connection_.state().trust_token.empty()));
    if (worth_a_login) {
      const Account account = account_login();
      const Login login = account.login;
      if (login == Login::trusted) return signed_in();
      if (login == Login::moved_to_china) {
        if (moved_) throw failure(Failure::unexpected_answer, "wiederholter Regionswechsel");
        move_to_china();
        continue;
      }
      if (password_only) {
        if (login == Login::untrusted && account.one_factor) {
          stage_ = Stage::one_factor;
          return Outcome::one_factor;
        }
        password_only_unavailable();
      }
      if (login == Login::refused && proof == Proof::accepted)
        throw failure(Failure::unexpected_answer, "HTTP " + std::to_string(account.status));
    } else if (password_only) {
      password_only_unavailable();
    }
    if (srp == Srp::never_ask) throw failure(Failure::new_code_needed);
    request_code();
    return Outcome::code_needed;
  }
}

void Authenticator::bootstrap() { check_throttled(connection_.bootstrap_sign_in()); }

Authenticator::Proof Authenticator::srp_exchange(bool pause_two_factor) {
  bootstrap();
  const srp::Client client;
  const std::string& account = connection_.account();
  const std::string init_body =
      json{{"a", base64_encode(client.A())}, {"accountName", account}, {"protocols", {"s2k", "s2k_fo"}}}.dump();

  HttpResponse init;
  json challenge;
  for (int attempt = 0;; ++attempt) {
    init = connection_.idmsa("POST", "/signin/init", &init_body, Caller::sign_in);
    challenge = parse_json(init.body);
    check_throttled(init);
    const long status = effective_status(init);
    if (status == 401) {
      // A stale idmsa conversation, not a wrong password (Apple has not seen it yet): start a new
      // one, once.
      if (attempt > 0) throw failure(Failure::signin_start_refused);
      connection_.state().drop_sign_in_session();
      connection_.persist();
      bootstrap();
      continue;
    }
    if (status == 403) throw failure(Failure::signin_refused_for_now, failure_detail(init, challenge));
    if (!ok(status)) throw failure(Failure::unexpected_answer, failure_detail(init, challenge));
    break;
  }

  std::string problem;
  const auto srp_challenge = read_srp_challenge(challenge, problem);
  if (!srp_challenge) throw failure(Failure::unexpected_answer, problem);

  const srp::Proof proof = client.prove(account, password_.text(), srp_challenge->salt, srp_challenge->iterations,
                                        srp_challenge->protocol, srp_challenge->B);
  const std::string& trust_token = connection_.state().trust_token;
  json complete_body = {{"accountName", account},
                        {"c", srp_challenge->c},
                        {"m1", base64_encode(proof.m1)},
                        {"m2", base64_encode(proof.m2)},
                        {"rememberMe", true},
                        {"trustTokens", trust_token.empty() ? json::array() : json::array({trust_token})}};
  if (pause_two_factor) complete_body["pause2FA"] = true;
  const std::string complete_text = complete_body.dump();
  const HttpResponse complete =
      connection_.idmsa("POST", "/signin/complete?isRememberMeEnabled=true", &complete_text, Caller::sign_in);
  const json answer = parse_json(complete.body);
  const long status = effective_status(complete);

  if (ok(status)) return Proof::accepted;
  switch (status) {
    case 409: {
      if (wants_security_key(answer)) throw failure(Failure::security_key_required);
      const auto token = complete.header("x-apple-session-token");
      return token && !token->empty() ? Proof::pending_with_session_token : Proof::code_needed;
    }
    case 412: {
      const std::string empty = "{}";
      const HttpResponse repair = connection_.idmsa("POST", "/repair/complete", &empty, Caller::sign_in);
      check_throttled(repair);
      if (ok(effective_status(repair))) return Proof::accepted;
      throw failure(Failure::action_on_icloud);
    }
    case 401:
      // The one answer that means a wrong Apple ID or password: nothing saved may sign in again.
      connection_.forget_credentials();
      throw failure(Failure::wrong_credentials, failure_detail(complete, answer));
    case 403:
      throw failure(Failure::signin_refused_for_now, failure_detail(complete, answer));
    case 429:
      throw_rate_limited(complete);
    case 503:
      throw failure(Failure::signin_throttled);
    default:
      throw failure(Failure::unexpected_answer, failure_detail(complete, answer));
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
  return read_account(connection_.setup("/accountLogin", body));
}

Authenticator::Account Authenticator::read_account(const HttpResponse& response) {
  const AccountAnswer answer = read_account_answer(response);
  switch (answer.kind) {
    case AccountAnswer::Kind::throttled:
      throw failure(Failure::signin_throttled);
    case AccountAnswer::Kind::rate_limited:
      throw_rate_limited(response);
    case AccountAnswer::Kind::terms_pending:
      throw failure(Failure::terms_pending);
    case AccountAnswer::Kind::action_on_icloud:
      throw failure(Failure::action_on_icloud);
    case AccountAnswer::Kind::moved_to_china:
      return {Login::moved_to_china, answer.status};
    case AccountAnswer::Kind::not_signed_in:
      return {Login::refused, answer.status};
    case AccountAnswer::Kind::signed_in:
      break;
  }
  SessionState& state = connection_.state();
  if (!answer.dsid.empty()) state.dsid = answer.dsid;
  state.findme_url = answer.findme_url;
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

void Authenticator::request_code() {
  const HttpResponse page = connection_.idmsa("GET", "", nullptr, Caller::verify, "text/html, application/json");
  check_throttled(page);
  // Since mid-2026 the options may come back as 409 with the usual body.
  const long status = effective_status(page);
  const TwoFactorOptions options =
      ok(status) || status == 409 ? read_two_factor_options(page.body) : TwoFactorOptions{};
  if (options.security_key) throw failure(Failure::security_key_required);
  if (options.locked) throw failure(Failure::code_locked);
  if (!options.error_code.empty()) throw failure(Failure::code_not_sent, failure_detail(page, parse_json(page.body)));

  phone_.reset();
  // Accounts without trusted devices get the code by SMS; so do accounts whose devices icloud.com
  // reaches over the bridge push, whose codes the classic code check refuses. Exactly one delivery
  // per prompt: a second one would void the first code.
  if (!options.trusted_devices) {
    if (!options.phone) throw failure(Failure::code_not_sent, "keine Telefonnummer");
    send_sms(*options.phone, /*push_if_refused=*/false);
  } else if (options.bridge_route && options.phone) {
    if (!send_sms(*options.phone, /*push_if_refused=*/true)) push_to_devices();
  } else {
    push_to_devices();
  }
  stage_ = Stage::code_pending;
}

bool Authenticator::send_sms(const TrustedPhone& phone, bool push_if_refused) {
  json number = {{"id", phone.id}};
  if (phone.non_fteu) number["nonFTEU"] = *phone.non_fteu;
  const std::string body = json{{"phoneNumber", number}, {"mode", phone.mode}}.dump();
  const HttpResponse sent = connection_.idmsa("PUT", "/verify/phone", &body, Caller::verify);
  check_throttled(sent);
  const json answer = parse_json(sent.body);
  if (code_locked(answer)) throw failure(Failure::code_locked);
  // 409 with the usual body also means "sent"; only an error in the body says otherwise.
  const long status = effective_status(sent);
  if ((ok(status) || status == 409) && apple_code(sent, answer).empty()) {
    phone_ = phone;
    return true;
  }
  if (push_if_refused) return false;
  throw failure(Failure::sms_not_possible, failure_detail(sent, answer));
}

void Authenticator::push_to_devices() {
  // Since early 2026 Apple sends a device code only when asked.
  check_throttled(connection_.idmsa("PUT", "/verify/trusteddevice/securitycode", nullptr, Caller::verify));
}

bool Authenticator::submit_code(const std::string& code) {
  if (stage_ != Stage::code_pending) return false;
  json body = {{"securityCode", {{"code", code}}}};
  std::string path = "/verify/trusteddevice/securitycode";
  if (phone_) {
    body["phoneNumber"] = {{"id", phone_->id}};
    body["mode"] = phone_->mode;
    path = "/verify/phone/securitycode";
  }
  std::string text = body.dump();
  auto& typed = body["securityCode"]["code"].get_ref<std::string&>();
  wipe(typed);
  const HttpResponse response = connection_.idmsa("POST", path, &text, Caller::verify);
  wipe(text);
  const json answer = parse_json(response.body);
  const long status = effective_status(response);

  if (web::code_accepted(status, answer)) {
    stage_ = Stage::code_accepted;
    return true;
  }
  if (code_locked(answer)) throw failure(Failure::code_locked);
  check_throttled(response);
  if (status == 412) throw failure(Failure::action_on_icloud);
  // A wrong code: the same prompt goes on, with no new code requested (that would void this one).
  if (status == 400 || apple_code(response, answer) == "-21669") return false;
  throw failure(Failure::unexpected_answer, failure_detail(response, answer));
}

void Authenticator::trust() {
  const HttpResponse response = connection_.idmsa("GET", "/2sv/trust", nullptr, Caller::verify);
  check_throttled(response);
  stage_ = Stage::signing_in;
  if (!ok(effective_status(response))) {
    connection_.forget_credentials();
    throw failure(Failure::not_trusted);
  }
  const Account account = account_login();
  switch (account.login) {
    case Login::trusted:
      stage_ = Stage::trusted;
      return;
    case Login::untrusted:
      throw failure(Failure::not_trusted);
    case Login::moved_to_china:
      if (moved_) throw failure(Failure::unexpected_answer, "wiederholter Regionswechsel");
      move_to_china();
      srp_sign_in(Srp::never_ask);
      return;
    case Login::refused:
      throw failure(Failure::unexpected_answer, "HTTP " + std::to_string(account.status));
  }
}

}  // namespace corvala::web
