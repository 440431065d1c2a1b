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
//   itself for SMS-only accounts; Switches::offline_code lifts this for device codes); 2sv/trust only after
//   a code was accepted. signin/complete itself never pushes a code.
// - PUT verify/phone and POST verify/phone/securitycode name the account's phone id (else 412), send
//   the phone's pushMode as "mode" (else 400) and the code as a JSON string (else 400); the PUT echoes
//   the phone record's nonFTEU inside "phoneNumber" when the record has one (else 400).
// - Nothing under /appleauth/auth/bridge/, and neither SETUP/getTerms nor SETUP/repairDone, is ever
//   called: each is counted as its own endpoint and refused (400).
//
// Answers a client must take as Apple gives them: signin/init labels its JSON text/html; the phone
// code path accepts with 200 (the device path with 204); a right code may come back as 409 with
// securityCode.valid (Switches::code_answer); accountLogin for a China account on the global host is
// just {"domainToUse":"iCloud.com.cn"}. Either idmsa host signs in any account unless the account
// sets global_idmsa_only. An untrusted accountLogin document carries
// apps.find.canLaunchWithOneFactor only for a password-only session that Switches::pause2fa lets in;
// trusted documents always carry it. Everything else Apple did in 2025-2026 is behind a switch (Switches) or
// an account option (FakeAccount), off by default.
//
// The fake runs in the caller's process: to measure the client's CPU time, use the client
// thread's clock, not the process's.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fake_apple/vocabulary.h"
#include "icloud/web/endpoints.h"

namespace corvala::testing {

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
  std::string fmip_url_after_trust() const;        // the same for trusted answers under reduced_map_pre_trust

  // Apple closes connections that have been idle for a while: every open connection is closed now
  // (one in the middle of a request too); new connections are served as before.
  void close_idle_connections();

  // --- accounts and devices ---
  void enrol(FakeAccount account);  // replaces an account with the same Apple ID
  void add_device(const std::string& apple_id, FakeDevice device);  // replaces one with the same id
  void remove_device(const std::string& apple_id, const std::string& device_id);

  // --- behaviour ---
  void add_fault(Fault fault);
  void clear_faults();
  // One behaviour switch: fake.set(&Switches::pause2fa, Pause2fa::on);
  template <typename T>
  void set(T Switches::*field, std::type_identity_t<T> value) {
    change_switches([&](Switches& switches) { switches.*field = std::move(value); });
  }
  // Everything a test may have changed about the fake's behaviour back to normal: the switches at
  // their defaults, no faults queued, no forced untrusted accountLogin, a random b again. Accounts,
  // sessions, tokens and the counters stay.
  void reset_switches();
  // The next `times` accountLogin answers say hsaChallengeRequired:true / hsaTrustedBrowser:false
  // and set no X-APPLE-WEBAUTH-TOKEN, whatever the token.
  void force_untrusted_account_login(int times = 1);
  // The SRP server secret b for every following signin/init (32 bytes for the known-answer
  // vectors); empty: random again.
  void set_fixed_b(std::vector<std::uint8_t> b);

  // --- expiry (everything issued so far; new sign-ins get fresh, valid values) ---
  void expire_web_cookies();      // validate and Find My answer 421 (password-only sessions end too)
  void expire_session_tokens();   // accountLogin with an old dsWebAuthToken answers 421
  void expire_web_session();      // both of the above
  void expire_trust_tokens();     // complete ignores old trust tokens (409 again), as does accountLogin
  // The fake's clock from now on: the real one plus offset (negative: what it issues now counts as issued
  // that long ago). Trust tokens lapse 30 days after their issue by this clock, and the HSA-TRUST cookie of
  // a trusted accountLogin is dated to that moment; every cookie's Expires is counted from this clock.
  void set_clock_offset(std::chrono::seconds offset);
  // Find My cookies (X-APPLE-WEBAUTH-FMIP) issued so far count as aged (Switches::partial_first_list).
  void age_find_my_cookies();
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
  // The trust token 2sv/trust handed out last, for any account; empty before the first. A secret
  // like any token: compare it, never print it.
  std::string newest_trust_token() const;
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
  void change_switches(const std::function<void(Switches&)>& change);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvala::testing
