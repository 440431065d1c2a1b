#pragma once
// Readers for the answers of Apple's sign-in services (idmsa and setup): pure functions of the
// status, headers and body, so they can be tested and fuzzed without a network. None of them
// throws on odd input; whatever cannot be read is reported as such.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "icloud/web/encoding.h"
#include "icloud/web/http.h"
#include "icloud/web/srp.h"

namespace corvala::web {

// A PBKDF2 count beyond this comes from a broken or hostile answer: real ones are about 20 000,
// and a million still takes well under a second.
constexpr long long kMaxIterations = 1'000'000;

// The status Apple means: a 2xx carrying X-Apple-I-Rscd 401 or 403 is that refusal in disguise.
long effective_status(const HttpResponse& response);

// Apple's own error code, from the body's error list or else X-Apple-I-Ercd; empty when none.
std::string apple_code(const HttpResponse& response, const nlohmann::json& body);
// "Apple-Code -20101, HTTP 401", or "HTTP 401" when Apple named no code.
std::string failure_detail(const HttpResponse& response, const nlohmann::json& body);

// Retry-After in whole seconds (its delay form, up to a day); none when absent or not a delay.
std::optional<long long> retry_after_seconds(const HttpResponse& response);

// What signin/init hands back for the proof.
struct SrpChallenge {
  Bytes salt;
  Bytes B;
  int iterations = 0;
  srp::Protocol protocol = srp::Protocol::s2k;
  nlohmann::json c;  // opaque, echoed unchanged
};
// None when the answer is not a usable challenge; problem then says what was wrong (German, no secrets).
std::optional<SrpChallenge> read_srp_challenge(const nlohmann::json& body, std::string& problem);

// A 409 at signin/complete that asks for a hardware security key rather than a code.
bool wants_security_key(const nlohmann::json& body);

struct TrustedPhone {
  long long id = 0;
  std::string mode = "sms";              // Apple's pushMode for this number
  std::optional<nlohmann::json> non_fteu;  // echoed inside phoneNumber when Apple sent it
};

// GET AUTH: the two-factor options, as JSON or inside the HTML page's boot_args script.
struct TwoFactorOptions {
  bool readable = false;         // some options were found at all
  bool security_key = false;     // fsaChallenge / keyNames
  bool trusted_devices = true;   // unless Apple says there are none
  bool bridge_route = false;     // icloud.com would use the bridge push for this account
  std::optional<TrustedPhone> phone;
  bool locked = false;           // securityCodeLocked / tooManyCodesSent / tooManyCodesValidated
  std::string error_code;        // from serviceErrors / service_errors
};
TwoFactorOptions read_two_factor_options(const std::string& body);

// securityCodeLocked, tooManyCodesValidated or tooManyCodesSent, at the top or under securityCode.
bool code_locked(const nlohmann::json& body);

// POST .../securitycode: accepted as 2xx, or (since mid-2026) as 409 with securityCode.valid true.
bool code_accepted(long status, const nlohmann::json& body);

// POST .../securitycode answered 412 without naming an error: the code was right, but Apple has a
// repair step pending for the account. Not a wrong code; whether trust follows decides.
bool code_accepted_for_repair(const HttpResponse& response, const nlohmann::json& body);

// Apple has locked the account (-20209), named in any entry of the answer's error list or in
// X-Apple-I-Ercd, whatever the status.
bool account_locked(const HttpResponse& response);

// The Expires date (seconds since 1970) of the first cookie the answer sets whose name starts with
// name_prefix; none when there is no such cookie, it has no Expires, or the date cannot be read.
std::optional<long long> cookie_expiry(const HttpResponse& response, std::string_view name_prefix);

// Whether the answer sets a cookie of that name (whatever its value or expiry).
bool sets_cookie(const HttpResponse& response, std::string_view name);

// accountLogin and validate.
struct AccountAnswer {
  enum class Kind {
    signed_in,         // dsInfo present; see needs_code
    not_signed_in,     // any refusal that the next step of the sign-in may cure
    moved_to_china,    // domainToUse iCloud.com.cn: the account lives on the China hosts
    other_region,      // domainToUse names a region we have no hosts for; see region
    throttled,         // 503, ACCESS_DENIED
    rate_limited,      // 429
    terms_pending,     // termsUpdateNeeded
    action_on_icloud,  // AUTHENTICATION_FAILED, ZONE_NOT_FOUND
    session_refused,   // 400 "Invalid Session Token": Apple refuses the session token itself
  };
  Kind kind = Kind::not_signed_in;
  long status = 0;
  std::string dsid;
  std::string findme_url;       // https only; empty when Find My is not offered
  bool needs_code = false;      // a two-factor account that is not trusted yet
  bool one_factor_find_my = false;  // Find My may be opened with the password alone
  std::string region;           // other_region: Apple's domainToUse, printable and length-capped
};
// domainToUse is read whatever the status (Apple sends it with 302 as well as 200); a redirect is never
// followed.
AccountAnswer read_account_answer(const HttpResponse& response);

}  // namespace corvala::web
