#pragma once
// The SRP exchange of the idmsa sign-in: signin/init and signin/complete, with what their statuses
// mean (a stale conversation, a wrong password, a repair, a code that is due).
#include "icloud/web/connection.h"
#include "storage/secret.h"

namespace corvala::web {

class SrpExchange {
 public:
  // Both stay owned by the caller and must outlive the exchange.
  SrpExchange(Connection& connection, const SecretBytes& password);

  enum class Proof { accepted, pending_with_session_token, code_needed };
  // One exchange; pause_two_factor asks Apple not to send a code; without send_trust_token the saved
  // trust is not offered, so Apple asks for a code that buys a new one. Throws on every refusal.
  Proof run(bool pause_two_factor, bool send_trust_token = true);

 private:
  void bootstrap();

  Connection& connection_;
  const SecretBytes& password_;
};

}  // namespace corvala::web
