/*
 * Signs in with the password in two posts: signin/init sends the public A and brings back the
 * challenge, signin/complete sends the proofs made from it. run() bootstraps the conversation
 * first, then turns the final status into one of three outcomes or an exception. One srp::Client
 * lives through the whole run, even when init is repeated, because the proofs must match the A
 * that init carried.
 */
#include "icloud/web/srp_exchange.h"

#include "icloud/web/auth_answers.h"
#include "icloud/web/encoding.h"
#include "icloud/web/failure.h"
#include "icloud/web/json_read.h"
#include "icloud/web/srp.h"
#include "icloud/web/throttle.h"

namespace corvala::web {

namespace {

using json = nlohmann::json;
using Caller = Connection::Caller;

}  // namespace

SrpExchange::SrpExchange(Connection& connection, const SecretBytes& password)
    : connection_(connection), password_(password) {}

void SrpExchange::bootstrap() { check_throttled(connection_.bootstrap_sign_in()); }

SrpExchange::Proof SrpExchange::run(bool pause_two_factor, bool send_trust_token) {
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
      // The scnt and session id have to be cleared before the state is persisted and bootstrap()
      // runs, so that neither step starts from the stale ones.
      connection_.state().drop_sign_in_session();
      connection_.persist();
      bootstrap();
      continue;
    }
    if (status == 403) throw failure(Failure::signin_refused_for_now, failure_detail(init, challenge));
    if (!is_success(status)) throw failure(Failure::unexpected_answer, failure_detail(init, challenge));
    break;
  }

  std::string problem;
  const auto srp_challenge = read_srp_challenge(challenge, problem);
  if (!srp_challenge) throw failure(Failure::unexpected_answer, problem);

  const srp::Proof proof = client.prove(account, password_.text(), srp_challenge->salt, srp_challenge->iterations,
                                        srp_challenge->protocol, srp_challenge->B);
  // One branch is a temporary, so the conditional yields a new string whose life the reference
  // extends; a later change to the state does not reach it.
  const std::string& trust_token = send_trust_token ? connection_.state().trust_token : std::string();
  // c goes back just as the challenge gave it. With the token withheld or not saved, trustTokens
  // is an empty list, not a list holding an empty string.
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

  if (is_success(status)) return Proof::accepted;
  switch (status) {
    // A second factor is due. The security key is ruled out first, so that case is not reported as
    // a code to type; a non-empty session token header then separates the two pending outcomes.
    case 409: {
      if (wants_security_key(answer)) throw failure(Failure::security_key_required);
      const auto token = complete.header("x-apple-session-token");
      return token && !token->empty() ? Proof::pending_with_session_token : Proof::code_needed;
    }
    // One repair post with an empty JSON object is tried; success counts as a finished sign-in.
    // Throttling is checked first so that it keeps its own error.
    case 412: {
      const std::string empty = "{}";
      const HttpResponse repair = connection_.idmsa("POST", "/repair/complete", &empty, Caller::sign_in);
      check_throttled(repair);
      if (is_success(effective_status(repair))) return Proof::accepted;
      throw failure(Failure::action_on_icloud);
    }
    case 401:
      // The one answer that means a wrong Apple ID or password: nothing saved may sign in again.
      connection_.forget_credentials();
      throw failure(Failure::wrong_credentials, failure_detail(complete, answer));
    case 403:
      throw failure(Failure::signin_refused_for_now, failure_detail(complete, answer));
    // throw_rate_limited() is [[noreturn]], so control does not fall through into the 503 case.
    case 429:
      throw_rate_limited(complete);
    case 503:
      throw failure(Failure::signin_throttled);
    default:
      throw failure(Failure::unexpected_answer, failure_detail(complete, answer));
  }
}

}  // namespace corvala::web
