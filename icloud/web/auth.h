#pragma once
// Signing in to iCloud: reuse of saved state first (web session cookies, then the stored session
// token), SRP otherwise; two-factor codes from trusted devices or by SMS; trust; accountLogin.
#include <string>

#include "icloud/client.h"
#include "icloud/web/auth_answers.h"
#include "icloud/web/connection.h"
#include "icloud/web/second_factor.h"
#include "icloud/web/srp_exchange.h"
#include "storage/secret.h"

namespace corvala::web {

class Authenticator {
 public:
  Authenticator(Connection& connection, SecretBytes password);

  enum class Outcome { signed_in, one_factor, code_needed };

  // Everything up to a usable session, or until Apple wants a code (which has then been asked for
  // once). For a ring a code is never asked for: PasswordOnlyRefused is thrown instead.
  Outcome sign_in(SignIn how);

  // After Find My refused the session: 421 (already repeated on a fresh connection) tries the saved
  // web session, then the session token; 450 goes to the session token at once; SRP with the trust
  // token only when those fail. Never asks for a code; throws new_code_needed when Apple wants one.
  enum class Refusal { misdirected, reauthenticate };
  void reauthenticate(Refusal refusal);

  // Where the sign-in stands; exactly one of these at a time.
  enum class Stage {
    signing_in,     // not (or no longer) signed in
    code_pending,   // a code was asked for and is awaited
    code_accepted,  // Apple accepted the code; trust() finishes the sign-in
    trusted,        // signed in for good
    one_factor,     // signed in with the password alone: Find My only, nothing of it is saved
  };
  Stage stage() const { return stage_; }

  // True when Apple accepted the code; false for a wrong one (the same code prompt may go on).
  bool submit_code(const std::string& code);
  // Makes this client trusted after an accepted code and finishes the sign-in.
  void trust();

  // Lifts the ban on password sign-ins of a saved_state_only sign-in.
  void allow_password() { password_allowed_ = true; }

  // Whether the last accountLogin of this run called the session trusted.
  bool trusted_by_account_login() const { return trusted_by_account_login_; }
  // Find My says the web session has no web token. A trusted accountLogin that came without one is no
  // reason for a code (new terms, or web access off): that session is dropped unsaved. Always throws.
  [[noreturn]] void refuse_web_session_without_token();

 private:
  enum class Login { trusted, untrusted, moved_to_china, refused, session_refused };
  // What one validate or accountLogin said.
  struct Account {
    Login login;
    long status = 0;
    bool one_factor = false;  // Apple let the password alone open Find My
  };
  using Proof = SrpExchange::Proof;
  enum class Srp {
    may_ask_for_code,
    never_ask,
    password_only,
    renew_trust,  // the saved trust is about to end: not offered, so the code asked for buys a new one
  };

  bool reuse_saved_session();
  Account validate();
  Account account_login();
  Account read_account(const HttpResponse& response);
  Outcome srp_sign_in(Srp srp);
  Outcome signed_in();
  void move_to_china();

  Connection& connection_;
  SecretBytes password_;
  Stage stage_ = Stage::signing_in;
  bool moved_ = false;
  bool trusted_by_account_login_ = false;
  bool password_allowed_ = true;
  SecondFactor second_factor_;
};

}  // namespace corvala::web
