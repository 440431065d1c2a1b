#pragma once
// The words tests and the fake's parts share: endpoints, accounts and devices, scripted faults,
// the behaviour switches and what the fake logs of each request.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvala::testing {

// The services the fake tells apart (for counting, faults and the exchange log).
enum class Endpoint {
  authorize_signin,      // GET  AUTH/authorize/signin
  federate,              // POST AUTH/federate
  signin_init,           // POST AUTH/signin/init
  signin_complete,       // POST AUTH/signin/complete
  repair_complete,       // POST AUTH/repair/complete
  auth_options,          // GET  AUTH (2FA options, JSON or HTML)
  device_code_request,   // PUT  AUTH/verify/trusteddevice/securitycode
  device_code_submit,    // POST AUTH/verify/trusteddevice/securitycode
  phone_code_request,    // PUT  AUTH/verify/phone
  phone_code_submit,     // POST AUTH/verify/phone/securitycode
  trust,                 // GET  AUTH/2sv/trust
  account_login,         // POST SETUP/accountLogin
  validate,              // POST SETUP/validate
  init_client,           // POST FMIP/fmipservice/client/web/initClient
  refresh_client,        // POST FMIP/fmipservice/client/web/refreshClient
  play_sound,            // POST FMIP/fmipservice/client/web/playSound
  bridge,                // any method, AUTH/bridge/... (never to be called: refused, last_rejection)
  get_terms,             // any method, SETUP/getTerms (never to be called: refused, last_rejection)
  repair_done,           // any method, SETUP/repairDone (never to be called: refused, last_rejection)
  unknown,               // anything else (answered 404, still counted)
};
const char* endpoint_name(Endpoint endpoint);

enum class SrpProtocol { s2k, s2k_fo };

enum class SecondFactor {
  none,            // no 2FA: signin/complete answers 200
  trusted_device,  // code pushed to trusted devices (or by SMS on request)
  sms_only,        // no trusted devices: GET AUTH says noTrustedDevices and sends an SMS itself
  security_key,    // complete answers 409 with fsaChallenge/keyNames; the code endpoints refuse (412)
};

struct FakeDevice {
  std::string id{};                              // opaque id the client must echo to playSound
  std::string name = "Alice's iPhone";           // "name"
  std::string device_display_name = "iPhone 15"; // "deviceDisplayName"
  std::string device_class = "iPhone";           // "deviceClass"; "modelDisplayName" too
  std::string device_status = "200";             // 200 online, 201 offline, ...
  bool can_play_sound = true;                    // features.SND
  bool family = false;            // a family member's device: listed and ringable only with fmly
  std::string family_member = "Bo";              // whose device, when family
  // Left out of a list answered to an aged Find My cookie (Switches::partial_first_list).
  bool late_in_first_list = false;
  // Merged over the generated record last; a null value removes the key (e.g. {"name": null}).
  nlohmann::json overrides = nlohmann::json::object();
};

struct FakeAccount {
  std::string apple_id{};  // matched case-insensitively; the SRP proof must use the lowercased name
  std::string password{};
  std::vector<std::uint8_t> salt{};  // empty: 16 random bytes
  int iterations = 1000;
  SrpProtocol protocol = SrpProtocol::s2k;
  SecondFactor second_factor = SecondFactor::trusted_device;
  std::string code = "123456";     // the code Apple "sends"
  int phone_id = 2;                // id of the trusted phone number
  std::string phone_push_mode = "sms";  // the phone's pushMode; verify/phone must send it as "mode"
  // Set: the phone record carries "nonFTEU" with this value, and PUT verify/phone must echo it
  // inside "phoneNumber".
  std::optional<bool> phone_non_fteu{};
  // GET AUTH (HTML and JSON) says authInitialRoute "auth/bridge/step", hasTrustedDevices true and
  // carries bridgeInitiateData (phone list under bridgeInitiateData.phoneNumberVerification, plus
  // trustedPhoneNumber); POST verify/trusteddevice/securitycode answers 400 -21669 for any code.
  bool bridge_route = false;
  // accountLogin and validate carry termsUpdateNeeded:true (devices are still listed; enrol with no
  // devices for the "0 of 0" list: initClient then answers content [] and hasMembers false).
  bool terms_pending = false;
  // Replaces the "iteration" value of the signin/init answer (any JSON: 0, -1, 1.5, "20000" ...;
  // null drops the key). The verifier still uses `iterations`.
  std::optional<nlohmann::json> iteration_answer{};
  // signin/complete on the China idmsa host answers 401 -20101 (as Apple reportedly does for China
  // accounts); only the global idmsa host signs this account in.
  bool global_idmsa_only = false;
  bool china = false;              // global setup host answers {"domainToUse":"iCloud.com.cn"}
  bool repair_pending = false;     // complete answers 412 until POST repair/complete
  bool find_my = true;             // false: accountLogin has no webservices.findme
  bool family_loading_once = false;  // first family list says deviceFetchStatus LOADING, no family devices
  std::string first_name = "Alice";
  std::string dsid{};              // empty: assigned at enrolment
  std::vector<FakeDevice> devices{};
};

