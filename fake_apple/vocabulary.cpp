/*
 * Maps each Endpoint to a fixed, readable label that names its request path. Where two endpoints
 * share a path, the label starts with the HTTP method to keep them apart, as with PUT and POST on
 * verify/phone. The strings are literals, so callers neither free nor copy them.
 */
#include "fake_apple/vocabulary.h"

namespace corvala::testing {

const char* endpoint_name(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::authorize_signin: return "authorize/signin";
    case Endpoint::federate: return "federate";
    case Endpoint::signin_init: return "signin/init";
    case Endpoint::signin_complete: return "signin/complete";
    case Endpoint::repair_complete: return "repair/complete";
    case Endpoint::auth_options: return "auth options";
    case Endpoint::device_code_request: return "PUT verify/trusteddevice/securitycode";
    case Endpoint::device_code_submit: return "POST verify/trusteddevice/securitycode";
    case Endpoint::phone_code_request: return "PUT verify/phone";
    case Endpoint::phone_code_submit: return "POST verify/phone/securitycode";
    case Endpoint::trust: return "2sv/trust";
    case Endpoint::account_login: return "accountLogin";
    case Endpoint::validate: return "validate";
    case Endpoint::init_client: return "initClient";
    case Endpoint::refresh_client: return "refreshClient";
    case Endpoint::play_sound: return "playSound";
    case Endpoint::bridge: return "bridge";
    case Endpoint::get_terms: return "getTerms";
    case Endpoint::repair_done: return "repairDone";
    case Endpoint::unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new endpoint lacks a label.
  return "unknown";
}

}  // namespace corvala::testing
