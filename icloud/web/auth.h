#pragma once
// Signing in to iCloud: reuse of saved state first (web session cookies, then the stored session
// token), SRP otherwise; two-factor codes from trusted devices or by SMS; trust; accountLogin.
#include <optional>
#include <string>

#include "icloud/web/connection.h"
#include "icloud/web/secret.h"

namespace corvala::web {

class Authenticator {
 public:
  Authenticator(Connection& connection, SecretBytes password);

  enum class Outcome { signed_in, code_needed };

  // Everything up to a usable session, or until Apple wants a code (which has then been sent).
  // check_password: straight to SRP (with the stored trust token), skipping the reuse of saved state.
  Outcome sign_in(bool check_password = false);
  // After Find My refused the session: 421 tries the cheap reuse first, 450 goes straight to SRP.
  // Never asks for a code; throws new_code_needed when Apple wants one.
  void reauthenticate(bool full);

  bool code_pending() const { return code_pending_; }
  bool code_accepted() const { return code_accepted_; }
  bool trusted() const { return trusted_; }

  // True when Apple accepted the code; false for a wrong one (the same code prompt may go on).
  bool submit_code(const std::string& code);
  // Makes this client trusted after an accepted code and finishes the sign-in.
  void trust();

 private:
  enum class Login { trusted, untrusted, moved_to_china, refused };
  enum class Proof { accepted, code_needed };

  Login validate();
  Login account_login();
  Login read_account(const HttpResponse& response);
  Outcome srp_sign_in(bool may_ask_for_code);
  Outcome signed_in();
  Proof srp_exchange();
  void request_code();
  void move_to_china();

  Connection& connection_;
  SecretBytes password_;
  bool code_pending_ = false;
  bool code_accepted_ = false;
  bool trusted_ = false;
  bool moved_ = false;
  long last_status_ = 0;
  // Where the code goes: a trusted device, or this phone (Apple's id and push mode).
  std::optional<int> phone_id_;
  std::string phone_mode_;
};

}  // namespace corvala::web
