#pragma once
// The fake's inner state and the helpers its three services share. Everything here is touched
// only under FakeICloud's lock.
#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_apple/vocabulary.h"
#include "fake_apple/wire.h"

namespace corvala::testing::detail {

using nlohmann::json;

inline constexpr const char* kWidgetKey = "d39ba9916b7251055b22c7f910e2ea796ee65e98b2ddecea8f5dde8d9d1a815d";

enum class Service { idmsa, home, setup, fmip };

struct HostInfo {
  Service service;
  bool china;
};

struct Account {
  FakeAccount spec;  // apple_id lowercased
  Bytes verifier;    // PAD(v)
  bool family_loading_pending = false;
  std::string current_code;               // with rotating codes: the newest one issued
  std::vector<std::string> voided_codes;  // issued before it, kept to explain a refusal
};

// One signin/init awaiting its signin/complete, found by its "c".
struct PendingExchange {
  std::string apple_id;  // empty: no such account (complete will fail)
  Bytes A, salt, verifier, b, padded_B;
};

// An idmsa session, found by X-Apple-ID-Session-Id.
struct IdmsaSession {
  std::string scnt;
  std::string auth_attributes;
  std::string apple_id;  // set by the last accepted proof
  std::map<std::string, PendingExchange> exchanges;
  bool proof_ok = false;
  bool trusted_at_signin = false;  // complete honoured a trust token (or no 2FA)
  bool repair_required = false;
  bool code_delivered = false;
  bool code_validated = false;
  bool stored = false;    // opened before the last mark_restart()
  bool replayed = false;  // some request of it carried stored state
};

struct SessionToken {
  std::string apple_id;
  bool verified = false;  // a code was accepted in the sign-in that issued it
  bool trusted = false;   // 2sv/trust, an honoured trust token, or no 2FA
  bool valid = true;
  bool one_factor = false;  // from a signin/complete that asked for pause2FA while allowed
  bool stored = false;      // issued before the last mark_restart()
};

// How long a code's trust lasts.
inline constexpr std::chrono::hours kTrustLifetime{30 * 24};

struct TrustToken {
  std::string apple_id;
  bool valid = true;
  bool stored = false;  // issued before the last mark_restart()
  std::chrono::system_clock::time_point lapses_at = std::chrono::system_clock::time_point::max();
};

// A trusted web session, found by its X-APPLE-WEBAUTH-TOKEN cookie value.
struct WebSession {
  std::string apple_id;
  std::string login_cookie;  // X-APPLE-WEBAUTH-LOGIN must come back with it
  bool valid = true;
  bool refused = false;      // Find My turns it away (WebSessionGrant::token_refused)
};

struct Urls {
  std::string home, home_cn, fmip, fmip_cn;
  std::string fmip_after_trust;  // Switches::reduced_map_pre_trust
  const std::string& home_for(bool china) const { return china ? home_cn : home; }
  const std::string& fmip_for(bool china) const { return china ? fmip_cn : fmip; }
};

struct State {
  Urls urls;
  std::map<std::string, Account> accounts;  // by lowercased Apple ID
  std::map<std::string, IdmsaSession> sessions;
  std::map<std::string, SessionToken> session_tokens;
  std::map<std::string, TrustToken> trust_tokens;
  std::string newest_trust_token;  // the one 2sv/trust handed out last, whoever asked
  std::map<std::string, WebSession> web_sessions;
  // Password-only sessions: no web token, found by their X-APPLE-WEBAUTH-LOGIN cookie value.
  std::map<std::string, WebSession> one_factor_sessions;
  std::map<Endpoint, std::deque<Fault>> faults;
  Switches switches;
  std::map<std::string, bool> aasp_cookies;        // every aasp value issued; true: before mark_restart()
  std::set<std::string> partial_session_cookies;   // login and web-token values of incomplete web sessions
  int untrusted_logins = 0;
  std::chrono::seconds clock_offset{0};
  std::map<std::string, bool> fmip_cookies;  // every X-APPLE-WEBAUTH-FMIP value issued; true: aged
  Bytes fixed_b;
  long long next_dsid = 20000000001;

  std::vector<PlaySoundCall> play_sound_calls;
  std::vector<Exchange> exchanges;
  std::map<Endpoint, int> counts;
  int total = 0;
  int codes_pushed = 0;
  int codes_submitted = 0;
  std::map<Delivery, int> deliveries;
  bool second_factor_touched = false;
  std::vector<PhoneCodeCall> phone_code_calls;
  std::vector<CompleteCall> complete_calls;
  std::vector<std::string> user_agents;
  std::vector<BuildLabels> build_labels;
  std::string last_rejection;
};

// One request being answered.
struct Call {
  const httplib::Request& request;
  httplib::Response& response;
  HostInfo host;
  Endpoint endpoint;
  std::vector<PlaySoundCall> rung;  // accepted playSounds, for the hook after the lock is released
  bool misdirected = false;         // answered a 421 that condemns the connection
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();  // by the fake's clock
};

// Handlers for each service; they answer through call.response.
void handle_idmsa(State& state, Call& call);
void handle_setup(State& state, Call& call);
void handle_fmip(State& state, Call& call);
// What a playSound request asked for (best effort, also for refused or scripted answers).
PlaySoundCall describe_play_sound(const State& state, const httplib::Request& request);
// Session headers on a scripted idmsa answer, when the request's own were valid.
void touch_idmsa_session(State& state, Call& call);

// --- shared helpers ---
void send_json(Call& call, int status, const json& body, const char* content_type = "application/json;charset=UTF-8");
// Refuses a request the real service would refuse for a client fault; keeps and prints the reason.
void reject(State& state, Call& call, int status, const std::string& reason);
// The request body as a JSON object; rejects (400) a missing Content-Type, bad JSON or a non-object.
std::optional<json> object_body(State& state, Call& call);
std::optional<std::string> cookie(const httplib::Request& request, const std::string& name);
// days == 0: a session cookie (no Expires); otherwise Expires is that many days after call.now.
void set_cookie(Call& call, const std::string& name, const std::string& value, const std::string& domain, int days,
                bool http_only);
void set_cookie_until(Call& call, const std::string& name, const std::string& value, const std::string& domain,
                      std::chrono::system_clock::time_point expires, bool http_only);
// A trust token that is valid and not yet lapsed by the fake's clock.
bool trust_holds(const TrustToken& token, std::chrono::system_clock::time_point now);
std::string cookie_domain(Service service, bool china);
std::string issue_session_token(State& state, Call& call, const std::string& apple_id, bool verified, bool trusted);
bool needs_second_factor(const FakeAccount& account);
// Setup and Find My: User-Agent, Origin = this region's home URL.
bool check_web_headers(State& state, Call& call);
// The web session the request's cookies belong to; answers 421 itself when there is none.
WebSession* web_session_for(State& state, Call& call);
// The password-only session of a request without a web token, found by its login cookie; nullptr
// when there is none (nothing is answered).
WebSession* one_factor_session_for(State& state, const httplib::Request& request);
// accountLogin / validate document. apps.find.canLaunchWithOneFactor is there when trusted or
// one_factor_launch.
json account_document(const State& state, const Account& account, bool china_host, bool challenge, bool trusted,
                      bool one_factor_launch = false);
// HTTP 400 {"success":false,"error":"Invalid Session Token"}: Apple refusing a session token.
void refuse_session_token(Call& call);
// The code that passes now for this account.
const std::string& current_code(const State& state, const Account& account);

}  // namespace corvala::testing::detail
