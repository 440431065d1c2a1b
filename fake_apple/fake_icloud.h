#pragma once
// A fake Apple for tests, the sandbox and benchmarks: an HTTPS server on 127.0.0.1 that plays
// idmsa (sign-in, two-factor, trust), setup (accountLogin, validate) and Find My (device list,
// playSound). It runs its own thread; every method here is thread-safe.
//
//   corvala::testing::FakeICloud fake;                 // starts at once on a free port
//   fake.enrol({.apple_id = "alice@example.com", .password = "pw", .devices = {{.id = "d1"}}});
//   auto endpoints = fake.endpoints();                 // hand these to the web client
//   ... sign in, ring ...
//   EXPECT_EQ(fake.play_sound_calls().size(), 1u);
//
// What the fake insists on (a client that breaks one of these gets an error answer, and the reason
// is kept in last_rejection() and printed to stderr, without secret values):
// - idmsa requests carry the widget/OAuth headers (X-Apple-Widget-Key, X-Apple-OAuth-Client-Id,
//   -Client-Type, -Redirect-URI = the home URL with port, -Require-Grant-Code, -Response-Mode,
//   -Response-Type) and a User-Agent; GET authorize/signin takes them as query parameters instead.
// - Once a sign-in session exists, every idmsa request sends X-Apple-ID-Session-Id and the newest
//   scnt; scnt changes on every idmsa response, an old one gets 400.
// - Requests go to the right host (idmsa / setup / fmip, global or China) and bodies are JSON with
//   Content-Type application/json; setup and Find My requests send Origin = a home URL.
// - Find My and validate need the web session cookies from a trusted accountLogin: both
//   X-APPLE-WEBAUTH-TOKEN and the session cookie X-APPLE-WEBAUTH-LOGIN (no Expires).
// - A 2FA code is only accepted after one was delivered in that sign-in session (PUT
//   verify/trusteddevice/securitycode, PUT verify/phone, or the SMS that GET /appleauth/auth sends by
//   itself for SMS-only accounts; set_offline_code lifts this for device codes); 2sv/trust only after
//   a code was accepted. signin/complete itself never pushes a code.
// - PUT verify/phone and POST verify/phone/securitycode name the account's phone id (else 412), send
//   the phone's pushMode as "mode" (else 400) and the code as a JSON string (else 400); the PUT echoes
//   the phone record's nonFTEU inside "phoneNumber" when the record has one (else 400).
// - Nothing under /appleauth/auth/bridge/, and neither SETUP/getTerms nor SETUP/repairDone, is ever
//   called: each is counted as its own endpoint and refused (400).
//
// Answers a client must take as Apple gives them: signin/init labels its JSON text/html; the phone
// code path accepts with 200 (the device path with 204); a right code may come back as 409 with
// securityCode.valid (set_code_answer); accountLogin for a China account on the global host is
// just {"domainToUse":"iCloud.com.cn"}. Either idmsa host signs in any account unless the account
// sets global_idmsa_only. An untrusted accountLogin document carries
// apps.find.canLaunchWithOneFactor only for a password-only session that set_pause2fa lets in;
// trusted documents always carry it. Everything else Apple did in 2025-2026 is behind a switch or an
// account option below, off by default.
//
// The fake runs in the caller's process: to measure the client's CPU time, use the client
// thread's clock, not the process's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "icloud/web/endpoints.h"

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

// How set_required_client refuses a request that differs from the required identity.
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

// What set_required_client insists on; every request is also logged (user_agents_seen,
// build_labels_seen).
struct ClientIdentity {
  std::string user_agent;        // every request
  std::string build_number;      // clientBuildNumber query value: Find My always, setup when sent
  std::string mastering_number;  // clientMasteringNumber query value: likewise
  IdentityRefusal refusal = IdentityRefusal::every_request;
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
};

class FakeICloud {
 public:
  // Creates the throw-away CA and server certificate and starts serving on a free port.
  FakeICloud();
  ~FakeICloud();
  FakeICloud(const FakeICloud&) = delete;
  FakeICloud& operator=(const FakeICloud&) = delete;

  // stop(): "network gone" — the port is closed and open connections are cut, held requests are
  // dropped. start(): serve again on the same port; accounts, sessions and tokens are kept.
  void stop();
  void start();
  bool running() const;
  int port() const;

  // Hosts, CA file and CURLOPT_RESOLVE entries for the web client (global and China hosts).
  web::Endpoints endpoints() const;
  // The same without the CURLOPT_RESOLVE entry of the global idmsa host: that name then does not
  // resolve (the .test domain is reserved), so a client must fall back to the China idmsa host.
  web::Endpoints endpoints_without_global_idmsa() const;
  std::string ca_file() const;
  std::string fmip_url(bool china = false) const;  // what accountLogin hands out as findme url