// Scripted trouble: the next `times` requests to `endpoint` wait `delay`, then get `status` and
// `body` instead of the normal answer (status 0: the normal answer, after the delay). Faults queue
// up per endpoint in the order added. Faulted idmsa answers still rotate scnt and carry the session
// headers when the request had valid ones. Examples:
//   {.endpoint = Endpoint::signin_init, .status = 503}                      throttled once
//   {.endpoint = Endpoint::play_sound, .status = 450, .times = 2}           450 twice
//   {.endpoint = Endpoint::validate, .status = 421}
//   {.endpoint = Endpoint::init_client, .delay = std::chrono::seconds(5)}   hold (cancel tests)
//   {.endpoint = Endpoint::signin_init, .status = 429, .headers = {{"Retry-After", "120"}}}
//   {.endpoint = Endpoint::signin_complete, .status = 200, .headers = {{"X-Apple-I-Rscd", "401"}}}
// A scripted answer never runs the real handler: a scripted 200 issues no token, sets no cookie.
// A scripted 421 from Find My (initClient, refreshClient, playSound; like Pause2fa::find_my_421) condemns its TLS
// connection: every later request on it, to any endpoint, is answered 421 {"statusCode":"421","error":"Misdirected
// Request"} again, without running a handler or using up a fault (Exchange::misdirected_again); other connections
// are answered as usual. Scripted 421s elsewhere (validate, accountLogin ...) leave the connection usable.
struct Fault {
  Endpoint endpoint = Endpoint::unknown;
  int status = 0;
  std::string body{};  // empty: a small JSON body fitting the status ({} for 2xx)
  int times = 1;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers{};  // extra response headers (name, value)
};

// How POST .../securitycode answers a right code.
enum class CodeAnswer {
  no_content,               // 204 (device path) / 200 (phone path), new X-Apple-Session-Token
  conflict_valid,           // 409 {"securityCode":{"valid":true}} with X-Apple-Session-Token
  conflict_valid_no_token,  // the same 409 without the session-token header
  code_412_accepted,        // 412 {"securityCode":{"code":...,"valid":true}} with X-Apple-Repair-Session-Token and no
                            // session token; the code counts as accepted, so 2sv/trust answers 204 with a trust token
  code_412_no_trust,        // the same 412, but 2sv/trust then answers 400
};

// Where Apple says the account is locked: 403 (or a 200 with X-Apple-I-Rscd: 403) with
// {"serviceErrors":[{"code":"-20209","message":"This Apple Account has been locked ..."}]}.
enum class AccountLock {
  none,                   // default
  complete_403,           // signin/complete with a correct proof
  init_403,               // signin/init
  complete_200_rscd_403,  // signin/complete with a correct proof, as HTTP 200 with X-Apple-I-Rscd: 403
};

// Where GET /appleauth/auth puts the phone list (JSON for Accept: application/json, the HTML page
// with <script class="boot_args"> when Accept asks for text/html).
enum class OptionsLayout {
  classic,  // JSON: top level;  HTML: direct.twoSV.phoneNumberVerification
  nested,   // JSON: under phoneNumberVerification;  HTML: direct.twoSV.bridgeInitiateData.phoneNumberVerification
};

// How PUT verify/phone answers a valid request.
enum class PhoneRequestAnswer {
  sent,                  // 200 with the JSON echo; the SMS is sent
  sent_as_conflict,      // 409 with the very body of the 200; the SMS is sent too
  refused,               // 412, nothing sent
  refused_cannot_send,   // 412 with service_errors -28248 ("can't be sent to this number"), nothing sent
};

