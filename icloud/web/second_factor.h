#pragma once
// The second factor: the options Apple offers, exactly one delivery of a code (to the trusted devices
// or by SMS), and the check of the code the user typed.
#include <optional>
#include <string>

#include "icloud/web/auth_answers.h"
#include "icloud/web/connection.h"

namespace corvala::web {

class SecondFactor {
 public:
  explicit SecondFactor(Connection& connection);

  // Reads the options and has one code sent; throws when none can be. False when Apple refused the
  // delivery itself (403): nothing was sent, so no code is due.
  bool request_code();
  // True when Apple accepted the code; false for a wrong one (the same code prompt may go on).
  bool submit_code(const std::string& code);
  // Apple took the code with a 412: right, but with a repair step pending for the account.
  bool accepted_for_repair() const { return accepted_for_repair_; }

 private:
  enum class Sent { yes, refused, forbidden };
  Sent send_sms(const TrustedPhone& phone, bool push_if_refused);
  Sent push_to_devices();

  Connection& connection_;
  // Where the code goes: a trusted device, or this phone.
  std::optional<TrustedPhone> phone_;
  bool accepted_for_repair_ = false;
};

}  // namespace corvala::web