  // --- accounts and devices ---
  void enrol(FakeAccount account);  // replaces an account with the same Apple ID
  void add_device(const std::string& apple_id, FakeDevice device);  // replaces one with the same id
  void remove_device(const std::string& apple_id, const std::string& device_id);

  // --- behaviour ---
  void add_fault(Fault fault);
  void clear_faults();
  void set_code_answer(CodeAnswer answer);        // default no_content
  void set_options_layout(OptionsLayout layout);  // default nested
  // The next `times` accountLogin answers say hsaChallengeRequired:true / hsaTrustedBrowser:false
  // and set no X-APPLE-WEBAUTH-TOKEN, whatever the token.
  void force_untrusted_account_login(int times = 1);
  // The SRP server secret b for every following signin/init (32 bytes for the known-answer
  // vectors); empty: random again.
  void set_fixed_b(std::vector<std::uint8_t> b);

  // GET AUTH (JSON and HTML) answers 409 with the very body of its 200 (default off).
  void set_options_conflict(bool on);
  // How PUT verify/phone answers a valid request (default sent). sent_as_conflict with
  // set_options_conflict(true) gives the 2026 "409 is an answer" account.
  void set_phone_request_answer(PhoneRequestAnswer answer);
  // signin/complete answers 409 with X-Apple-Session-Token even when trustTokens holds a valid trust
  // token; accountLogin with that session token and the trust token is trusted (web cookies set), with
  // an unknown or expired trust token untrusted (default off: such a complete answers 200).
  void set_conflict_despite_trust(bool on);
  // Every delivery (device push, SMS, the automatic SMS of GET AUTH) issues a fresh random six-digit
  // code (current_code); only the newest passes, older ones get 400 -21669 (default off: the account's
  // `code` always passes).
  void set_rotating_codes(bool on);
  // POST verify/trusteddevice/securitycode takes the account's current code with no delivery in the
  // session (read off the iPhone's settings while offline); a code voided by a later delivery still
  // fails (default off).
  void set_offline_code(bool on);
  void set_pause2fa(Pause2fa mode);  // default off
  // Refuses (400, last_rejection) any request whose User-Agent differs, and any Find My request (or
  // setup request that sends them) whose clientBuildNumber / clientMasteringNumber differ; nullopt:
  // no check (default).
  void set_required_client(std::optional<ClientIdentity> identity);
  void set_region_answer(RegionAnswer answer);                 // default domain_200
  void set_web_session_grant(WebSessionGrant grant);           // default full
  void set_code_delivery_refusal(CodeDeliveryRefusal refusal);  // default none
  void set_session_token_refusal(SessionTokenRefusal refusal);  // default none

  // --- expiry (everything issued so far; new sign-ins get fresh, valid values) ---
  void expire_web_cookies();      // validate and Find My answer 421 (password-only sessions end too)
  void expire_session_tokens();   // accountLogin with an old dsWebAuthToken answers 421
  void expire_web_session();      // both of the above
  void expire_trust_tokens();     // complete ignores old trust tokens (409 again), as does accountLogin
  // "The program restarts here": idmsa sessions, aasp cookies, session tokens and trust tokens issued
  // so far count from now on as stored state a client replays (for push_403_on_replayed_state and
  // stale_session_token_400). They keep working otherwise.
  void mark_restart();

  // --- inspection ---
  std::vector<PlaySoundCall> play_sound_calls() const;
  std::vector<Exchange> exchanges() const;  // every request in arrival order, with the answer status
  int requests(Endpoint endpoint) const;
  int total_requests() const;
  int codes_pushed() const;     // codes delivered: device pushes and SMS (incl. the automatic one)
  int codes_submitted() const;  // POSTs of a code, right or wrong
  bool code_prompted() const { return codes_pushed() > 0 || codes_submitted() > 0; }
  std::string last_rejection() const;  // why the last request was refused for a protocol fault
  // The code that passes now: the account's `code`, or with rotating codes the newest one issued
  // (the account's `code` until the first delivery). Empty for an unknown account.
  std::string current_code(const std::string& apple_id) const;
  int code_deliveries(Delivery kind) const;      // deliveries of that kind
  bool second_factor_touched() const;            // any GET AUTH, code request, code submit, trust or bridge call
  std::vector<PhoneCodeCall> phone_code_calls() const;
  std::vector<CompleteCall> complete_calls() const;
  std::vector<std::string> user_agents_seen() const;   // distinct, in order of first use
  std::vector<BuildLabels> build_labels_seen() const;  // distinct, setup and Find My requests
  void reset_counters();        // clears calls, exchanges, counts, code counters and the logs above

  // Called (on a server thread, outside the fake's lock) after each accepted playSound, e.g. for
  // the sandbox: fake.on_play_sound([](const PlaySoundCall& c) { std::cout << "ringing " << c.device_name << "\n"; });
  void on_play_sound(std::function<void(const PlaySoundCall&)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvala::testing