// The password-only Find My route (signin/complete with "pause2FA": true).
enum class Pause2fa {
  off,                    // pause2FA is ignored (normal 409 flow); no one-factor sessions exist
  on,                     // complete 409 + X-Apple-Session-Token, no code pushed; accountLogin with that
                          // token and trustToken "" gives the untrusted document with findme and
                          // apps.find.canLaunchWithOneFactor:true, session cookies but no
                          // X-APPLE-WEBAUTH-TOKEN; initClient/refreshClient/playSound accepted on that
                          // session (found by its X-APPLE-WEBAUTH-LOGIN cookie); validate on it answers
                          // 421 {"success":false,"error":1}
  no_session_token,       // as on, but the 409 carries no X-Apple-Session-Token
  no_one_factor_launch,   // as on, but accountLogin lacks canLaunchWithOneFactor and Find My treats the
                          // session as untrusted (421 "Missing X-APPLE-WEBAUTH-TOKEN cookie")
  find_my_421,            // as on, but Find My answers 421 to the one-factor session
  find_my_450,            // as on, but Find My answers 450 to the one-factor session
};

// Code deliveries, by how they reached the user.
enum class Delivery {
  device_push,  // PUT verify/trusteddevice/securitycode
  sms,          // PUT verify/phone, or the SMS GET AUTH sends by itself for SMS-only accounts
};

// How the global setup host's accountLogin sends a China account (FakeAccount::china) to its region.
enum class RegionAnswer {
  domain_200,                // 200 {"domainToUse":"iCloud.com.cn"} (default)
  domain_302,                // 302 with the same body and no Location header
  domain_302_with_location,  // the same 302 plus Location: https://www.icloud.test.cn:<port>/ (a request
                             // that follows it is logged as an exchange with host www.icloud.test.cn)
  unknown_region_302,        // 302 {"domainToUse":"iCloud.example"}, a region the fake has no hosts for
};

// What accountLogin hands out besides its document. Sessions keep the grant they were made under:
// switching back to full later does not repair them.
enum class WebSessionGrant {
  full,           // every session cookie, X-APPLE-WEBAUTH-TOKEN included once trusted (default)
  no_web_token,   // a trusted document and every cookie except X-APPLE-WEBAUTH-TOKEN ("Access iCloud
                  // Data on the Web" switched off); Find My and validate then answer 421
                  // {"error":"Missing X-APPLE-WEBAUTH-TOKEN cookie"}
  token_refused,  // every cookie, but initClient, refreshClient and playSound answer that session 200
                  // {"success":false,"error":"Missing X-APPLE-WEBAUTH-TOKEN cookie"} (validate still 200)
  terms_partial,  // every accountLogin sets no X-APPLE-WEBAUTH-TOKEN, X-APPLE-WEBAUTH-VALIDATE or
                  // X-APPLE-DS-WEB-SESSION-TOKEN (pair with FakeAccount::terms_pending)
};

// How the code-delivery requests (PUT verify/trusteddevice/securitycode and PUT verify/phone) are
// refused. A refused request answers 403 {"statusCode":"403","error":"Forbidden"} with the session
// headers, delivers nothing and issues no code.
enum class CodeDeliveryRefusal {
  none,                        // default
  push_403_on_replayed_state,  // only in a sign-in conversation that carried stored state: an idmsa
                               // session id, an aasp cookie or a trust token issued before the last
                               // mark_restart(); a conversation started clean gets its code
  always_403,                  // every delivery request
};

// accountLogin answering 400 {"success":false,"error":"Invalid Session Token"}.
enum class SessionTokenRefusal {
  none,                     // default
  stale_session_token_400,  // for session tokens issued before the last mark_restart(); fresh ones pass
  refuse_all_tokens_400,    // for every accountLogin, whatever its token
};

// How Switches::required_client refuses a request that differs from the required identity.
enum class IdentityRefusal {
  every_request,                        // any differing request: 400 {"error":<reason>}
  account_login_invalid_session_token,  // only accountLogin is judged: 400 {"success":false,"error":
                                        // "Invalid Session Token"}; every other request passes
};

// One PUT verify/phone or POST verify/phone/securitycode, as sent (never the code itself).
struct PhoneCodeCall {
  Endpoint endpoint = Endpoint::unknown;  // phone_code_request or phone_code_submit
  std::optional<int> phone_id; // phoneNumber.id when it was an integer
  std::string mode;            // "mode" when it was a string
  bool code_is_string = false; // submit: securityCode.code was a JSON string
  bool non_fteu_sent = false;  // phoneNumber carried "nonFTEU"
  int status = 0;              // what the fake answered
};

// One signin/complete, as sent (also when a scripted answer replaced the real one).
struct CompleteCall {
  std::string host;            // idmsa host name, without port
  bool trust_token_sent = false;  // trustTokens held at least one non-empty string
  bool pause2fa = false;       // "pause2FA": true
  int status = 0;
  // Its conversation carried state issued before the last mark_restart() (an idmsa session id, an
  // aasp cookie or a trust token in trustTokens).
  bool replayed_state = false;
};

// What Switches::required_client insists on; every request is also logged (user_agents_seen,
// build_labels_seen).
struct ClientIdentity {
  std::string user_agent;        // every request
  std::string build_number;      // clientBuildNumber query value: Find My always, setup when sent
  std::string mastering_number;  // clientMasteringNumber query value: likewise
  IdentityRefusal refusal = IdentityRefusal::every_request;
};

// The fake's behaviour switches. Each default is the fake's normal answer; a test turns on what Apple
// did in 2025-2026 with FakeICloud::set(&Switches::field, value).
struct Switches {
  CodeAnswer code_answer = CodeAnswer::no_content;
  OptionsLayout options_layout = OptionsLayout::nested;
  // GET AUTH (JSON and HTML) answers 409 with the very body of its 200.
  bool options_conflict = false;
  // How PUT verify/phone answers a valid request. sent_as_conflict with options_conflict gives the
  // 2026 "409 is an answer" account.
  PhoneRequestAnswer phone_request_answer = PhoneRequestAnswer::sent;
  // signin/complete answers 409 with X-Apple-Session-Token even when trustTokens holds a valid trust
  // token; accountLogin with that session token and the trust token is trusted (web cookies set), with
  // an unknown or expired trust token untrusted (off: such a complete answers 200).
  bool conflict_despite_trust = false;
  // Every delivery (device push, SMS, the automatic SMS of GET AUTH) issues a fresh random six-digit
  // code (current_code); only the newest passes, older ones get 400 -21669 (off: the account's `code`
  // always passes).
  bool rotating_codes = false;
  // POST verify/trusteddevice/securitycode takes the account's current code with no delivery in the
  // session (read off the iPhone's settings while offline); a code voided by a later delivery still
  // fails.
  bool offline_code = false;
  Pause2fa pause2fa = Pause2fa::off;
  // Refuses (400, last_rejection) any request whose User-Agent differs, and any Find My request (or
  // setup request that sends them) whose clientBuildNumber / clientMasteringNumber differ; nullopt:
  // no check.
  std::optional<ClientIdentity> required_client{};
  RegionAnswer region_answer = RegionAnswer::domain_200;
  WebSessionGrant web_session_grant = WebSessionGrant::full;
  CodeDeliveryRefusal code_delivery_refusal = CodeDeliveryRefusal::none;
  SessionTokenRefusal session_token_refusal = SessionTokenRefusal::none;
  AccountLock account_lock = AccountLock::none;
  // initClient and refreshClient answered to a Find My cookie that aged (FakeICloud::age_find_my_cookies)
  // expire that cookie (Expires in 1970), set a new one and leave out the devices marked
  // late_in_first_list; a request with the new cookie lists them all.
  bool partial_first_list = false;
  // An untrusted accountLogin, and one with termsUpdateNeeded, carry a reduced service map without
  // webservices.findme; trusted answers without pending terms name Find My on another host than the
  // usual (FakeICloud::fmip_url_after_trust), which serves it like the usual one.
  bool reduced_map_pre_trust = false;
  // A request whose locale values (Accept-Language, the "language" query value, the L field of
  // X-Apple-I-FD-Client-Info) are not fixed tags like de-DE or de_DE is answered 500 (last_rejection).
  bool strict_locale = false;
};

struct BuildLabels {
  std::string build_number;      // empty when the request had none
  std::string mastering_number;
  bool operator==(const BuildLabels&) const = default;
};

struct PlaySoundCall {
  std::string apple_id;
  std::string device_id;
  std::string device_name;  // empty when the id was unknown
  std::string subject;
  bool fmly = false;        // clientContext.fmly as sent
  int status = 0;           // what the fake answered (200, 500, or a scripted fault)
};

struct Exchange {
  Endpoint endpoint;
  std::string method;
  std::string host;  // without port
  int status;
  bool new_connection = false;  // the first request on its TLS connection
  std::uint64_t connection = 0; // serial number of its TLS connection (1, 2, ... per fake)
  std::string origin;           // the Origin header, empty when not sent
  std::string redirect_uri;     // idmsa: X-Apple-OAuth-Redirect-URI (authorize/signin: redirect_uri query)
  // Answered 421 only because an earlier request on the same TLS connection got a misdirected 421.
  bool misdirected_again = false;
  // Carried a cookie of a web session accountLogin handed out incomplete (any grant but full).
  bool partial_session = false;
  std::chrono::steady_clock::time_point arrived{};  // when the fake had read the whole request
};

}  // namespace corvala::testing
